/*
 * Tests the option parsers with tables of accepted and rejected texts, then the request object
 * built by search_params(). A plain search serves as the baseline: the later tests set options on
 * top of it and compare the whole object, so an extra or missing member fails as well as a wrong
 * value.
 */
#include "cli/search_params.h"

#include <gtest/gtest.h>

namespace zorv::cli {
namespace {
using nlohmann::json;

TEST(ParseMaxPer, SplitsAtTheLastEqualsSignAndWantsAPositiveCount) {
  struct Case {
    std::string text;
    std::optional<json> expected;  // nothing when the text is rejected
  };
  // The two large counts mark the limit of a 32-bit unsigned: 4294967295 passes, and 4294967296
  // overflows and is refused. In "==1" the last '=' separates, which leaves "=" as the key, while
  // "a=3=b" fails because its count would be "b".
  const Case cases[] = {
      {"path=2", json{{"key", "path"}, {"count", 2}}},
      {"author=1", json{{"key", "author"}, {"count", 1}}},
      {"meta.source=10", json{{"key", "meta.source"}, {"count", 10}}},
      {"a=b=3", json{{"key", "a=b"}, {"count", 3}}},
      {"==1", json{{"key", "="}, {"count", 1}}},
      {"path=4294967295", json{{"key", "path"}, {"count", 4294967295u}}},
      {"path", std::nullopt},
      {"path=", std::nullopt},
      {"=2", std::nullopt},
      {"=", std::nullopt},
      {"", std::nullopt},
      {"path=0", std::nullopt},
      {"path=-1", std::nullopt},
      {"path=+1", std::nullopt},
      {"path=1.5", std::nullopt},
      {"path=2x", std::nullopt},
      {"path= 2", std::nullopt},
      {"path=two", std::nullopt},
      {"path=4294967296", std::nullopt},
      {"a=3=b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_max_per(c.text);
    // An ASSERT, because the branches below read the value or the error, and each exists only in
    // its own state. A mismatch ends the whole test, so later cases are not run.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(ParseDiversity, TakesNumbersAboveZeroUpToOne) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // The interval is open at 0 and closed at 1, so "1" passes while "0" and "1.0001" do not. "nan"
  // and "inf" are already refused by parse_number.
  const Case cases[] = {
      {"1", 1.0},
      {"0.5", 0.5},
      {"1e-3", 0.001},
      {"0", std::nullopt},
      {"-0.5", std::nullopt},
      {"1.0001", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {"0.5x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_diversity(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (c.expected) {
      // Exact comparison works because from_chars yields the double nearest to the text, the same
      // one the literal stands for.
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(ParseNumber, TakesFiniteNumbersWrittenInFull) {
  EXPECT_EQ(parse_number("0.25"), 0.25);
  EXPECT_EQ(parse_number("-2"), -2.0);
  // The trailing space and the comma leave characters unread, while "nan" and "-inf" are read in
  // full and then refused as not finite.
  for (const char* bad : {"", "abc", "0.5 ", "1,5", "nan", "-inf"}) {
    EXPECT_FALSE(parse_number(bad)) << bad;
  }
}

// Sets only the query and the namespace. The other members keep the defaults of SearchArgs, so the
// expected values of top_k, rerank and mode in these tests change with them.
SearchArgs plain_search() {
  SearchArgs args;
  args.query = "rotate keys";
  args.name_space = "notes";
  return args;
}

TEST(SearchParams, PlainSearchSendsWhatItAlwaysSent) {
  auto params = search_params(plain_search());
  ASSERT_TRUE(params);
  // Whole-object equality also shows that unset options leave no member behind, not even a null
  // one.
  EXPECT_EQ(*params, (json{{"namespace", "notes"},
                           {"query", "rotate keys"},
                           {"rerank", false},
                           {"top_k", 5},
                           {"mode", "hybrid"}}));
}

TEST(SearchParams, EachNewOptionAddsOnlyItsOwnMember) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as none of the setters captures anything.
    void (*set)(SearchArgs&);
    json member;  // {name: value}
  };
  // The cases "where {}" and "min_score 0" guard against testing the value instead of its
  // presence: an empty object and a zero must still be sent.
  const Case cases[] = {
      {"where", [](SearchArgs& a) { a.where = R"({"year": {"$gte": 2019}})"; },
       json{{"where", {{"year", {{"$gte", 2019}}}}}}},
      {"where {}", [](SearchArgs& a) { a.where = "{}"; }, json{{"where", json::object()}}},
      {"min_score", [](SearchArgs& a) { a.min_score = 0.25; }, json{{"min_score", 0.25}}},
      {"min_score 0", [](SearchArgs& a) { a.min_score = 0.0; }, json{{"min_score", 0.0}}},
      {"max_per", [](SearchArgs& a) { a.max_per = "path=2"; },
       json{{"max_per", {{"key", "path"}, {"count", 2}}}}},
      {"diversity", [](SearchArgs& a) { a.diversity = 0.7; }, json{{"diversity", 0.7}}},
  };
  const json plain = *search_params(plain_search());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchArgs args = plain_search();
    c.set(args);
    auto params = search_params(args);
    ASSERT_TRUE(params) << params.error();
    json expected = plain;
    // update() adds the case's member to the baseline, so the comparison fails if the option
    // changes anything else.
    expected.update(c.member);
    EXPECT_EQ(*params, expected);
  }
}

TEST(SearchParams, AllOptionsTogetherAndInvalidOnesNamed) {
  SearchArgs args = plain_search();
  args.where = R"({"author": {"$in": ["a", "b"]}})";
  args.min_score = -0.5;
  args.max_per = "path=1";
  args.diversity = 1.0;
  args.filters = {"lang=en"};
  // The dense mode is the one that is not sent, so the expected object below has no "mode" member.
  args.mode = "dense";
  auto params = search_params(args);
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(*params, (json{{"namespace", "notes"},
                           {"query", "rotate keys"},
                           {"rerank", false},
                           {"top_k", 5},
                           {"filters", {{"lang", "en"}}},
                           {"where", {{"author", {{"$in", {"a", "b"}}}}}},
                           {"min_score", -0.5},
                           {"max_per", {{"key", "path"}, {"count", 1}}},
                           {"diversity", 1.0}}));

  struct Bad {
    void (*set)(SearchArgs&);
    std::string error_start;
  };
  // Each entry spoils one option of an otherwise valid search. "[]" is valid JSON but not an
  // object, while "{" does not parse at all, and the two give different messages.
  const Bad bad[] = {
      {[](SearchArgs& a) { a.where = "[]"; }, "--where: expected a JSON object"},
      {[](SearchArgs& a) { a.where = "{"; }, "--where: expected a JSON object, got invalid"},
      {[](SearchArgs& a) { a.max_per = "path"; }, "--max-per: expected KEY=N"},
      {[](SearchArgs& a) { a.max_per = "path=0"; }, "--max-per: N in KEY=N"},
      {[](SearchArgs& a) { a.diversity = 0.0; }, "--diversity: expected a number in (0, 1]"},
      {[](SearchArgs& a) { a.diversity = 1.5; }, "--diversity: expected a number in (0, 1]"},
      {[](SearchArgs& a) { a.filters = {"lang"}; }, "--filter needs key=value"},
  };
  for (const auto& b : bad) {
    SearchArgs wrong = plain_search();
    b.set(wrong);
    auto rejected = search_params(wrong);
    ASSERT_FALSE(rejected);
    // Only the start is compared: it holds the option's name and the kind of error, and the rest
    // of the wording may vary.
    EXPECT_TRUE(rejected.error().starts_with(b.error_start)) << rejected.error();
  }
}

}  // namespace
}  // namespace zorv::cli
