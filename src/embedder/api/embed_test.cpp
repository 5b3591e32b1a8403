/*
 * Checks the embed handler from parameters to answer, log entries and cache, with a scripted fake
 * daemon in place of the real one. Each test builds a DocsEnv, calls the handler through `ok` when
 * it must succeed or `call` when an error is expected, and compares the JSON that comes back.
 * Tests that depend on exact vectors or failures replace the daemon's script, while the others use
 * its default healthy one. The log is shared by all calls on one environment, so assertions on it
 * depend on the order of calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedder/api/docs_test_env.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsEnv;
using docs_test::every_json_type;
using docs_test::positional;
using zorv::testing::FakeReply;
using zorv::testing::FakeRequest;

// Besides the levels 1 to 4, the table covers numbers outside them (0 and 9 take the layout of
// "Best" but keep their own number), one above 255 that wraps, and values that fall back to level
// 1.
TEST(EmbedMethod, LayoutOfEveryLevel) {
  DocsEnv env;
  struct Case {
    Json quality;  // null: not given
    int reported;
    const char* model;
    const char* precision;
    std::size_t dimensions;
  } cases[] = {
      {nullptr, 1, "Fast", "int8", 384}, {1, 1, "Fast", "int8", 384},
      {2, 2, "Balanced", "fp16", 384},   {3, 3, "Quality", "int8", 768},
      {4, 4, "Best", "fp16", 768},       {0, 0, "Best", "fp16", 768},
      {9, 9, "Best", "fp16", 768},       {258, 2, "Balanced", "fp16", 384},
      {-2, 1, "Fast", "int8", 384},      {"3", 1, "Fast", "int8", 384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality.dump());
    Json params{{"texts", {"alpha beta", "gamma"}}};
    // A null case leaves the key out altogether, so the default is reached through an absent
    // parameter and not an explicit null.
    if (!c.quality.is_null()) params["quality"] = c.quality;
    auto r = env.ok(handle_embed, params);
    EXPECT_EQ(r["quality"], c.reported);
    EXPECT_EQ(r["model"], c.model);
    EXPECT_EQ(r["precision"], c.precision);
    EXPECT_EQ(r["dimensions"], c.dimensions);
    ASSERT_EQ(r["embeddings"].size(), 2u);
    for (const auto& e : r["embeddings"]) {
      EXPECT_EQ(e["precision"], c.precision);
      // The scale belongs to int8 only, so its presence is checked in both directions.
      EXPECT_EQ(e.contains("scale"), std::string(c.precision) == "int8");
    }
  }
  // Positional form with no texts: the answer still describes level 3 in full, around an empty
  // list of embeddings.
  auto empty = env.ok(handle_embed, Json::array({Json::array(), 3}));
  EXPECT_EQ(empty, (Json{{"dimensions", 768},
                         {"embeddings", Json::array()},
                         {"model", "Quality"},
                         {"precision", "int8"},
                         {"quality", 3}}));
}

// Numbers beyond the float range become infinities (written as null) explicitly; such a vector,
// like one of the wrong length, is returned as received but never cached.
TEST(EmbedMethod, VectorsThatCannotBeStoredAreReturnedButNotCached) {
  // 384 numbers (the length of level 2) starting with `first`.
  const auto full_length = [](const std::string& first) {
    std::string out = "[" + first;
    // Counting starts at 1 because `first` is already in the list: 1 + 383 = 384 numbers.
    for (int i = 1; i < 384; ++i) out += ",0.5";
    return out + "]";
  };
  struct Case {
    const char* name;
    std::string values;
    Json first;
    std::size_t length;
  } cases[] = {
      {"out of range", full_length("1e300"), nullptr, 384},
      {"negative out of range", full_length("-1e39"), nullptr, 384},
      {"wrong length", "[0.5,0.25]", 0.5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case gives each its own cache, so the zero count at the end
    // speaks for that case alone.
    DocsEnv env;
    // The body is joined as text so that a literal such as 1e300 reaches the client's parser
    // exactly as written.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[{"values":)" +
                             c.values + R"(}],"precision":"fp32"}})";
    env.daemon().set_script([body](const FakeRequest&) { return FakeReply{200, body}; });
    const Json answer = env.ok(handle_embed, {{"texts", {"x"}}, {"quality", 2}});
    const Json& got = answer["embeddings"][0]["values"];
    EXPECT_EQ(got.size(), c.length);
    // For the two out-of-range cases the expected null stands for an infinity, which JSON cannot
    // express as a number.
    EXPECT_EQ(got[0], c.first);
    EXPECT_EQ(env.state().cache().count(), 0u);
  }
}

TEST(EmbedMethod, Int8AndFp16Values) {
  // The daemon answers [0.5, -1.0] for every text.
  DocsEnv env([](const FakeRequest& r) {
    // Health requests get an empty object, so only the other requests see the embedding answer.
    if (r.target == "/health") return FakeReply{200, "{}"};
    return FakeReply{200, R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[)"
                          R"({"values":[0.5,-1.0]}],"precision":"fp32"}})"};
  });
  auto int8 = env.ok(handle_embed, {{"texts", {"t"}}, {"quality", 1}});
  // With scale 1.0, 0.5 * 127 = 63.5 is rounded to 64 and -1.0 becomes -127.
  EXPECT_EQ(int8["embeddings"][0],
            (Json{{"precision", "int8"}, {"scale", 1.0}, {"values", {64, -127}}}));
  auto fp16 = env.ok(handle_embed, {{"texts", {"u"}}, {"quality", 2}});
  // Comparing the whole object also proves that no scale is written for fp16.
  EXPECT_EQ(fp16["embeddings"][0], (Json{{"precision", "fp16"}, {"values", {0.5, -1.0}}}));
  // The layout's dimensions, whatever the daemon's vectors are.
  EXPECT_EQ(fp16["dimensions"], 384);
  // The exact list shows that each call adds one start and one completion entry, in call order,
  // and that setting up the environment logs nothing.
  EXPECT_THAT(
      env.log_lines(),
      ::testing::ElementsAre(
          "embed started default: Embedding texts {}",
          "embed completed default: Embedded 1 texts with Q1 {\"quality\":1,\"text_count\":1}",
          "embed started default: Embedding texts {}",
          "embed completed default: Embedded 1 texts with Q2 {\"quality\":2,\"text_count\":1}"));
}

TEST(EmbedMethod, FailuresAreLogged) {
  // Every request gets a 404, whose body does not appear in the message the caller sees.
  DocsEnv env([](const FakeRequest&) { return FakeReply{404, "loading"}; });
  auto r = env.call(handle_embed, {{"texts", {"x"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, rpc_code::kFailed);
  EXPECT_EQ(r.error().message, "embedderd is still loading models — please wait and retry");
  // Unlike refused parameters, a daemon failure closes the operation with a failed entry carrying
  // the same message.
  EXPECT_EQ(env.log_lines().back(),
            "embed failed default: Embedding failed: embedderd is still loading models — please "
            "wait and retry {}");
}

// Every parameter with every JSON type, by name and by position.
TEST(EmbedMethod, EveryParameterWithEveryType) {
  DocsEnv env;
  const std::vector<std::string> names = {"texts", "quality"};
  for (const auto& value : every_json_type()) {
    for (bool by_name : {true, false}) {
      for (const auto& param : names) {
        // Starts from valid params and replaces just one, so an error can only come from the value
        // under test.
        Json named = {{"texts", {"a"}}};
        named[param] = value;
        // In the positional form a quality that was not given becomes an explicit null, which must
        // also read as level 1.
        const Json params = by_name ? named : positional(named, names);
        SCOPED_TRACE(params.dump());
        // The environment is shared by all iterations, so the log is measured against its size
        // before this call.
        const auto logged = env.log_lines().size();
        auto r = env.call(handle_embed, params);
        // The empty array is the only value in the table that is a valid list of texts; [1, "a"]
        // fails on its first element.
        if (param == "texts" && !(value.is_array() && value.empty())) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
          EXPECT_TRUE(r.error().message.starts_with("Invalid texts: invalid type: "))
              << r.error().message;
          // The start entry only.
          EXPECT_EQ(env.log_lines().size(), logged + 1);
          EXPECT_EQ(env.log_lines().back(), "embed started default: Embedding texts {}");
          continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        if (param == "quality") {
          // Of the values in the table only 7 is a non-negative integer, so the rest, including
          // true, -1 and 1.5, fall back to 1.
          EXPECT_EQ((*r)["quality"], value == 7 ? 7 : 1);
        }
      }
    }
  }
  // A valid first element does not excuse a later one, and the message quotes the offending value.
  auto r = env.call(handle_embed, {{"texts", {"a", 2}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid texts: invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace zorv::embedder::api
