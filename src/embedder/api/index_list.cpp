// "index.list": the stored documents of a namespace, a page at a time in id order, optionally only
// those whose ids start with a prefix, with their texts, metadata and (when asked) vectors. What
// an export reads, and what a person browsing a namespace pages through.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_util.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/storage/collection.h"

namespace zorv::embedder::api {
namespace {

constexpr std::array<std::string_view, 5> kListNames = {"namespace", "prefix", "after", "limit",
                                                        "vectors"};
constexpr std::uint64_t kDefaultLimit = 100;
constexpr std::uint64_t kMaxLimit = 1000;

struct ListParams {
  std::string ns;
  std::string prefix;
  std::optional<std::string> after;
  std::size_t limit = kDefaultLimit;
  bool vectors = false;
};

// An optional string parameter: absent or null is none.
std::expected<std::optional<std::string>, RpcError> optional_string(const Json* value,
                                                                    std::string_view name) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(
        RpcError::invalid_params("Invalid " + std::string(name) + ": expected a string"));
  }
  return value->get<std::string>();
}

std::expected<ListParams, RpcError> read_list_params(const Json& params) {
  auto list = normalize_params(params, kListNames);
  if (!list) return std::unexpected(list.error());
  ListParams out;
  out.ns = namespace_or_default(param_at(*list, 0));
  auto prefix = optional_string(param_at(*list, 1), "prefix");
  if (!prefix) return std::unexpected(prefix.error());
  out.prefix = prefix->value_or("");
  auto after = optional_string(param_at(*list, 2), "after");
  if (!after) return std::unexpected(after.error());
  out.after = std::move(*after);
  if (const Json* limit = param_at(*list, 3); limit != nullptr && !limit->is_null()) {
    const auto n = as_unsigned(limit);
    if (!n || *n == 0 || *n > kMaxLimit) {
      return std::unexpected(RpcError::invalid_params(
          "Invalid limit: expected an integer from 1 to " + std::to_string(kMaxLimit)));
    }
    out.limit = static_cast<std::size_t>(*n);
  }
  if (const Json* vectors = param_at(*list, 4); vectors != nullptr && !vectors->is_null()) {
    if (!vectors->is_boolean()) {
      return std::unexpected(RpcError::invalid_params("Invalid vectors: expected a boolean"));
    }
    out.vectors = vectors->get<bool>();
  }
  return out;
}

Json listed_json(const storage::ListedDoc& doc, protocol::VectorPrecision precision) {
  Json out{{"id", doc.id}, {"text", doc.text}};
  if (doc.metadata) {
    // Stored metadata is compact JSON written by the service; a row that does not parse is
    // left out, as searches leave it out.
    auto metadata = Json::parse(*doc.metadata, nullptr, false);
    if (!metadata.is_discarded()) out["metadata"] = std::move(metadata);
  }
  if (doc.vector) {
    Json values = Json::array();
    for (float v : storage::Storage::bytes_to_vector(precision, *doc.vector)) {
      values.push_back(json::f32(v));
    }
    out["vector"] = std::move(values);
  }
  return out;
}

}  // namespace

// {"namespace", "prefix", "after", "limit", "vectors"} -> {"docs", "namespace", "next"}: `next`
// is the id to pass as "after" for the following page, null after the last one.
boost::asio::awaitable<RpcResult> handle_index_list(AppState& state, const Json& params) {
  auto p = read_list_params(params);
  if (!p) co_return std::unexpected(p.error());
  auto collection = state.namespaces().find(p->ns);
  if (!collection) co_return std::unexpected(namespace_not_found(p->ns));
  auto page = co_await run_blocking(state, [&]() -> Result<std::vector<storage::ListedDoc>> {
    const storage::Storage* store = collection->storage();
    if (store == nullptr) return std::vector<storage::ListedDoc>{};
    return store->list(p->prefix, p->after ? &*p->after : nullptr, p->limit, p->vectors);
  });
  if (!page) co_return std::unexpected(RpcError::failed(page.error().chain()));
  const auto precision = collection->index().precision();
  Json docs = Json::array();
  for (const auto& doc : *page) docs.push_back(listed_json(doc, precision));
  Json next = page->size() == p->limit ? Json(page->back().id) : Json(nullptr);
  co_return Json{{"docs", std::move(docs)}, {"namespace", p->ns}, {"next", std::move(next)}};
}

}  // namespace zorv::embedder::api
