#include "embedder/storage/collection.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/process_memory.h"
#include "embedder/storage/debug_quote.h"
#include "embedder/storage/namespace_backup.h"
#include "embedder/storage/namespace_name.h"
#include "embedder/storage/stored_batch_pipe.h"
#include "tstore/file_ops.h"

namespace zorv::embedder::storage {
namespace {

namespace fs = std::filesystem;

// Documents go from the store into the index in batches, so that start-up holds the stored rows of
// one batch at a time.
constexpr std::size_t kLoadBatch = 4096;
// Below this much reserved vector memory, loading maps it in as it goes instead of on a thread of
// its own.
constexpr std::size_t kFaultInThreadBytes = std::size_t{32} << 20;

std::shared_ptr<spdlog::logger> logger() {
  return zorv::log::get("zorv::embedder::namespace");
}

// Creates `relative` below `base` with its missing parents, refusing to pass through anything
// that is not a real directory, so that a symbolic link planted in the data directory cannot
// lead writes elsewhere.
Status create_dir_below(const fs::path& base, const fs::path& relative) {
  fs::path current = base;
  for (const auto& part : relative) {
    current /= part;
    std::error_code ec;
    auto type = fs::symlink_status(current, ec).type();
    if (type == fs::file_type::not_found) {
      fs::create_directory(current, ec);
      if (ec) return std::unexpected(system_error("", ec));
    } else if (type != fs::file_type::directory) {
      return fail(debug_quote(current) + " is not a directory (symbolic links are refused)");
    }
  }
  return {};
}

Error length_error(std::size_t expected, std::size_t got) {
  return Error("Vector dimension mismatch: expected " + std::to_string(expected) + ", got " +
               std::to_string(got));
}

}  // namespace

std::string quality_dir(protocol::QualityLevel q) {
  return std::string{'q', static_cast<char>('0' + q)};
}

Result<std::shared_ptr<Collection>> Collection::open(std::string name,
                                                     protocol::QualityLevel quality,
                                                     const fs::path& data_dir,
                                                     CollectionOptions options) {
  // Defends the path even if a caller skipped validation.
  ZORV_RETURN_IF_ERROR(validate_namespace_name(name));
  fs::path relative = fs::path(name) / quality_dir(quality);
  fs::path dir = data_dir / relative;
  if (auto made = create_dir_below(data_dir, relative); !made) {
    return fail("Failed to create namespace directory: " + debug_quote(dir), made.error());
  }

  std::shared_ptr<Collection> c(new Collection());
  c->name_ = std::move(name);
  c->quality_ = quality;
  c->options_ = std::move(options);
  if (c->options_.keyword_batch == 0) c->options_.keyword_batch = 1;
  c->kvs_path_ = dir / KvsStorage::kFileName;
  auto storage = Storage::open(dir, protocol::quality_precision(quality));
  if (storage) {
    c->storage_.emplace(std::move(*storage));
    if (auto model = c->storage_->info(kModelKey); !model) {
      logger()->warn("Failed to read the model of namespace '{}': {}", c->name_,
                     model.error().chain());
    } else if (*model) {
      MutexLock lock(c->model_mu_);
      c->model_ = std::move(**model);
    }
  } else {
    logger()->warn("Failed to open storage for namespace '{}': {} (documents won't be stored)",
                   c->name_, storage.error().chain());
  }
  c->index_ = retrieval::QuantizedIndex::for_quality(quality);
  if (c->storage_) {
    c->load_stored_documents();
  }
  c->start_keyword_build();
  return c;
}

void Collection::load_stored_documents() {
  const auto started = std::chrono::steady_clock::now();
  // The store is read on a second thread while this one fills the index, batch by batch; where
  // no thread can be started, both happen here in turn.
  Status scanned;
  StoredBatchPipe pipe;
  std::optional<std::jthread> reader;
  try {
    reader.emplace([&] {
      // Nothing may leave this thread: a failure (out of memory, say) becomes the scan's error,
      // and the pipe is closed either way so that the indexing loop ends.
      try {
        scanned = storage_->for_each_stored_vector(
            kLoadBatch, [&](std::span<StoredVectorRow> rows) { pipe.push(rows); });
      } catch (const std::exception& e) {
        scanned = fail(std::string("reading the store failed: ") + e.what());
      }
      pipe.close();
    });
  } catch (const std::system_error& e) {
    logger()->debug("Namespace '{}': loading on one thread ({})", name_, e.what());
  }
  // Should anything below throw, the reader stops waiting for this thread before it is joined.
  struct CancelOnExit {
    StoredBatchPipe& pipe;
    ~CancelOnExit() { pipe.cancel(); }
  } cancel_on_exit{pipe};

  // Room for every stored document up front: no rehashing or buffer moves while loading. The
  // count is taken while the reader reads the first batches.
  std::size_t reserved = 0;
  if (auto stored = storage_->count()) reserved = static_cast<std::size_t>(*stored);
  index_->reserve(reserved);
  // The kernel zeroes each fresh page of the vector memory at its first touch, the largest single
  // cost of loading a large namespace. A thread of its own maps that memory in meanwhile, so the
  // cost does not fall on the thread that fills the index. It must end before the index could
  // grow past the reserved room (which moves the buffer): only when the store holds more rows
  // than it counted a moment ago.
  std::optional<std::jthread> fault_in;
  if (const auto memory = index_->reserved_memory(); memory.bytes() >= kFaultInThreadBytes) {
    try {
      fault_in.emplace([memory] { memory.fault_in(); });
    } catch (const std::system_error& e) {
      logger()->debug("Namespace '{}': vector memory mapped in while loading ({})", name_,
                      e.what());
    }
  }
  std::size_t entries_added = 0;
  const std::size_t dims = index_->dimensions();
  const bool fp16 = index_->precision() == protocol::VectorPrecision::Fp16;
  std::vector<retrieval::QuantizedIndex::StoredEntry> entries;
  bool index_failed = false;
  std::chrono::steady_clock::duration indexing{};
  const auto add_rows = [&](std::span<StoredVectorRow> rows) {
    const auto began = std::chrono::steady_clock::now();
    entries.clear();
    for (StoredVectorRow& row : rows) {
      // The length bytes_to_vector would decode: 2 bytes per binary16 component, or a 4-byte
      // scale and one byte per int8 component.
      const std::size_t length =
          fp16 ? row.bytes.size() / 2 : (row.bytes.size() < 4 ? 0 : row.bytes.size() - 4);
      if (length != dims) {
        logger()->warn(
            "Namespace '{}': skipping document '{}': its stored vector does not decode ({} of {} "
            "components)",
            name_, row.id, length, dims);
        continue;
      }
      entries.push_back({row.id, row.bytes, row.metadata ? &row.metadata : nullptr});
    }
    entries_added += entries.size();
    if (entries_added > reserved) fault_in.reset();
    // Every length was checked, so the index refuses none; should it still fail, the documents
    // before the failing one stay and the count says what is in the index.
    if (!index_failed) index_failed = !index_->add_stored(entries).has_value();
    indexing += std::chrono::steady_clock::now() - began;
  };

  if (reader) {
    while (auto batch = pipe.pop()) {
      add_rows(batch->rows);
      pipe.recycle(std::move(*batch));
    }
  } else {
    scanned = storage_->for_each_stored_vector(kLoadBatch, add_rows);
  }
  reader.reset();  // joins the reader: `scanned` is final
  fault_in.reset();
  if (!scanned) {
    // A store that cannot be read leaves the namespace empty rather than half loaded.
    index_->clear();
  }
  // Reading the store churns through many small blocks; hand the freed pages back.
  process::release_free_memory();
  if (!scanned) return;
  const std::size_t loaded = index_->doc_count();
  if (loaded > 0) {
    logger()->info("Namespace '{}' (Q{}): loaded {} documents", name_, quality_, loaded);
  }
  const auto seconds = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  logger()->debug("Namespace '{}': loading took {:.3f} s, {:.3f} s of it filling the index", name_,
                  seconds(std::chrono::steady_clock::now() - started), seconds(indexing));
}

void Collection::start_keyword_build() {
  if (!storage_) {
    keywords_ready_.store(true, std::memory_order_release);
    return;
  }
  std::size_t stored = 0;
  if (auto counted = storage_->count()) stored = static_cast<std::size_t>(*counted);
  {
    MutexLock lock(build_mu_);
    build_.running = true;
    build_.stored = stored;
  }
  if (stored < options_.background_keyword_build_from) {
    build_keywords(std::stop_token());
    return;
  }
  try {
    keyword_builder_ = std::jthread([this](std::stop_token stop) { build_keywords(stop); });
  } catch (const std::system_error& e) {
    logger()->debug("Namespace '{}': building the keyword index on this thread ({})", name_,
                    e.what());
    build_keywords(std::stop_token());
  }
}

void Collection::build_keywords(const std::stop_token& stop) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> batch;
  std::vector<KeywordIndex::IdText> views;
  bool stale = false;  // a clear came: nothing more of what this read holds is wanted
  // Puts the batch in the index, but for the ids changed since the build began: their changes
  // already put their present texts there. Under build_mu_, so that no change of those ids runs
  // between the check and the upsert.
  const auto flush = [&] {
    MutexLock lock(build_mu_);
    if (build_.cleared) stale = true;
    views.clear();
    for (const auto& [id, text] : batch) {
      // A text whose document the vector index lacks (its vector was unreadable) finds nothing.
      if (stale || build_.changed.contains(id) || !index_->position_of(id)) continue;
      views.emplace_back(id, text);
    }
    keywords_.upsert(views);
    build_.indexed += views.size();
    batch.clear();
  };
  const auto flush_batch = [&] {
    flush();
    if (options_.after_keyword_batch) options_.after_keyword_batch();
  };
  Status scanned;
  bool deleted = false;
  try {
    scanned = storage_->for_each_text([&](std::string_view id, std::string_view text) {
      if (stop.stop_requested()) return false;
      if (retired_.load()) {
        deleted = true;
        return false;
      }
      if (text.empty()) return true;
      batch.emplace_back(id, text);
      if (batch.size() == options_.keyword_batch) flush_batch();
      return !stale;
    });
    flush_batch();
    if (scanned && deleted) scanned = fail("the namespace was deleted meanwhile");
  } catch (const std::exception& e) {
    scanned = fail(std::string("reading the texts failed: ") + e.what());
  }
  if (stop.stop_requested()) return;
  std::size_t indexed = 0;
  {
    MutexLock lock(build_mu_);
    build_.running = false;
    decltype(build_.changed)().swap(build_.changed);
    if (!scanned) build_.failure = scanned.error().chain();
    indexed = build_.indexed;
    keywords_ready_.store(true, std::memory_order_release);
  }
  build_done_.notify_all();
  if (!scanned) {
    logger()->warn("Namespace '{}': reading the texts for keyword search failed: {}", name_,
                   scanned.error().chain());
    return;
  }
  logger()->debug(
      "Namespace '{}': keyword index of {} stored texts built in {:.3f} s", name_, indexed,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void Collection::wait_for_keywords() const {
  UniqueLock lock(build_mu_);
  build_done_.wait(lock.native(), [&] { return keywords_ready(); });
}

Status Collection::keywords_usable() const {
  MutexLock lock(build_mu_);
  if (!build_.failure.empty()) {
    return fail("Keyword index of namespace '" + name_ + "' could not be built: " + build_.failure);
  }
  if (keywords_ready()) return {};
  return fail("Keyword index of namespace '" + name_ + "' is being built (" +
              std::to_string(build_.indexed) + " of about " + std::to_string(build_.stored) +
              " stored texts so far); try again shortly");
}

void Collection::upsert_keywords(std::span<const KeywordIndex::IdText> texts) {
  if (keywords_ready()) {
    keywords_.upsert(texts);
    return;
  }
  MutexLock lock(build_mu_);
  if (build_.running) {
    for (const auto& [id, text] : texts) build_.changed.emplace(id);
  }
  keywords_.upsert(texts);
}

void Collection::remove_keyword(std::string_view id) {
  if (keywords_ready()) {
    keywords_.remove(id);
    return;
  }
  MutexLock lock(build_mu_);
  if (build_.running) build_.changed.emplace(id);
  keywords_.remove(id);
}

void Collection::remove_keywords(std::span<const std::string> ids) {
  std::vector<KeywordIndex::IdText> none;
  none.reserve(ids.size());
  for (const auto& id : ids) none.emplace_back(id, std::string_view());
  upsert_keywords(none);
}

void Collection::clear_keywords() {
  if (keywords_ready()) {
    keywords_.clear();
    return;
  }
  MutexLock lock(build_mu_);
  if (build_.running) {
    build_.cleared = true;
    decltype(build_.changed)().swap(build_.changed);
  }
  keywords_.clear();
}

Status Collection::check_lengths(std::span<const std::vector<float>> vectors) const {
  for (const auto& vector : vectors) {
    if (vector.size() != index_->dimensions()) {
      return std::unexpected(length_error(index_->dimensions(), vector.size()));
    }
  }
  return {};
}

Status Collection::refuse_if_retired() const {
  if (retired_.load()) return fail(namespace_not_found_message(name_));
  return {};
}

std::string Collection::model() const {
  MutexLock lock(model_mu_);
  return model_;
}

void Collection::record_model(std::string_view model) {
  MutexLock lock(write_mu_);
  note_model(model, index_->doc_count() == 0);
}

void Collection::note_model(std::string_view model, bool was_empty) {
  if (model.empty()) return;
  {
    MutexLock lock(model_mu_);
    if (model_ == model || (!model_.empty() && !was_empty)) return;
  }
  if (storage_) {
    if (auto stored = storage_->set_info(kModelKey, model); !stored) {
      logger()->warn("Failed to record the model of namespace '{}': {}", name_,
                     stored.error().chain());
      return;
    }
  }
  MutexLock lock(model_mu_);
  model_ = std::string(model);
}

Status Collection::add_documents(std::span<const Doc> docs,
                                 std::span<const std::vector<float>> vectors,
                                 std::string_view model) {
  if (docs.size() != vectors.size()) {
    return fail("ID count (" + std::to_string(docs.size()) + ") doesn't match vector count (" +
                std::to_string(vectors.size()) + ")");
  }
  ZORV_RETURN_IF_ERROR(check_lengths(vectors));
  std::vector<std::string> ids;
  std::vector<std::optional<nlohmann::json>> metadata;
  ids.reserve(docs.size());
  metadata.reserve(docs.size());
  for (const auto& doc : docs) {
    ids.push_back(doc.id);
    metadata.push_back(doc.metadata);
  }
  MutexLock lock(write_mu_);
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  const bool was_empty = index_->doc_count() == 0;
  if (storage_) {
    std::vector<DocRecord> records;
    records.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const auto& doc = docs[i];
      records.push_back({doc.id, doc.text, vectors[i], doc.metadata ? &*doc.metadata : nullptr});
    }
    ZORV_RETURN_IF_ERROR(storage_->put_batch_with_metadata(records));
  }
  note_changed(ids);
  ZORV_RETURN_IF_ERROR(index_->add_with_metadata(ids, vectors, metadata));
  std::vector<KeywordIndex::IdText> texts;
  texts.reserve(docs.size());
  for (const auto& doc : docs) texts.emplace_back(doc.id, doc.text);
  upsert_keywords(texts);
  note_model(model, was_empty);
  return {};
}

Status Collection::add_vectors(std::span<const RawVector> entries) {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<std::optional<nlohmann::json>> metadata;
  ids.reserve(entries.size());
  vectors.reserve(entries.size());
  metadata.reserve(entries.size());
  for (const auto& entry : entries) {
    ids.push_back(entry.id);
    vectors.push_back(entry.vector);
    metadata.push_back(entry.metadata);
  }
  ZORV_RETURN_IF_ERROR(check_lengths(vectors));
  MutexLock lock(write_mu_);
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  if (storage_) {
    std::vector<DocRecord> records;
    records.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      records.push_back({ids[i], entry.text ? std::string_view(*entry.text) : std::string_view(),
                         vectors[i], entry.metadata ? &*entry.metadata : nullptr});
    }
    // Entries without metadata neither write nor remove a "meta" row.
    ZORV_RETURN_IF_ERROR(storage_->put_batch_with_metadata(records));
  }
  note_changed(ids);
  ZORV_RETURN_IF_ERROR(index_->add_with_metadata(ids, vectors, metadata));
  // The store now holds each entry's text, or an empty one: the keyword index follows it.
  std::vector<KeywordIndex::IdText> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) {
    texts.emplace_back(entry.id, entry.text ? std::string_view(*entry.text) : std::string_view());
  }
  upsert_keywords(texts);
  return {};
}

Result<bool> Collection::remove(std::string_view id) {
  MutexLock lock(write_mu_);
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  // The store first: when it cannot remove the document, the index keeps it too, so that an
  // answer never claims a removal that a restart would undo.
  bool stored = false;
  if (storage_) {
    auto removed = storage_->remove(id);
    if (!removed) return std::unexpected(removed.error());
    stored = *removed;
  }
  const std::string removed_ids[] = {std::string(id)};
  note_changed(removed_ids);
  const bool indexed = index_->remove(id);
  remove_keyword(id);
  return stored || indexed;
}

Result<std::size_t> Collection::remove_where(const retrieval::Where& where) {
  MutexLock lock(write_mu_);
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  // Under the writer lock no change comes between choosing the ids and removing them.
  const std::vector<std::string> ids = index_->ids_where(where);
  if (ids.empty()) return std::size_t{0};
  // The store first, as for one removal: when it fails, the indexes keep every document.
  if (storage_) {
    auto removed = storage_->remove_batch(ids);
    if (!removed) return std::unexpected(removed.error());
  }
  note_changed(ids);
  const std::size_t removed = index_->remove_batch(ids);
  remove_keywords(ids);
  return removed;
}

Status Collection::clear(bool remove_file) {
  MutexLock lock(write_mu_);
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  if (storage_) {
    ZORV_RETURN_IF_ERROR(storage_->clear());
    // The store closes its file before removing it, so later adds go to a new file instead of
    // an unlinked one. A failure to remove is not an error of the call.
    if (remove_file) {
      (void)storage_->remove_file();
    } else if (auto released = storage_->release_free_pages(); !released) {
      // The emptied pages go back to the file system now; failing to is not a failed clear.
      logger()->warn("Failed to give back the free pages of namespace '{}': {}", name_,
                     released.error().chain());
    }
  }
  note_cleared();
  index_->clear();
  clear_keywords();
  return {};
}

void Collection::note_changed(std::span<const std::string> ids) {
  if (!reembed_ || reembed_->cleared) return;
  for (const auto& id : ids) reembed_->changed.insert(id);
}

void Collection::note_cleared() {
  if (!reembed_) return;
  reembed_->cleared = true;
  decltype(reembed_->changed)().swap(reembed_->changed);
}

Status Collection::begin_reembed() {
  MutexLock lock(write_mu_);
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  if (reembed_) return fail("Namespace '" + name_ + "' is being re-embedded already");
  reembed_.emplace();
  return {};
}

void Collection::abandon_reembed() {
  MutexLock lock(write_mu_);
  reembed_.reset();
}

Result<std::vector<std::pair<std::string, std::string>>> Collection::text_page(
    const std::string* after, std::size_t limit) const {
  if (!storage_) return std::vector<std::pair<std::string, std::string>>{};
  return storage_->texts_after(after, limit);
}

Status Collection::stage_vectors(std::span<const std::string> ids,
                                 std::span<const std::vector<float>> vectors,
                                 StagedVectors& staged) const {
  if (ids.size() != vectors.size()) {
    return fail("ID count (" + std::to_string(ids.size()) + ") doesn't match vector count (" +
                std::to_string(vectors.size()) + ")");
  }
  ZORV_RETURN_IF_ERROR(check_lengths(vectors));
  const auto precision = index_->precision();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    staged.ids.push_back(ids[i]);
    staged.bytes.push_back(Storage::vector_to_bytes(precision, vectors[i]));
  }
  return {};
}

Result<ReembedSwap> Collection::finish_reembed(const StagedVectors& staged,
                                               std::string_view model) {
  MutexLock lock(write_mu_);
  if (!reembed_) return fail("Namespace '" + name_ + "' is not being re-embedded");
  const ReembedChanges changes = std::move(*reembed_);
  reembed_.reset();
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  ReembedSwap swap;
  if (changes.cleared) {
    // Every staged vector belongs to a document that is gone or was added again since; the
    // documents added after the clear recorded their own model.
    swap.changed_meanwhile = staged.ids.size();
    return swap;
  }
  std::vector<std::string> ids;
  std::vector<std::string> bytes;
  ids.reserve(staged.ids.size());
  bytes.reserve(staged.ids.size());
  for (std::size_t i = 0; i < staged.ids.size() && i < staged.bytes.size(); ++i) {
    if (changes.changed.contains(staged.ids[i])) {
      ++swap.changed_meanwhile;
      continue;
    }
    ids.push_back(staged.ids[i]);
    bytes.push_back(staged.bytes[i]);
  }
  // The store first, with the model in the same transaction: when it fails, nothing changed.
  if (storage_) ZORV_RETURN_IF_ERROR(storage_->replace_vectors(ids, bytes, model));
  std::vector<retrieval::QuantizedIndex::StoredEntry> entries;
  entries.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) entries.push_back({ids[i], bytes[i], nullptr});
  auto replaced = index_->replace_stored_vectors(entries);
  if (!replaced) return std::unexpected(replaced.error());
  swap.replaced = *replaced;
  if (!model.empty()) {
    MutexLock model_lock(model_mu_);
    model_ = std::string(model);
  }
  return swap;
}

Result<std::uint64_t> Collection::backup(const fs::path& target) const {
  if (!storage_) return fail("Namespace '" + name_ + "' has no document store to back up");
  // A name of its own beside the target: a backup killed halfway leaves this file, never one
  // under the target's name.
  static std::atomic<std::uint64_t> next{0};
  fs::path partial = target;
  partial += ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
  const auto written = [&]() -> Status {
    ZORV_RETURN_IF_ERROR(tstore::copy_database(storage_->path(), partial));
    std::error_code ec;
    if (fs::exists(kvs_path_, ec)) {
      ZORV_RETURN_IF_ERROR(tstore::copy_tables(partial, kvs_path_, kKeyValueTables));
    }
    const std::string quality = std::to_string(quality_);
    const std::pair<std::string_view, std::optional<std::string_view>> marks[] = {
        {kBackupFormatKey, kBackupFormat},
        {kBackupNamespaceKey, name_},
        {kBackupQualityKey, quality}};
    ZORV_RETURN_IF_ERROR(tstore::write_texts(partial, "namespace_info", marks));
    ZORV_RETURN_IF_ERROR(tstore::sync_file_and_directory(partial));
    // Never over a file that appeared meanwhile.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      return fail("Cannot name the backup " + debug_quote(target) + ": " + std::strerror(errno));
    }
    return tstore::sync_file_and_directory(target);
  }();
  std::error_code ec;
  if (!written) {
    fs::remove(partial, ec);
    return fail("Failed to back up namespace '" + name_ + "' to " + debug_quote(target),
                written.error());
  }
  const auto size = fs::file_size(target, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Result<tstore::CompactStats> Collection::compact() {
  MutexLock lock(write_mu_);
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  tstore::CompactStats total;
  const auto add = [&](const std::string& what, const tstore::CompactStats& stats) {
    total.bytes_before += stats.bytes_before;
    total.bytes_after += stats.bytes_after;
    if (stats.converted) {
      logger()->info("Converted the {} of namespace '{}' to give freed pages back", what, name_);
      total.converted = true;
    }
  };
  if (storage_) {
    auto stats = storage_->compact();
    if (!stats) return std::unexpected(stats.error().wrap("Failed to compact " + name_));
    add("document store", *stats);
  }
  // The key-value store is compacted only when it exists; compacting never creates it.
  std::error_code ec;
  if (std::filesystem::exists(kvs_path_, ec)) {
    auto kvs_store = kvs();
    if (!kvs_store) return std::unexpected(kvs_store.error());
    auto stats = (*kvs_store)->compact();
    if (!stats) return std::unexpected(stats.error().wrap("Failed to compact " + name_));
    add("key-value store", *stats);
  }
  return total;
}

Result<std::optional<std::string>> Collection::text(std::string_view id) const {
  if (!storage_) return std::optional<std::string>();
  return storage_->get_doc(id);
}

std::vector<std::pair<std::string, std::string>> Collection::texts(
    std::span<const std::string> ids) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!storage_ || ids.empty()) return out;
  auto read = storage_->get_docs(ids);
  if (!read) return out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if ((*read)[i]) out.emplace_back(ids[i], std::move(*(*read)[i]));
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> Collection::recent_texts(
    std::span<const std::string> ids) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!storage_ || ids.empty()) return out;
  auto read = storage_->recent_docs(ids);
  if (!read) return std::nullopt;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if ((*read)[i]) out.emplace_back(ids[i], std::move(*(*read)[i]));
  }
  return out;
}

std::optional<std::vector<float>> Collection::vector(std::string_view id) const {
  return index_->get_vector(id);
}

Result<std::vector<TextHit>> Collection::search(std::span<const float> query, std::size_t top_k,
                                                const retrieval::Filters& filters,
                                                const retrieval::Where* where, Texts texts) const {
  auto hits = index_->search_with_filters(query, top_k, filters, where);
  if (!hits) return std::unexpected(hits.error());
  std::vector<TextHit> out;
  out.reserve(hits->size());
  for (auto& hit : *hits) out.push_back({std::move(hit), std::nullopt});
  if (texts == Texts::attach) attach_texts(out);
  return out;
}

Result<std::vector<TextHit>> Collection::keyword_search(std::string_view query, std::size_t top_k,
                                                        const retrieval::Filters& filters,
                                                        const retrieval::Where* where,
                                                        Texts texts) const {
  ZORV_RETURN_IF_ERROR(keywords_usable());
  if (where != nullptr && where->empty()) where = nullptr;
  std::function<bool(std::string_view)> accept;
  if (!filters.empty() || where != nullptr) {
    accept = [&](std::string_view id) {
      const auto metadata = index_->get_metadata(id);
      const nlohmann::json* meta = metadata ? &*metadata : nullptr;
      return retrieval::passes_filters(id, meta, filters) &&
             (where == nullptr || where->matches(meta));
    };
  }
  const auto found = keywords_.search(query, top_k, accept);
  std::vector<TextHit> out;
  out.reserve(found.size());
  for (const auto& hit : found) {
    out.push_back({Hit{hit.id, hit.score, index_->get_metadata(hit.id)}, std::nullopt});
  }
  if (texts == Texts::attach) attach_texts(out);
  return out;
}

void Collection::attach_texts(std::vector<TextHit>& hits) const {
  if (!storage_ || hits.empty() || attach_recent_texts(hits)) return;
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.hit.id);
  // One read transaction for all texts; unreadable texts count as missing.
  if (auto texts = storage_->get_docs(ids)) {
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].text = std::move((*texts)[i]);
  }
}

bool Collection::scan_is_short() const {
  // 8 MiB: 20,000 int8 vectors of 384 components, scanned in about 0.12 ms on one core here
  // (bench/index_scan); a trip to the pool and back costs a third of that in waiting alone.
  constexpr std::size_t kShortScanBytes = std::size_t{8} << 20;
  const std::size_t component_bytes =
      index_->precision() == protocol::VectorPrecision::Fp16 ? 2 : 1;
  return index_->doc_count() * index_->dimensions() * component_bytes <= kShortScanBytes;
}

bool Collection::attach_recent_texts(std::vector<TextHit>& hits) const {
  if (!storage_ || hits.empty()) return true;
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.hit.id);
  auto texts = storage_->recent_docs(ids);
  if (!texts) return false;
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].text = std::move((*texts)[i]);
  return true;
}

Result<std::uint64_t> Collection::stored_count() const {
  if (!storage_) return std::uint64_t{0};
  return storage_->count();
}

std::uint64_t Collection::file_size() const {
  return storage_ ? storage_->file_size() : 0;
}

Result<std::shared_ptr<KvsStorage>> Collection::kvs() {
  MutexLock lock(kvs_mu_);
  if (kvs_) return kvs_;
  // A retired namespace's directory may be gone or belong to a namespace created since.
  ZORV_RETURN_IF_ERROR(refuse_if_retired());
  auto opened = KvsStorage::open(kvs_path_);
  if (!opened) return opened;
  kvs_ = std::move(*opened);
  logger()->info("Initialized KVS for namespace '{}'", name_);
  return kvs_;
}

void Collection::retire() {
  MutexLock write(write_mu_);
  MutexLock kvs(kvs_mu_);
  retired_.store(true);
}

Result<std::vector<std::string>> Collection::stored_ids() const {
  std::vector<std::string> ids;
  if (!storage_) return ids;
  ZORV_RETURN_IF_ERROR(storage_->for_each_stored(
      [&](StoredDocWithMeta&& doc) { ids.push_back(std::move(doc.id)); }));
  return ids;
}

}  // namespace zorv::embedder::storage
