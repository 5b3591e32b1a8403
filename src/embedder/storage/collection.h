#pragma once
// One namespace's documents: its document store ("rag.tstore"), its in-memory quantized index, its
// keyword index over the stored texts and its lazily opened key-value store ("kvs.tstore"), kept
// under D/<name>/q<quality>.
//
// The collection is the only code that changes the store and the indexes. Every change runs under
// one writer lock, store first, then the vector index, then the keyword index; a store failure
// leaves the indexes untouched. So between changes, and after a restart, store and indexes hold
// the same ids. The keyword index lives in memory only: opening a namespace builds it from the
// stored texts, so it agrees with the store whatever happened before. That build runs on a thread
// of its own, so that a large namespace answers vector searches and takes changes at once; until
// it ends, keyword searches fail with an error that says so. Changes made meanwhile go into the
// keyword index as always, and the build leaves their ids alone: what it read of them is stale.
//
// Thread safety: every member may be called from any thread. Reads (search, texts, vectors,
// counts) take no writer lock: the index has its own locks and the store reads the last commit.
// All operations except the counts and the accessors block on file I/O or scan the index; call
// them off the event loops.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "embedder/retrieval/filters.h"
#include "embedder/retrieval/quantized_index.h"
#include "embedder/retrieval/where.h"
#include "embedder/storage/db.h"
#include "embedder/storage/keyword_index.h"
#include "embedder/storage/kvs.h"
#include "embedder/storage/types.h"
#include "protocol/quality.h"

namespace zorv::embedder::storage {

// One caller-computed vector with its optional text and metadata ("vectors.add").
struct RawVector {
  std::string id;
  std::vector<float> vector;
  std::optional<std::string> text;
  std::optional<nlohmann::json> metadata = std::nullopt;
};

// One search result with the document's stored text (nullopt when none is stored).
struct TextHit {
  Hit hit;
  std::optional<std::string> text;
};

// New vectors for stored documents, in the store's byte form (Storage::vector_to_bytes of the
// namespace's precision), waiting to replace the current ones; ids in store order.
struct StagedVectors {
  std::vector<std::string> ids;
  std::vector<std::string> bytes;
};

// What swapping a re-embedding's vectors in did.
struct ReembedSwap {
  std::size_t replaced = 0;  // documents that now hold their new vector
  // Staged documents that a change during the re-embedding added, replaced, removed or cleared:
  // they keep what that change left.
  std::size_t changed_meanwhile = 0;
};

// What the changes made while a re-embedding runs touched: the ids they set or removed, and
// whether one cleared the namespace. (Outside Collection: a nested class with default member
// initialisers is not default-constructible for std::optional until Collection is complete.)
struct ReembedChanges {
  std::unordered_set<std::string> changed;
  bool cleared = false;
};

// Whether a search reads the stored texts of its hits.
enum class Texts : bool { skip, attach };

// The storage directory's name of a quality level: "q1" .. "q4" (callers pass 1 to 4 only).
std::string quality_dir(protocol::QualityLevel q);

// How a collection opens; the defaults are for the service, the rest for tests.
struct CollectionOptions {
  // A store with fewer documents has its keyword index built before `open` returns (a fraction
  // of a second), so that small namespaces never answer a keyword search with "being built".
  std::size_t background_keyword_build_from = 20000;
  // Stored texts per batch of the keyword index's build.
  std::size_t keyword_batch = 4096;
  // Called on the building thread after each batch of the build has entered the index.
  std::function<void()> after_keyword_batch;
};

class Collection {
 public:
  // Creates D/<name>/q<quality>, opens its document store (continuing without one, with a
  // warning, when that fails) and loads the stored documents into a new index. A stored vector
  // that cannot be decoded is skipped with a warning naming its id.
  // REQUIRES: `name` passed validate_namespace_name; quality in 1..4.
  static Result<std::shared_ptr<Collection>> open(std::string name, protocol::QualityLevel quality,
                                                  const std::filesystem::path& data_dir,
                                                  CollectionOptions options = {});

  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::string& name() const { return name_; }
  protocol::QualityLevel quality() const { return quality_; }
  std::size_t dimensions() const { return index_->dimensions(); }
  // False without a document store (the namespace then lives in memory only).
  bool has_storage() const { return storage_.has_value(); }

  // Adds or replaces documents with their vectors, one vector per document in order. The counts
  // and every vector's length are checked before anything changes. Metadata is stored with the
  // documents that carry it. `model` (empty: unknown) is the identity of the model that made the
  // vectors: it becomes the namespace's model when it has none yet or held no documents.
  Status add_documents(std::span<const Doc> docs, std::span<const std::vector<float>> vectors,
                       std::string_view model = {});
  // The identity of the model that made the namespace's vectors, as recorded in its store when
  // it was created or first filled; empty when unknown.
  std::string model() const;
  // Records `model` (when not empty) as the namespace's model when it has none or holds no
  // documents; for a namespace just created.
  void record_model(std::string_view model) EXCLUDES(write_mu_);
  // Adds or replaces caller-computed vectors. An entry with metadata stores it and the index
  // keeps it; without, its stored metadata stays and the index keeps none.
  Status add_vectors(std::span<const RawVector> entries);
  // Removes the id from store and index; true when either held it.
  Result<bool> remove(std::string_view id);
  // Removes every document whose metadata matches `where` from the store (one transaction), the
  // vector index and the keyword index, in one change; returns how many.
  Result<std::size_t> remove_where(const retrieval::Where& where);
  // Removes every document; with `remove_file` the emptied store's file is removed too (the next
  // add creates it again).
  Status clear(bool remove_file);

  // Writes a backup file of the namespace (namespace_backup.h) at `target`, which must not
  // exist: its documents as of one moment, then its key-value pairs. Changes go on meanwhile and
  // never wait for it. The file appears under its name only once complete and on disk; until then
  // it is written beside it under a name of its own, removed on failure. Returns its size.
  Result<std::uint64_t> backup(const std::filesystem::path& target) const;

  // Rewrites the namespace's files (document store, and key-value store when it has one) without
  // the space that deletes left, in one change; what the files took before and after, summed.
  Result<tstore::CompactStats> compact();

  // Re-embedding, in three steps. `begin_reembed` starts recording which documents later changes
  // touch (fails when a re-embedding runs already). The caller reads every stored text with
  // `text_page`, embeds it and stages the vectors with `stage_vectors`, while searches keep the
  // old vectors and changes go on. `finish_reembed` then swaps the staged vectors in as one
  // change of store and index, except for the documents changed meanwhile (their vectors came
  // from their change), and records `model` (when not empty) as the namespace's model.
  // `abandon_reembed` ends a re-embedding without changing anything.
  Status begin_reembed() EXCLUDES(write_mu_);
  Result<ReembedSwap> finish_reembed(const StagedVectors& staged, std::string_view model)
      EXCLUDES(write_mu_);
  void abandon_reembed() EXCLUDES(write_mu_);
  // Up to `limit` stored (id, text) pairs in id order after the id `after` (null: from the
  // first), from one read transaction; empty without a store.
  Result<std::vector<std::pair<std::string, std::string>>> text_page(const std::string* after,
                                                                     std::size_t limit) const;
  // Appends each id with its vector in the store's byte form to `staged`; checks every length
  // first.
  Status stage_vectors(std::span<const std::string> ids,
                       std::span<const std::vector<float>> vectors, StagedVectors& staged) const;

  // The stored text of one document (nullopt when unknown or without a store).
  Result<std::optional<std::string>> text(std::string_view id) const;
  // (id, text) of each id whose text is stored, in the order of `ids`, from one read
  // transaction; missing ids are skipped, and a failed read gives an empty list.
  std::vector<std::pair<std::string, std::string>> texts(std::span<const std::string> ids) const;
  // The same when every text was read recently and no write changed the store since, touching
  // no file; nothing otherwise.
  std::optional<std::vector<std::pair<std::string, std::string>>> recent_texts(
      std::span<const std::string> ids) const;
  // The id's vector as the index holds it, expanded to floats.
  std::optional<std::vector<float>> vector(std::string_view id) const;
  // The best `top_k` documents passing `filters`, with their stored texts.
  // `where` (nullptr: none) must match too.
  Result<std::vector<TextHit>> search(std::span<const float> query, std::size_t top_k,
                                      const retrieval::Filters& filters = {},
                                      const retrieval::Where* where = nullptr,
                                      Texts texts = Texts::attach) const;
  // Whether a scan of every vector reads so little memory (8 MiB at most) that it takes about a
  // tenth of a millisecond: short enough to run on an event loop.
  bool scan_is_short() const;
  // Gives the hits their stored texts from one read transaction.
  void attach_texts(std::vector<TextHit>& hits) const;
  // Gives the hits their texts when every one was read recently and no write changed the store
  // since, touching no file; false, with the hits unchanged, otherwise.
  bool attach_recent_texts(std::vector<TextHit>& hits) const;
  // The best `top_k` documents by BM25 over their texts for `query`, passing `filters`, with
  // their metadata (and stored texts); hit scores are BM25 scores. Fails while the keyword index
  // is being built.
  Result<std::vector<TextHit>> keyword_search(std::string_view query, std::size_t top_k,
                                              const retrieval::Filters& filters = {},
                                              const retrieval::Where* where = nullptr,
                                              Texts texts = Texts::attach) const;
  // Documents whose metadata matches `where`.
  std::size_t count_where(const retrieval::Where& where) const {
    return index_->count_where(where);
  }
  // Documents with a text in the keyword index, and its size in memory (while the index is being
  // built: so far).
  std::size_t keyword_count() const { return keywords_.document_count(); }
  std::size_t keyword_memory_bytes() const { return keywords_.memory_bytes(); }
  // True once the keyword index holds every stored text (or its build failed, which keyword
  // searches then report).
  bool keywords_ready() const { return keywords_ready_.load(std::memory_order_acquire); }
  // Waits until keywords_ready(); for tests and benchmarks.
  void wait_for_keywords() const EXCLUDES(build_mu_);

  // Documents in the index.
  std::size_t count() const { return index_->doc_count(); }
  // Rows of the store's "docs" table (0 without a store).
  Result<std::uint64_t> stored_count() const;
  // Size of "rag.tstore" in bytes; 0 without a store or when unreadable.
  std::uint64_t file_size() const;

  // The key-value store, opened on first use; a failed opening is retried by the next call.
  Result<std::shared_ptr<KvsStorage>> kvs();

  // Marks the collection deleted: waits for a running change, then refuses later changes and
  // key-value openings with the "Namespace not found" error. Reads keep working.
  void retire();
  bool retired() const { return retired_.load(); }

  // Read-only views for diagnostics and tests: the index, the store (nullptr without one), and
  // every id of the store in key order.
  const retrieval::QuantizedIndex& index() const { return *index_; }
  const Storage* storage() const { return storage_ ? &*storage_ : nullptr; }
  Result<std::vector<std::string>> stored_ids() const;

 private:
  Collection() = default;
  void load_stored_documents();
  // Builds the keyword index from the stored texts: here for a small store, else on a thread of
  // its own (here too when none can be started).
  void start_keyword_build() EXCLUDES(build_mu_);
  void build_keywords(const std::stop_token& stop) EXCLUDES(build_mu_);
  // What a change puts in the keyword index: texts (an empty one removes the id), one removal, or
  // everything gone. Each tells a running build which ids it must leave alone.
  void upsert_keywords(std::span<const KeywordIndex::IdText> texts) EXCLUDES(build_mu_);
  void remove_keyword(std::string_view id) EXCLUDES(build_mu_);
  void remove_keywords(std::span<const std::string> ids) EXCLUDES(build_mu_);
  void clear_keywords() EXCLUDES(build_mu_);
  // The error keyword searches answer while the index is incomplete; none once it is built.
  Status keywords_usable() const EXCLUDES(build_mu_);
  Status check_lengths(std::span<const std::vector<float>> vectors) const;
  // Records `model` as the namespace's model when it has none, or replaces the one it has when
  // `was_empty` (its documents were all gone, and with them the old model's vectors).
  void note_model(std::string_view model, bool was_empty) REQUIRES(write_mu_);
  Status refuse_if_retired() const;
  // Records that a change touched these ids (or, with `cleared`, everything) while a
  // re-embedding runs.
  void note_changed(std::span<const std::string> ids) REQUIRES(write_mu_);
  void note_cleared() REQUIRES(write_mu_);

  std::string name_;
  protocol::QualityLevel quality_ = 1;
  CollectionOptions options_;
  std::filesystem::path kvs_path_;
  std::optional<Storage> storage_;
  std::unique_ptr<retrieval::QuantizedIndex> index_;
  KeywordIndex keywords_;
  // The writer lock: one change of store + index at a time.
  Mutex write_mu_ ACQUIRED_BEFORE(kvs_mu_);
  std::atomic<bool> retired_{false};
  mutable Mutex model_mu_;
  std::string model_ GUARDED_BY(model_mu_);
  Mutex kvs_mu_;
  std::shared_ptr<KvsStorage> kvs_ GUARDED_BY(kvs_mu_);

  // While a re-embedding runs: what changes touched since it began.
  std::optional<ReembedChanges> reembed_ GUARDED_BY(write_mu_);

  // The keyword index's build from the stored texts, while it runs.
  struct KeywordBuild {
    bool running = false;
    // Changes since the build began: the ids whose texts they set or removed, and whether one
    // cleared the namespace (then everything the build reads is stale).
    std::unordered_set<std::string> changed;
    bool cleared = false;
    std::size_t indexed = 0;  // texts the build has put in the index
    std::size_t stored = 0;   // documents the store held when it began
    std::string failure;      // why the build failed; empty when it did not
  };
  mutable Mutex build_mu_ ACQUIRED_AFTER(write_mu_);
  KeywordBuild build_ GUARDED_BY(build_mu_);
  mutable std::condition_variable build_done_;
  std::atomic<bool> keywords_ready_{false};
  // Last: destroyed first, so the build (asked to stop) ends before what it uses goes.
  std::jthread keyword_builder_;
};

}  // namespace zorv::embedder::storage
