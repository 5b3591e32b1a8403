#include "tstore/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <vector>

#include "tstore/connection.h"

namespace zorv::tstore {
namespace detail {

struct DatabaseState {
  std::filesystem::path path;
  Options options;
  bool full_sync() const { return options.durability == Durability::Full; }

  // Held by the open write transaction and by remove_file. A WriteTxn holds it through a
  // std::unique_lock, which the analysis does not follow: its functions assert it instead.
  Mutex writer_mu ACQUIRED_BEFORE(pool_mu);
  std::unique_ptr<Connection> writer GUARDED_BY(writer_mu);  // null while the file is removed
  std::atomic<bool> removed{false};

  Mutex pool_mu;
  std::vector<std::unique_ptr<Connection>> idle_readers GUARDED_BY(pool_mu);
  // Counts removals, so that a reader of a removed file is closed instead of pooled.
  std::uint64_t generation GUARDED_BY(pool_mu) = 0;

  ~DatabaseState() {
    idle_readers.clear();
    writer.reset();
  }
};

}  // namespace detail

namespace {

constexpr std::size_t kMaxIdleReaders = 8;

const char* sql_type(detail::Kind kind) {
  switch (kind) {
    case detail::Kind::Text:
      return "TEXT";
    case detail::Kind::Bytes:
      return "BLOB";
    case detail::Kind::U64:
      return "INTEGER";
  }
  return "BLOB";
}

bool valid_table_name(std::string_view name) {
  if (name.empty() || name.starts_with("sqlite_")) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Checks (and for writers creates) a table on one connection; the check is remembered per
// connection.
Result<detail::TableCore> open_table_on(detail::Connection& conn, std::string_view name,
                                        detail::Kind key, detail::Kind value, bool create) {
  std::string table(name);
  if (!valid_table_name(name)) return fail("invalid table name '" + table + "'");
  // A rowid table with a unique key index: values of any size stay compact (they are appended to
  // the table's tree), while look-ups and ordered scans go through the small key index.
  std::string ddl = "CREATE TABLE \"" + table + "\"(k " + sql_type(key) + " NOT NULL UNIQUE, v " +
                    sql_type(value) + " NOT NULL)";
  std::string checked_key = table + '\n' + ddl;
  if (!conn.checked_tables().contains(checked_key)) {
    auto stmt = conn.prepare("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?1");
    if (!stmt) return std::unexpected(stmt.error());
    bool exists = false;
    bool same = false;
    {
      detail::StmtScope scope(*stmt);
      sqlite3_bind_text(*stmt, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_STATIC);
      int rc = sqlite3_step(*stmt);
      if (rc == SQLITE_ROW) {
        exists = true;
        auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(*stmt, 0));
        same = sql != nullptr && ddl == sql;
      } else if (rc != SQLITE_DONE) {
        return std::unexpected(conn.error("open table '" + table + "'", rc));
      }
    }
    if (exists && !same) {
      return fail("table '" + table + "' exists with other key or value kinds");
    }
    if (!exists) {
      if (!create) return fail("table '" + table + "' does not exist");
      auto made = conn.exec(ddl);
      if (!made) return std::unexpected(made.error().wrap("create table '" + table + "'"));
    }
    conn.checked_tables().insert(checked_key);
  }
  return detail::TableCore(&conn, table, key, value);
}

Result<std::unique_ptr<detail::Connection>> open_writer(const detail::DatabaseState& state) {
  auto writer =
      detail::Connection::open(state.path, detail::OpenMode::ReadWrite, state.full_sync());
  if (writer && state.options.checkpoint_bytes > 0) {
    // Pages of 16 KiB, as every file of the store is created with.
    ZORV_RETURN_IF_ERROR((*writer)->exec("PRAGMA wal_autocheckpoint=" +
                                         std::to_string(state.options.checkpoint_bytes / 16384)));
  }
  return writer;
}

}  // namespace

// Sets the writer connection up before any other thread can see the state: no locks.
Result<Database> Database::open(const std::filesystem::path& path,
                                Options options) NO_THREAD_SAFETY_ANALYSIS {
  auto state = std::make_shared<detail::DatabaseState>();
  state->path = path;
  state->options = options;
  auto writer = open_writer(*state);
  if (!writer) return std::unexpected(writer.error());
  state->writer = std::move(*writer);
  return Database(std::move(state));
}

const std::filesystem::path& Database::path() const {
  return state_->path;
}

Status Database::remove_file() {
  MutexLock lock(state_->writer_mu);
  {
    MutexLock pool(state_->pool_mu);
    ++state_->generation;
    state_->idle_readers.clear();
  }
  // The one read-write connection closes before the files go, so nothing writes to them after.
  state_->writer.reset();
  state_->removed = true;
  Status result;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = state_->path;
    file += suffix;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec && result) result = fail("remove " + file.string() + ": " + ec.message());
  }
  return result;
}

bool Database::removed() const {
  return state_->removed;
}

std::uint64_t Database::disk_bytes() const {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto file = state_->path;
    file += suffix;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) total += static_cast<std::uint64_t>(size);
  }
  return total;
}

Result<std::uint64_t> Database::used_bytes() const {
  MutexLock lock(state_->writer_mu);
  if (!state_->writer) return 0;
  detail::Connection& writer = *state_->writer;
  auto pages = writer.query_int("PRAGMA page_count");
  if (!pages) return std::unexpected(pages.error());
  auto free_pages = writer.query_int("PRAGMA freelist_count");
  if (!free_pages) return std::unexpected(free_pages.error());
  auto page_size = writer.query_int("PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *pages - *free_pages) * *page_size);
}

Result<CompactStats> Database::compact() {
  MutexLock lock(state_->writer_mu);
  CompactStats stats;
  if (!state_->writer) return stats;
  detail::Connection& writer = *state_->writer;
  stats.bytes_before = disk_bytes();
  auto mode = writer.query_int("PRAGMA auto_vacuum");
  if (!mode) return std::unexpected(mode.error().wrap("compact"));
  constexpr std::int64_t kIncremental = 2;
  if (*mode != kIncremental) {
    // Takes effect with the VACUUM below.
    ZORV_RETURN_IF_ERROR(writer.exec("PRAGMA auto_vacuum=INCREMENTAL"));
    stats.converted = true;
  }
  // One transaction: the rewritten pages go to the write-ahead log, and the checkpoint copies
  // them into the file and cuts it to its new length.
  if (auto vacuumed = writer.exec("VACUUM"); !vacuumed) {
    return std::unexpected(vacuumed.error().wrap("compact"));
  }
  // Waits (up to the busy time-out) for readers of older pages; what it cannot copy yet goes
  // with a later checkpoint.
  (void)writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  stats.bytes_after = disk_bytes();
  return stats;
}

Result<std::uint64_t> Database::release_free_pages() {
  MutexLock lock(state_->writer_mu);
  if (!state_->writer) return 0;
  detail::Connection& writer = *state_->writer;
  auto mode = writer.query_int("PRAGMA auto_vacuum");
  if (!mode || *mode != 2) return 0;  // an older file gives pages back by compact() only
  const std::uint64_t before = disk_bytes();
  ZORV_RETURN_IF_ERROR(writer.exec("PRAGMA incremental_vacuum"));
  (void)writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
  const std::uint64_t after = disk_bytes();
  return before > after ? before - after : 0;
}

Result<ReadTxn> Database::begin_read() const {
  if (state_->removed) return fail("the database file " + state_->path.string() + " was removed");
  std::unique_ptr<detail::Connection> conn;
  std::uint64_t generation = 0;
  {
    MutexLock lock(state_->pool_mu);
    generation = state_->generation;
    if (!state_->idle_readers.empty()) {
      conn = std::move(state_->idle_readers.back());
      state_->idle_readers.pop_back();
    }
  }
  if (!conn) {
    auto opened = detail::Connection::open(state_->path, detail::OpenMode::ReadOnly,
                                           state_->full_sync(), state_->options.reader_cache_bytes);
    if (!opened) return std::unexpected(opened.error().wrap("open reader"));
    conn = std::move(*opened);
  }
  ZORV_RETURN_IF_ERROR(conn->exec("BEGIN"));
  // A deferred transaction takes its snapshot at the first read; take it now.
  auto pin = conn->prepare("SELECT count(*) FROM sqlite_schema");
  if (pin) {
    detail::StmtScope scope(*pin);
    int rc = sqlite3_step(*pin);
    if (rc != SQLITE_ROW) pin = std::unexpected(conn->error("begin read", rc));
  }
  if (!pin) {
    (void)conn->exec("ROLLBACK");
    return std::unexpected(pin.error());
  }
  ReadTxn txn(state_, std::move(conn));
  txn.generation_ = generation;
  return txn;
}

Result<WriteTxn> Database::begin_write() const {
  std::unique_lock lock(state_->writer_mu);
  state_->writer_mu.assert_held();
  if (!state_->writer) {
    auto writer = open_writer(*state_);
    if (!writer) return std::unexpected(writer.error().wrap("begin write"));
    state_->writer = std::move(*writer);
    state_->removed = false;
  }
  auto begun = state_->writer->exec("BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(begun.error().wrap("begin write"));
  return WriteTxn(state_, std::move(lock));
}

ReadTxn::ReadTxn(std::shared_ptr<detail::DatabaseState> db,
                 std::unique_ptr<detail::Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

ReadTxn::ReadTxn(ReadTxn&& other) noexcept = default;

ReadTxn::~ReadTxn() {
  if (!conn_) return;
  if (!conn_->exec("ROLLBACK")) return;  // a connection in an unknown state is closed
  MutexLock lock(db_->pool_mu);
  if (generation_ == db_->generation && db_->idle_readers.size() < kMaxIdleReaders) {
    db_->idle_readers.push_back(std::move(conn_));
  }
}

Result<detail::TableCore> ReadTxn::open_core(std::string_view name, detail::Kind key,
                                             detail::Kind value) {
  return open_table_on(*conn_, name, key, value, false);
}

WriteTxn::WriteTxn(std::shared_ptr<detail::DatabaseState> db, std::unique_lock<Mutex> lock)
    : db_(std::move(db)), lock_(std::move(lock)), open_(true) {}

WriteTxn::WriteTxn(WriteTxn&& other) noexcept
    : db_(std::move(other.db_)), lock_(std::move(other.lock_)), open_(other.open_) {
  other.open_ = false;
}

WriteTxn::~WriteTxn() {
  abort();
}

Result<detail::TableCore> WriteTxn::open_core(std::string_view name, detail::Kind key,
                                              detail::Kind value) {
  if (!open_) return fail("the write transaction is finished");
  db_->writer_mu.assert_held();
  return open_table_on(*db_->writer, name, key, value, true);
}

Status WriteTxn::commit() {
  if (!open_) return fail("the write transaction is finished");
  db_->writer_mu.assert_held();
  auto& conn = *db_->writer;
  Status result;
  if (!conn.in_transaction()) {
    result = fail("commit: the transaction was rolled back after an earlier error");
  } else if (auto done = conn.exec("COMMIT"); !done) {
    result = std::unexpected(done.error().wrap("commit"));
  }
  if (!result) {
    abort();
    return result;
  }
  conn.trim_cache(db_->options.keep_writer_cache_bytes);
  open_ = false;
  lock_.unlock();
  return {};
}

void WriteTxn::abort() {
  if (!open_) return;
  db_->writer_mu.assert_held();
  auto& conn = *db_->writer;
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  // Tables created by the abandoned transaction are gone again.
  conn.checked_tables().clear();
  open_ = false;
  lock_.unlock();
}

}  // namespace zorv::tstore
