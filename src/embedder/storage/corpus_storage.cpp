/*
 * Keeps question/answer pairs in a two-table database and replaces a file it cannot open with a
 * fresh one. Opening makes both tables exist first, so the later methods can expect them.
 * Inserting joins each pair into one value around a NUL and moves the id counter in the same
 * transaction; range reads split the value at its first NUL again.
 */
#include "embedder/storage/corpus_storage.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/log.h"
#include "embedder/storage/debug_quote.h"

namespace zorv::embedder::storage {
namespace {

namespace fs = std::filesystem;

constexpr tstore::TableDef<tstore::U64, tstore::Text> kQa{"qa"};
constexpr tstore::TableDef<tstore::Text, tstore::U64> kCounter{"counter"};
constexpr std::string_view kNextId = "next_id";

std::shared_ptr<spdlog::logger> logger() {
  return zorv::log::get("zorv::embedder::corpus");
}

// Opens the file and makes sure both tables exist.
Result<tstore::Database> open_with_tables(const fs::path& path) {
  auto db = tstore::Database::open(path);
  if (!db) return std::unexpected(db.error());
  auto txn = db->begin_write();
  if (!txn) return std::unexpected(txn.error());
  // The tables are opened only to create them or to find that a stored one has other types; each
  // handle is dropped when its if ends.
  if (auto qa = txn->open_table(kQa); !qa) return std::unexpected(qa.error());
  if (auto counter = txn->open_table(kCounter); !counter) return std::unexpected(counter.error());
  ZORV_RETURN_IF_ERROR(txn->commit());
  return std::move(*db);
}

// symlink_status does not follow a link, so a link whose target is missing still counts as
// present.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Moves the damaged file (and a write-ahead log or index left beside it, which must not be
// applied to the fresh file) to the backup path, or deletes it when it cannot be moved.
Status set_aside(const fs::path& path, const Error& why) {
  fs::path backup = path;
  backup.replace_extension("tstore.bak");
  logger()->warn(
      "Corpus database at {} appears corrupted ({}). Backing up to {} and creating fresh "
      "database.",
      debug_quote(path), why.chain(), debug_quote(backup));
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = path;
    from += suffix;
    fs::path to = backup;
    to += suffix;
    fs::remove(to, ec);  // an older backup goes; failure is ignored
    if (*suffix != '\0') {
      if (path_exists(from)) {
        fs::rename(from, to, ec);
        if (ec) fs::remove(from, ec);
      }
      continue;
    }
    fs::rename(from, to, ec);
    // rename sets ec anew, so an error left by the remove above is not taken for one of its own.
    if (ec) {
      logger()->warn("Could not backup corrupted file: {}. Removing it.", ec.message());
      std::error_code removed;
      fs::remove(path, removed);
      if (removed) {
        return fail("Failed to remove corrupted database at " + debug_quote(path),
                    Error(removed.message()));
      }
    }
  }
  return {};
}

}  // namespace

Result<CorpusStorage> CorpusStorage::open(const fs::path& path) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return fail("Failed to create corpus directory " + debug_quote(parent), system_error("", ec));
    }
  }
  auto db = open_with_tables(path);
  if (db) return CorpusStorage(std::move(*db));
  // Without a file there is nothing to set aside, and the first error goes back to the caller. The
  // failed open_with_tables has destroyed its Database by now, before set_aside moves the file.
  if (!path_exists(path)) {
    return fail("Failed to open corpus database at " + debug_quote(path), db.error());
  }
  ZORV_RETURN_IF_ERROR(set_aside(path, db.error()));
  auto fresh = open_with_tables(path);
  if (!fresh) {
    return fail("Failed to create fresh corpus database at " + debug_quote(path), fresh.error());
  }
  return CorpusStorage(std::move(*fresh));
}

Result<std::uint64_t> CorpusStorage::count() const {
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  auto qa = txn->open_table(kQa);
  if (!qa) return std::unexpected(qa.error());
  return qa->count();
}

Result<std::vector<QAEntry>> CorpusStorage::get_range(std::uint64_t start,
                                                      std::uint64_t count) const {
  std::vector<QAEntry> out;
  if (count == 0) return out;
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  auto qa = txn->open_table(kQa);
  if (!qa) return std::unexpected(qa.error());
  auto rows = qa->count();
  if (!rows) return std::unexpected(rows.error());
  // The row count bounds the reservation, so a huge count asks for no huge buffer.
  out.reserve(static_cast<std::size_t>(std::min(count, *rows)));
  // The last id wanted, without overflow.
  const std::uint64_t last = count - 1 > std::numeric_limits<std::uint64_t>::max() - start
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : start + (count - 1);
  // One ordered scan from `start` gives the same pairs as a look-up per id (ids without a row
  // are skipped either way) without a statement per id.
  auto scanned = qa->scan_from(start, [&](std::uint64_t id, std::string_view text) {
    // last is 14 for start 5 and count 10; for start 2 and the largest count the sum would wrap,
    // so last is the maximum. This test is needed for gaps: if ids 0 and 5 exist and last is 1,
    // the scan meets 5 without meeting 1.
    if (id > last) return false;
    auto nul = text.find('\0');
    QAEntry entry;
    entry.id = id;
    if (nul == std::string_view::npos) {
      entry.question = std::string(text);
    } else {
      entry.question = std::string(text.substr(0, nul));
      entry.answer = std::string(text.substr(nul + 1));
    }
    out.push_back(std::move(entry));
    return id != last;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return out;
}

Result<std::uint64_t> CorpusStorage::insert_pairs(std::span<const QAPair> pairs) {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto qa = txn->open_table(kQa);
  if (!qa) return std::unexpected(qa.error());
  auto counter = txn->open_table(kCounter);
  if (!counter) return std::unexpected(counter.error());
  auto next = counter->get(kNextId);
  if (!next) return std::unexpected(next.error());
  // A database without next_id starts at 0.
  std::uint64_t id = next->value_or(0);
  std::string value;
  for (const auto& pair : pairs) {
    // The question must hold no NUL, since get_range splits at the first one; the answer may.
    value.assign(pair.question);
    value.push_back('\0');
    value.append(pair.answer);
    ZORV_RETURN_IF_ERROR(qa->insert(id, value));
    ++id;
  }
  // Written for an empty span too, then with the old value. Rows and counter share one commit, so
  // an early return above commits neither and the counter never falls behind the rows.
  ZORV_RETURN_IF_ERROR(counter->insert(kNextId, id));
  ZORV_RETURN_IF_ERROR(txn->commit());
  return static_cast<std::uint64_t>(pairs.size());
}

}  // namespace zorv::embedder::storage
