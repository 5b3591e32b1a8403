#pragma once
// Small helpers shared by the handlers: parameter reading, timing, the "Namespace not found"
// answers; blocking work goes through `run_blocking` (embedder/blocking.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "embedder/api/typed_params.h"
#include "embedder/blocking.h"
#include "embedder/rpc.h"
#include "embedder/state.h"
#include "embedder/storage/namespace_name.h"

namespace zorv::embedder::api {

inline constexpr const char* kDefaultNamespace = "default";

// The namespace rule of most methods: absent, not a string or empty means "default".
inline std::string namespace_or_default(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return kDefaultNamespace;
  }
  return value->get<std::string>();
}

// The -32004 answer for a namespace that does not exist; `hint` is what the method appends.
inline RpcError namespace_not_found(
    std::string_view ns, storage::NotFoundHint hint = storage::NotFoundHint::kCreateWithMethod) {
  return RpcError{rpc_code::kNamespaceNotFound, storage::namespace_not_found_message(ns, hint)};
}

// The parameters "id" (a string) and "namespace", by name or by position, of the methods that
// address one document or vector.
struct IdParams {
  std::string id;
  std::string ns;
};
inline std::expected<IdParams, RpcError> read_id_params(const Json& params) {
  static constexpr std::string_view kNames[] = {"id", "namespace"};
  auto list = normalize_params(params, kNames);
  if (!list) return std::unexpected(list.error());
  auto id = read_string(param_at(*list, 0));
  if (!id) return std::unexpected(RpcError::invalid_params("Invalid id: " + id.error().message()));
  return IdParams{std::move(*id), namespace_or_default(param_at(*list, 1))};
}

// A non-negative integer parameter, or nullopt when it is not one.
inline std::optional<std::uint64_t> as_unsigned(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Milliseconds since construction, for the operation log's durations.
class Stopwatch {
 public:
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started_)
                                          .count());
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace zorv::embedder::api
