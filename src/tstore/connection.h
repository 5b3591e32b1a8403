#pragma once
// One SQLite connection with its cache of prepared statements. Internal to the table store: a
// connection is used by one thread at a time (the writer behind its mutex, a reader while it is
// lent out by the pool).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorv::tstore::detail {

enum class OpenMode : std::uint8_t { ReadWrite, ReadOnly };

class Connection {
 public:
  // Opens (and for ReadWrite creates) the file; fails on a file that is not a database.
  // A reader's page cache holds `reader_cache_bytes` (0: SQLite's default).
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, OpenMode mode,
                                                  bool full_sync,
                                                  std::size_t reader_cache_bytes = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements that return no rows of interest.
  Status exec(std::string_view sql);
  // Runs a statement whose first row's first column is an integer (a pragma's value).
  Result<std::int64_t> query_int(const std::string& sql);
  // The cached prepared statement for `sql`, prepared on first use. Fails when the statement is
  // already being stepped (a nested use of the same statement).
  Result<sqlite3_stmt*> prepare(const std::string& sql);

  // An error carrying SQLite's message for the last failure on this connection.
  Error error(std::string_view context, int rc) const;

  // Gives back the page cache when a large transaction left it above `keep_bytes`.
  void trim_cache(std::size_t keep_bytes);

  // True while an explicit transaction is open (SQLite may end one by itself on severe errors).
  bool in_transaction() const;

  // Tables whose schema has been checked on this connection.
  std::unordered_set<std::string>& checked_tables() { return checked_tables_; }

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const;
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtDeleter>> statements_;
  std::unordered_set<std::string> checked_tables_;
};

// Resets a statement and clears its bindings when the scope ends.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StmtScope();
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace zorv::tstore::detail
