#pragma once
// The key-value store of one namespace: the file "kvs.tstore" beside the document store, with the
// table "kvs_data" (UTF-8 key -> bytes, keys in byte order) and the reserved, empty table
// "kvs_meta".
//
// Thread safety: shared by all requests of its namespace; reads run in parallel, writes are
// serialised by the table store. Every failing write leaves the last committed state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tstore/database.h"

namespace zorv::embedder::storage {

class KvsStorage {
 public:
  static constexpr std::string_view kFileName = "kvs.tstore";

  // Creates or opens the file at `path` and makes sure both tables exist. Error:
  // "Failed to open KVS database at \"<path>\"" with the table store's error as the cause.
  static Result<std::shared_ptr<KvsStorage>> open(const std::filesystem::path& path);

  Result<std::optional<std::string>> get(std::string_view key) const;
  // Stores the value, replacing an earlier one.
  Status set(std::string_view key, std::string_view value);
  // The keys starting with `prefix` (all keys when absent), in byte order.
  Result<std::vector<std::string>> list(std::optional<std::string_view> prefix) const;
  // Removes every entry; returns how many there were.
  Result<std::uint64_t> clear();
  // Removes the key; true when it existed.
  Result<bool> remove(std::string_view key);

  const std::filesystem::path& path() const { return db_.path(); }
  // See tstore::Database::compact.
  Result<tstore::CompactStats> compact() { return db_.compact(); }

 private:
  explicit KvsStorage(tstore::Database db) : db_(std::move(db)) {}
  tstore::Database db_;
};

}  // namespace zorv::embedder::storage
