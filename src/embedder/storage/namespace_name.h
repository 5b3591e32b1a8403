#pragma once
// Namespace names: the rule every name must pass before it becomes a path, and the one builder of
// the "Namespace not found" messages.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::embedder::storage {

inline constexpr std::string_view kDefaultNamespace = "default";
inline constexpr std::size_t kMaxNamespaceNameLength = 64;

// Accepts 1 to 64 bytes of ASCII letters, digits, "_" and "-"; the error is the refusal message.
// Only names accepted here ever become paths.
Status validate_namespace_name(std::string_view name);

// What follows "Namespace not found: '<name>'" in a method's message.
enum class NotFoundHint {
  kNone,              // nothing
  kCreateFirst,       // ". Create it first."
  kCreateWithMethod,  // ". Create it first with namespace.create"
};

std::string namespace_not_found_message(std::string_view name,
                                        NotFoundHint hint = NotFoundHint::kCreateWithMethod);

}  // namespace zorv::embedder::storage
