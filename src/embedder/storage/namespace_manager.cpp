/*
 * Keeps the map from names to open collections in step with the directories on disk. Opening the
 * manager loads what the data directory holds and adds the default namespace if it is absent.
 * Create, restore and remove hold `lifecycle_mu_` from start to finish, so they run one at a time,
 * and take `mu_` only briefly inside it to read or change the map. Lookups need `mu_` alone and
 * are therefore not held up by slow file work. Collections are handed out as shared pointers, so
 * one removed from the map lives on until its last user lets go.
 */
#include "embedder/storage/namespace_manager.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "embedder/storage/debug_quote.h"
#include "embedder/storage/namespace_backup.h"
#include "tstore/file_ops.h"

namespace zorv::embedder::storage {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
  return zorv::log::get("zorv::embedder::namespace");
}

// True when `path` is a directory itself, not a symbolic link to one.
bool is_real_dir(const fs::path& path) {
  // The error code is not looked at: a failed query gives a type other than directory, so the
  // answer is simply false.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_real_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

// ---- NamespaceManager --------------------------------------------------------------------------

Result<std::shared_ptr<NamespaceManager>> NamespaceManager::open(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    return fail("Failed to create data directory: " + debug_quote(data_dir), system_error("", ec));
  }
  std::shared_ptr<NamespaceManager> manager(new NamespaceManager(data_dir));
  // Loading comes first so that a default namespace already on disk keeps its own level; level 1
  // is used only when none was loaded.
  ZORV_RETURN_IF_ERROR(manager->load_existing_namespaces());
  bool has_default = false;
  {
    // This lock has to end before `create`, which takes `mu_` itself.
    ReaderLock lock(manager->mu_);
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
    // Levels are tried upwards, and a level counts only if its directory holds a document store as
    // a regular file. Directories left without one, as by an interrupted restore, are passed over.
    for (protocol::QualityLevel q = 1; q <= 4; ++q) {
      fs::path qdir = data_dir_ / name / quality_dir(q);
      if (!is_real_dir(qdir) || !is_real_file(qdir / Storage::kFileName)) continue;
      logger()->info("Loading existing namespace: {} (Q{})", name, q);
      auto ns = Collection::open(name, q, data_dir_);
      // A namespace that fails to open is logged and left out, so one damaged file does not keep
      // the others from loading.
      if (ns) {
        WriterLock lock(mu_);
        namespaces_[name] = std::move(*ns);
      } else {
        logger()->warn("Failed to load namespace {}: {}", name, ns.error().chain());
      }
      // The first level with a document store decides, whether it loaded or not: with stores at
      // levels 2 and 3, only level 2 is opened.
      break;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if finished.
  // This check tells a listing that broke off from a complete one.
  if (ec) return std::unexpected(system_error("Failed to list " + debug_quote(data_dir_), ec));
  return {};
}

std::shared_ptr<Collection> NamespaceManager::find(std::string_view name) const {
  ReaderLock lock(mu_);
  auto it = namespaces_.find(name);
  return it == namespaces_.end() ? nullptr : it->second;
}

// Copies the pointers under the lock, so callers can work through the collections without holding
// it.
std::vector<std::shared_ptr<Collection>> NamespaceManager::all() const {
  ReaderLock lock(mu_);
  std::vector<std::shared_ptr<Collection>> out;
  out.reserve(namespaces_.size());
  for (const auto& [name, collection] : namespaces_) out.push_back(collection);
  return out;
}

Result<bool> NamespaceManager::create(std::string_view name, protocol::QualityLevel quality) {
  ZORV_RETURN_IF_ERROR(validate_namespace_name(name));
  // Held through the whole call, so the name found free below is still free when the opened
  // collection is put into the map.
  MutexLock lifecycle(lifecycle_mu_);
  {
    ReaderLock lock(mu_);
    if (namespaces_.contains(name)) return false;
  }
  // Levels out of range are clamped, not refused: 0 becomes 1 and 9 becomes 4.
  protocol::QualityLevel q = quality == 0 ? 1 : (quality > 4 ? 4 : quality);
  auto ns = Collection::open(std::string(name), q, data_dir_);
  if (!ns) return std::unexpected(ns.error());
  // Declared outside the lock's scope so that a displaced collection would be destroyed after
  // `mu_` is released.
  std::shared_ptr<Collection> replaced;
  {
    WriterLock lock(mu_);
    replaced = std::exchange(namespaces_[std::string(name)], std::move(*ns));
  }
  logger()->info("Created namespace: {} (Q{})", name, q);
  return true;
}

// Checks that the file is a sound database before reading the marker rows. A missing format row
// and an unknown format give different errors.
Result<BackupInfo> inspect_backup(const fs::path& path) {
  ZORV_RETURN_IF_ERROR(tstore::check_database(path));
  auto format = tstore::read_text(path, "namespace_info", kBackupFormatKey);
  if (!format) return std::unexpected(format.error());
  if (!*format) return fail(path.string() + " is not a namespace backup");
  if (**format != kBackupFormat) {
    return fail(path.string() + " is a backup of an unknown format: \"" + **format + "\"");
  }
  BackupInfo info;
  auto name = tstore::read_text(path, "namespace_info", kBackupNamespaceKey);
  if (!name) return std::unexpected(name.error());
  // A missing name is tolerated and becomes empty, while a missing level is refused below.
  info.name = name->value_or("");
  auto quality = tstore::read_text(path, "namespace_info", kBackupQualityKey);
  if (!quality) return std::unexpected(quality.error());
  const std::string level = quality->value_or("");
  // Exactly one digit from 1 to 4 is accepted: "3" gives 3, while "", "0" and "12" fail.
  if (level.size() != 1 || level[0] < '1' || level[0] > '4') {
    return fail(path.string() + " has no valid quality level: \"" + level + "\"");
  }
  info.quality = static_cast<protocol::QualityLevel>(level[0] - '0');
  return info;
}

// Takes the level from `info` and does not check the format row again, so `info` should come from
// `inspect_backup` on the same file. Returns false, touching no files, when the name is already in
// use.
Result<bool> NamespaceManager::restore(std::string_view name, const fs::path& path,
                                       const BackupInfo& info) {
  ZORV_RETURN_IF_ERROR(validate_namespace_name(name));
  MutexLock lifecycle(lifecycle_mu_);
  {
    ReaderLock lock(mu_);
    if (namespaces_.contains(name)) return false;
  }
  const fs::path root = data_dir_ / std::string(name);
  const fs::path dir = root / quality_dir(info.quality);
  std::error_code ec;
  // Files under that name that no namespace owns (one that failed to load, or what a crashed
  // restore left) are never replaced behind the user's back.
  if (fs::symlink_status(root, ec).type() != fs::file_type::not_found) {
    return fail("The data directory holds files under the name '" + std::string(name) +
                "' that no namespace owns (" + debug_quote(root) +
                "): restore under another name, or move them away first");
  }
  // Every failure inside the lambda leads to one cleanup below. As `root` did not exist before,
  // removing it deletes only what this call made.
  const auto restored = [&]() -> Status {
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create namespace directory: " + debug_quote(dir));
    // The document store is put in place last: its file is what makes a namespace.
    const fs::path documents = dir / "rag.tstore.restoring";
    // A backup holds the tables of both stores in one file, so each store starts as a full copy
    // and then drops the tables of the other.
    ZORV_RETURN_IF_ERROR(tstore::copy_database(path, documents));
    ZORV_RETURN_IF_ERROR(tstore::drop_tables(documents, kKeyValueTables));
    const std::pair<std::string_view, std::optional<std::string_view>> unmark[] = {
        {kBackupFormatKey, std::nullopt},
        {kBackupNamespaceKey, std::nullopt},
        {kBackupQualityKey, std::nullopt}};
    // Without the marker rows the live store no longer passes `inspect_backup` as a backup.
    ZORV_RETURN_IF_ERROR(tstore::write_texts(documents, "namespace_info", unmark));
    auto has_pairs = tstore::has_table(path, kKeyValueTables[0]);
    if (!has_pairs) return std::unexpected(has_pairs.error());
    if (*has_pairs) {
      const fs::path pairs = dir / "kvs.tstore.restoring";
      ZORV_RETURN_IF_ERROR(tstore::copy_database(path, pairs));
      ZORV_RETURN_IF_ERROR(tstore::drop_tables(pairs, kDocumentTables));
      // The content must reach the disk before the file gets its final name; otherwise a crash
      // could leave that name on incomplete data.
      ZORV_RETURN_IF_ERROR(tstore::sync_file_and_directory(pairs));
      fs::rename(pairs, dir / KvsStorage::kFileName, ec);
      if (ec) return fail("Failed to put the key-value store in place: " + ec.message());
    }
    ZORV_RETURN_IF_ERROR(tstore::sync_file_and_directory(documents));
    // The loader looks for this name only, so a crash before the rename leaves nothing that it
    // would take for a namespace.
    fs::rename(documents, dir / Storage::kFileName, ec);
    if (ec) return fail("Failed to put the document store in place: " + ec.message());
    // Syncs again because the rename itself is a change to the directory.
    return tstore::sync_file_and_directory(dir / Storage::kFileName);
  }();
  if (!restored) {
    fs::remove_all(root, ec);
    return std::unexpected(restored.error());
  }
  auto ns = Collection::open(std::string(name), info.quality, data_dir_);
  // A restored store that cannot be opened is removed as well, which frees the name for another
  // try.
  if (!ns) {
    fs::remove_all(root, ec);
    return std::unexpected(ns.error());
  }
  {
    WriterLock lock(mu_);
    namespaces_[std::string(name)] = std::move(*ns);
  }
  logger()->info("Restored namespace: {} (Q{}) from {}", name, info.quality, path.string());
  return true;
}

Result<DeleteResult> NamespaceManager::remove(std::string_view name) {
  if (name == kDefaultNamespace) return fail("Cannot delete default namespace");
  MutexLock lifecycle(lifecycle_mu_);
  std::shared_ptr<Collection> ns;
  {
    // The entry leaves the map before anything else, so new lookups miss it while the files are
    // being deleted.
    WriterLock lock(mu_);
    auto it = namespaces_.find(name);
    if (it != namespaces_.end()) {
      ns = std::move(it->second);
      namespaces_.erase(it);
    }
  }
  DeleteResult result{std::string(name), 0, false};
  // An unknown name is no error: the result says not deleted, with 0 documents.
  if (!ns) return result;
  // Waits for a running change; later changes on it fail as "namespace not found". Requests
  // still holding the collection finish their reads on the unlinked files.
  ns->retire();
  // Read after `retire`, when no change can alter the count any more, and before the pointer is
  // given up.
  result.doc_count = ns->count();
  protocol::QualityLevel quality = ns->quality();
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

// Works on the copy from `all`, so counts and file sizes are gathered without holding `mu_`. The
// entries may therefore reflect slightly different moments.
std::vector<NamespaceInfo> NamespaceManager::list() const {
  std::vector<NamespaceInfo> out;
  for (const auto& c : all()) out.push_back({c->name(), c->count(), c->file_size(), c->quality()});
  return out;
}

std::optional<NamespaceConfig> NamespaceManager::get_config(std::string_view name) const {
  ReaderLock lock(mu_);
  auto it = namespaces_.find(name);
  if (it == namespaces_.end()) return std::nullopt;
  return NamespaceConfig{it->first, it->second->quality()};
}

std::size_t NamespaceManager::namespace_count() const {
  ReaderLock lock(mu_);
  return namespaces_.size();
}

// Unlike `list`, this holds the shared lock while it asks each collection for its count, so the
// set of namespaces cannot change during the sum.
std::size_t NamespaceManager::total_doc_count() const {
  ReaderLock lock(mu_);
  std::size_t total = 0;
  for (const auto& [name, c] : namespaces_) total += c->count();
  return total;
}

}  // namespace zorv::embedder::storage
