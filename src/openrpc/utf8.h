#pragma once
// UTF-8 checks for response bodies.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::openrpc {

// Why `text` is not valid UTF-8 ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete
// utf-8 byte sequence from index 7"), or nullopt when it is.
std::optional<std::string> utf8_error(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace zorv::openrpc
