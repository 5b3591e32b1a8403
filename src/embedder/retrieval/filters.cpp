/*
 * Decides whether a document passes a set of filters, looking at one filter at a time and stopping
 * at the first that fails. For each filter a candidate value is looked up in the metadata first,
 * then for three fixed keys in the id, and compared with the expected value byte by byte.
 * Candidates are views into the caller's id or metadata, so no string is copied and both must
 * outlive the check.
 */
#include "embedder/retrieval/filters.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace zorv::embedder::retrieval {

namespace {

constexpr std::string_view kSeparator = "::";
// Ids split into at most this many pieces; the last piece keeps any further separators.
constexpr std::size_t kMaxIdPieces = 5;

char fold(char c) {
  // Bytes of multi-byte UTF-8 characters lie outside A-Z and pass unchanged, whatever the locale.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::string_view> candidate(std::string_view id, const nlohmann::json* metadata,
                                          const std::string& key) {
  if (metadata != nullptr && metadata->is_object()) {
    const auto it = metadata->find(key);
    if (it != metadata->end() && it->is_string()) {
      // Binding to the stored string by reference matters: a view of a copy would dangle on
      // return.
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
  if (const auto piece = id_piece_of_key(key)) return id_piece(id, *piece);
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> id_piece_of_key(std::string_view key) {
  if (key == "book") return 0;
  if (key == "page") return 1;
  if (key == "topic") return 3;
  return std::nullopt;
}

std::optional<std::string_view> id_piece(std::string_view id, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t piece = 0;; ++piece) {
    // The fifth piece is not searched for a separator: "a::b::c::d::e::f" ends with piece 4 =
    // "e::f", and index 5 gives nullopt.
    const std::size_t end =
        piece + 1 < kMaxIdPieces ? id.find(kSeparator, start) : std::string_view::npos;
    if (piece == index) {
      return id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    if (end == std::string_view::npos) return std::nullopt;
    // An id ending in "::" leaves start at id.size(), where substr still yields a valid, empty
    // last piece.
    start = end + kSeparator.size();
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool passes_filter(std::string_view id, const nlohmann::json* metadata, const std::string& key,
                   std::string_view expected) {
  const auto value = candidate(id, metadata, key);
  // An absent candidate differs from an empty one: expecting "" passes for an empty piece but
  // fails when there is no value.
  return value && ascii_iequals(*value, expected);
}

bool passes_filters(std::string_view id, const nlohmann::json* metadata, const Filters& filters) {
  for (const auto& [key, expected] : filters) {
    if (!passes_filter(id, metadata, key, expected)) return false;
  }
  return true;
}

}  // namespace zorv::embedder::retrieval
