// "health" answered straight from the body against the general path: every body of a table is
// answered both ways on the same state; where the fast reader takes a body, both answers are the
// same bytes, and it declines every body whose general answer it would not write.

#include "embedder/api/plain_call.h"

#include <gtest/gtest.h>

#include <string>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsEnv;
using docs_test::general_answer;

TEST(PlainHealth, AnswersEqualTheGeneralPath) {
  DocsEnv env;
  ASSERT_TRUE(env.state().namespaces().create("other", 2));
  env.ok(handle_index_add,
         {{"docs", Json::array({{{"id", "a"}, {"text", "one"}}, {{"id", "b"}, {"text", "two"}}})}});
  struct Case {
    std::string body;
    bool fast;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"health"})", true},
      {R"({"method":"health","id":"x\u00e9\"y","jsonrpc":"2.0","params":null})", true},
      {R"( { "jsonrpc" : "1.0" , "id" : null , "method" : "health" , "params" : [ ] } )", true},
      {R"({"jsonrpc":"2.0","id":-0,"method":"health","params":{}})", true},
      {R"({"jsonrpc":"2.0","id":1.5e3,"method":"health"})", true},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"health"})", true},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"health"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"he\u0061lth"})", false},  // escaped: not looked for
      {R"({"jsonrpc":"2.0","id":1,"method":"health","params":[1]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"health","params":{"a":1}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"health","params":5})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"health","extra":true})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"health","method":"health"})", false},
      {R"({"jsonrpc":"2.0","method":"health"})", false},
      {R"({"jsonrpc":2,"id":1,"method":"health"})", false},
      {R"({"id":1,"method":"health"})", false},
      {R"({"jsonrpc":"2.0","id":[1],"method":"health"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"health"} x)", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"health")", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"health","params":[})", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"health\"}", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"info"})", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"health"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    const auto fast = answer_plain_health(env.state(), body);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      EXPECT_EQ(*fast, general_answer(env.state(), c.body));
    }
  }
}

}  // namespace
}  // namespace zorv::embedder::api
