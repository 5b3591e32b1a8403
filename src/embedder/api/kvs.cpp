// The "kvs.*" methods: each namespace's small key-value store of strings. Parameters come only as
// a JSON object; every failure after the parameters were accepted is -32001.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {
namespace {

// The parameters the five methods share, checked in their fixed order.
struct KvsParams {
  // Not empty once read_params has succeeded, because an empty name is replaced by the default
  // one.
  std::string ns;
  // May be an empty string, which is a key like any other. This and the value are filled only when
  // the caller asks for them.
  std::string key;
  std::string value;
  // Unset means no filtering. That covers both a missing prefix and one that is not a string.
  std::optional<std::string> prefix;
};

// Bits to be combined: set passes kKey | kValue, which is 3. kNamespace is 0 because the namespace
// is read whatever the flags say, so it only marks a call that needs nothing more.
enum Needs : unsigned { kNamespace = 0, kKey = 1, kValue = 2, kPrefix = 4 };

// Stops at the first bad parameter, so a call with both a bad namespace and a bad key hears only
// about the namespace. The result holds copies and does not depend on params afterwards.
std::expected<KvsParams, RpcError> read_params(const Json& params, unsigned needs) {
  if (!params.is_object()) {
    return std::unexpected(RpcError::invalid_params("Invalid parameters: expected object"));
  }
  // Returns null both for a missing member and for one of the wrong type, which is why the two
  // share a message. The pointer refers into params.
  const auto string_member = [&](const char* name) -> const std::string* {
    auto it = params.find(name);
    if (it == params.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  KvsParams out;
  const std::string* ns = string_member("namespace");
  if (ns == nullptr) {
    return std::unexpected(RpcError::invalid_params("Missing or invalid namespace parameter"));
  }
  // An empty namespace selects the default one, while a missing namespace has already been refused
  // above.
  out.ns = ns->empty() ? std::string(kDefaultNamespace) : *ns;
  if (needs & kKey) {
    const std::string* key = string_member("key");
    if (key == nullptr) {
      return std::unexpected(RpcError::invalid_params("Missing or invalid key parameter"));
    }
    out.key = *key;
  }
  if (needs & kValue) {
    const std::string* value = string_member("value");
    if (value == nullptr) {
      return std::unexpected(RpcError::invalid_params("Missing or invalid value parameter"));
    }
    out.value = *value;
  }
  if (needs & kPrefix) {
    // A prefix of the wrong type is ignored without an error, and the listing is then unfiltered.
    if (const std::string* prefix = string_member("prefix")) out.prefix = *prefix;
  }
  return out;
}

// The prefix and the error chain are joined with nothing between them, so callers end the prefix
// with ": ".
RpcError kvs_error(std::string_view prefix, const Error& error) {
  return {rpc_code::kKvsUnavailable, std::string(prefix) + error.chain()};
}

// The namespace's store, opened on first use. Blocks on file I/O: call it on the blocking pool.
std::expected<std::shared_ptr<storage::KvsStorage>, RpcError> open_kvs(AppState& state,
                                                                       const std::string& ns) {
  // An unknown namespace is reported under the same code as a store that fails to open; only the
  // message tells them apart.
  auto collection = state.namespaces().find(ns);
  if (!collection) {
    return std::unexpected(
        RpcError{rpc_code::kKvsUnavailable,
                 "Failed to access KVS: " + storage::namespace_not_found_message(ns)});
  }
  auto kvs = collection->kvs();
  if (!kvs) return std::unexpected(kvs_error("Failed to access KVS: ", kvs.error()));
  return std::move(*kvs);
}

// With success false this is still a normal result and not an RPC error; a key that does not exist
// is answered this way.
Json response(bool success, std::string message) {
  return Json{{"message", std::move(message)}, {"success", success}};
}

// Changing methods record their start and completion together, once the change is committed.
void log_done(AppState& state, OperationType type, const std::string& ns,
              std::string_view start_message, std::string_view done_message, const Stopwatch& watch,
              Json metadata) {
  // The id from the start entry is handed to the completion, which ties the two together. The
  // elapsed time runs from the caller's stopwatch, so it includes the wait for the blocking pool.
  auto& oplog = state.oplog();
  const auto op = oplog.log_operation_start(type, ns, start_message);
  oplog.log_operation_complete(op, ns, done_message, watch.elapsed_ms(), std::move(metadata));
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_kvs_set(AppState& state, const Json& params) {
  auto p = read_params(params, kKey | kValue);
  if (!p) co_return std::unexpected(p.error());
  Stopwatch watch;
  // Capturing by reference works because this coroutine stays suspended, with p in its frame,
  // until the lambda's result is back.
  auto set = co_await run_blocking(state, [&]() -> std::expected<void, RpcError> {
    auto kvs = open_kvs(state, p->ns);
    if (!kvs) return std::unexpected(kvs.error());
    if (auto done = (*kvs)->set(p->key, p->value); !done) {
      return std::unexpected(kvs_error("Failed to set KVS value: ", done.error()));
    }
    return {};
  });
  // Returning here, before log_done, is what keeps a failed change out of the operation log.
  if (!set) co_return std::unexpected(set.error());
  log_done(state, OperationType::KvsSet, p->ns, "Set KVS key '" + p->key + "'",
           "KVS key '" + p->key + "' set successfully", watch, Json{{"key", p->key}});
  co_return response(true, "Value set");
}

boost::asio::awaitable<RpcResult> handle_kvs_get(AppState& state, const Json& params) {
  auto p = read_params(params, kKey);
  if (!p) co_return std::unexpected(p.error());
  co_return co_await run_blocking(state, [&]() -> RpcResult {
    auto kvs = open_kvs(state, p->ns);
    if (!kvs) return std::unexpected(kvs.error());
    // Two layers: the outer one fails on a storage error, the inner one is empty when the key does
    // not exist.
    auto value = (*kvs)->get(p->key);
    if (!value) return std::unexpected(kvs_error("Failed to get KVS value: ", value.error()));
    if (!*value) return response(false, "Key not found");
    Json out = response(true, "Value retrieved");
    // The JSON library cannot serialize a string that is not valid UTF-8, so such bytes are
    // replaced by a fixed text.
    out["value"] = utf8::is_valid(**value) ? std::move(**value) : std::string("(binary data)");
    return out;
  });
}

boost::asio::awaitable<RpcResult> handle_kvs_delete(AppState& state, const Json& params) {
  auto p = read_params(params, kKey);
  if (!p) co_return std::unexpected(p.error());
  Stopwatch watch;
  auto existed = co_await run_blocking(state, [&]() -> std::expected<bool, RpcError> {
    auto kvs = open_kvs(state, p->ns);
    if (!kvs) return std::unexpected(kvs.error());
    auto removed = (*kvs)->remove(p->key);
    if (!removed) return std::unexpected(kvs_error("Failed to delete KVS key: ", removed.error()));
    // False for a key that was not there, which is no failure.
    return *removed;
  });
  if (!existed) co_return std::unexpected(existed.error());
  // An absent key is logged too, and with the same message; only "deleted" in the metadata shows
  // whether anything was removed.
  log_done(state, OperationType::KvsDelete, p->ns, "Delete KVS key '" + p->key + "'",
           "KVS key '" + p->key + "' deleted", watch, Json{{"deleted", *existed}, {"key", p->key}});
  co_return *existed ? response(true, "Key deleted") : response(false, "Key not found");
}

boost::asio::awaitable<RpcResult> handle_kvs_list(AppState& state, const Json& params) {
  auto p = read_params(params, kPrefix);
  if (!p) co_return std::unexpected(p.error());
  co_return co_await run_blocking(state, [&]() -> RpcResult {
    auto kvs = open_kvs(state, p->ns);
    if (!kvs) return std::unexpected(kvs.error());
    // The view points into p->prefix, which lives in the coroutine frame for the whole call.
    auto keys =
        (*kvs)->list(p->prefix ? std::optional<std::string_view>(*p->prefix) : std::nullopt);
    if (!keys) return std::unexpected(kvs_error("Failed to list KVS keys: ", keys.error()));
    // Taken before the keys are moved into the answer, after which their size could no longer be
    // relied on.
    const std::size_t n = keys->size();
    Json out = response(true, "Found " + std::to_string(n) + " keys");
    out["count"] = n;
    out["keys"] = std::move(*keys);
    return out;
  });
}

boost::asio::awaitable<RpcResult> handle_kvs_clear(AppState& state, const Json& params) {
  auto p = read_params(params, kNamespace);
  if (!p) co_return std::unexpected(p.error());
  Stopwatch watch;
  auto cleared = co_await run_blocking(state, [&]() -> std::expected<std::uint64_t, RpcError> {
    auto kvs = open_kvs(state, p->ns);
    if (!kvs) return std::unexpected(kvs.error());
    auto removed = (*kvs)->clear();
    if (!removed) return std::unexpected(kvs_error("Failed to clear KVS: ", removed.error()));
    return *removed;
  });
  if (!cleared) co_return std::unexpected(cleared.error());
  const std::uint64_t n = *cleared;
  // Logged under ClearNamespace, so the message and deleted_count are what mark it as a clear of
  // key-value data.
  log_done(state, OperationType::ClearNamespace, p->ns, "Clear all KVS data",
           "Cleared " + std::to_string(n) + " KVS entries", watch, Json{{"deleted_count", n}});
  Json out = response(true, "Cleared " + std::to_string(n) + " entries");
  out["count"] = n;
  co_return out;
}

}  // namespace zorv::embedder::api
