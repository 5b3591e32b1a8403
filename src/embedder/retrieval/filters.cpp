#include "embedder/retrieval/filters.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace zorv::embedder::retrieval {

namespace {

constexpr std::string_view kSeparator = "::";
// Ids split into at most this many pieces; the last piece keeps any further separators.
constexpr std::size_t kMaxIdPieces = 5;

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Piece `index` of the id split at "::" (at most five pieces), if the id has that many.
std::optional<std::string_view> id_piece(std::string_view id, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t piece = 0;; ++piece) {
    const std::size_t end =
        piece + 1 < kMaxIdPieces ? id.find(kSeparator, start) : std::string_view::npos;
    if (piece == index) {
      return id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + kSeparator.size();
  }
}

std::optional<std::string_view> candidate(std::string_view id, const nlohmann::json* metadata,
                                          const std::string& key) {
  if (metadata != nullptr && metadata->is_object()) {
    const auto it = metadata->find(key);
    if (it != metadata->end() && it->is_string()) {
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
  if (key == "book") return id_piece(id, 0);
  if (key == "page") return id_piece(id, 1);
  if (key == "topic") return id_piece(id, 3);
  return std::nullopt;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool passes_filters(std::string_view id, const nlohmann::json* metadata, const Filters& filters) {
  for (const auto& [key, expected] : filters) {
    const auto value = candidate(id, metadata, key);
    if (!value || !ascii_iequals(*value, expected)) return false;
  }
  return true;
}

}  // namespace zorv::embedder::retrieval
