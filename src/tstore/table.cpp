/*
 * Runs the reads and writes of one table as SQLite statements. Each operation gets its prepared
 * statement from statement(), binds cells with bind(), steps, reads rows back with column(), and
 * turns the last result code into a value or an error naming the table. bind() and column() mirror
 * each other: keys go through both with `ordered` true and values with it false, so the two must
 * change together.
 */
#include "tstore/table.h"

#include <sqlite3.h>

#include <bit>

#include "tstore/connection.h"

namespace zorv::tstore::detail {
namespace {

// SQLite integers are signed; flipping the top bit maps unsigned order onto signed order.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

int bind(sqlite3_stmt* stmt, int index, Kind kind, Cell cell, bool ordered) {
  switch (kind) {
    case Kind::Text: {
      // SQLite binds NULL for a null pointer, so an empty view without data is pointed at "" to
      // stay an empty string. SQLITE_STATIC makes no copy: the caller's bytes must live until
      // stepping is done.
      const char* data = cell.bytes.data() != nullptr ? cell.bytes.data() : "";
      return sqlite3_bind_text64(stmt, index, data, cell.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    case Kind::Bytes:
      // A null blob pointer would likewise bind NULL; a zero-length zeroblob keeps the value an
      // empty blob.
      if (cell.bytes.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
      return sqlite3_bind_blob64(stmt, index, cell.bytes.data(), cell.bytes.size(), SQLITE_STATIC);
    case Kind::U64:
      // With `ordered`, 0 is stored as the smallest signed integer, 2^63 as 0 and 2^64-1 as the
      // largest, so ORDER BY k and k>=?1 follow unsigned order. Values keep their bits.
      return sqlite3_bind_int64(
          stmt, index,
          std::bit_cast<sqlite3_int64>(ordered ? cell.number ^ kSignBit : cell.number));
  }
  return SQLITE_MISUSE;
}

Cell column(sqlite3_stmt* stmt, int index, Kind kind, bool ordered) {
  if (kind == Kind::U64) {
    auto raw = std::bit_cast<std::uint64_t>(sqlite3_column_int64(stmt, index));
    return Cell{{}, ordered ? raw ^ kSignBit : raw};
  }
  // The pointer is fetched before the size, because reading text may convert the value and the
  // size must match the converted form. The view holds only until the statement moves on.
  const void* data = kind == Kind::Text ? static_cast<const void*>(sqlite3_column_text(stmt, index))
                                        : sqlite3_column_blob(stmt, index);
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  if (data == nullptr) return Cell{};
  return Cell{std::string_view(static_cast<const char*>(data), size), 0};
}

// A table name cannot be bound as a parameter, so each @ becomes the quoted name: with `vectors`,
// FROM @ turns into FROM "vectors". Nothing is escaped, so the name must contain no quote.
std::string expand(const char* pattern, const std::string& name) {
  std::string out;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '@') {
      out += '"';
      out += name;
      out += '"';
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

// The pattern counts only until the slot is filled, so a slot must stay paired with one SQL text.
// A failed prepare leaves the slot null and the next call tries again.
Result<sqlite3_stmt*> TableCore::statement(sqlite3_stmt*& slot, const char* pattern) {
  if (slot != nullptr) return slot;
  auto stmt = conn_->prepare(expand(pattern, name_));
  if (!stmt) return std::unexpected(stmt.error().wrap("table '" + name_ + "'"));
  slot = *stmt;
  return slot;
}

// SQLite rolls back the whole transaction by itself on some errors, such as a full disk. A later
// write would then commit on its own, so it is refused here.
Status TableCore::check_writable() const {
  if (!conn_->in_transaction()) {
    return fail("table '" + name_ + "': the transaction was rolled back after an earlier error");
  }
  return {};
}

Result<bool> TableCore::get(Cell key, const std::function<void(Cell)>& found) {
  auto stmt = statement(get_, "SELECT v FROM @ WHERE k=?1");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = bind(*stmt, 1, key_, key, true);
  if (rc == SQLITE_OK) rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) {
    found(column(*stmt, 0, value_, false));
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->error("get from '" + name_ + "'", rc));
}

Status TableCore::scan(const Cell* from, const std::function<bool(Cell, Cell)>& row) {
  auto stmt = from == nullptr ? statement(scan_, "SELECT k, v FROM @ ORDER BY k")
                              : statement(scan_from_, "SELECT k, v FROM @ WHERE k>=?1 ORDER BY k");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = from == nullptr ? SQLITE_OK : bind(*stmt, 1, key_, *from, true);
  if (rc == SQLITE_OK) {
    // The callback runs between steps of a statement shared through its slot, so it must not start
    // the same scan on this object again. Stopping early counts as success.
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      if (!row(column(*stmt, 0, key_, true), column(*stmt, 1, value_, false))) return {};
    }
  }
  if (rc == SQLITE_DONE) return {};
  return std::unexpected(conn_->error("scan of '" + name_ + "'", rc));
}

Status TableCore::scan_oldest(std::size_t limit, const std::function<bool(Cell, Cell)>& row) {
  // Tables are rowid tables (see the table definition): rowids grow with each insertion.
  auto stmt = statement(scan_oldest_, "SELECT k, v FROM @ ORDER BY rowid LIMIT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = sqlite3_bind_int64(*stmt, 1, static_cast<sqlite3_int64>(limit));
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      if (!row(column(*stmt, 0, key_, true), column(*stmt, 1, value_, false))) return {};
    }
  }
  if (rc == SQLITE_DONE) return {};
  return std::unexpected(conn_->error("scan of '" + name_ + "'", rc));
}

Status TableCore::scan_keys(Cell from, const std::function<bool(Cell)>& key) {
  // Only the key column: the engine answers from the key index without visiting the table's rows.
  auto stmt = statement(scan_keys_from_, "SELECT k FROM @ WHERE k>=?1 ORDER BY k");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = bind(*stmt, 1, key_, from, true);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      if (!key(column(*stmt, 0, key_, true))) return {};
    }
  }
  if (rc == SQLITE_DONE) return {};
  return std::unexpected(conn_->error("scan of '" + name_ + "'", rc));
}

Result<std::uint64_t> TableCore::count() {
  auto stmt = statement(count_, "SELECT count(*) FROM @");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) return static_cast<std::uint64_t>(sqlite3_column_int64(*stmt, 0));
  return std::unexpected(conn_->error("count of '" + name_ + "'", rc));
}

Status TableCore::insert(Cell key, Cell value) {
  ZORV_RETURN_IF_ERROR(check_writable());
  // The upsert changes v in place and keeps the rowid, which scan_oldest() sorts by. INSERT OR
  // REPLACE would give the row a new rowid and make it the newest.
  auto stmt = statement(
      insert_, "INSERT INTO @(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = bind(*stmt, 1, key_, key, true);
  if (rc == SQLITE_OK) rc = bind(*stmt, 2, value_, value, false);
  if (rc == SQLITE_OK) rc = sqlite3_step(*stmt);
  if (rc == SQLITE_DONE) return {};
  return std::unexpected(conn_->error("insert into '" + name_ + "'", rc));
}

Result<bool> TableCore::remove(Cell key) {
  ZORV_RETURN_IF_ERROR(check_writable());
  auto stmt = statement(remove_, "DELETE FROM @ WHERE k=?1");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = bind(*stmt, 1, key_, key, true);
  if (rc == SQLITE_OK) rc = sqlite3_step(*stmt);
  // The change count is that of the connection's latest completed write, so it is read before
  // another statement runs; 0 means the key was absent.
  if (rc == SQLITE_DONE) return sqlite3_changes64(conn_->handle()) > 0;
  return std::unexpected(conn_->error("remove from '" + name_ + "'", rc));
}

Result<std::uint64_t> TableCore::remove_all() {
  ZORV_RETURN_IF_ERROR(check_writable());
  // Without a WHERE clause SQLite drops the table's pages in one step instead of row by row.
  auto stmt = statement(remove_all_, "DELETE FROM @");
  if (!stmt) return std::unexpected(stmt.error());
  StmtScope scope(*stmt);
  int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_DONE) return static_cast<std::uint64_t>(sqlite3_changes64(conn_->handle()));
  return std::unexpected(conn_->error("remove all from '" + name_ + "'", rc));
}

}  // namespace zorv::tstore::detail
