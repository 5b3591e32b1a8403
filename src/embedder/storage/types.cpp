/*
 * Turns JSON into documents and search hits into JSON. Parsing runs from the list to each document
 * to its string fields; the first value that does not fit stops it, and its error is passed up
 * unchanged, so a list comes back whole or not at all. The object and array forms of a document
 * share the same helpers and so treat wrong types and absent metadata alike.
 */
#include "embedder/storage/types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorv::embedder::storage {
namespace {

// How a JSON value is named in messages about unexpected input.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      // The default error handler throws on invalid UTF-8; replacing the bad bytes lets the
      // message be built for such strings too.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      // Arrays and objects are named by kind alone, so a large nested value does not end up in the
      // message.
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> string_field(const nlohmann::json& value) {
  if (!value.is_string()) return fail("invalid type: " + describe(value) + ", expected a string");
  return value.get<std::string>();
}

// A null pointer stands for an absent member. It and a JSON null both give nullopt, so a parsed
// Doc never holds a JSON null at the top of its metadata.
std::optional<nlohmann::json> optional_metadata(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

}  // namespace

Result<Doc> doc_from_json(const nlohmann::json& value) {
  Doc doc;
  if (value.is_object()) {
    // Both members are looked up before either type is checked: {"id": 5} reports the missing
    // `text`, not the integer.
    auto id = value.find("id");
    if (id == value.end()) return fail("missing field `id`");
    auto text = value.find("text");
    if (text == value.end()) return fail("missing field `text`");
    auto id_text = string_field(*id);
    if (!id_text) return std::unexpected(id_text.error());
    auto body = string_field(*text);
    if (!body) return std::unexpected(body.error());
    doc.id = std::move(*id_text);
    doc.text = std::move(*body);
    auto meta = value.find("metadata");
    doc.metadata = optional_metadata(meta == value.end() ? nullptr : &*meta);
    return doc;
  }
  if (value.is_array()) {
    // Metadata may be left out, so sizes 2 and 3 both pass. Checking the size first also keeps the
    // indexing below in range.
    if (value.size() < 2) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct Doc with 3 elements");
    }
    if (value.size() > 3) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected fewer elements in array");
    }
    auto id_text = string_field(value[0]);
    if (!id_text) return std::unexpected(id_text.error());
    auto body = string_field(value[1]);
    if (!body) return std::unexpected(body.error());
    doc.id = std::move(*id_text);
    doc.text = std::move(*body);
    doc.metadata = optional_metadata(value.size() == 3 ? &value[2] : nullptr);
    return doc;
  }
  return fail("invalid type: " + describe(value) + ", expected struct Doc");
}

Result<std::vector<Doc>> docs_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return fail("invalid type: " + describe(value) + ", expected a sequence");
  std::vector<Doc> docs;
  docs.reserve(value.size());
  for (const auto& item : value) {
    auto doc = doc_from_json(item);
    if (!doc) return std::unexpected(doc.error());
    docs.push_back(std::move(*doc));
  }
  return docs;
}

nlohmann::json hit_to_json(const Hit& hit) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = hit.id;
  // JSON has no number for NaN or infinity, so these become null.
  if (std::isfinite(hit.score)) {
    // Shortest text that reads back as the same float, read as a double, so that the writer
    // prints 0.1 rather than 0.10000000149011612.
    char buf[32];
    // to_chars writes no terminator, and strtod needs one, so the last byte is kept back for it.
    // The shortest form of a float takes far fewer than the 31 characters left.
    auto res = std::to_chars(buf, buf + sizeof buf - 1, hit.score);
    *res.ptr = '\0';
    out["score"] = std::strtod(buf, nullptr);
  } else {
    out["score"] = nullptr;
  }
  if (hit.metadata) out["metadata"] = *hit.metadata;
  return out;
}

}  // namespace zorv::embedder::storage
