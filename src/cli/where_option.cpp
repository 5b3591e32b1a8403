/*
 * Parses the option's text and turns away, in order, invalid JSON, JSON that is not an object and,
 * where the caller refuses it, the empty object. Each refusal carries its own message.
 */
#include "cli/where_option.h"

namespace zorv::cli {

std::expected<nlohmann::json, std::string> parse_where(const std::string& text, EmptyWhere empty) {
  nlohmann::json where;
  try {
    where = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // what() starts with "[json.exception.parse_error.101] "; the rest is the useful part.
    std::string detail = e.what();
    // Cuts through the first "] " and leaves text without such a prefix whole.
    if (auto end = detail.find("] "); detail.starts_with("[") && end != std::string::npos) {
      detail.erase(0, end + 2);
    }
    return std::unexpected("expected a JSON object, got invalid JSON (" + detail + ")");
  }
  // Values such as 2019 or null are valid JSON and get this far.
  if (!where.is_object()) {
    return std::unexpected(std::string("expected a JSON object such as ") +
                           R"({"year": {"$gte": 2019}}, got )" + where.type_name());
  }
  if (where.empty() && empty == EmptyWhere::refused) {
    return std::unexpected(
        "{} matches every document; --where deletes a selection only (to empty a whole "
        "namespace, call the service's \"index.clear\")");
  }
  return where;
}

}  // namespace zorv::cli
