/*
 * Checks a body from the outside in: JSON syntax, envelope, method name, then the params of that
 * method. The first problem ends the parse, so the error code tells how far it got. The readers
 * fill their calls with views into the JSON tree, and parse_call then passes ownership of that
 * tree to the result, which must outlive any use of the views.
 */
#include "embedderd/rpc_request.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace zorv::embedderd {
namespace {

using nlohmann::json;

RpcFailure invalid_params(std::string message) {
  return RpcFailure{kInvalidParams, "Invalid params: " + std::move(message)};
}

std::variant<RpcFailure, EmbedCall, RerankCall> read_embed(const json& params) {
  if (!params.is_object()) return invalid_params("params must be an object");
  EmbedCall call;
  // An absent and a null quality both keep the default of the struct.
  if (auto it = params.find("quality"); it != params.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so this one type test turns away -1,
    // 2.5 and "3". The range is checked before the cast, which might otherwise change a large
    // value.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 255) {
      return invalid_params("quality must be an integer from 0 to 255");
    }
    call.quality = static_cast<protocol::QualityLevel>(it->get<std::uint64_t>());
  }
  auto texts = params.find("texts");
  if (texts == params.end() || !texts->is_array()) {
    return invalid_params("texts must be an array of strings");
  }
  call.texts.reserve(texts->size());
  for (const json& text : *texts) {
    if (!text.is_string()) return invalid_params("texts must be an array of strings");
    // get_ref yields the string stored in the document. A get<std::string>() would return a
    // temporary and leave the view dangling.
    call.texts.emplace_back(text.get_ref<const std::string&>());
  }
  return call;
}

std::variant<RpcFailure, EmbedCall, RerankCall> read_rerank(const json& params) {
  if (!params.is_object()) return invalid_params("params must be an object");
  RerankCall call;
  auto query = params.find("query");
  if (query == params.end() || !query->is_string()) {
    return invalid_params("query must be a string");
  }
  call.query = query->get_ref<const std::string&>();
  auto docs = params.find("docs");
  if (docs == params.end() || !docs->is_array()) {
    return invalid_params("docs must be an array of {id, text} objects");
  }
  call.ids.reserve(docs->size());
  call.texts.reserve(docs->size());
  for (const json& doc : *docs) {
    if (!doc.is_object()) return invalid_params("docs must be an array of {id, text} objects");
    auto id = doc.find("id");
    auto text = doc.find("text");
    if (id == doc.end() || !id->is_string() || text == doc.end() || !text->is_string()) {
      return invalid_params("every doc needs a string id and a string text");
    }
    // Ids and texts grow together, so one index names the same document in both lists; the rerank
    // answer relies on this.
    call.ids.emplace_back(id->get_ref<const std::string&>());
    call.texts.emplace_back(text->get_ref<const std::string&>());
  }
  if (auto it = params.find("top_k"); it != params.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return invalid_params("top_k must be a non-negative integer");
    std::uint64_t k = it->get<std::uint64_t>();
    // Where size_t has 32 bits, a plain cast would turn 4294967297 into 1; clamping keeps such a
    // limit larger than any list.
    call.top_k = k > std::numeric_limits<std::size_t>::max()
                     ? std::numeric_limits<std::size_t>::max()
                     : static_cast<std::size_t>(k);
  }
  return call;
}

}  // namespace

// These are defined here because the header only forward-declares the JSON type, and deleting the
// owned document needs the complete type.
ParsedCall::ParsedCall() = default;
ParsedCall::ParsedCall(ParsedCall&&) noexcept = default;
ParsedCall& ParsedCall::operator=(ParsedCall&&) noexcept = default;
ParsedCall::~ParsedCall() = default;

ParsedCall parse_call(std::string_view body) {
  ParsedCall parsed;
  try {
    // Syntax errors come back as a discarded value instead of an exception, which keeps them apart
    // from the internal errors caught below.
    auto document = std::make_unique<json>(json::parse(body, nullptr, /*allow_exceptions=*/false));
    if (document->is_discarded()) {
      parsed.call = RpcFailure{kParseError, "Parse error: the body is not valid JSON"};
      return parsed;
    }
    const json& request = *document;
    if (!request.is_object()) {
      parsed.call = RpcFailure{kInvalidRequest, "Invalid Request: expected a JSON-RPC object"};
      return parsed;
    }
    // The id is read before the other members are checked, so that later failures can still echo
    // it.
    if (auto id = request.find("id"); id != request.end()) {
      // Ids are numbers, strings or null; other values are not echoed.
      if (id->is_number() || id->is_string()) parsed.id_json = id->dump();
    }
    auto version = request.find("jsonrpc");
    auto method = request.find("method");
    // The comparison includes the JSON type, so the number 2.0 does not pass for the string "2.0".
    if (version == request.end() || *version != "2.0" || method == request.end() ||
        !method->is_string()) {
      parsed.call = RpcFailure{kInvalidRequest,
                               "Invalid Request: jsonrpc must be \"2.0\" and method a string"};
      return parsed;
    }
    static const json kNoParams = json::object();
    auto params_it = request.find("params");
    // Both branches are const lvalues, so this binds to the element inside the document. A copy
    // would die with this function and take the strings behind the views with it.
    const json& params = params_it == request.end() ? kNoParams : *params_it;
    const auto& name = method->get_ref<const std::string&>();
    if (name == "embed") {
      parsed.call = read_embed(params);
    } else if (name == "rerank") {
      parsed.call = read_rerank(params);
    } else {
      parsed.call = RpcFailure{kMethodNotFound, "Method not found: " + name};
    }
    // Moving the pointer leaves the tree at its address, so the views taken by the readers remain
    // valid.
    parsed.document = std::move(document);
  } catch (const std::exception& e) {
    // An id read before the exception is kept, while any call already stored is replaced by the
    // failure.
    parsed.call = RpcFailure{kInternalError, std::string("Internal error: ") + e.what()};
  }
  return parsed;
}

}  // namespace zorv::embedderd
