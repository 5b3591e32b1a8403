#include "embedder/api/plain_call.h"

#include <charconv>

#include "base/json/json_util.h"
#include "embedder/api/body_reading.h"

namespace zorv::embedder::api {
namespace {

using namespace body_reading;

// Params that name nothing: null, [] or {}.
bool read_no_params(od::value& value) {
  if (is_null(value)) return true;
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::array) {
    od::array array;
    if (value.get_array().get(array)) return false;
    bool empty = false;
    return !array.is_empty().get(empty) && empty;
  }
  if (type == od::json_type::object) {
    od::object object;
    if (value.get_object().get(object)) return false;
    bool empty = false;
    return !object.is_empty().get(empty) && empty;
  }
  return false;
}

bool read_health_envelope(od::document& doc, Json& id) {
  od::object root;
  if (doc.get_object().get(root)) return false;
  auto member = [&](std::size_t index, od::value& value) {
    std::string text;
    switch (index) {
      case 0:
        return read_string(value, text);
      case 1:
        return read_string(value, text) && text == "health";
      case 2:
        return read_id(value, id);
      default:
        return read_no_params(value);
    }
  };
  unsigned seen = 0;
  // "jsonrpc", "method" and "id" must be there; "params" may not.
  return for_each_member(root, kEnvelopeNames, member, seen) && (seen & 7) == 7 && at_end(doc);
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

std::optional<std::string> answer_plain_health(AppState& state, std::string& body) {
  // Most bodies are other methods' and are declined after one substring search.
  if (body.size() > 4096 || body.find("\"health\"") == std::string::npos) return std::nullopt;
  Json id;
  try {
    thread_local od::parser parser;
    od::document doc;
    if (parser.iterate(padded(body)).get(doc) || !read_health_envelope(doc, id)) {
      return std::nullopt;
    }
    // The members of the "health" handler's result, in the order its object writes them.
    const StateInfo info = state.info();
    std::string out = R"({"jsonrpc":"2.0","id":)";
    json::append_dump(out, id);
    out += R"(,"result":{"doc_count":)";
    append_integer(out, info.total_doc_count);
    out += R"(,"model_count":0,"models":)";
    json::append_dump(out, Json(info.models));
    out += R"(,"models_loaded":true,"namespace_count":)";
    append_integer(out, info.namespace_count);
    out += R"(,"remote_embedderd":true,"reranker_available":true,"status":"ok"}})";
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: the general path answers
  }
}

}  // namespace zorv::embedder::api
