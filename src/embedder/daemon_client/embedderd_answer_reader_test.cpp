// The fast reader of "embed" answers against the SAX reader: on a table of well-formed and
// malformed answers, whatever the fast reader takes must equal what the SAX reader reads, and what
// it declines is left to the SAX reader (whose messages callers see).

#include "embedder/daemon_client/embedderd_answer_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

namespace zorv::embedder {
namespace {

// `first` is pasted in as raw JSON, so a case controls the exact spelling of a number. The other
// 383 values cycle between -4.25 and 4.25: i = 1 gives -3.25 and i = 4 gives 0.25.
std::string entry_fp32(std::string_view first) {
  std::string out = R"({"precision":"fp32","values":[)" + std::string(first);
  for (int i = 1; i < 384; ++i) out += "," + std::to_string(i % 9 - 4) + ".25";
  return out + "]}";
}

// Both arguments are pasted as raw JSON text, which keeps spellings such as "-0", "1.0" and "1e39"
// apart from their values.
std::string entry_int8(std::string_view first, std::string_view scale = "0.75") {
  std::string out = R"({"precision":"int8","scale":)" + std::string(scale) + R"(,"values":[)" +
                    std::string(first);
  // These run from -127 to 127: i = 1 gives -126, i = 254 gives 127 and i = 255 gives -127. They
  // all fit int8, so `first` alone decides values_all_i8.
  for (int i = 1; i < 384; ++i) out += "," + std::to_string(i % 255 - 127);
  return out + "]}";
}

// `precision` is raw JSON as well: the default carries its own quotes, and a bare null can be
// passed. The members dimensions, model, jsonrpc and id make the fast reader pass over names it
// does not know, before and after the embeddings.
std::string answer(std::string_view entries, std::string_view precision = R"("int8")") {
  return R"({"jsonrpc":"2.0","id":1,"result":{"dimensions":384,"embeddings":[)" +
         std::string(entries) + R"(],"model":"lexical","precision":)" + std::string(precision) +
         "}}";
}

void expect_same(const EmbedResponse& got, const EmbedResponse& expected) {
  EXPECT_EQ(got.precision, expected.precision);
  EXPECT_EQ(got.model_id, expected.model_id);
  // The sizes have to agree before the loop indexes both vectors. A failed ASSERT leaves only this
  // function, and the calling test goes on.
  ASSERT_EQ(got.embeddings.size(), expected.embeddings.size());
  for (std::size_t i = 0; i < got.embeddings.size(); ++i) {
    const auto& g = got.embeddings[i];
    const auto& e = expected.embeddings[i];
    EXPECT_EQ(g.values_is_array, e.values_is_array);
    EXPECT_EQ(g.values_all_numbers, e.values_all_numbers);
    EXPECT_EQ(g.values_all_i8, e.values_all_i8);
    EXPECT_EQ(g.precision, e.precision);
    // Both optionals are dereferenced below when `got` has a scale, so a difference in presence
    // must end the comparison first.
    ASSERT_EQ(g.scale.has_value(), e.scale.has_value());
    if (g.scale) {
      // Comparing the bits is stricter than ==, which takes 0.0 and -0.0 for equal and NaN for
      // different from itself.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*g.scale), std::bit_cast<std::uint32_t>(*e.scale));
    }
    ASSERT_EQ(g.values.size(), e.values.size());
    for (std::size_t k = 0; k < g.values.size(); ++k) {
      // The numbers are compared as 64-bit patterns, so the two readers must round each decimal to
      // the very same double; a difference in the last bit or in the sign of zero fails. The index
      // is printed to locate it.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g.values[k]),
                std::bit_cast<std::uint64_t>(e.values[k]))
          << k;
    }
  }
}

TEST(EmbedAnswerReader, TakesWhatTheSaxReaderReadsTheSame) {
  const std::string fp = entry_fp32("0.1");
  const std::string i8 = entry_int8("5");
  // `fast` tells whether the fast reader must take the body, not whether the answer is usable. The
  // int8 edges 128, -129 and 1.0 are taken and merely clear values_all_i8. Likewise 3.5e38 is
  // taken because values are kept as doubles, while 1e400 exceeds even these and is declined.
  struct Case {
    std::string name;
    std::string body;
    bool fast;
  } cases[] = {
      {"int8 batch", answer(i8 + "," + entry_int8("-128", "3") + "," + entry_int8("-0")), true},
      {"fp32 batch", answer(fp + "," + entry_fp32("-0") + "," + entry_fp32("-0.0"), "\"fp32\""),
       true},
      {"numbers",
       answer(entry_fp32("1e-400") + "," + entry_fp32("123456789012345678901234") + "," +
                  entry_fp32("-9223372036854775809") + "," + entry_fp32("1E+3") + "," +
                  entry_fp32("3.5e38"),
              "\"fp32\""),
       true},
      {"int8 edges",
       answer(entry_int8("127") + "," + entry_int8("128") + "," + entry_int8("-129") + "," +
              entry_int8("1.0") + "," + entry_int8("0", "1e39")),
       true},
      {"no entries", answer(""), true},
      {"model id", R"({"result":{"embeddings":[],"model_id":"m+wv:0a"}})", true},
      {"model id not a string", R"({"result":{"embeddings":[],"model_id":{"a":[1]}}})", true},
      {"null model id", R"({"result":{"embeddings":[],"model_id":null}})", true},
      {"null precision", answer(fp, "null"), true},
      {"empty values", answer(R"({"values":[]})"), true},
      {"unknown members",
       R"({"x":[{"y":[1,2]}],"result":{"model":{"a":[1]},"embeddings":[{"values":[1],"extra":[[2]]}]}})",
       true},
      {"null error", R"({"error":null,"result":{"embeddings":[{"values":[1]}]}})", true},
      {"escaped keys", R"({"result":{"\u0065mbeddings":[{"values":[1]}]}})", true},
      {"spaces", " {\n\"result\" : { \"embeddings\" : [ { \"values\" : [ 1 , 2 ] } ] } } \n", true},

      // Declined: the SAX reader answers.
      {"error", R"({"error":{"code":7,"message":"x"}})", false},
      {"error and result", R"({"result":{"embeddings":[]},"error":{"code":7,"message":"x"}})",
       false},
      {"neither", R"({"jsonrpc":"2.0","id":1})", false},
      {"null result", R"({"result":null})", false},
      {"missing embeddings", R"({"result":{}})", false},
      {"missing values", R"({"result":{"embeddings":[{"scale":1}]}})", false},
      {"values object", R"({"result":{"embeddings":[{"values":{"a":1}}]}})", false},
      {"values string", R"({"result":{"embeddings":[{"values":"1"}]}})", false},
      {"string value", R"({"result":{"embeddings":[{"values":[1,"2"]}]}})", false},
      {"null value", R"({"result":{"embeddings":[{"values":[1,null]}]}})", false},
      {"nested value", R"({"result":{"embeddings":[{"values":[1,[2]]}]}})", false},
      {"overflow value", R"({"result":{"embeddings":[{"values":[1e400]}]}})", false},
      {"overflow skipped", R"({"id":1e400,"result":{"embeddings":[{"values":[1]}]}})", false},
      {"bad number skipped", R"({"id":01,"result":{"embeddings":[{"values":[1]}]}})", false},
      {"bad atom skipped", R"({"id":tru,"result":{"embeddings":[{"values":[1]}]}})", false},
      {"numeric precision", R"({"result":{"embeddings":[{"values":[1],"precision":1}]}})", false},
      {"string scale", R"({"result":{"embeddings":[{"values":[1],"scale":"1"}]}})", false},
      {"entry array", R"({"result":{"embeddings":[[1,2]]}})", false},
      {"embeddings object", R"({"result":{"embeddings":{}}})", false},
      {"duplicate embeddings",
       R"({"result":{"embeddings":[{"values":[1]}],"embeddings":[{"values":[2]}]}})", false},
      {"duplicate values", R"({"result":{"embeddings":[{"values":[1],"values":[2]}]}})", false},
      {"root array", R"([{"result":{"embeddings":[]}}])", false},
      {"truncated", answer(i8).substr(0, 300), false},
      {"trailing garbage", answer(i8) + "x", false},
      {"invalid UTF-8", "{\"id\":\"\xff\",\"result\":{\"embeddings\":[]}}", false},
      {"lone surrogate", R"({"id":"\udc00","result":{"embeddings":[]}})", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Names the case in every failure message below, including those from expect_same.
    SCOPED_TRACE(c.name);
    const auto fast = read_embed_answer(c.body);
    // An EXPECT, so that a wrong decision is reported and the comparison of contents still runs.
    EXPECT_EQ(fast.has_value(), c.fast);
    // The SAX reader is run for declined bodies too, since its outcome is the reference for the
    // public reader below.
    const auto sax = parse_embed_answer_sax(c.body);
    if (fast) {
      // A body that the fast reader takes and the SAX reader refuses is a failure in itself, and
      // there would be no response to compare with. Unlike in expect_same, this ASSERT ends the
      // whole test, leaving later cases unrun.
      ASSERT_TRUE(sax) << sax.error().chain();
      expect_same(*fast, *sax);
    }
    // The public reader answers as the SAX reader does, either way.
    const auto got = parse_embed_answer(c.body);
    // The branches below dereference both results or both errors, so the two must have ended
    // alike.
    ASSERT_EQ(got.has_value(), sax.has_value());
    if (got) {
      expect_same(*got, *sax);
    } else {
      // For refused answers the complete error chain has to match, not just the fact of failing.
      // For bodies like the repeated "embeddings", which the SAX reader accepts with the last
      // array winning, the other branch compares the contents.
      EXPECT_EQ(got.error().chain(), sax.error().chain());
    }
  }
}

}  // namespace
}  // namespace zorv::embedder
