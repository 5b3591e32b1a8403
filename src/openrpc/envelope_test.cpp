/*
 * Checks the request builder, the response reader and the text forms of the errors through their
 * public functions. The response cases run from a table that pairs a body with an error kind and
 * text; conversion into a record is tested apart with a small type of its own. No connection is
 * needed, since the functions work on strings.
 */
#include "openrpc/envelope.h"

#include <gtest/gtest.h>

namespace zorv::openrpc {
namespace {

TEST(OpenRpcEnvelope, RequestMembersInOrder) {
  // "src" is inserted before "content", the reverse of sorted order, so the comparison would also
  // catch params that had been re-sorted.
  OrderedJson params = OrderedJson::object();
  params["src"] = "s";
  params["content"] = "c";
  auto body = build_request_body("logs.insert", params, 7);
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"s","content":"c"},"id":7})");

  // An empty array is still not an object, so it is refused before anything is serialised.
  auto not_object = build_request_body("m", OrderedJson::array(), 1);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().kind(), OpenRpcErrorKind::Serialization);
  OrderedJson bad_text = OrderedJson::object();
  // The byte 0xff cannot occur in valid UTF-8, which makes the dump throw.
  bad_text["content"] = std::string("\xff");
  auto bad = build_request_body("m", bad_text, 1);
  ASSERT_FALSE(bad);
  // `rfind(text, 0)` can match at position 0 alone, so this tests for a prefix; the words after it
  // come from the JSON library.
  EXPECT_EQ(bad.error().text().rfind("Serialization error: ", 0), 0u) << bad.error().text();
}

TEST(OpenRpcEnvelope, ParseResponseOutcomes) {
  struct Case {
    const char* body;
    std::optional<OpenRpcErrorKind> kind;  // nullopt: success
    std::string text;                      // the error's text form, or its start when `prefix`
    bool prefix;
  };
  // Besides plain successes and failures, the table fixes the borderline rules: a null result
  // fails, a null error is ignored, null data is left out of the text, and an error wins over a
  // result beside it.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", std::nullopt, "", false},
      {R"({"jsonrpc":"2.0","id":99,"result":0})", std::nullopt, "", false},  // other id accepted
      {R"({"jsonrpc":"2.0","id":1,"result":null})", OpenRpcErrorKind::InvalidResponse,
       "Invalid response: Response contains neither result nor error", false},
      {R"({"jsonrpc":"2.0","id":1})", OpenRpcErrorKind::InvalidResponse,
       "Invalid response: Response contains neither result nor error", false},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":-5,"message":"no"}})",
       OpenRpcErrorKind::Rpc, "RPC error -5: no", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"bad","data":{"b":[1,2],"a":"x"}}})",
       OpenRpcErrorKind::Rpc, R"(RPC error -32000: bad (data: {"a":"x","b":[1,2]}))", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"m","data":null}})",
       OpenRpcErrorKind::Rpc, "RPC error 3: m", false},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":5})", std::nullopt, "", false},
      {R"({"jsonrpc":"2.0","result":1})", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {R"({"jsonrpc":"2.0","id":-1,"result":1})", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {R"({"jsonrpc":"2.0","id":"1","result":1})", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {R"({"jsonrpc":"2.0","id":1.5,"result":1})", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {R"({"id":1,"result":1})", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: missing field `jsonrpc`", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: missing field `code`", false},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {R"(not json)", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {R"([1])", OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
  };
  for (const auto& c : cases) {
    auto out = parse_rpc_response<Json>(c.body);
    if (!c.kind) {
      // The streamed text is evaluated on failure alone, so `error()` is not touched when `out`
      // holds a value.
      EXPECT_TRUE(out) << c.body << ": " << out.error().text();
      continue;
    }
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().kind(), *c.kind) << c.body;
    if (c.prefix) {
      EXPECT_EQ(out.error().text().rfind(c.text, 0), 0u) << out.error().text();
      // A bare prefix would also pass the check above; the greater length shows that a reason
      // follows it.
      EXPECT_GT(out.error().text().size(), c.text.size()) << "the parser's text follows";
    } else {
      EXPECT_EQ(out.error().text(), c.text);
    }
  }
}

// The smallest record that `parse_rpc_response` can convert to: a static `from_json` that returns
// the value or a message.
struct Flag {
  bool ok = false;
  static std::expected<Flag, std::string> from_json(const Json& v) {
    // The order of the tests matters: `[]` on a const `Json` requires the key to exist, so
    // `contains` must come first.
    if (!v.is_object() || !v.contains("ok") || !v["ok"].is_boolean()) {
      return std::unexpected(std::string("missing field `ok`"));
    }
    return Flag{v["ok"].get<bool>()};
  }
};

// The second body is a valid envelope whose result does not fit `Flag`. The message from
// `from_json` must come out behind the "Failed to deserialize result" prefix, which sets it apart
// from a failure to parse the response.
TEST(OpenRpcEnvelope, ResultConvertedToTheExpectedType) {
  auto good = parse_rpc_response<Flag>(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->ok);
  auto bad = parse_rpc_response<Flag>(R"({"jsonrpc":"2.0","id":1,"result":{"other":1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "Deserialization error: Failed to deserialize result: missing field `ok`");
}

// Pins the exact wording for each constructor used here. The data part appears when data is
// present and is written as JSON, so the string s keeps its quotes: (data: "s").
TEST(OpenRpcError, TextForms) {
  EXPECT_EQ(OpenRpcError::connection("x").text(), "Connection error: x");
  EXPECT_EQ(OpenRpcError::serialization("x").text(), "Serialization error: x");
  EXPECT_EQ(OpenRpcError::deserialization("x").text(), "Deserialization error: x");
  EXPECT_EQ(OpenRpcError::transport("x").text(), "Transport error: x");
  EXPECT_EQ(OpenRpcError::invalid_response("x").text(), "Invalid response: x");
  EXPECT_EQ(OpenRpcError::rpc({-1, "m", std::nullopt}).text(), "RPC error -1: m");
  EXPECT_EQ(OpenRpcError::rpc({2, "m", Json("s")}).text(), R"(RPC error 2: m (data: "s"))");
}

}  // namespace
}  // namespace zorv::openrpc
