/*
 * Builds the path and the line of a log record by appending to a caller's string, so both can
 * share one buffer. The path builder validates while it appends and cuts the string back to its
 * old length on refusal. The line builder cleans tags and message as it copies them, which leaves
 * exactly four TABs and one LF in a line, so a reader can split it without escapes.
 */
#include "corelog/log_line.h"

#include <fmt/format.h>

namespace zorv::corelog {
namespace {

// Byte length of a Unicode White_Space character starting at s[i] (in UTF-8), or 0.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches no pattern below, so a sequence cut short at the end
  // of a tag counts as ordinary bytes.
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned b2 = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The caller splits at ".", so a part cannot be "." or ".." and needs no test for them.
bool is_valid_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

void append_two_digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

LogResult<> append_source_path(std::string& out, std::string_view root, std::string_view src,
                               MonthDay date) {
  const std::size_t start = out.size();
  out += root;
  std::size_t parts = 0;
  std::string_view rest = src;
  while (true) {
    const std::size_t dot = rest.find('.');
    // Without a further dot, substr takes the whole rest. A trailing dot, as in "a.", leaves an
    // empty rest that the next pass refuses.
    const std::string_view part = rest.substr(0, dot);
    if (!is_valid_part(part)) {
      out.resize(start);
      return std::unexpected(LoggerError::invalid_src(src));
    }
    ++parts;
    out += '/';
    out += part;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Checked after the loop so that the error carries the full count; an invalid part therefore
  // wins over excess depth.
  if (parts > kMaxSourceParts) {
    out.resize(start);
    return std::unexpected(LoggerError::src_too_deep(src, parts));
  }
  out += '/';
  append_two_digits(out, date.month);
  out += '-';
  append_two_digits(out, date.day);
  out += ".log";
  return {};
}

void append_tags_column(std::string& out, std::span<const std::string> tags) {
  if (tags.empty()) {
    out += '-';
    return;
  }
  bool first = true;
  for (const std::string& tag : tags) {
    if (!first) out += ',';
    first = false;
    for (std::size_t i = 0; i < tag.size();) {
      if (std::size_t ws = whitespace_len(tag, i); ws != 0) {
        i += ws;
      } else {
        // Copying byte by byte is enough: in valid UTF-8 a continuation byte is never one of the
        // lead bytes whitespace_len looks for, so no match starts inside a character.
        out += tag[i++];
      }
    }
  }
}

void append_message_column(std::string& out, std::string_view message) {
  std::size_t done = 0;  // bytes of `message` already appended
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c != '\t' && c != '\r' && c != '\n') continue;
    out.append(message.substr(done, i - done));
    if (c == '\t') {
      out += ' ';
    } else {
      // CR LF is one break, so its LF is skipped. For "a\r\nb", i moves from 1 to 2, `done`
      // becomes 3 and the final append adds "b".
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "[BR]";
    }
    done = i + 1;
  }
  out.append(message.substr(done));
}

void append_line(std::string& out, std::uint64_t epoch, std::uint32_t number, std::uint8_t level,
                 std::span<const std::string> tags, std::string_view message) {
  const auto append_number = [&out](auto value) {
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
    out += '\t';
  };
  append_number(epoch);
  append_number(number);
  append_number(static_cast<unsigned>(level));
  append_tags_column(out, tags);
  out += '\t';
  append_message_column(out, message);
  out += '\n';
}

}  // namespace zorv::corelog
