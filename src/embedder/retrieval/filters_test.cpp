/*
 * Checks the filter decision through a table of documents and filters with the expected outcome,
 * and the string comparison on its own. Each table row becomes one parameterized test, which
 * parses the row's metadata text, if there is any, and passes the result to the filter check by
 * pointer. A new rule can therefore be covered by adding a row.
 */
#include "embedder/retrieval/filters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorv::embedder::retrieval {
namespace {

// One document, its filters and the expected decision. The id is a C string, so a row cannot hold
// an id with an embedded zero byte.
struct FilterCase {
  const char* name;
  const char* id;
  const char* metadata;  // JSON text, or nullptr for none
  Filters filters;
  bool passes;
};

// The non-ASCII rows rest on UTF-8 bytes: "É" is C3 89 and "é" is C3 A9, so they differ in a byte
// that is never folded, while "réd" and "RéD" share both bytes of "é" and differ only in ASCII
// letters.
const FilterCase kCases[] = {
    {"no filters pass everything", "a", nullptr, {}, true},
    {"book from first id piece, any case", "x::3::a::b", nullptr, {{"book", "X"}}, true},
    {"book is the whole id without separator", "Moby", nullptr, {{"book", "moby"}}, true},
    {"book from metadata string", "y", R"({"book":"x"})", {{"book", "X"}}, true},
    {"non-string metadata falls back to the id", "y", R"({"book":7})", {{"book", "X"}}, false},
    {"metadata string wins over the id", "x::1", R"({"book":"z"})", {{"book", "x"}}, false},
    {"page is the second piece", "b::p7::c", nullptr, {{"page", "P7"}}, true},
    {"page needs two pieces", "b", nullptr, {{"page", "b"}}, false},
    {"topic is the fourth piece", "b::p::c::art", nullptr, {{"topic", "Art"}}, true},
    {"topic needs four pieces", "b::p::art", nullptr, {{"topic", "Art"}}, false},
    {"topic with more pieces", "b::p::c::art::x::y", nullptr, {{"topic", "art"}}, true},
    {"fifth piece keeps the rest", "a::b::c::d::e::f", nullptr, {{"topic", "d"}}, true},
    {"other keys only from metadata", "red::x", nullptr, {{"color", "red"}}, false},
    {"metadata key is case-sensitive", "a", R"({"Color":"red"})", {{"color", "red"}}, false},
    {"ASCII folding", "a", R"({"color":"RED"})", {{"color", "red"}}, true},
    {"no folding outside ASCII", "a", R"({"color":"RÉD"})", {{"color", "réd"}}, false},
    {"same non-ASCII bytes match", "a", R"({"color":"réd"})", {{"color", "RéD"}}, true},
    {"lengths must agree", "a", R"({"color":"reds"})", {{"color", "red"}}, false},
    {"metadata that is not an object", "x::1", R"(["book"])", {{"book", "x"}}, true},
    {"all filters must pass",
     "x::1",
     R"({"color":"red"})",
     {{"book", "x"}, {"color", "red"}},
     true},
    {"one failing filter fails",
     "x::1",
     R"({"color":"red"})",
     {{"book", "y"}, {"color", "red"}},
     false},
    {"empty piece", "::p", nullptr, {{"book", ""}}, true},
    {"triple colon splits at the first pair", "a:::b", nullptr, {{"page", ":b"}}, true},
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Decides) {
  const FilterCase& c = GetParam();
  // Owns the parsed value, so the pointer handed over below stays valid during the call.
  std::optional<nlohmann::json> metadata;
  // Malformed text throws here, so a typo in a row fails its test instead of counting as no
  // metadata.
  if (c.metadata != nullptr) metadata = nlohmann::json::parse(c.metadata);
  // The row's name is printed on failure because the generated test names carry only an index.
  EXPECT_EQ(passes_filters(c.id, metadata ? &*metadata : nullptr, c.filters), c.passes) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterTable, ::testing::ValuesIn(kCases));

TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("AbC-1", "aBc-1"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
  // The first bytes agree, so only the length comparison can reject this pair.
  EXPECT_FALSE(ascii_iequals("a", "ab"));
}

}  // namespace
}  // namespace zorv::embedder::retrieval
