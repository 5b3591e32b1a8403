#pragma once
// UTF-8 validation shared by the components that take text from outside.

#include <string_view>

namespace zorv {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view text);

}  // namespace zorv
