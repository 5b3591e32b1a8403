/*
 * Appends numbers and string literals to a caller's buffer, leaving what it already holds in
 * place. Numbers are formatted in a stack buffer first; strings are scanned once, and stretches
 * that need no escape are copied whole.
 */
#include "base/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace zorv::json {

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

void append_int(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and ec needs no check.
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

bool append_string(std::string& out, std::string_view text, StringStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch that needs no escape
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !style.utf8_only)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::scan(text, i);
      if (!sequence.valid) {
        // Takes back the opening quote and everything appended since, so a refused text leaves the
        // buffer as it was.
        out.resize(start);
        return false;
      }
      // A valid sequence is stepped over whole and stays in the pending run.
      i += sequence.length;
      continue;
    }
    // For a"b this copies a, the switch writes the escaped quote, run moves to 2, and the append
    // after the loop copies b.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
      case '\f':
        if (style.short_escapes) {
          out += c == '\b' ? "\\b" : "\\f";
          break;
        }
        [[fallthrough]];
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return true;
}

}  // namespace zorv::json
