/*
 * Runs each operation on the key-value file as one transaction of its own: begin, open the data
 * table, act, and commit if it writes. Any failing step returns its error at once, before the
 * commit, so a change is kept whole or not at all. Only `open` touches the meta table, to make
 * sure it exists.
 */
#include "embedder/storage/kvs.h"

#include "embedder/storage/debug_quote.h"

namespace zorv::embedder::storage {
namespace {

constexpr tstore::TableDef<tstore::Text, tstore::Bytes> kData{"kvs_data"};
constexpr tstore::TableDef<tstore::Text, tstore::Bytes> kMeta{"kvs_meta"};

}  // namespace

Result<std::shared_ptr<KvsStorage>> KvsStorage::open(const std::filesystem::path& path) {
  // The lambda gathers the errors of all steps, so that each gets the same message with the path
  // wrapped around it below.
  auto opened = [&]() -> Result<tstore::Database> {
    auto db = tstore::Database::open(path);
    if (!db) return db;
    auto txn = db->begin_write();
    if (!txn) return std::unexpected(txn.error());
    // Opening a table in a write transaction creates it if missing. The read transactions of `get`
    // and `list` rely on the table being there already.
    ZORV_RETURN_IF_ERROR(txn->open_table(kData));
    ZORV_RETURN_IF_ERROR(txn->open_table(kMeta));
    ZORV_RETURN_IF_ERROR(txn->commit());
    return db;
  }();
  if (!opened) return fail("Failed to open KVS database at " + debug_quote(path), opened.error());
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<KvsStorage>(new KvsStorage(std::move(*opened)));
}

Result<std::optional<std::string>> KvsStorage::get(std::string_view key) const {
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  auto data = txn->open_table(kData);
  if (!data) return std::unexpected(data.error());
  return data->get(key);
}

Status KvsStorage::set(std::string_view key, std::string_view value) {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto data = txn->open_table(kData);
  if (!data) return std::unexpected(data.error());
  ZORV_RETURN_IF_ERROR(data->insert(key, value));
  return txn->commit();
}

Result<std::vector<std::string>> KvsStorage::list(std::optional<std::string_view> prefix) const {
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  auto data = txn->open_table(kData);
  if (!data) return std::unexpected(data.error());
  std::vector<std::string> keys;
  // Keys with the prefix form one run in byte order, starting at the prefix itself.
  std::string_view start = prefix.value_or(std::string_view());
  // The scan stops at the first key without the prefix. For "a" over B, a, ab, b, it starts at a,
  // takes ab and ends at b. An absent prefix becomes the empty string, which every key starts
  // with, so the scan runs to the end.
  ZORV_RETURN_IF_ERROR(data->scan_from(start, [&](std::string_view key, std::string_view) {
    if (!key.starts_with(start)) return false;
    keys.emplace_back(key);
    return true;
  }));
  return keys;
}

Result<std::uint64_t> KvsStorage::clear() {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto data = txn->open_table(kData);
  if (!data) return std::unexpected(data.error());
  // The keys are copied first so that the table is not changed while it is being scanned. Scan and
  // removals share one transaction, so the count returned matches what was removed.
  std::vector<std::string> keys;
  ZORV_RETURN_IF_ERROR(
      data->scan([&](std::string_view key, std::string_view) { keys.emplace_back(key); }));
  for (const auto& key : keys) ZORV_RETURN_IF_ERROR(data->remove(key));
  ZORV_RETURN_IF_ERROR(txn->commit());
  return keys.size();
}

Result<bool> KvsStorage::remove(std::string_view key) {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto data = txn->open_table(kData);
  if (!data) return std::unexpected(data.error());
  auto removed = data->remove(key);
  // Only an error leaves here; a missing key is a success holding false and still goes through the
  // commit.
  if (!removed) return removed;
  ZORV_RETURN_IF_ERROR(txn->commit());
  return *removed;
}

}  // namespace zorv::embedder::storage
