#pragma once
// The document store of one namespace: the file "rag.tstore" in the namespace directory, with
// the tables "docs" (id -> text), "vectors" (id -> encoded vector) and "meta" (id -> compact
// JSON). It is the source of truth across restarts; the in-memory index is rebuilt from it.
//
// Thread safety: a Storage may be used by many threads at once. Reads run beside each other and
// beside the writer; writes are serialised by the table store. Every write commits all of its
// changes or none. All operations block on file I/O.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embedder/storage/text_memo.h"
#include "protocol/quality.h"
#include "tstore/database.h"

namespace zorv::embedder::storage {

// The key of "namespace_info" under which a namespace records the model of its vectors.
inline constexpr std::string_view kModelKey = "model";

// One document as read back from the store. `vector` is absent when "vectors" has no row for
// the id; `metadata` is absent when "meta" has no row or its text is not JSON.
struct StoredDocWithMeta {
  std::string id;
  std::string text;
  std::optional<std::vector<float>> vector;
  std::optional<nlohmann::json> metadata;
};

// One document with a stored vector, as start-up loading reads it: views into the store's
// rows, valid during the callback only. `metadata` is absent as in StoredDocWithMeta.
struct StoredVectorRow {
  std::string_view id;
  std::string_view bytes;  // the vector's stored byte string, not decoded
  std::optional<nlohmann::json> metadata;
};

// One document to write; views into the caller's data.
struct DocRecord {
  std::string_view id;
  std::string_view text;
  std::span<const float> vector;
  const nlohmann::json* metadata = nullptr;  // only read by put_batch_with_metadata
};

// One document of a listing (Storage::list): its stored rows as they are.
struct ListedDoc {
  std::string id;
  std::string text;
  std::optional<std::string> metadata;  // the stored compact JSON, when "meta" has a row
  std::optional<std::string> vector;    // the stored byte string, when asked for and present
};

class Storage {
 public:
  static constexpr std::string_view kFileName = "rag.tstore";

  // Creates or opens `dir`/rag.tstore and makes sure its three tables exist. Error:
  // "Failed to open database at \"<path>\"" with the table store's error as the cause.
  static Result<Storage> open(const std::filesystem::path& dir,
                              protocol::VectorPrecision precision);

  // Writes text and vector of each item in order (later items of the same id win); "meta" is not
  // touched, so metadata stored earlier stays.
  Status put_batch(std::span<const DocRecord> items);
  // As put_batch, and also writes "meta" for the items that carry metadata; an item without
  // metadata neither writes nor removes its "meta" row.
  Status put_batch_with_metadata(std::span<const DocRecord> items);
  // The document's text, or nullopt for an unknown id.
  Result<std::optional<std::string>> get_doc(std::string_view id) const;
  // The texts of several documents from one read transaction, in the order of `ids`.
  Result<std::vector<std::optional<std::string>>> get_docs(std::span<const std::string> ids) const;
  // The texts of `ids` when every one of them was read recently and no write changed the store
  // since; nothing otherwise. Touches no file, so it may run on an event loop.
  std::optional<std::vector<std::optional<std::string>>> recent_docs(
      std::span<const std::string> ids) const {
    return memo_->find_all(ids);
  }
  // A fact about the namespace from the table "namespace_info" (nullopt when not recorded), and
  // its recording.
  Result<std::optional<std::string>> info(std::string_view key) const;
  Status set_info(std::string_view key, std::string_view value);
  // Replaces the stored vectors of `ids` with `bytes` (vector_to_bytes of this store's precision),
  // and records `model` (when not empty) as the namespace's "model", in one transaction.
  // REQUIRES: ids.size() == bytes.size().
  Status replace_vectors(std::span<const std::string> ids, std::span<const std::string> bytes,
                         std::string_view model);
  // Removes the id from all three tables; true when "docs" held it.
  Result<bool> remove(std::string_view id);
  // Removes each id's document, vector and metadata in one transaction; returns how many
  // documents were stored.
  Result<std::size_t> remove_batch(std::span<const std::string> ids);
  // Removes every document of "docs" with its vector and metadata.
  Status clear();
  // See tstore::Database::compact and release_free_pages.
  Result<tstore::CompactStats> compact() { return db_.compact(); }
  Result<std::uint64_t> release_free_pages() { return db_.release_free_pages(); }

  // Number of stored documents (rows of "docs"); 0 while the file is removed.
  Result<std::uint64_t> count() const;

  // Closes and removes the store's file. The next write creates it again, with no documents;
  // until then the store reads as empty.
  Status remove_file() {
    TextMemoChange change(*memo_);
    return db_.remove_file();
  }

  // Every document in id order, from one read transaction (start-up loading).
  Status for_each_stored(const std::function<void(StoredDocWithMeta&&)>& fn) const;
  // Calls `fn` with each document's id and text, in id order, from one read transaction, while
  // it returns true.
  Status for_each_text(const std::function<bool(std::string_view, std::string_view)>& fn) const;
  Result<std::vector<StoredDocWithMeta>> load_all() const;
  // Up to `limit` documents whose ids start with `prefix`, in id order, after the id `after`
  // (null: from the first), from one read transaction; their vectors only `with_vectors`.
  Result<std::vector<ListedDoc>> list(std::string_view prefix, const std::string* after,
                                      std::size_t limit, bool with_vectors) const;
  // Up to `limit` (id, text) pairs of "docs" in id order, from one read transaction: from the
  // first id when `after` is null, else from the first id greater than *after.
  Result<std::vector<std::pair<std::string, std::string>>> texts_after(const std::string* after,
                                                                       std::size_t limit) const;
  // The documents of "docs" that have a row in "vectors", in id order, from one read
  // transaction, handed out `batch` rows at a time (the last batch may be shorter). Texts are
  // not copied and vectors not decoded; memory stays bounded by one batch.
  // REQUIRES: batch > 0.
  Status for_each_stored_vector(std::size_t batch,
                                const std::function<void(std::span<StoredVectorRow>)>& fn) const;

  static std::string vector_to_bytes(protocol::VectorPrecision precision,
                                     std::span<const float> vector);
  static std::vector<float> bytes_to_vector(protocol::VectorPrecision precision,
                                            std::string_view bytes);

  const std::filesystem::path& path() const { return db_.path(); }
  protocol::VectorPrecision precision() const { return precision_; }
  // Size of the database file in bytes; 0 when it cannot be read.
  std::uint64_t file_size() const;

 private:
  Storage(tstore::Database db, protocol::VectorPrecision precision)
      : db_(std::move(db)), precision_(precision), memo_(std::make_unique<TextMemo>()) {}
  Status put(std::span<const DocRecord> items, bool with_metadata);

  tstore::Database db_;
  protocol::VectorPrecision precision_;
  // Texts of recent reads (get_docs); every write marks them out of date.
  std::unique_ptr<TextMemo> memo_;
};

}  // namespace zorv::embedder::storage
