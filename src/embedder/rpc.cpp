/*
 * Turns a parsed request body into a JsonRpcRequest, writes the response text, and brings
 * parameters into positional form. Shape errors come back as values: a description from
 * parse_request, an RpcError from normalize_params. A handler can pass its list of names to
 * normalize_params and then read the entries with param_at.
 */
#include "embedder/rpc.h"

#include "base/json/json_util.h"

namespace zorv::embedder {
namespace {

const char* type_name(const Json& v) {
  return v.type_name();
}

}  // namespace

std::expected<JsonRpcRequest, std::string> parse_request(Json body) {
  if (!body.is_object()) {
    return std::unexpected(std::string("invalid type: ") + type_name(body) +
                           ", expected struct JsonRpcRequest");
  }
  JsonRpcRequest req;
  // Here nullopt means success and a string is the error text. The checks run in the order
  // jsonrpc, method, id, so the first bad member is the one reported.
  auto string_member = [&](const char* name, std::string& out) -> std::optional<std::string> {
    auto it = body.find(name);
    if (it == body.end()) return std::string("missing field `") + name + "`";
    if (!it->is_string()) {
      return std::string("invalid type: ") + type_name(*it) + ", expected a string for field `" +
             name + "`";
    }
    out = it->get<std::string>();
    return std::nullopt;
  };
  if (auto err = string_member("jsonrpc", req.jsonrpc)) return std::unexpected(*err);
  if (auto err = string_member("method", req.method)) return std::unexpected(*err);
  auto id = body.find("id");
  if (id == body.end()) return std::unexpected(std::string("missing field `id`"));
  req.id = std::move(*id);
  if (auto params = body.find("params"); params != body.end()) req.params = std::move(*params);
  return req;
}

std::string serialize_response(const Json& id, const RpcResult& outcome) {
  // The envelope is put together as text because a Json object would sort its members by name and
  // place id before jsonrpc.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  json::append_dump(out, id);
  if (outcome) {
    out += R"(,"result":)";
    json::append_dump(out, *outcome);
  } else {
    out += R"(,"error":{"code":)";
    out += std::to_string(outcome.error().code);
    out += R"(,"message":)";
    json::append_dump(out, Json(outcome.error().message));
    out += '}';
  }
  out += '}';
  return out;
}

std::expected<std::vector<Json>, RpcError> normalize_params(
    const Json& params, std::span<const std::string_view> names) {
  if (params.is_null()) return std::vector<Json>{};
  if (params.is_array()) return params.get<std::vector<Json>>();
  if (params.is_object()) {
    std::vector<Json> out;
    out.reserve(names.size());
    for (auto name : names) {
      auto it = params.find(name);
      // The null placeholder keeps later names at their own index; param_at then reports it as not
      // given.
      out.push_back(it == params.end() ? Json() : *it);
    }
    return out;
  }
  return std::unexpected(RpcError::invalid_params("params must be an array or object"));
}

const Json* param_at(const std::vector<Json>& params, std::size_t index) {
  if (index >= params.size() || params[index].is_null()) return nullptr;
  // The pointer refers into the caller's vector and lasts as long as that element does.
  return &params[index];
}

}  // namespace zorv::embedder
