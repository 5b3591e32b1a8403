#pragma once
// Small helpers shared by the handlers: parameter reading, timing, and running blocking work on
// the state's blocking pool.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "embedder/api/typed_params.h"
#include "embedder/rpc.h"
#include "embedder/state.h"

namespace zorv::embedder::api {

inline constexpr const char* kDefaultNamespace = "default";

// The namespace rule of most methods: absent, not a string or empty means "default".
inline std::string namespace_or_default(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return kDefaultNamespace;
  }
  return value->get<std::string>();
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

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> invoke_blocking(F* fn) {
  co_return (*fn)();
}

// Runs `fn` on the blocking pool and resumes the caller with its result when it is done. The
// caller's event-loop thread stays free meanwhile. `fn` must not throw. It lives in this
// coroutine's frame until the work is done; the pool's task only holds a pointer to it (GCC 12
// destroys lambda temporaries inside a co_await expression twice, so none are made there).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(AppState& state, F fn) {
  auto work = invoke_blocking(&fn);
  auto done =
      boost::asio::co_spawn(state.blocking_pool(), std::move(work), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace zorv::embedder::api
