/*
 * Copies, checks, reads and edits table-store files directly by path, without a Database object.
 * Each database operation opens its own connection and closes it on return, so calls share no
 * state. Operations that change tables work between BEGIN IMMEDIATE and COMMIT; an early return on
 * an error closes the connection, and SQLite then rolls the open transaction back. Statements are
 * declared after their connection and are therefore finalised before it closes.
 */
#include "tstore/file_ops.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace zorv::tstore {
namespace {

// How long a connection keeps retrying while another one holds a lock, before the call fails as
// busy: 30 seconds.
constexpr int kBusyTimeoutMs = 30'000;

// The v2 close accepts a connection that still has unfinalised statements and frees it once the
// last of them is gone.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Call it right after the failure, since SQLite keeps only the message of the latest call on the
// connection. A null connection means SQLite could not allocate one.
Error sqlite_error(sqlite3* db, const std::string& context) {
  return Error(context + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Result<Handle> open(const std::filesystem::path& path, bool writable) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error and no empty database appears. NOMUTEX
  // means that the connection must not be used by two threads at once.
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because SQLite usually hands out a connection
  // even when opening fails, and that one must be closed too.
  Handle db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, "open " + path.string()));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

Status exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The text is copied before SQLite's buffer is freed; freeing a null pointer does nothing.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(text));
}

Result<Statement> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(sqlite_error(db, "prepare"));
  }
  return Statement(raw);
}

void bind(sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so callers may pass temporaries such as
  // target.string(). Indexes start at 1.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Table names come from this program, never from a caller; quoted all the same.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Returns the CREATE statement of the table, or nullopt when there is none, so it also serves as
// the existence test. `schema` goes into the SQL unquoted and must be a fixed name such as main or
// source.
Result<std::optional<std::string>> table_sql(sqlite3* db, const std::string& schema,
                                             std::string_view table) {
  auto stmt = prepare(db, "SELECT sql FROM " + schema +
                              ".sqlite_schema WHERE type='table' AND "
                              "name=?1");
  if (!stmt) return std::unexpected(stmt.error());
  bind(stmt->get(), 1, table);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) {
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    return sql != nullptr ? std::optional<std::string>(sql) : std::optional<std::string>();
  }
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return std::unexpected(sqlite_error(db, "read the schema"));
}

Status sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail("sync " + path.string() + ": " + std::strerror(err));
  return {};
}

}  // namespace

Status copy_database(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) return fail(target.string() + " exists already");
  auto db = open(source, false);
  if (!db) return std::unexpected(db.error());
  // VACUUM INTO writes a compact copy of one consistent state, including commits that are still in
  // the write-ahead log and that a plain file copy would miss.
  auto stmt = prepare(db->get(), "VACUUM INTO ?1");
  if (!stmt) return std::unexpected(stmt.error());
  bind(stmt->get(), 1, target.string());
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) {
    auto error = sqlite_error(db->get(), "copy " + source.string() + " to " + target.string());
    // Removes what a failed copy may have left, as the next attempt would otherwise stop at the
    // existence check. A failure to remove is ignored.
    std::filesystem::remove(target, ec);
    return std::unexpected(std::move(error));
  }
  return {};
}

Status check_database(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail(path.string() + " is not a file");
  auto db = open(path, false);
  if (!db) return std::unexpected(db.error());
  // Gives a single row "ok" for a sound file, otherwise one row per problem, at most 10.
  auto stmt = prepare(db->get(), "PRAGMA integrity_check(10)");
  // Opening does not read the file's header, so a file of another format can get past open and
  // fail only here or in the first step.
  if (!stmt) {
    return fail(path.string() + " is not a database", stmt.error());
  }
  std::string problems;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    const auto* line = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    const std::string text = line != nullptr ? line : "";
    if (text == "ok") continue;
    if (!problems.empty()) problems += "; ";
    problems += text;
  }
  // The loop also ends on a read error; that is reported ahead of the problems collected so far.
  if (rc != SQLITE_DONE) {
    return fail(path.string() + " cannot be read as a database",
                sqlite_error(db->get(), "integrity check"));
  }
  if (!problems.empty()) return fail(path.string() + " is damaged: " + problems);
  return {};
}

Result<bool> has_table(const std::filesystem::path& path, std::string_view table) {
  auto db = open(path, false);
  if (!db) return std::unexpected(db.error());
  auto sql = table_sql(db->get(), "main", table);
  if (!sql) return std::unexpected(sql.error());
  return sql->has_value();
}

Result<std::optional<std::string>> read_text(const std::filesystem::path& path,
                                             std::string_view table, std::string_view key) {
  auto db = open(path, false);
  if (!db) return std::unexpected(db.error());
  auto sql = table_sql(db->get(), "main", table);
  if (!sql) return std::unexpected(sql.error());
  // A missing table gives nullopt just as a missing key does. Without this check, preparing the
  // SELECT would fail instead.
  if (!*sql) return std::optional<std::string>();
  auto stmt = prepare(db->get(), "SELECT v FROM " + quoted(table) + " WHERE k=?1");
  if (!stmt) return std::unexpected(stmt.error());
  bind(stmt->get(), 1, key);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt->get(), 0));
    const int size = sqlite3_column_bytes(stmt->get(), 0);
    // SQLite returns a null pointer for an empty value, so it becomes "" and stays distinct from
    // an absent key.
    return std::optional<std::string>(bytes != nullptr ? std::string(bytes, size) : "");
  }
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return std::unexpected(sqlite_error(db->get(), "read " + std::string(table)));
}

// Merges the tables into the target: source rows replace those with the same key, other target
// rows stay. With a=1, b=2 in the target and b=3 in the source, the result is a=1, b=3.
Status copy_tables(const std::filesystem::path& target, const std::filesystem::path& source,
                   std::span<const std::string_view> tables) {
  auto db = open(target, true);
  if (!db) return std::unexpected(db.error());
  auto attach = prepare(db->get(), "ATTACH DATABASE ?1 AS source");
  if (!attach) return std::unexpected(attach.error());
  bind(attach->get(), 1, source.string());  // only read below
  if (sqlite3_step(attach->get()) != SQLITE_DONE) {
    return std::unexpected(sqlite_error(db->get(), "attach " + source.string()));
  }
  attach->reset();  // finalised before the transaction below
  // Takes the write lock at the start, so waiting for another writer happens here and not halfway
  // through the copy.
  ZORV_RETURN_IF_ERROR(exec(db->get(), "BEGIN IMMEDIATE"));
  for (std::string_view table : tables) {
    auto sql = table_sql(db->get(), "source", table);
    if (!sql) return std::unexpected(sql.error());
    if (!*sql) continue;  // the source has no such table
    auto existing = table_sql(db->get(), "main", table);
    if (!existing) return std::unexpected(existing.error());
    // The stored CREATE statement names no schema, so running it creates the table in main, the
    // target.
    if (!*existing) ZORV_RETURN_IF_ERROR(exec(db->get(), **sql));
    ZORV_RETURN_IF_ERROR(exec(db->get(), "INSERT OR REPLACE INTO main." + quoted(table) +
                                             "(k, v) SELECT k, v FROM source." + quoted(table)));
  }
  return exec(db->get(), "COMMIT");
}

// A row with a value is inserted or replaces the old one; a row without a value deletes its key.
// Rows apply in order, so the last one wins for a repeated key.
Status write_texts(
    const std::filesystem::path& target, std::string_view table,
    std::span<const std::pair<std::string_view, std::optional<std::string_view>>> rows) {
  auto db = open(target, true);
  if (!db) return std::unexpected(db.error());
  ZORV_RETURN_IF_ERROR(exec(db->get(), "BEGIN IMMEDIATE"));
  // The definition the table store gives a Text -> Text table.
  ZORV_RETURN_IF_ERROR(exec(db->get(), "CREATE TABLE IF NOT EXISTS " + quoted(table) +
                                           "(k TEXT NOT NULL UNIQUE, v TEXT NOT NULL)"));
  // Prepared after the CREATE above, because preparing fails while the table does not exist.
  auto put =
      prepare(db->get(), "INSERT OR REPLACE INTO " + quoted(table) + "(k, v) VALUES(?1, ?2)");
  if (!put) return std::unexpected(put.error());
  auto remove = prepare(db->get(), "DELETE FROM " + quoted(table) + " WHERE k=?1");
  if (!remove) return std::unexpected(remove.error());
  for (const auto& [key, value] : rows) {
    sqlite3_stmt* stmt = value ? put->get() : remove->get();
    // A statement that has been stepped must be reset before it can be bound again; on the first
    // use this does nothing.
    sqlite3_reset(stmt);
    bind(stmt, 1, key);
    if (value) bind(stmt, 2, *value);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      return std::unexpected(sqlite_error(db->get(), "write " + std::string(table)));
    }
  }
  return exec(db->get(), "COMMIT");
}

Status drop_tables(const std::filesystem::path& target, std::span<const std::string_view> tables) {
  auto db = open(target, true);
  if (!db) return std::unexpected(db.error());
  ZORV_RETURN_IF_ERROR(exec(db->get(), "BEGIN IMMEDIATE"));
  for (std::string_view table : tables) {
    ZORV_RETURN_IF_ERROR(exec(db->get(), "DROP TABLE IF EXISTS " + quoted(table)));
  }
  ZORV_RETURN_IF_ERROR(exec(db->get(), "COMMIT"));
  // VACUUM cannot run inside a transaction, so it follows the commit. If it fails, an error is
  // returned although the tables are already dropped.
  return exec(db->get(), "VACUUM");
}

Status sync_file_and_directory(const std::filesystem::path& path) {
  // Syncing the file does not make its directory entry durable, so the directory is synced as
  // well, after the content.
  ZORV_RETURN_IF_ERROR(sync_path(path, O_RDONLY));
  auto dir = path.parent_path();
  // A bare name such as "t.db" has an empty parent path and lies in the current directory.
  if (dir.empty()) dir = ".";
  return sync_path(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace zorv::tstore
