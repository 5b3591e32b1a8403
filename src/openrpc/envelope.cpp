/*
 * Builds JSON-RPC request bodies and checks response bodies one member at a time. Failures come
 * back as error values: exceptions from the JSON library are caught at the dump and at the parse.
 * A response is checked in the order envelope, error, result, so a malformed envelope is reported
 * before any error it carries.
 */
#include "openrpc/envelope.h"

#include "base/json/describe.h"

namespace zorv::openrpc {

namespace {

OpenRpcError parse_failure(const std::string& what) {
  return OpenRpcError::deserialization("Failed to parse response: " + what);
}

OpenRpcError wrong_type(const Json& v, const char* expected, const char* member) {
  return parse_failure("invalid type: " + json::describe(v, json::Detail::numbers_only) +
                       ", expected " + expected + " at `" + member + "`");
}

// The error object of a response.
OpenRpcResult<JsonRpcError> read_error(const Json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "a map", "error"));
  JsonRpcError out;
  auto code = v.find("code");
  if (code == v.end()) return std::unexpected(parse_failure("missing field `code`"));
  // `is_number_integer` is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned. So -5 takes this branch and 3 the next one, while 9223372036854775808,
  // one above the signed maximum, and 1.5 are rejected.
  if (code->is_number_integer() && !code->is_number_unsigned()) {
    out.code = code->get<std::int64_t>();
  } else if (code->is_number_unsigned() &&
             code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
  } else {
    return std::unexpected(wrong_type(*code, "i64", "code"));
  }
  auto message = v.find("message");
  if (message == v.end()) return std::unexpected(parse_failure("missing field `message`"));
  if (!message->is_string()) return std::unexpected(wrong_type(*message, "a string", "message"));
  out.message = message->get<std::string>();
  // A null "data" is treated like a missing one.
  if (auto data = v.find("data"); data != v.end() && !data->is_null()) out.data = *data;
  return out;
}

}  // namespace

OpenRpcResult<std::string> build_request_body(std::string_view method, const OrderedJson& params,
                                              std::uint64_t id) {
  if (!params.is_object()) {
    return std::unexpected(OpenRpcError::serialization("params must serialize to an object"));
  }
  // `dump` throws on text that is not valid UTF-8; the catch turns that into a `Serialization`
  // error.
  try {
    // The ordered type keeps insertion order, so these assignments fix the order of the members in
    // the body.
    OrderedJson envelope = OrderedJson::object();
    envelope["jsonrpc"] = "2.0";
    envelope["method"] = method;
    envelope["params"] = params;
    envelope["id"] = id;
    std::string body;
    body.reserve(128);
    body = envelope.dump();
    return body;
  } catch (const std::exception& e) {
    return std::unexpected(OpenRpcError::serialization(e.what()));
  }
}

OpenRpcResult<Json> parse_rpc_response_value(std::string_view text) {
  Json body;
  try {
    body = Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(parse_failure(e.what()));
  }
  if (!body.is_object()) {
    return std::unexpected(parse_failure(
        "invalid type: " + json::describe(body, json::Detail::numbers_only) + ", expected a map"));
  }

  auto jsonrpc = body.find("jsonrpc");
  if (jsonrpc == body.end()) return std::unexpected(parse_failure("missing field `jsonrpc`"));
  if (!jsonrpc->is_string()) return std::unexpected(wrong_type(*jsonrpc, "a string", "jsonrpc"));
  auto id = body.find("id");
  if (id == body.end()) return std::unexpected(parse_failure("missing field `id`"));
  // Parsed non-negative integers are stored as unsigned, so this one test turns away -1, 1.5 and
  // "1".
  if (!id->is_number_unsigned()) return std::unexpected(wrong_type(*id, "u64", "id"));

  std::optional<JsonRpcError> error;
  // A null "error" counts as absent, so a response with "error": null and "result": 5 succeeds.
  if (auto e = body.find("error"); e != body.end() && !e->is_null()) {
    auto read = read_error(*e);
    if (!read) return std::unexpected(std::move(read).error());
    error = std::move(*read);
  }
  // An error wins over a result when both are present.
  if (error) return std::unexpected(OpenRpcError::rpc(std::move(*error)));

  auto result = body.find("result");
  // A null result cannot be told from a missing one, so a method that returns null ends in this
  // error.
  if (result == body.end() || result->is_null()) {
    return std::unexpected(
        OpenRpcError::invalid_response("Response contains neither result nor error"));
  }
  return std::move(*result);
}

}  // namespace zorv::openrpc
