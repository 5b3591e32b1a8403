/*
 * Checks a namespace name against the length limits, then byte by byte against the allowed
 * characters, returning the first rule broken, and words the message for a name that is not found.
 */
#include "embedder/storage/namespace_name.h"

namespace zorv::embedder::storage {

Status validate_namespace_name(std::string_view name) {
  if (name.empty()) return fail("Namespace name cannot be empty");
  if (name.size() > kMaxNamespaceNameLength) {
    return fail("Namespace name cannot exceed 64 characters");
  }
  for (char c : name) {
    // Explicit ranges do not depend on the locale, as isalnum would. '.' and '/' fall outside
    // them, which refuses ".." and "a/b".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return fail("Namespace name must be alphanumeric (with _ or -)");
  }
  return {};
}

std::string namespace_not_found_message(std::string_view name, NotFoundHint hint) {
  std::string out = "Namespace not found: '" + std::string(name) + "'";
  switch (hint) {
    case NotFoundHint::kNone:
      break;
    case NotFoundHint::kCreateFirst:
      out += ". Create it first.";
      break;
    case NotFoundHint::kCreateWithMethod:
      out += ". Create it first with namespace.create";
      break;
  }
  return out;
}

}  // namespace zorv::embedder::storage
