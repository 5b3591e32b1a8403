/*
 * Pins down the `where` language from both sides: which expressions parse_where accepts or rejects
 * and with what message, and which metadata a parsed Where matches. Small builders make
 * expressions that sit exactly on a size or depth limit or one past it, and two tables hold the
 * remaining cases as data that the tests loop over. WherePlan's tests take Where::matches as their
 * reference, so a rule changed in the match table here changes what the compiled plan is held to
 * as well.
 */
#include "embedder/retrieval/where.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::embedder::retrieval {
namespace {

using nlohmann::json;

// {"$not": {"$not": ... {"a": 1}}} with `nots` $not levels above {"a": 1}.
json nested_nots(std::size_t nots) {
  // The innermost {"a": 1} is a level of its own, so the result is nots + 1 objects deep: 31 gives
  // 32 levels, 32 gives 33.
  json expression = {{"a", 1}};
  // Wraps from the inside out. With nots = 2, {"a": 1} becomes {"$not": {"a": 1}} and then
  // {"$not": {"$not": {"a": 1}}}.
  for (std::size_t i = 0; i < nots; ++i) expression = json{{"$not", expression}};
  return expression;
}

// {"$and": [{"k": 0}, {"k": 1}, ...]}: one node for the $and and one per element.
json and_of(std::size_t elements) {
  // Starts as an explicit array, so that zero elements would give [] and not null.
  json list = json::array();
  // The key is the same in each element, yet each still counts as its own node; conditions on one
  // path are not merged before counting.
  for (std::size_t i = 0; i < elements; ++i) list.push_back(json{{"k", i}});
  return json{{"$and", list}};
}

// {"k": {"$in": [0, 1, ..., values - 1]}}. The values are all distinct, so the length of the list
// is also its number of different values, and dropping duplicates could not bring a list back
// under the limit.
json in_of(std::size_t values) {
  json list = json::array();
  for (std::size_t i = 0; i < values; ++i) list.push_back(i);
  return json{{"k", json{{"$in", list}}}};
}

// [[[...[1]...]]] with `levels` arrays.
json nested_arrays(std::size_t levels) {
  // The number inside is not counted as a level: levels = 0 gives a bare 1, and levels = 2 gives
  // [[1]].
  json value = 1;
  // json::array is spelled out because a braced list with a single json in it can be taken as a
  // copy of that value instead of an array around it, depending on the compiler, and the nesting
  // would then not grow.
  for (std::size_t i = 0; i < levels; ++i) value = json::array({value});
  return value;
}

// The place an error names when it lies in the innermost object of nested_nots(nots); two levels
// give "where.$not.$not". It stops before the key "a", since the depth error is reported on the
// object that is too deep and not on a condition inside it.
std::string nots_path(std::size_t nots) {
  std::string path = "where";
  for (std::size_t i = 0; i < nots; ++i) path += ".$not";
  return path;
}

// One expression that must be rejected. The expression is a json value and not text, so that cases
// can come from the builders and can also be something other than an object at the top.
struct ErrorCase {
  const char* name;
  json expression;
  // The whole message, compared exactly: the path to the fault, a colon and the reason. Rewording
  // an error in the parser means changing it here too.
  std::string message;
};

// Throws on malformed JSON, so a typing error in a case fails the test that builds the table and
// cannot pass for an expression that parse_where rejected.
json parse(const char* text) {
  return json::parse(text);
}

// Each case has one fault, so the expected message does not depend on which of several faults is
// found first. Keys appear in the path just as written, dots included, which is why "a..b" is
// reported at "where.a..b" and the empty key at "where.".
std::vector<ErrorCase> error_cases() {
  // The limit cases go one past what AcceptsUpToTheLimits accepts. In and_of(1024) the $and is
  // node 1 and element [i] is node i + 2, so element [1023] is node 1025 and is the one named. An
  // operand nested too deep is reported at its operator, or at its key for a plain equality,
  // without a path into the operand; for $in the index of the element is added.
  return {
      {"array at the top", json::array(), "where: expected an object"},
      {"string at the top", "a", "where: expected an object"},
      {"null at the top", nullptr, "where: expected an object"},
      {"$gt bool", parse(R"({"$or": [{"a": 1}, {"year": {"$gt": true}}]})"),
       "where.$or[1].year.$gt: expected a number or a string"},
      {"$gte null", parse(R"({"k": {"$gte": null}})"),
       "where.k.$gte: expected a number or a string"},
      {"$lt array", parse(R"({"k": {"$lt": [1]}})"), "where.k.$lt: expected a number or a string"},
      {"$lte object", parse(R"({"k": {"$lte": {"a": 1}}})"),
       "where.k.$lte: expected a number or a string"},
      {"$in string", parse(R"({"k": {"$in": "a"}})"), "where.k.$in: expected an array"},
      {"$nin number", parse(R"({"k": {"$nin": 1}})"), "where.k.$nin: expected an array"},
      {"$in too many", in_of(10001), "where.k.$in: expected at most 10000 values"},
      {"$exists number", parse(R"({"k": {"$exists": 1}})"), "where.k.$exists: expected a boolean"},
      {"$contains null", parse(R"({"k": {"$contains": null}})"),
       "where.k.$contains: expected a string, a number or a boolean"},
      {"$contains array", parse(R"({"k": {"$contains": ["a"]}})"),
       "where.k.$contains: expected a string, a number or a boolean"},
      {"$and empty", parse(R"({"$and": []})"), "where.$and: expected a non-empty array"},
      {"$or object", parse(R"({"$or": {"a": 1}})"), "where.$or: expected a non-empty array"},
      {"$and element", parse(R"({"$and": [1]})"), "where.$and[0]: expected an object"},
      {"$or element", parse(R"({"$or": [{"a": 1}, "a"]})"), "where.$or[1]: expected an object"},
      {"$not array", parse(R"({"$not": []})"), "where.$not: expected an object"},
      {"$not null", parse(R"({"$not": null})"), "where.$not: expected an object"},
      {"unknown field operator", parse(R"({"k": {"$regex": "a"}})"),
       "where.k.$regex: unknown operator \"$regex\""},
      {"unknown logical operator", parse(R"({"$nor": []})"),
       "where.$nor: unknown operator \"$nor\""},
      {"field operator without a key", parse(R"({"$eq": 1})"),
       "where.$eq: \"$eq\" must follow a key, as in {\"key\": {\"$eq\": ...}}"},
      {"no operator", parse(R"({"k": {}})"), "where.k: expected at least one operator"},
      {"operator object with a plain key", parse(R"({"k": {"$gt": 1, "b": 1}})"),
       "where.k.b: expected an operator (a key starting with \"$\")"},
      {"nested object is not a path", parse(R"({"a": {"b": 1}})"),
       "where.a.b: expected an operator (a key starting with \"$\")"},
      {"empty segment", parse(R"({"a..b": 1})"), "where.a..b: empty path segment"},
      {"empty key", parse(R"({"": 1})"), "where.: empty path segment"},
      {"leading dot", parse(R"({".a": 1})"), "where..a: empty path segment"},
      {"trailing dot", parse(R"({"a.": {"$exists": true}})"), "where.a.: empty path segment"},
      {"depth 33", nested_nots(32), nots_path(32) + ": nested deeper than 32 levels"},
      {"1025 nodes", and_of(1024), "where.$and[1023].k: more than 1024 nodes"},
      {"deep $eq operand", json{{"k", json{{"$eq", nested_arrays(33)}}}},
       "where.k.$eq: nested deeper than 32 levels"},
      {"deep equality value", json{{"k", nested_arrays(33)}},
       "where.k: nested deeper than 32 levels"},
      {"deep $in element", json{{"k", json{{"$in", json::array({1, nested_arrays(33)})}}}},
       "where.k.$in[1]: nested deeper than 32 levels"},
  };
}

TEST(WhereParse, RejectsWithThePlaceAndTheReason) {
  // The loop keeps the returned vector alive until it ends, so c may refer into it.
  for (const ErrorCase& c : error_cases()) {
    const auto parsed = parse_where(c.expression);
    // Stops at the first expression that is accepted, because there is then no error to read on
    // the next line. A wrong message only fails its own case and the loop goes on.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
  }
}

// The other side of the limit cases in error_cases: a limit that is off by one fails either here
// or there.
TEST(WhereParse, AcceptsUpToTheLimits) {
  // In order: 31 $not levels and the innermost object make 32 levels; the $and and its 1023
  // elements make 1024 nodes; 10000 values in one $in; 32 arrays in one operand. The third also
  // shows that $in values do not count as nodes, since 10000 is far above 1024. The last shows
  // that an operand's depth is not added to that of the expression around it.
  const json cases[] = {nested_nots(31), and_of(1023), in_of(10000),
                        json{{"k", json{{"$eq", nested_arrays(32)}}}}};
  for (const json& expression : cases) {
    // The text is cut to 80 characters because the long cases would otherwise print thousands of
    // elements on a failure.
    EXPECT_TRUE(parse_where(expression)) << expression.dump().substr(0, 80);
  }
}

// empty() tells whether there is any condition to test, not whether the JSON object had keys.
TEST(WhereParse, EmptyOnlyWithoutConditions) {
  EXPECT_TRUE(Where().empty());
  EXPECT_TRUE(parse_where(json::object())->empty());
  // The lists are not empty themselves, so they parse, but nothing in them is a condition at any
  // depth.
  EXPECT_TRUE(parse_where(json::parse(R"({"$and": [{}, {"$and": [{}]}]})"))->empty());
  EXPECT_FALSE(parse_where(json{{"a", 1}})->empty());
  // A $not around nothing is still a condition: {} matches every document, so its negation matches
  // none, as the last entry of kMatchCases checks. Treating it as empty would turn it into its
  // opposite.
  EXPECT_FALSE(parse_where(json::parse(R"({"$not": {}})"))->empty());
}

// One document, one expression and the expected decision. Both texts are parsed when the test
// runs, so the table itself holds only literals.
struct MatchCase {
  const char* metadata;  // JSON text; nullptr: no metadata
  // Must be an expression that parse_where accepts; rejected ones belong in error_cases.
  const char* expression;
  bool matches;
};

// Some entries rest on how values are represented. 18446744073709551615 is 2^64 - 1, which has no
// exact double and rounds to 2^64, so it equals 1.8446744073709552e19: an integer and a
// floating-point number compare as doubles. "é" starts with byte 0xC3 in UTF-8, above "z" (0x7A)
// only when bytes compare as unsigned. Booleans are never numbers here, so true does not equal 1.
const MatchCase kMatchCases[] = {
    // Equality.
    {R"({"a": 1})", R"({"a": 1})", true},
    {R"({"a": 1.0})", R"({"a": 1})", true},
    {R"({"a": 1})", R"({"a": {"$eq": 1.0}})", true},
    {R"({"a": -0.0})", R"({"a": 0})", true},
    {R"({"a": 18446744073709551615})", R"({"a": 1.8446744073709552e19})", true},
    {R"({"a": 1})", R"({"a": 1.5})", false},
    {R"({"a": true})", R"({"a": 1})", false},
    {R"({"a": 1})", R"({"a": true})", false},
    {R"({"a": "1"})", R"({"a": 1})", false},
    {R"({"a": "red"})", R"({"a": "red"})", true},
    {R"({"a": "Red"})", R"({"a": "red"})", false},
    {R"({"a": false})", R"({"a": false})", true},
    {R"({"a": null})", R"({"a": null})", true},
    {R"({})", R"({"a": null})", false},
    {R"({"a": [1, 2]})", R"({"a": [1, 2.0]})", true},
    {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
    {R"({"a": [1, 2]})", R"({"a": 1})", false},
    {R"({"a": [[1], "x"]})", R"({"a": {"$eq": [[1.0], "x"]}})", true},
    {R"({"a": {"b": 1, "c": [true]}})", R"({"a": {"$eq": {"c": [true], "b": 1.0}}})", true},
    {R"({"a": {"b": 1}})", R"({"a": {"$eq": {"b": 1, "c": 2}}})", false},
    {R"({"a": {"b": 1}})", R"({"a": {"$eq": [1]}})", false},
    {R"({"a": {}})", R"({"a": {"$eq": {}}})", true},
    // $ne: present and not equal.
    {R"({"a": 2})", R"({"a": {"$ne": 1}})", true},
    {R"({"a": 1.0})", R"({"a": {"$ne": 1}})", false},
    {R"({"a": "1"})", R"({"a": {"$ne": 1}})", true},
    {R"({"a": null})", R"({"a": {"$ne": null}})", false},
    {R"({"a": null})", R"({"a": {"$ne": 1}})", true},
    {R"({"a": [1]})", R"({"a": {"$ne": [1]}})", false},
    {R"({"a": [1]})", R"({"a": {"$ne": 1}})", true},
    {R"({})", R"({"a": {"$ne": 1}})", false},
    {nullptr, R"({"a": {"$ne": 1}})", false},
    // $not negates the whole, so missing keys pass it.
    {R"({})", R"({"$not": {"a": {"$eq": 1}}})", true},
    {R"({"a": 1})", R"({"$not": {"a": 1}})", false},
    {R"({"a": 2})", R"({"$not": {"a": 1}})", true},
    {nullptr, R"({"$not": {"a": {"$gt": 1}}})", true},
    {R"({"a": 1})", R"({"$not": {"$not": {"a": 1}}})", true},
    // Ranges: numbers with numbers, strings with strings, bytes as unsigned.
    {R"({"a": 5})", R"({"a": {"$gt": 4}})", true},
    {R"({"a": 4})", R"({"a": {"$gt": 4}})", false},
    {R"({"a": 4})", R"({"a": {"$gte": 4.0}})", true},
    {R"({"a": 4})", R"({"a": {"$lt": 4.5}})", true},
    {R"({"a": 4})", R"({"a": {"$lte": 4}})", true},
    {R"({"a": 4.5})", R"({"a": {"$lte": 4}})", false},
    {R"({"a": -1})", R"({"a": {"$lt": 0}})", true},
    {R"({"a": "b"})", R"({"a": {"$gt": "a"}})", true},
    {R"({"a": "B"})", R"({"a": {"$gt": "a"}})", false},
    {R"({"a": "ab"})", R"({"a": {"$gt": "a"}})", true},
    {R"({"a": "a"})", R"({"a": {"$gte": "a"}})", true},
    {R"({"a": ""})", R"({"a": {"$lt": "a"}})", true},
    {R"({"a": "é"})", R"({"a": {"$gt": "z"}})", true},
    {R"({"a": "5"})", R"({"a": {"$gt": 4}})", false},
    {R"({"a": 5})", R"({"a": {"$lt": "6"}})", false},
    {R"({"a": true})", R"({"a": {"$gte": 0}})", false},
    {R"({"a": null})", R"({"a": {"$lte": 1}})", false},
    {R"({"a": [5]})", R"({"a": {"$gt": 4}})", false},
    {R"({"a": {"b": 5}})", R"({"a": {"$gt": 4}})", false},
    {R"({})", R"({"a": {"$lt": 4}})", false},
    {R"({"year": 2005})", R"({"year": {"$gte": 2000, "$lt": 2010}})", true},
    {R"({"year": 2010})", R"({"year": {"$gte": 2000, "$lt": 2010}})", false},
    {R"({"year": 1999.5})", R"({"year": {"$gte": 2000, "$lt": 2010}})", false},
    // $in and $nin.
    {R"({"a": 2})", R"({"a": {"$in": [1, 2.0]}})", true},
    {R"({"a": 3})", R"({"a": {"$in": [1, 2.0]}})", false},
    {R"({"a": "x"})", R"({"a": {"$in": ["y", "x"]}})", true},
    {R"({"a": "X"})", R"({"a": {"$in": ["x"]}})", false},
    {R"({"a": null})", R"({"a": {"$in": [null]}})", true},
    {R"({})", R"({"a": {"$in": [null]}})", false},
    {R"({"a": false})", R"({"a": {"$in": [0, true]}})", false},
    {R"({"a": true})", R"({"a": {"$in": [0, true]}})", true},
    {R"({"a": [1]})", R"({"a": {"$in": [[1]]}})", true},
    {R"({"a": [1]})", R"({"a": {"$in": [1]}})", false},
    {R"({"a": {"b": 1}})", R"({"a": {"$in": [{"b": 1.0}]}})", true},
    {R"({"a": 1})", R"({"a": {"$in": []}})", false},
    {R"({"a": 3})", R"({"a": {"$nin": [1, 2]}})", true},
    {R"({"a": 2})", R"({"a": {"$nin": [1, 2]}})", false},
    {R"({})", R"({"a": {"$nin": [1]}})", false},
    {R"({"a": "1"})", R"({"a": {"$nin": [1]}})", true},
    {R"({"a": 1})", R"({"a": {"$nin": []}})", true},
    {R"({"a": null})", R"({"a": {"$nin": [null]}})", false},
    {R"({"a": [1]})", R"({"a": {"$nin": [[1], 2]}})", false},
    // $exists: a null value is present.
    {R"({"a": null})", R"({"a": {"$exists": true}})", true},
    {R"({})", R"({"a": {"$exists": true}})", false},
    {R"({})", R"({"a": {"$exists": false}})", true},
    {R"({"a": 0})", R"({"a": {"$exists": false}})", false},
    {nullptr, R"({"a": {"$exists": false}})", true},
    {R"("a")", R"({"a": {"$exists": false}})", true},
    {R"({"a": {}})", R"({"a": {"$exists": true}})", true},
    // $contains: substrings of strings, elements of arrays.
    {R"({"a": "hello"})", R"({"a": {"$contains": "ell"}})", true},
    {R"({"a": "hello"})", R"({"a": {"$contains": "Ell"}})", false},
    {R"({"a": "hello"})", R"({"a": {"$contains": ""}})", true},
    {R"({"a": ["x", "y"]})", R"({"a": {"$contains": "y"}})", true},
    {R"({"a": ["xy"]})", R"({"a": {"$contains": "y"}})", false},
    {R"({"a": [1, 2]})", R"({"a": {"$contains": 2.0}})", true},
    {R"({"a": [true]})", R"({"a": {"$contains": 1}})", false},
    {R"({"a": [true]})", R"({"a": {"$contains": true}})", true},
    {R"({"a": "123"})", R"({"a": {"$contains": 1}})", false},
    {R"({"a": [[1]]})", R"({"a": {"$contains": 1}})", false},
    {R"({"a": {"b": 1}})", R"({"a": {"$contains": "b"}})", false},
    {R"({"a": 5})", R"({"a": {"$contains": 5}})", false},
    {R"({})", R"({"a": {"$contains": "x"}})", false},
    // Paths go through objects only.
    {R"({"author": {"name": "x"}})", R"({"author.name": "x"})", true},
    {R"({"author.name": "x"})", R"({"author.name": "x"})", false},
    {R"({"author": "x"})", R"({"author.name": {"$exists": false}})", true},
    {R"({"author": [{"name": "x"}]})", R"({"author.name": "x"})", false},
    {R"({"a": {"b": {"c": 1}}})", R"({"a.b.c": {"$gte": 1}})", true},
    {R"({"a": {"b": {"c": 1}}})", R"({"a.b": {"$exists": true}})", true},
    {R"({"a": {"b": null}})", R"({"a.b.c": {"$exists": false}})", true},
    // Metadata absent or not an object, and the empty expression.
    {nullptr, R"({})", true},
    {R"([1])", R"({})", true},
    {nullptr, R"({"a": 1})", false},
    {R"([1])", R"({"a": {"$exists": false}})", true},
    {R"("a")", R"({"$not": {"a": "a"}})", true},
    // Several conditions, $and and $or.
    {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})", true},
    {R"({"a": 1, "b": 3})", R"({"a": 1, "b": 2})", false},
    {R"({"a": 1})", R"({"$or": [{"a": 2}, {"a": 1}]})", true},
    {R"({"a": 3})", R"({"$or": [{"a": 2}, {"a": 1}]})", false},
    {R"({"a": 1})", R"({"$and": [{"a": 1}, {"b": {"$exists": false}}]})", true},
    {R"({"a": 1, "b": 0})", R"({"$and": [{"a": 1}, {"b": {"$exists": false}}]})", false},
    {R"({"a": 1})", R"({"a": 1, "$not": {"b": 1}})", true},
    {R"({"a": 1, "b": 1})", R"({"a": 1, "$not": {"b": 1}})", false},
    {R"({"a": 1})", R"({"$or": [{}]})", true},
    {R"({"a": 1})", R"({"$not": {}})", false},
};

TEST(WhereMatches, FollowsEveryRule) {
  for (const MatchCase& c : kMatchCases) {
    // Left unset when the case has no metadata, which is different from metadata that is JSON
    // null. It also owns the parsed document while matches reads it through a pointer.
    std::optional<json> metadata;
    if (c.metadata != nullptr) metadata = json::parse(c.metadata);
    const auto where = parse_where(json::parse(c.expression));
    // The message after the assertion is only evaluated when it fails, so the error is read only
    // when there is one.
    ASSERT_TRUE(where) << c.expression << ": " << where.error().message();
    // A mismatch does not end the loop, so one run lists each rule that a change has broken.
    EXPECT_EQ(where->matches(metadata ? &*metadata : nullptr), c.matches)
        << "metadata " << (c.metadata ? c.metadata : "none") << " where " << c.expression;
  }
}

}  // namespace
}  // namespace zorv::embedder::retrieval
