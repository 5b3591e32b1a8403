#pragma once
// Namespaces: named, isolated document collections, each with its own quality level, document
// store, in-memory index and lazily opened key-value store (one `Collection` each), kept under
// the data directory D as D/<name>/q<quality>/{rag.tstore,kvs.tstore}.
//
// Thread safety: one reader-writer lock guards the namespace map, held only to look a name up,
// list, insert or erase; no storage I/O or scan runs under it. A caller copies a collection's
// pointer out with `find` and works on it without the map's lock. Creations and removals are
// serialised among themselves, so two of them never work on the same files at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "embedder/storage/collection.h"
#include "embedder/storage/namespace_name.h"
#include "protocol/quality.h"

namespace zorv::embedder::storage {

struct NamespaceConfig {
  std::string name;
  protocol::QualityLevel quality = 1;
};

struct NamespaceInfo {
  std::string name;
  std::size_t doc_count = 0;
  std::uint64_t size_bytes = 0;  // of "rag.tstore"; 0 without storage or when unreadable
  protocol::QualityLevel quality = 1;
};

struct DeleteResult {
  std::string name;
  std::size_t doc_count = 0;  // documents of the index when it was removed
  bool deleted = false;
};

// What a backup file says of itself (namespace_backup.h).
struct BackupInfo {
  std::string name;  // the namespace it was taken of
  protocol::QualityLevel quality = 1;
};

// Checks that `path` is an intact backup file and reads what it says of itself; read-only.
// Errors say what is wrong: not a file, not a database, damaged, not a backup, or a backup of an
// unknown format or quality level.
Result<BackupInfo> inspect_backup(const std::filesystem::path& path);

class NamespaceManager {
 public:
  // Creates D, opens every namespace stored there (skipping invalid names, symbolic links and
  // namespaces that fail to open) and makes sure "default" exists.
  static Result<std::shared_ptr<NamespaceManager>> open(const std::filesystem::path& data_dir);

  // True when created, false when the name exists already (whatever its quality). Quality 0
  // counts as 1, above 4 as 4. Blocks on file I/O and loading.
  Result<bool> create(std::string_view name, protocol::QualityLevel quality);
  // Creates the namespace `name` from the backup file at `path`, which is read, never changed;
  // `info` is what inspect_backup said of it (the check reads the whole file, so it is done once,
  // before this call). False when the name exists already. Nothing is registered, and nothing
  // stays in the data directory, unless every step succeeds. Blocks on file I/O and loading.
  Result<bool> restore(std::string_view name, const std::filesystem::path& path,
                       const BackupInfo& info);
  // Removes the namespace, retires its collection and removes its directory. Blocks on file I/O.
  Result<DeleteResult> remove(std::string_view name);

  // The namespace's collection, or nullptr when there is none.
  std::shared_ptr<Collection> find(std::string_view name) const;

  std::vector<NamespaceInfo> list() const;
  std::optional<NamespaceConfig> get_config(std::string_view name) const;
  std::size_t total_doc_count() const;
  // The number of namespaces (what list().size() gives, without reading each one's file size).
  std::size_t namespace_count() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  explicit NamespaceManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Status load_existing_namespaces();
  // A copy of every collection pointer, taken under the map's lock.
  std::vector<std::shared_ptr<Collection>> all() const EXCLUDES(mu_);

  std::filesystem::path data_dir_;
  Mutex lifecycle_mu_ ACQUIRED_BEFORE(mu_);  // serialises create and remove
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Collection>, std::less<>> namespaces_ GUARDED_BY(mu_);
};

}  // namespace zorv::embedder::storage
