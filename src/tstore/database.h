#pragma once
// The table store: one SQLite file per Database, typed named tables, transactions.
//
// Write transactions are serialised per file: one writer connection behind a mutex, so a second
// writer waits until the first commits or aborts. Read transactions run on a pool of reader
// connections beside the writer and see the last commit (write-ahead log). A write transaction
// commits all of its changes or none; one that is destroyed without commit is rolled back.
//
// Thread safety: a Database may be shared by any number of threads; a transaction, and the
// tables opened from it, belong to one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "tstore/table.h"

namespace zorv::tstore {

namespace detail {
struct DatabaseState;
}

// How hard a commit waits for the disk: Full survives power loss; Normal may lose the last
// commits on power loss (never on a process crash) and is meant for rebuildable caches.
enum class Durability : std::uint8_t { Full, Normal };

struct Options {
  Durability durability = Durability::Full;
  // Page cache of each reading connection; 0 keeps SQLite's default (about 2 MB).
  std::size_t reader_cache_bytes = 0;
  // A commit that leaves the writer's page cache larger than this returns the rest to the system.
  std::size_t keep_writer_cache_bytes = 8u << 20;
  // A commit that leaves this many bytes of pages in the write-ahead log copies them into the
  // file; 0 keeps SQLite's default (1,000 pages). A larger log copies a page that many commits
  // rewrite once instead of once per commit.
  std::size_t checkpoint_bytes = 0;
};

// What Database::compact did.
struct CompactStats {
  std::uint64_t bytes_before = 0;  // the file and its write-ahead log
  std::uint64_t bytes_after = 0;
  bool converted = false;  // the file was set to hand freed pages back from now on
};

class ReadTxn {
 public:
  ReadTxn(ReadTxn&&) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ~ReadTxn();

  // Opens an existing table; fails when it does not exist or has other kinds.
  template <class K, class V>
  Result<ReadTable<K, V>> open_table(TableDef<K, V> def) {
    auto core = open_core(def.name, K::kind, V::kind);
    if (!core) return std::unexpected(core.error());
    return ReadTable<K, V>(std::move(*core));
  }

 private:
  friend class Database;
  ReadTxn(std::shared_ptr<detail::DatabaseState> db, std::unique_ptr<detail::Connection> conn);
  Result<detail::TableCore> open_core(std::string_view name, detail::Kind key, detail::Kind value);

  std::shared_ptr<detail::DatabaseState> db_;
  std::unique_ptr<detail::Connection> conn_;
  std::uint64_t generation_ = 0;  // of the file the connection reads
};

class WriteTxn {
 public:
  WriteTxn(WriteTxn&&) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  ~WriteTxn();

  // Opens a table, creating it when missing; fails when it exists with other kinds.
  template <class K, class V>
  Result<WriteTable<K, V>> open_table(TableDef<K, V> def) {
    auto core = open_core(def.name, K::kind, V::kind);
    if (!core) return std::unexpected(core.error());
    return WriteTable<K, V>(std::move(*core));
  }

  // Makes every change of the transaction durable, or none of them. The transaction is finished
  // afterwards either way.
  Status commit();
  // Abandons every change. Also done by the destructor of an unfinished transaction.
  void abort();

 private:
  friend class Database;
  WriteTxn(std::shared_ptr<detail::DatabaseState> db, std::unique_lock<Mutex> lock);
  Result<detail::TableCore> open_core(std::string_view name, detail::Kind key, detail::Kind value);

  std::shared_ptr<detail::DatabaseState> db_;
  std::unique_lock<Mutex> lock_;  // the database's writer_mu, while open_
  bool open_ = false;
};

class Database {
 public:
  // Opens the file, creating an empty database when it is missing. Fails with an error (never a
  // crash) when the file is not a database, cannot be read or cannot be written.
  static Result<Database> open(const std::filesystem::path& path, Options options = {});

  // Starts a snapshot of the last commit.
  Result<ReadTxn> begin_read() const;
  // Starts the one write transaction of the file, waiting while another one is open.
  Result<WriteTxn> begin_write() const;

  // Closes the file and removes it with its write-ahead log and shared-memory index, waiting for
  // the open write transaction first. Read transactions still open keep reading the removed
  // file. The next write transaction creates the file again; until then reads fail and
  // `removed` is true. Fails when a file exists but cannot be removed.
  Status remove_file();
  bool removed() const;

  // Rewrites the file without its free pages and partly empty ones, so that it takes what a new
  // file with the same rows would, and sets a file made before incremental vacuum existed to
  // use it. Writers wait meanwhile (about a second per 100 MB); readers go on. A crash leaves
  // the file as it was before. A removed file is left alone.
  Result<CompactStats> compact();
  // Hands the pages that deletes freed back to the file system (cheap after a large delete);
  // returns the bytes given back. Writers wait meanwhile.
  Result<std::uint64_t> release_free_pages();
  // Bytes of the file and its write-ahead log; 0 when unreadable.
  std::uint64_t disk_bytes() const;
  // Bytes of the pages in use (the file's pages as of the last commit, less its free ones).
  Result<std::uint64_t> used_bytes() const;

  const std::filesystem::path& path() const;

 private:
  explicit Database(std::shared_ptr<detail::DatabaseState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DatabaseState> state_;
};

}  // namespace zorv::tstore
