// The "vectors.*" methods: caller-computed vectors stored and searched without an embedding step.
// A raw vector becomes an ordinary document of its namespace whose text is the optional text sent
// with it.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json_util.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/api/result_shaping.h"
#include "embedder/api/typed_params.h"
#include "embedder/api/vectors_body.h"
#include "embedder/storage/collection.h"
#include "protocol/quality.h"

namespace zorv::embedder::api {
namespace {

// One element of "entries".
using VectorEntry = storage::RawVector;

// A list of numbers as 32-bit floats. Numbers outside the float range are refused: they would
// become infinities, which no stored form of a vector can hold.
Result<std::vector<float>> read_vector(const Json& value) {
  // An array is required even for a single number, and an empty array passes here as an empty
  // vector. Its length is left to the callers, which know the dimensions of the namespace.
  if (!value.is_array()) return fail("invalid type: " + describe(value) + ", expected a sequence");
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // One wrong element refuses the whole list. Integers count as numbers, so `1` is accepted like
    // `1.0`, while null, booleans and quoted numbers are not.
    if (!item.is_number()) return fail("invalid type: " + describe(item) + ", expected f32");
    const double d = item.get<double>();
    // The range is tested on the double, before the cast, because a float could no longer show
    // what the number was. 3.5e38 is finite as a double but above the largest float, about
    // 3.4028e38, and is refused; 1e-400 is merely tiny and becomes 0.
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
      return fail("invalid value: " + describe(item) + ", expected a finite f32");
    }
    out.push_back(static_cast<float>(d));
  }
  return out;
}

// An optional text: absent or null means none.
Result<std::optional<std::string>> read_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// An entry from an object {"id", "vector", "text"?, "metadata"?} or an array [id, vector, text?].
Result<VectorEntry> read_entry(const Json& value) {
  // These point into `value` rather than copy from it, so both accepted shapes share the reading
  // code further down. After the branches `id` and `vector` are set, while `text` and `metadata`
  // stay null when not given.
  const Json* id = nullptr;
  const Json* vector = nullptr;
  const Json* text = nullptr;
  const Json* metadata = nullptr;
  if (value.is_object()) {
    auto it = value.find("id");
    // Only an absent key counts as missing. An "id" that is present but null gets past this test
    // and is refused by read_string as a wrong type.
    if (it == value.end()) return fail("missing field `id`");
    id = &*it;
    it = value.find("vector");
    if (it == value.end()) return fail("missing field `vector`");
    vector = &*it;
    it = value.find("text");
    if (it != value.end()) text = &*it;
    // Metadata is taken when it is an object; other values are ignored, as every unknown member.
    it = value.find("metadata");
    if (it != value.end() && it->is_object()) metadata = &*it;
  } else if (value.is_array()) {
    // An array entry has two or three elements, the text being the optional third: one element
    // fails here with "invalid length 1", four fail below with "invalid length 4". This shape has
    // no place for metadata.
    if (value.size() < 2) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct VectorEntry with 3 elements");
    }
    if (value.size() > 3) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected fewer elements in array");
    }
    id = &value[0];
    vector = &value[1];
    if (value.size() == 3) text = &value[2];
  } else {
    return fail("invalid type: " + describe(value) + ", expected struct VectorEntry");
  }
  // The members are read in the order id, vector, text, and the first failure returns. That order
  // decides which message a caller sees when several members are wrong, whatever their order in
  // the JSON.
  VectorEntry entry;
  auto id_text = read_string(id);
  if (!id_text) return std::unexpected(id_text.error());
  entry.id = std::move(*id_text);
  auto components = read_vector(*vector);
  if (!components) return std::unexpected(components.error());
  entry.vector = std::move(*components);
  auto body = read_text(text);
  if (!body) return std::unexpected(body.error());
  entry.text = std::move(*body);
  if (metadata != nullptr) entry.metadata = *metadata;
  return entry;
}

// A missing parameter is treated as null and refused as a wrong type, whereas an empty array is
// valid and gives no entries. The first entry that cannot be read fails the list, so callers never
// get a part of it.
Result<std::vector<VectorEntry>> read_entries(const Json* value) {
  static const Json kNull;
  const Json& list = value == nullptr ? kNull : *value;
  if (!list.is_array()) return fail("invalid type: " + describe(list) + ", expected a sequence");
  std::vector<VectorEntry> entries;
  entries.reserve(list.size());
  for (const auto& item : list) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The answer to a failed change: a namespace deleted meanwhile reads as not found.
RpcError change_failed(const storage::Collection& collection, const Error& error) {
  if (collection.retired()) return namespace_not_found(collection.name());
  return RpcError::failed(error.chain());
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_vectors_add(AppState& state, const Json& params) {
  // The order of these names fixes the indexes used with `param_at` below: 0 is "entries" and 1 is
  // "namespace".
  static constexpr std::string_view kNames[] = {"entries", "namespace"};
  auto list = normalize_params(params, kNames);
  if (!list) co_return std::unexpected(list.error());
  // The entries are read before the namespace is looked up, so a malformed entry is reported even
  // when the namespace does not exist either.
  auto entries = read_entries(param_at(*list, 0));
  if (!entries) {
    co_return std::unexpected(
        RpcError::invalid_params("Invalid entries: " + entries.error().chain()));
  }
  // `vectors_add` takes its parameters by reference. This local lives in the coroutine's frame,
  // which stays alive until the awaited call has finished.
  const VectorsAddParams read{std::move(*entries), namespace_or_default(param_at(*list, 1))};
  co_return co_await vectors_add(state, read);
}

boost::asio::awaitable<RpcResult> vectors_add(AppState& state, const VectorsAddParams& params) {
  const std::vector<VectorEntry>& entries = params.entries;
  const std::string& ns = params.ns;
  // The lookup comes before the operation is started in the log, so an unknown namespace returns
  // without an entry from here.
  const auto collection = state.namespaces().find(ns);
  if (!collection) {
    co_return std::unexpected(namespace_not_found(ns, storage::NotFoundHint::kCreateFirst));
  }

  Stopwatch watch;
  auto& oplog = state.oplog();
  const std::size_t n = entries.size();
  const auto op = oplog.log_operation_start(OperationType::VectorsAdd, ns,
                                            "Add " + std::to_string(n) + " vectors");
  // An empty list is a success that skips the store: it still completes its log operation and
  // reports the current total.
  if (n == 0) {
    const std::size_t total = collection->count();
    oplog.log_operation_complete(op, ns, "No vectors to add", watch.elapsed_ms(),
                                 Json{{"added", 0}});
    co_return Json{{"added", 0}, {"namespace", ns}, {"total", total}};
  }

  // Every entry is checked before anything changes.
  const std::size_t dims = collection->dimensions();
  for (const auto& entry : entries) {
    if (entry.vector.size() != dims) {
      const std::string message = "Vector dimension mismatch for '" + entry.id + "': expected " +
                                  std::to_string(dims) + ", got " +
                                  std::to_string(entry.vector.size());
      oplog.log_operation_error(op, ns, message, watch.elapsed_ms());
      co_return std::unexpected(RpcError::invalid_params(message));
    }
  }

  // The store commits first, so that a vector is searchable only once it is durable, and a failed
  // write changes nothing.
  auto added = co_await run_bulk(state, [&] { return collection->add_vectors(entries); });
  if (!added) co_return std::unexpected(RpcError::failed(added.error().chain()));

  // The total is a separate read after the write, so it can also reflect changes other requests
  // made in the meantime. `added` is simply the number of entries sent.
  const std::size_t total = collection->count();
  oplog.log_operation_complete(
      op, ns, "Added " + std::to_string(n) + " vectors (total: " + std::to_string(total) + ")",
      watch.elapsed_ms(), Json{{"added", n}, {"total", total}});
  co_return Json{{"added", n}, {"namespace", ns}, {"total", total}};
}

boost::asio::awaitable<RpcResult> handle_vectors_get(AppState& state, const Json& params) {
  auto p = read_id_params(params);
  if (!p) co_return std::unexpected(p.error());
  const std::string& id = p->id;
  const std::string& ns = p->ns;
  const auto collection = state.namespaces().find(ns);
  if (!collection) {
    co_return std::unexpected(namespace_not_found(ns, storage::NotFoundHint::kNone));
  }

  // Carries both lookups out of one blocking call, so the coroutine is suspended once instead of
  // twice.
  struct Found {
    std::optional<std::vector<float>> vector;
    std::optional<std::string> text;
  };
  auto found = co_await run_blocking(state, [&] {
    // The text comes back as an optional inside an outer layer that may itself hold nothing.
    // `value_or` folds the two cases into "no text", and the answer does not tell them apart.
    return Found{collection->vector(id), collection->text(id).value_or(std::nullopt)};
  });

  // An id without a stored vector is not an error: "vector" stays null and the rest of the answer
  // is still sent.
  Json vector = nullptr;
  if (found.vector) {
    vector = Json::array();
    // `json::f32` writes the number as a float. A plain conversion to double would print 0.1f with
    // the extra digits 0.10000000149011612.
    for (float v : *found.vector) vector.push_back(json::f32(v));
  }
  co_return Json{{"dimensions", collection->dimensions()},
                 {"id", id},
                 {"namespace", ns},
                 {"text", found.text ? Json(*found.text) : Json(nullptr)},
                 {"vector", std::move(vector)}};
}

boost::asio::awaitable<RpcResult> handle_vectors_search(AppState& state, const Json& params) {
  static constexpr std::string_view kNames[] = {"vector", "top_k", "namespace", "where",
                                                "min_score"};
  auto list = normalize_params(params, kNames);
  if (!list) co_return std::unexpected(list.error());
  // `read_vector` takes a reference, so a missing "vector" is passed as null and gets the ordinary
  // wrong-type error.
  static const Json kNull;
  const Json* vector_param = param_at(*list, 0);
  auto query = read_vector(vector_param == nullptr ? kNull : *vector_param);
  if (!query) {
    co_return std::unexpected(RpcError::invalid_params("Invalid vector: " + query.error().chain()));
  }
  auto where = read_where(param_at(*list, 3));
  if (!where) co_return std::unexpected(where.error());
  auto min_score = read_min_score(param_at(*list, 4));
  if (!min_score) co_return std::unexpected(min_score.error());
  // A "top_k" that `as_unsigned` cannot read becomes 10 instead of an error. The reader in
  // vectors_body.cpp follows the same rule, for instance for -1 and 2.5, and the two must stay
  // equal.
  const VectorsSearchParams read{std::move(*query), as_unsigned(param_at(*list, 1)).value_or(10),
                                 namespace_or_default(param_at(*list, 2)), std::move(*where),
                                 *min_score};
  co_return co_await vectors_search(state, read);
}

boost::asio::awaitable<RpcResult> vectors_search(AppState& state,
                                                 const VectorsSearchParams& params) {
  const std::vector<float>& query = params.vector;
  const std::uint64_t top_k = params.top_k;
  const std::string& ns = params.ns;
  const auto collection = state.namespaces().find(ns);
  if (!collection) {
    co_return std::unexpected(namespace_not_found(ns, storage::NotFoundHint::kNone));
  }
  const std::size_t dims = collection->dimensions();
  // Parameters reach this point either from the handler or straight from the body, and neither
  // route checks the query's length, so it has to be checked here.
  if (query.size() != dims) {
    co_return std::unexpected(RpcError::invalid_params("Vector dimension mismatch: expected " +
                                                       std::to_string(dims) + ", got " +
                                                       std::to_string(query.size())));
  }

  Stopwatch watch;
  auto& oplog = state.oplog();
  const auto op = oplog.log_operation_start(OperationType::VectorsSearch, ns,
                                            "Vector search top_k=" + std::to_string(top_k));
  // The scan reads every vector of the namespace, so it runs on the blocking pool, with the
  // hits' texts read from one read transaction.
  auto searched = co_await run_blocking(state, [&] {
    // A null filter pointer means that no "where" was given. Otherwise it points into `params`,
    // which the caller keeps alive across the await.
    return collection->search(query, static_cast<std::size_t>(top_k), {},
                              params.where ? &*params.where : nullptr);
  });
  if (!searched) co_return std::unexpected(RpcError::failed(searched.error().chain()));

  Json hits = Json::array();
  for (const auto& [hit, text] : *searched) {
    // The threshold is applied to the hits the search returned, so the answer may hold fewer than
    // top_k. With scores 0.9, 0.5 and 0.4 and a minimum of 0.5, the first two stay, because a
    // score equal to the minimum passes.
    if (params.min_score && hit.score < *params.min_score) continue;
    hits.push_back(Json{{"id", hit.id},
                        {"score", json::f32(hit.score)},
                        {"text", text ? Json(*text) : Json(nullptr)}});
  }
  // Counted after the threshold, so the log reports the hits actually sent.
  const std::size_t n = hits.size();
  oplog.log_operation_complete(op, ns, "Found " + std::to_string(n) + " hits", watch.elapsed_ms(),
                               Json{{"hits", n}, {"top_k", top_k}});
  co_return Json{{"hits", std::move(hits)}, {"namespace", ns}};
}

boost::asio::awaitable<RpcResult> handle_vectors_delete(AppState& state, const Json& params) {
  auto p = read_id_params(params);
  if (!p) co_return std::unexpected(p.error());
  const std::string& id = p->id;
  const std::string& ns = p->ns;

  Stopwatch watch;
  auto& oplog = state.oplog();
  const auto op =
      oplog.log_operation_start(OperationType::VectorsDelete, ns, "Delete vector '" + id + "'");
  const auto collection = state.namespaces().find(ns);
  if (!collection) {
    co_return std::unexpected(namespace_not_found(ns, storage::NotFoundHint::kCreateWithMethod));
  }
  // The result has two levels: an error when the removal failed, and otherwise a flag for whether
  // the id was there. Deleting an unknown id therefore succeeds with "deleted" false.
  auto deleted = co_await run_blocking(state, [&] { return collection->remove(id); });
  if (!deleted) co_return std::unexpected(change_failed(*collection, deleted.error()));
  oplog.log_operation_complete(op, ns,
                               "Vector '" + id + "' " + (*deleted ? "deleted" : "not found"),
                               watch.elapsed_ms(), Json{{"deleted", *deleted}, {"id", id}});
  co_return Json{{"deleted", *deleted}, {"id", id}, {"namespace", ns}};
}

boost::asio::awaitable<RpcResult> dispatch_vectors(AppState& state, const VectorsRequest& request) {
  // The type held by the variant selects the operation; `request.method` is not looked at. A
  // default-constructed request holds VectorsAddParams, so only a request that was read
  // successfully may be passed. It must also outlive the call, as its parameters go on by
  // reference.
  if (const auto* add = std::get_if<VectorsAddParams>(&request.params)) {
    co_return co_await vectors_add(state, *add);
  }
  co_return co_await vectors_search(state, std::get<VectorsSearchParams>(request.params));
}

}  // namespace zorv::embedder::api
