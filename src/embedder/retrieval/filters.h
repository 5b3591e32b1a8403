#pragma once
// Search filters: metadata key -> required value, every entry must pass.
//
// A document's candidate value for key k is its metadata member k when the metadata is an object
// holding k as a string; otherwise, for "book", "page" and "topic", the first, second or fourth
// "::"-separated piece of its id. A filter passes when the candidate equals the value with ASCII
// letters compared case-insensitively (no other folding); no candidate fails the filter.

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::embedder::retrieval {

using Filters = std::map<std::string, std::string>;

// ASCII-only case-insensitive equality of two byte strings of the same length.
bool ascii_iequals(std::string_view a, std::string_view b);

// The id piece a key falls back to: 0 for "book", 1 for "page", 3 for "topic", none otherwise.
std::optional<std::size_t> id_piece_of_key(std::string_view key);

// Piece `index` of the id split at "::" into at most five pieces, if the id has that many.
std::optional<std::string_view> id_piece(std::string_view id, std::size_t index);

// True when the document (id, metadata or nullptr) passes the one filter key = expected.
bool passes_filter(std::string_view id, const nlohmann::json* metadata, const std::string& key,
                   std::string_view expected);

// True when the document (id, metadata or nullptr) passes every filter; an empty map passes all.
bool passes_filters(std::string_view id, const nlohmann::json* metadata, const Filters& filters);

}  // namespace zorv::embedder::retrieval
