/*
 * Runs tables of JSON inputs through the document parser and compares whole Docs or complete error
 * messages, then compares the exact text written for hits. Because the messages are matched word
 * for word, a change of wording in the parser has to be made here as well.
 */
#include "embedder/storage/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorv::embedder::storage {
namespace {

using nlohmann::json;

TEST(Doc, ReadsObjectsAndArrays) {
  struct Case {
    json input;
    Doc expected;
  };
  // A brace list made up only of pairs that start with a string becomes a JSON object, so array
  // inputs are spelled with json::array.
  const Case cases[] = {
      {{{"id", "a"}, {"text", "t"}}, {"a", "t", std::nullopt}},
      {{{"id", "a"}, {"text", "t"}, {"metadata", nullptr}, {"extra", 1}}, {"a", "t", std::nullopt}},
      {{{"id", "a"}, {"text", "t"}, {"metadata", {{"book", "x"}}}},
       {"a", "t", json{{"book", "x"}}}},
      {json::array({"a", "t"}), {"a", "t", std::nullopt}},
      {json::array({"a", "t", json::array({1, 2})}), {"a", "t", json::array({1, 2})}},
      {json::array({"a", "t", 7}), {"a", "t", json(7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto doc = doc_from_json(c.input);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(*doc, c.expected);
  }
}

TEST(Doc, RefusesWhatDoesNotFit) {
  // Each input breaks a single rule, so the expected message does not depend on the order of the
  // parser's checks.
  const std::pair<json, std::string> cases[] = {
      {{{"text", "t"}}, "missing field `id`"},
      {{{"id", "a"}}, "missing field `text`"},
      {{{"id", 5}, {"text", "t"}}, "invalid type: integer `5`, expected a string"},
      {{{"id", "a"}, {"text", nullptr}}, "invalid type: null, expected a string"},
      {json::array({"a"}), "invalid length 1, expected struct Doc with 3 elements"},
      {json::array({"a", "t", nullptr, 1}), "invalid length 4, expected fewer elements in array"},
      {json("x"), "invalid type: string \"x\", expected struct Doc"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input.dump());
    auto doc = doc_from_json(input);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), message);
  }
  // A default-constructed json is null, which is refused, unlike the empty array below, which
  // gives an empty list.
  EXPECT_EQ(docs_from_json(json()).error().message(), "invalid type: null, expected a sequence");
  // The first item parses, yet the bad second one fails the whole list.
  EXPECT_EQ(docs_from_json(json::array({json::array({"a", "t"}), 3})).error().message(),
            "invalid type: integer `3`, expected struct Doc");
  EXPECT_EQ(docs_from_json(json::array()).value().size(), 0u);
}

TEST(Hit, WritesShortestScoreAndOptionalMetadata) {
  // nlohmann::json keeps object members sorted by key, so comparing the dumped text is stable, and
  // it also shows that absent metadata leaves no key behind.
  EXPECT_EQ(hit_to_json(Hit{"a", 0.1f, std::nullopt}).dump(), R"({"id":"a","score":0.1})");
  EXPECT_EQ(hit_to_json(Hit{"b", std::numeric_limits<float>::quiet_NaN(), json{{"k", "v"}}}).dump(),
            R"({"id":"b","metadata":{"k":"v"},"score":null})");
}

}  // namespace
}  // namespace zorv::embedder::storage
