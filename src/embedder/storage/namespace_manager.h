#pragma once
// Namespaces: named, isolated document collections, each with its own quality level, document
// store, in-memory index and lazily opened key-value store, kept under the data directory D as
// D/<name>/q<quality>/{rag.tstore,kvs.tstore}.
//
// Thread safety: one reader-writer lock guards the namespace map. Look-ups, `list`, `get_config`,
// `with_namespace` and `total_doc_count` take it shared (and may hold it across storage I/O);
// `create` and `remove` take it exclusively only to insert or erase. Lock order: the map first,
// then a namespace's index locks or its key-value slot lock. Creations and removals are
// serialised among themselves, so two of them never work on the same files at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "embedder/quality.h"
#include "embedder/retrieval/quantized_index.h"
#include "embedder/storage/db.h"
#include "embedder/storage/kvs.h"

namespace zorv::embedder::storage {

inline constexpr std::string_view kDefaultNamespace = "default";
inline constexpr std::size_t kMaxNamespaceNameLength = 64;

// Accepts 1 to 64 bytes of ASCII letters, digits, "_" and "-"; the error is the refusal message.
// Only names accepted here ever become paths.
Status validate_namespace_name(std::string_view name);

struct NamespaceConfig {
  std::string name;
  QualityLevel quality = 1;
};

struct NamespaceInfo {
  std::string name;
  std::size_t doc_count = 0;
  std::uint64_t size_bytes = 0;  // of "rag.tstore"; 0 without storage or when unreadable
  QualityLevel quality = 1;
};

struct DeleteResult {
  std::string name;
  std::size_t doc_count = 0;  // documents of the index when it was removed
  bool deleted = false;
};

// One open namespace.
class NamespaceState {
 public:
  // Creates D/<name>/q<quality>, opens its document store (continuing without one, with a
  // warning, when that fails) and loads the stored documents into a new index.
  // REQUIRES: `name` passed validate_namespace_name; quality in 1..4.
  static Result<std::shared_ptr<NamespaceState>> open(std::string name, QualityLevel quality,
                                                      const std::filesystem::path& data_dir);

  const std::string& name() const { return name_; }
  QualityLevel quality() const { return quality_; }
  // The document store, or nullptr when "rag.tstore" could not be opened.
  Storage* storage() { return storage_ ? &*storage_ : nullptr; }
  const Storage* storage() const { return storage_ ? &*storage_ : nullptr; }
  retrieval::QuantizedIndex& index() { return *index_; }
  const retrieval::QuantizedIndex& index() const { return *index_; }
  const std::filesystem::path& kvs_path() const { return kvs_path_; }

  // The namespace's key-value store, opened on first use; a failed opening is retried by the
  // next call.
  Result<std::shared_ptr<KvsStorage>> get_or_init_kvs();

  // Number of documents in the index.
  std::size_t doc_count() const { return index_->doc_count(); }

 private:
  NamespaceState() = default;
  void load_stored_documents();

  std::string name_;
  QualityLevel quality_ = 1;
  std::filesystem::path kvs_path_;
  std::optional<Storage> storage_;
  std::unique_ptr<retrieval::QuantizedIndex> index_;
  std::mutex kvs_mu_;  // guards kvs_
  std::shared_ptr<KvsStorage> kvs_;
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};
}  // namespace detail

class NamespaceManager {
 public:
  // Creates D, opens every namespace stored there (skipping invalid names, symbolic links and
  // namespaces that fail to open) and makes sure "default" exists.
  static Result<std::shared_ptr<NamespaceManager>> open(const std::filesystem::path& data_dir);

  // True when created, false when the name exists already (whatever its quality). Quality 0
  // counts as 1, above 4 as 4.
  Result<bool> create(std::string_view name, QualityLevel quality);
  // Removes the namespace and its directory. Blocks on file I/O.
  Result<DeleteResult> remove(std::string_view name);

  std::vector<NamespaceInfo> list() const;
  std::optional<NamespaceConfig> get_config(std::string_view name) const;
  std::size_t total_doc_count() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Runs fn(NamespaceState&) under the map's read lock. Returns fn's result (as is when it is
  // already a Result), or the error "Namespace not found: '<name>'. Create it first with
  // namespace.create".
  template <class F>
  auto with_namespace(std::string_view name, F&& fn) const {
    using R = std::invoke_result_t<F, NamespaceState&>;
    using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
    std::shared_lock lock(mu_);
    auto it = namespaces_.find(name);
    if (it == namespaces_.end()) return Out(std::unexpected(not_found(name)));
    if constexpr (std::is_void_v<R>) {
      fn(*it->second);
      return Out();
    } else {
      return Out(fn(*it->second));
    }
  }

 private:
  explicit NamespaceManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Status load_existing_namespaces();
  static Error not_found(std::string_view name);

  std::filesystem::path data_dir_;
  std::mutex lifecycle_mu_;       // serialises create and remove
  mutable std::shared_mutex mu_;  // guards namespaces_
  std::map<std::string, std::shared_ptr<NamespaceState>, std::less<>> namespaces_;
};

}  // namespace zorv::embedder::storage
