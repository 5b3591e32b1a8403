#include "embedder/storage/namespace_manager.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "embedder/storage/debug_quote.h"

namespace zorv::embedder::storage {
namespace {

namespace fs = std::filesystem;

// Documents go into the index in batches, so that start-up never holds every decoded vector of
// a large namespace at once.
constexpr std::size_t kLoadBatch = 4096;

std::shared_ptr<spdlog::logger> logger() {
  return zorv::log::get("zorv::embedder::namespace");
}

// "q1" .. "q4" (callers pass levels 1 to 4 only).
std::string quality_dir(QualityLevel q) {
  return std::string{'q', static_cast<char>('0' + q)};
}

// True when `path` is a directory itself, not a symbolic link to one.
bool is_real_dir(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_real_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Creates `dir` (a path below the data directory) with its missing parents, refusing to pass
// through anything under `base` that is not a real directory, so that a symbolic link planted in
// the data directory cannot lead writes elsewhere.
Status create_dir_below(const fs::path& base, const fs::path& relative) {
  fs::path current = base;
  for (const auto& part : relative) {
    current /= part;
    std::error_code ec;
    auto type = fs::symlink_status(current, ec).type();
    if (type == fs::file_type::not_found) {
      fs::create_directory(current, ec);
      if (ec) return std::unexpected(system_error("", ec));
    } else if (type != fs::file_type::directory) {
      return fail(debug_quote(current) + " is not a directory (symbolic links are refused)");
    }
  }
  return {};
}

}  // namespace

Status validate_namespace_name(std::string_view name) {
  if (name.empty()) return fail("Namespace name cannot be empty");
  if (name.size() > kMaxNamespaceNameLength) {
    return fail("Namespace name cannot exceed 64 characters");
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return fail("Namespace name must be alphanumeric (with _ or -)");
  }
  return {};
}

// ---- NamespaceState ----------------------------------------------------------------------------

Result<std::shared_ptr<NamespaceState>> NamespaceState::open(std::string name, QualityLevel quality,
                                                             const fs::path& data_dir) {
  // Defends the path even if a caller skipped validation.
  ZORV_RETURN_IF_ERROR(validate_namespace_name(name));
  fs::path relative = fs::path(name) / quality_dir(quality);
  fs::path dir = data_dir / relative;
  if (auto made = create_dir_below(data_dir, relative); !made) {
    return fail("Failed to create namespace directory: " + debug_quote(dir), made.error());
  }

  std::shared_ptr<NamespaceState> ns(new NamespaceState());
  ns->name_ = std::move(name);
  ns->quality_ = quality;
  ns->kvs_path_ = dir / KvsStorage::kFileName;
  auto storage = Storage::open(dir, quality_precision(quality));
  if (storage) {
    ns->storage_.emplace(std::move(*storage));
  } else {
    logger()->warn("Failed to open storage for namespace '{}': {} (documents won't be stored)",
                   ns->name_, storage.error().chain());
  }
  ns->index_ = std::make_unique<retrieval::QuantizedIndex>(quality_dimensions(quality),
                                                           quality_precision(quality));
  if (ns->storage_) ns->load_stored_documents();
  return ns;
}

void NamespaceState::load_stored_documents() {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<std::optional<nlohmann::json>> metadata;
  std::size_t passed = 0;
  bool index_failed = false;
  auto flush = [&] {
    if (!index_failed && !ids.empty()) {
      // A failing document stops the loading there; the ones before it stay in the index.
      index_failed = !index_->add_with_metadata(ids, vectors, metadata).has_value();
    }
    ids.clear();
    vectors.clear();
    metadata.clear();
  };
  // Room for every stored document up front: no rehashing or buffer moves while loading.
  if (auto stored = storage_->count()) index_->reserve(static_cast<std::size_t>(*stored));
  auto scanned = storage_->for_each_stored([&](StoredDocWithMeta&& doc) {
    if (!doc.vector) return;  // without a vector the text stays in the store only
    ++passed;
    if (index_failed) return;
    ids.push_back(std::move(doc.id));
    vectors.push_back(std::move(*doc.vector));
    metadata.push_back(std::move(doc.metadata));
    if (ids.size() == kLoadBatch) flush();
  });
  if (!scanned) {
    // A store that cannot be read leaves the namespace empty rather than half loaded.
    index_->clear();
    return;
  }
  flush();
  if (passed > 0) {
    logger()->info("Namespace '{}' (Q{}): loaded {} documents", name_, quality_, passed);
  }
}

Result<std::shared_ptr<KvsStorage>> NamespaceState::get_or_init_kvs() {
  std::lock_guard lock(kvs_mu_);
  if (kvs_) return kvs_;
  auto opened = KvsStorage::open(kvs_path_);
  if (!opened) return opened;
  kvs_ = std::move(*opened);
  logger()->info("Initialized KVS for namespace '{}'", name_);
  return kvs_;
}

// ---- NamespaceManager --------------------------------------------------------------------------

Result<std::shared_ptr<NamespaceManager>> NamespaceManager::open(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    return fail("Failed to create data directory: " + debug_quote(data_dir), system_error("", ec));
  }
  std::shared_ptr<NamespaceManager> manager(new NamespaceManager(data_dir));
  ZORV_RETURN_IF_ERROR(manager->load_existing_namespaces());
  bool has_default = false;
  {
    std::shared_lock lock(manager->mu_);
    has_default = manager->namespaces_.contains(kDefaultNamespace);
  }
  if (!has_default) ZORV_RETURN_IF_ERROR(manager->create(kDefaultNamespace, 1));
  return manager;
}

Status NamespaceManager::load_existing_namespaces() {
  std::error_code ec;
  if (!fs::is_directory(data_dir_, ec)) return {};
  fs::directory_iterator it(data_dir_, ec);
  if (ec) return std::unexpected(system_error("Failed to list " + debug_quote(data_dir_), ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only real directories count: a symbolic link is never followed.
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!validate_namespace_name(name)) continue;
    for (QualityLevel q = 1; q <= 4; ++q) {
      fs::path qdir = data_dir_ / name / quality_dir(q);
      if (!is_real_dir(qdir) || !is_real_file(qdir / Storage::kFileName)) continue;
      logger()->info("Loading existing namespace: {} (Q{})", name, q);
      auto ns = NamespaceState::open(name, q, data_dir_);
      if (ns) {
        std::unique_lock lock(mu_);
        namespaces_[name] = std::move(*ns);
      } else {
        logger()->warn("Failed to load namespace {}: {}", name, ns.error().chain());
      }
      break;
    }
  }
  if (ec) return std::unexpected(system_error("Failed to list " + debug_quote(data_dir_), ec));
  return {};
}

Error NamespaceManager::not_found(std::string_view name) {
  return Error("Namespace not found: '" + std::string(name) +
               "'. Create it first with namespace.create");
}

Result<bool> NamespaceManager::create(std::string_view name, QualityLevel quality) {
  ZORV_RETURN_IF_ERROR(validate_namespace_name(name));
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::shared_lock lock(mu_);
    if (namespaces_.contains(name)) return false;
  }
  QualityLevel q = quality == 0 ? 1 : (quality > 4 ? 4 : quality);
  auto ns = NamespaceState::open(std::string(name), q, data_dir_);
  if (!ns) return std::unexpected(ns.error());
  std::shared_ptr<NamespaceState> replaced;
  {
    std::unique_lock lock(mu_);
    replaced = std::exchange(namespaces_[std::string(name)], std::move(*ns));
  }
  logger()->info("Created namespace: {} (Q{})", name, q);
  return true;
}

Result<DeleteResult> NamespaceManager::remove(std::string_view name) {
  if (name == kDefaultNamespace) return fail("Cannot delete default namespace");
  std::lock_guard lifecycle(lifecycle_mu_);
  std::shared_ptr<NamespaceState> ns;
  {
    std::unique_lock lock(mu_);
    auto it = namespaces_.find(name);
    if (it != namespaces_.end()) {
      ns = std::move(it->second);
      namespaces_.erase(it);
    }
  }
  DeleteResult result{std::string(name), 0, false};
  if (!ns) return result;
  result.doc_count = ns->doc_count();
  QualityLevel quality = ns->quality();
  // Close our handle on its databases before the files go; requests still holding the
  // namespace finish on the unlinked files.
  ns.reset();
  fs::path dir = data_dir_ / std::string(name);
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) {
    fs::remove_all(dir, ec);  // a symbolic link itself is removed, never what it points to
    if (ec) {
      return fail("Failed to delete namespace directory: " + debug_quote(dir),
                  system_error("", ec));
    }
  }
  logger()->info("Deleted namespace: {} (Q{}, {} docs)", name, quality, result.doc_count);
  result.deleted = true;
  return result;
}

std::vector<NamespaceInfo> NamespaceManager::list() const {
  std::shared_lock lock(mu_);
  std::vector<NamespaceInfo> out;
  out.reserve(namespaces_.size());
  for (const auto& [name, ns] : namespaces_) {
    const Storage* storage = ns->storage();
    out.push_back({name, ns->doc_count(), storage ? storage->file_size() : 0, ns->quality()});
  }
  return out;
}

std::optional<NamespaceConfig> NamespaceManager::get_config(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(name);
  if (it == namespaces_.end()) return std::nullopt;
  return NamespaceConfig{it->first, it->second->quality()};
}

std::size_t NamespaceManager::total_doc_count() const {
  std::shared_lock lock(mu_);
  std::size_t total = 0;
  for (const auto& [name, ns] : namespaces_) total += ns->doc_count();
  return total;
}

}  // namespace zorv::embedder::storage
