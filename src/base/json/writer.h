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
// How append_string writes a string literal.
struct StringStyle {
  // \b and \f for those two control characters (as the JSON library writes them), rather than
  // \u0008 and \u000c.
  bool short_escapes = false;
  // Text that is not valid UTF-8 is refused: nothing is appended and append_string returns false.
  // Otherwise bytes >= 0x80 are copied unchanged.
  bool utf8_only = false;
};

// A JSON string literal: '"' and '\\' escaped, the other control characters as \n \r \t (and
// \b \f with short escapes) or \u00xx, everything else as it is. False only when `style` refuses
// the text.
bool append_string(std::string& out, std::string_view text, StringStyle style);
inline void append_string(std::string& out, std::string_view text) {
  append_string(out, text, StringStyle{});
}

}  // namespace zorv::json
