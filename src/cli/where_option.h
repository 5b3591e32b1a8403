#pragma once
// The --where option of search and delete: a metadata filter expression given as a JSON object,
// checked here before the service sees it so that a typo is a usage error of the option.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace zorv::cli {

// Whether `{}`, which matches every document, is a valid --where. A search may send it; delete
// refuses it, since emptying a whole namespace is what "index.clear" is for.
enum class EmptyWhere { allowed, refused };

// The JSON object in `text`, or why it is not one (without the option's name).
std::expected<nlohmann::json, std::string> parse_where(const std::string& text, EmptyWhere empty);

}  // namespace zorv::cli
