#include "tstore/connection.h"

#include <sqlite3.h>

#include <string>

namespace zorv::tstore::detail {
namespace {

constexpr int kBusyTimeoutMs = 30'000;
// Page cache of a writer: large transactions keep their dirty pages in memory instead of spilling
// them to the log file and reading them back. Trimmed after a commit that left it above the
// database's `keep_writer_cache_bytes`.
constexpr const char* kWriterCache = "PRAGMA cache_size=-65536";  // KiB

Error sqlite_error(sqlite3* db, std::string_view context, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (context.empty()) return Error(std::move(text));
  return Error(std::string(context) + ": " + text);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                     OpenMode mode, bool full_sync,
                                                     std::size_t reader_cache_bytes) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= mode == OpenMode::ReadWrite ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                                       : SQLITE_OPEN_READONLY;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, "", rc));
  // SQLite silently falls back to read-only when the file cannot be written; a store that cannot
  // commit is unusable, so say so now rather than at the first write.
  if (mode == OpenMode::ReadWrite && sqlite3_db_readonly(raw, "main") == 1) {
    return fail("database file is read-only");
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (mode == OpenMode::ReadWrite) {
    // Takes effect only for a new, empty file. Larger pages keep vectors of up to 768 binary16
    // components inside one page and make trees shallower.
    ZORV_RETURN_IF_ERROR(conn->exec("PRAGMA page_size=16384"));
    // Likewise for a new file only, and before anything writes its first page (switching to the
    // write-ahead log does): pages freed by deletes can then be handed back without rewriting the
    // whole file. An older file is converted by Database::compact.
    ZORV_RETURN_IF_ERROR(conn->exec("PRAGMA auto_vacuum=INCREMENTAL"));
    // The first statement that reads the file header: a file that is not a database fails here.
    auto mode_stmt = conn->prepare("PRAGMA journal_mode=WAL");
    if (!mode_stmt) return std::unexpected(mode_stmt.error());
    StmtScope scope(*mode_stmt);
    rc = sqlite3_step(*mode_stmt);
    if (rc != SQLITE_ROW) return std::unexpected(conn->error("", rc));
    auto* journal = reinterpret_cast<const char*>(sqlite3_column_text(*mode_stmt, 0));
    if (journal == nullptr || std::string_view(journal) != "wal") {
      return fail("write-ahead logging is not available for this file");
    }
  }
  ZORV_RETURN_IF_ERROR(
      conn->exec(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
  if (mode == OpenMode::ReadWrite) ZORV_RETURN_IF_ERROR(conn->exec(kWriterCache));
  if (mode == OpenMode::ReadOnly && reader_cache_bytes > 0) {
    ZORV_RETURN_IF_ERROR(
        conn->exec("PRAGMA cache_size=-" + std::to_string(reader_cache_bytes / 1024)));  // KiB
  }
  // Reads the schema, so a damaged schema page is reported at opening.
  ZORV_RETURN_IF_ERROR(conn->exec("SELECT count(*) FROM sqlite_schema"));
  return conn;
}

Connection::~Connection() {
  statements_.clear();  // statements must be finalised before the connection closes
  sqlite3_close_v2(db_);
}

void Connection::StmtDeleter::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

Status Connection::exec(std::string_view sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(text));
}

Result<std::int64_t> Connection::query_int(const std::string& sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(*stmt, 0);
  return std::unexpected(error(sql, rc));
}

Result<sqlite3_stmt*> Connection::prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) {
    if (sqlite3_stmt_busy(it->second.get()) != 0) {
      return fail("statement is already in use: " + sql);
    }
    return it->second.get();
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error("", rc));
  }
  statements_.emplace(sql, std::unique_ptr<sqlite3_stmt, StmtDeleter>(stmt));
  return stmt;
}

Error Connection::error(std::string_view context, int rc) const {
  return sqlite_error(db_, context, rc);
}

void Connection::trim_cache(std::size_t keep_bytes) {
  int used = 0;
  int highwater = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) == SQLITE_OK &&
      static_cast<std::size_t>(used) > keep_bytes) {
    sqlite3_db_release_memory(db_);
  }
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

StmtScope::~StmtScope() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

}  // namespace zorv::tstore::detail
