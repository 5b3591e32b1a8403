/*
 * Reads header text strictly: a value with a stray character is refused whole, and a bad number
 * becomes 0 instead of an error.
 */
#include "server/request_context.h"

#include <charconv>

namespace zorv::server {

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::uint64_t parse_context_id(std::optional<std::string_view> value) {
  if (!value || !is_visible_ascii(*value)) return 0;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // `from_chars` stops at 'x' in "4x" with 4 already stored, so the end must be checked too.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return out;
}

}  // namespace zorv::server
