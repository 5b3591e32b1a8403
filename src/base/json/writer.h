#pragma once
// Appending JSON tokens to a string quickly: numbers through std::to_chars (32-bit floats in their
// shortest round-trip form, so 0.1f is written 0.1) and strings with the escapes JSON requires.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::json {

// A finite float in shortest round-trip form; a non-finite one as null (JSON has no NaN).
void append_float(std::string& out, float value);
void append_int(std::string& out, std::int64_t value);
// A JSON string literal; bytes >= 0x80 are copied unchanged.
void append_string(std::string& out, std::string_view text);

}  // namespace zorv::json
