/*
 * Turns one line of a transfer into a checked document and a listed entry back into a line.
 * Reading checks id, text, metadata and vector in that order and returns the first problem as an
 * error; parsing runs without exceptions, so malformed JSON is an ordinary failure too. Writing
 * copies metadata and vector only when the entry holds them in the expected JSON type.
 */
#include "cli/jsonl_transfer.h"

#include <cmath>

namespace zorv::cli {

Result<TransferDoc> parse_transfer_line(std::string_view line, bool with_vectors) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return fail("not a JSON value");
  if (!value.is_object()) return fail("expected a JSON object");
  TransferDoc doc;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return fail("\"id\" must be a non-empty string");
  }
  doc.id = id->get<std::string>();
  auto text = value.find("text");
  // A missing or null "text" leaves the empty string; a missing or null "metadata" below leaves
  // the optional unset.
  if (text != value.end() && !text->is_null()) {
    if (!text->is_string()) return fail("\"text\" must be a string");
    doc.text = text->get<std::string>();
  }
  auto metadata = value.find("metadata");
  if (metadata != value.end() && !metadata->is_null()) {
    if (!metadata->is_object()) return fail("\"metadata\" must be an object");
    doc.metadata = *metadata;
  }
  if (!with_vectors) return doc;
  auto vector = value.find("vector");
  if (vector == value.end() || !vector->is_array() || vector->empty()) {
    return fail("\"vector\" must be a non-empty list of numbers (exported with --vectors)");
  }
  std::vector<double> values;
  values.reserve(vector->size());
  for (const auto& v : *vector) {
    // JSON integers count as numbers here, so [1,2.5,-3] becomes 1.0, 2.5, -3.0, while a quoted
    // "2" rejects the whole line.
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
      return fail("\"vector\" must hold finite numbers only");
    }
    values.push_back(v.get<double>());
  }
  doc.vector = std::move(values);
  return doc;
}

std::string transfer_line(const nlohmann::json& listed) {
  nlohmann::json out{{"id", listed.value("id", "")}, {"text", listed.value("text", "")}};
  if (auto it = listed.find("metadata"); it != listed.end() && it->is_object()) {
    out["metadata"] = *it;
  }
  if (auto it = listed.find("vector"); it != listed.end() && it->is_array()) out["vector"] = *it;
  // Invalid UTF-8 in a stored text is written as U+FFFD instead of failing the export.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorv::cli
