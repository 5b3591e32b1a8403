/*
 * Compares dump() with the JSON library's own writer, which serves as the reference, so any
 * difference in bytes is a failure. One test runs a fixed list of edge values and checks that
 * append_dump() appends; the other runs values built recursively by random_value(). The random
 * generator has a fixed seed, so a failing index leads to the same value on the next run with the
 * same build.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <string>

#include "base/json/json_util.h"

namespace zorv::json {
namespace {

using nlohmann::json;
using namespace std::string_literals;

std::string library_dump(const json& value) {
  // Compact output (-1), non-ASCII text left unescaped (false), and invalid UTF-8 replaced; the
  // default handler would throw on it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(Dump, WritesWhatTheLibraryWrites) {
  // The literals with the s suffix are std::string, so the one with \0 keeps its whole length; a
  // plain literal would end at the NUL.
  const std::vector<json> cases = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0,
      -0.0,
      1.0,
      0.1,
      1e-7,
      123456789012345680.0,
      1e300,
      -2.5e-300,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t\x01\x1f\x7f"s,
      "nul \0 inside"s,
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "invalid \xff byte",
      "cut \xe2\x82",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      json::array(),
      json::object(),
      json{{"b", 1}, {"a", json::array({1, "x", nullptr})}, {"\xff", "key not UTF-8"}},
      json::binary({1, 2, 3}),
  };
  for (const auto& value : cases) {
    EXPECT_EQ(dump(value), library_dump(value)) << library_dump(value);
  }
  // The text already in the buffer must survive in front of the appended JSON.
  std::string out = "prefix:";
  append_dump(out, json{{"k", "v"}});
  EXPECT_EQ(out, R"(prefix:{"k":"v"})");
}

// Random values of every kind, with strings of random bytes (mostly text, some not UTF-8).
json random_value(std::mt19937_64& rng, int depth) {
  // Kinds 6 and 7 are the containers. They are drawn only at depths 0 to 3, so recursion ends with
  // scalars at depth 4 at the latest.
  const int kind = static_cast<int>(rng() % (depth > 3 ? 6 : 8));
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<std::int64_t>(rng());
    case 3:
      return std::bit_cast<double>(rng());  // any bits: NaN, infinities, subnormals
    case 4:
    case 5: {
      static constexpr std::string_view kPieces[] = {
          "a",    "Z",    " ",        "\"",           "\\",
          "\n",   "\x02", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
          "\x7f", "/"};
      std::string text;
      const std::size_t length = rng() % 12;
      for (std::size_t i = 0; i < length; ++i) {
        // About one piece in 50 is a raw byte, which may break UTF-8; the listed pieces are each
        // valid on their own.
        if (rng() % 50 == 0) {
          text.push_back(static_cast<char>(rng()));  // any byte
        } else {
          text += kPieces[rng() % std::size(kPieces)];
        }
      }
      return text;
    }
    case 6: {
      json array = json::array();
      for (std::size_t i = rng() % 5; i > 0; --i) array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      json object = json::object();
      for (std::size_t i = rng() % 5; i > 0; --i) {
        // Depth 99 rules out containers, so the key is the serialised text of a scalar. A string
        // keeps its quotes and escapes there, which makes the key itself need escaping. Equal keys
        // overwrite each other, so the object may have fewer members than were drawn.
        object[library_dump(random_value(rng, 99))] = random_value(rng, depth + 1);
      }
      return object;
    }
  }
}

TEST(Dump, AgreesWithTheLibraryOnRandomValues) {
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 5000; ++i) {
    const json value = random_value(rng, 0);
    ASSERT_EQ(dump(value), library_dump(value)) << "value " << i;
  }
}

}  // namespace
}  // namespace zorv::json
