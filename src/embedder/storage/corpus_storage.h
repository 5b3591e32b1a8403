#pragma once
// The corpus database "corpus.tstore": the question/answer pairs unpacked from the dataset built
// into the program, with the tables "qa" (pair id -> question, NUL, answer) and "counter"
// ("next_id" -> the id the next inserted pair receives).
//
// Thread safety: a CorpusStorage may be used by several threads, but the service serialises every
// corpus operation behind the corpus slot's lock (AppState::corpus). All operations block on
// file I/O.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tstore/database.h"

namespace zorv::embedder::storage {

// One stored pair.
struct QAEntry {
  std::string question;
  std::string answer;
  std::uint64_t id = 0;

  friend bool operator==(const QAEntry&, const QAEntry&) = default;
};

// One pair to insert; the id is given by the store.
struct QAPair {
  std::string question;
  std::string answer;

  friend bool operator==(const QAPair&, const QAPair&) = default;
};

class CorpusStorage {
 public:
  static constexpr std::string_view kFileName = "corpus.tstore";

  // Creates the parent directory when missing, then opens or creates the file with its two
  // tables. A file that exists but cannot be opened is taken as damaged: it is moved to the
  // path with the extension "tstore.bak" (deleted when that fails) and a fresh database takes
  // its place, so the service keeps working with an empty corpus.
  static Result<CorpusStorage> open(const std::filesystem::path& path);

  // Number of rows of "qa".
  Result<std::uint64_t> count() const;

  // The pairs with ids start .. start + count - 1 that exist, in id order; a value without a
  // NUL byte reads as a question with an empty answer.
  Result<std::vector<QAEntry>> get_range(std::uint64_t start, std::uint64_t count) const;

  // Inserts the pairs in order with the ids next_id, next_id + 1, ... and advances "next_id",
  // all in one write transaction. Returns the number inserted.
  Result<std::uint64_t> insert_pairs(std::span<const QAPair> pairs);

  const std::filesystem::path& path() const { return db_.path(); }

 private:
  explicit CorpusStorage(tstore::Database db) : db_(std::move(db)) {}

  tstore::Database db_;
};

}  // namespace zorv::embedder::storage
