/*
 * Stores the documents of a namespace in one database file: text, encoded vector and JSON metadata
 * in three tables keyed by document id, plus a table of facts about the namespace. Each read or
 * write runs in one transaction, so its tables are seen or changed together. The docs table
 * decides which documents exist; readers walk it and look up or merge the other rows by id.
 * Methods that alter texts hold a TextMemoChange on the memo that get_docs fills. Once the
 * database is marked removed, reads and removals answer as for an empty store.
 */
#include "embedder/storage/db.h"

#include <algorithm>
#include <system_error>

#include "embedder/retrieval/vector_encoding.h"
#include "embedder/storage/debug_quote.h"

namespace zorv::embedder::storage {
namespace {

constexpr tstore::TableDef<tstore::Text, tstore::Text> kDocs{"docs"};
constexpr tstore::TableDef<tstore::Text, tstore::Bytes> kVectors{"vectors"};
constexpr tstore::TableDef<tstore::Text, tstore::Text> kMeta{"meta"};
// Facts about the namespace as a whole, such as the model of its vectors ("model").
constexpr tstore::TableDef<tstore::Text, tstore::Text> kInfo{"namespace_info"};

// Not wrapped in do/while, because var must stay visible to the code after it; so it cannot be the
// body of an if without braces. var is a Result, hence the later -> on it.
#define ZORV_ASSIGN_TABLE(var, txn, def) \
  auto var = (txn).open_table(def);      \
  if (!var) return std::unexpected(std::move(var).error())

Result<std::string> compact_json(const nlohmann::json& value) {
  // dump throws on a string that is not valid UTF-8; the exception becomes an error here, so put
  // returns instead of unwinding.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Failed to serialize metadata: ") + e.what());
  }
}

}  // namespace

Result<Storage> Storage::open(const std::filesystem::path& dir,
                              protocol::VectorPrecision precision) {
  auto path = dir / kFileName;
  // The lambda gathers every failure, from opening to commit, into one result, so the path is
  // added in one place.
  auto opened = [&]() -> Result<tstore::Database> {
    auto db = tstore::Database::open(path);
    if (!db) return db;
    auto txn = db->begin_write();
    if (!txn) return std::unexpected(txn.error());
    ZORV_RETURN_IF_ERROR(txn->open_table(kDocs));
    ZORV_RETURN_IF_ERROR(txn->open_table(kVectors));
    ZORV_RETURN_IF_ERROR(txn->open_table(kMeta));
    ZORV_RETURN_IF_ERROR(txn->open_table(kInfo));
    ZORV_RETURN_IF_ERROR(txn->commit());
    return db;
  }();
  if (!opened) return fail("Failed to open database at " + debug_quote(path), opened.error());
  return Storage(std::move(*opened), precision);
}

std::string Storage::vector_to_bytes(protocol::VectorPrecision precision,
                                     std::span<const float> vector) {
  auto bytes = retrieval::vector_to_bytes(precision, vector);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<float> Storage::bytes_to_vector(protocol::VectorPrecision precision,
                                            std::string_view bytes) {
  return retrieval::bytes_to_vector(precision, bytes);
}

Status Storage::put_batch(std::span<const DocRecord> items) {
  return put(items, false);
}

Status Storage::put_batch_with_metadata(std::span<const DocRecord> items) {
  return put(items, true);
}

// Writes all items in one transaction. Metadata is touched only with with_metadata set and a
// non-null pointer, so otherwise an existing document keeps its old metadata beside its new text
// and vector.
Status Storage::put(std::span<const DocRecord> items, bool with_metadata) {
  // Declared before the transaction, so it is destroyed after it and spans the write on every
  // return path.
  TextMemoChange change(*memo_);
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  // Opened even when unused: a file created again after remove_file gets all three tables.
  ZORV_ASSIGN_TABLE(opened_meta, *txn, kMeta);
  std::optional<tstore::WriteTable<tstore::Text, tstore::Text>> meta;
  if (with_metadata) meta.emplace(std::move(*opened_meta));
  // Inserting in key order fills the key indexes front to back instead of splitting pages all
  // over them. A stable sort keeps items of the same id in their order, so the later one still
  // wins.
  std::vector<std::pair<std::string_view, std::size_t>> order(items.size());
  // Items with ids b, a, b become (a,1), (b,0), (b,2) after the sort: a is written first and item
  // 2 overwrites item 0. The views point into items, so no id is copied.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = {items[i].id, i};
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, i] : order) {
    const DocRecord& item = items[i];
    ZORV_RETURN_IF_ERROR(docs->insert(item.id, item.text));
    ZORV_RETURN_IF_ERROR(vectors->insert(item.id, vector_to_bytes(precision_, item.vector)));
    if (meta && item.metadata != nullptr) {
      // A value that cannot be serialized fails the whole batch, as the return comes before the
      // commit.
      auto text = compact_json(*item.metadata);
      if (!text) return std::unexpected(text.error());
      ZORV_RETURN_IF_ERROR(meta->insert(item.id, *text));
    }
  }
  return txn->commit();
}

Result<std::optional<std::string>> Storage::get_doc(std::string_view id) const {
  if (db_.removed()) return std::nullopt;
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  return docs->get(id);
}

Result<std::optional<std::string>> Storage::info(std::string_view key) const {
  if (db_.removed()) return std::nullopt;
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(info, *txn, kInfo);
  return info->get(key);
}

// Changes no text, so it takes no TextMemoChange.
Status Storage::set_info(std::string_view key, std::string_view value) {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(info, *txn, kInfo);
  ZORV_RETURN_IF_ERROR(info->insert(key, value));
  return txn->commit();
}

// Writes vectors that are already encoded; they must use precision_, since readers decode with it.
// Only as many rows as the shorter span holds are written: 3 ids with 2 byte strings write 2.
Status Storage::replace_vectors(std::span<const std::string> ids,
                                std::span<const std::string> bytes, std::string_view model) {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  for (std::size_t i = 0; i < ids.size() && i < bytes.size(); ++i) {
    ZORV_RETURN_IF_ERROR(vectors->insert(ids[i], bytes[i]));
  }
  // In the same transaction, so the vectors and the model name change together; an empty model
  // leaves the stored name as it is.
  if (!model.empty()) {
    ZORV_ASSIGN_TABLE(info, *txn, kInfo);
    ZORV_RETURN_IF_ERROR(info->insert(kModelKey, model));
  }
  return txn->commit();
}

Result<std::vector<std::optional<std::string>>> Storage::get_docs(
    std::span<const std::string> ids) const {
  std::vector<std::optional<std::string>> out(ids.size());
  if (db_.removed() || ids.empty()) return out;
  // Taken before the read begins: a number taken afterwards could already count a change that the
  // texts read do not show.
  const std::uint64_t generation = memo_->generation();
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto text = docs->get(ids[i]);
    if (!text) return std::unexpected(text.error());
    out[i] = std::move(*text);
  }
  // Reached only when every id was looked up, so an error leaves nothing half remembered; ids
  // without a row are passed as nullopt.
  memo_->remember(ids, out, generation);
  return out;
}

Result<std::uint64_t> Storage::count() const {
  if (db_.removed()) return 0;
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  return docs->count();
}

Result<bool> Storage::remove(std::string_view id) {
  TextMemoChange change(*memo_);
  if (db_.removed()) return false;  // nothing to remove, and no reason to create the file
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  ZORV_ASSIGN_TABLE(meta, *txn, kMeta);
  // Only the docs row decides the result; vector and metadata are removed even when there was no
  // text.
  auto found = docs->remove(id);
  if (!found) return found;
  ZORV_RETURN_IF_ERROR(vectors->remove(id));
  ZORV_RETURN_IF_ERROR(meta->remove(id));
  ZORV_RETURN_IF_ERROR(txn->commit());
  return *found;
}

Result<std::size_t> Storage::remove_batch(std::span<const std::string> ids) {
  TextMemoChange change(*memo_);
  if (db_.removed() || ids.empty()) return std::size_t{0};
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  ZORV_ASSIGN_TABLE(meta, *txn, kMeta);
  std::size_t removed = 0;
  for (const auto& id : ids) {
    auto found = docs->remove(id);
    if (!found) return std::unexpected(found.error());
    // Counts documents, not rows: an id with text, vector and metadata adds 1, an unknown id 0.
    removed += *found ? 1 : 0;
    ZORV_RETURN_IF_ERROR(vectors->remove(id));
    ZORV_RETURN_IF_ERROR(meta->remove(id));
  }
  ZORV_RETURN_IF_ERROR(txn->commit());
  return removed;
}

Status Storage::clear() {
  TextMemoChange change(*memo_);
  if (db_.removed()) return {};
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  ZORV_ASSIGN_TABLE(meta, *txn, kMeta);
  // The ids are copied first, so rows are not deleted from docs while a scan runs over it. The
  // namespace_info table is left alone, the model name included.
  std::vector<std::string> ids;
  ZORV_RETURN_IF_ERROR(
      docs->scan([&](std::string_view id, std::string_view) { ids.emplace_back(id); }));
  for (const auto& id : ids) {
    ZORV_RETURN_IF_ERROR(docs->remove(id));
    ZORV_RETURN_IF_ERROR(vectors->remove(id));
    ZORV_RETURN_IF_ERROR(meta->remove(id));
  }
  return txn->commit();
}

// fn returns false to stop the scan and runs inside the read transaction.
Status Storage::for_each_text(
    const std::function<bool(std::string_view, std::string_view)>& fn) const {
  if (db_.removed()) return {};
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  // Every id is at least the empty one.
  return docs->scan_from(std::string_view(), fn);
}

// Pages through the documents in id order. With ids a, b, c and limit 2, a null after gives a and
// b, then after = b gives c. An after that was deleted meanwhile still works, as the scan begins
// at the next id. Null and empty differ: an empty after skips a document with the empty id.
Result<std::vector<std::pair<std::string, std::string>>> Storage::texts_after(
    const std::string* after, std::size_t limit) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (db_.removed() || limit == 0) return out;
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  // The scan starts at *after itself, which the previous page held already.
  ZORV_RETURN_IF_ERROR(
      docs->scan_from(after != nullptr ? std::string_view(*after) : std::string_view(),
                      [&](std::string_view id, std::string_view text) {
                        if (after != nullptr && id == *after) return true;
                        out.emplace_back(id, text);
                        return out.size() < limit;
                      }));
  return out;
}

Result<std::vector<ListedDoc>> Storage::list(std::string_view prefix, const std::string* after,
                                             std::size_t limit, bool with_vectors) const {
  std::vector<ListedDoc> out;
  if (db_.removed() || limit == 0) return out;
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  ZORV_ASSIGN_TABLE(meta, *txn, kMeta);
  // The ids that start with the prefix follow each other in key order, from the prefix itself.
  const bool from_after = after != nullptr && std::string_view(*after) >= prefix;
  // An after below the prefix would start among ids before it and end the scan at once, so the
  // prefix is used: prefix b starts at b with after a, and at b2 with after b2.
  const std::string_view start = from_after ? std::string_view(*after) : prefix;
  // The callback can only say go on or stop, so a lookup error is parked here and returned after
  // the scan.
  Status inner;
  ZORV_RETURN_IF_ERROR(docs->scan_from(start, [&](std::string_view id, std::string_view text) {
    if (!id.starts_with(prefix)) return false;
    if (from_after && id == *after) return true;
    ListedDoc doc{std::string(id), std::string(text), std::nullopt, std::nullopt};
    auto metadata = meta->get(id);
    if (!metadata) {
      inner = std::unexpected(metadata.error());
      return false;
    }
    doc.metadata = std::move(*metadata);
    if (with_vectors) {
      auto vector = vectors->get(id);
      if (!vector) {
        inner = std::unexpected(vector.error());
        return false;
      }
      // The stored bytes are handed on undecoded, as is the JSON text above.
      doc.vector = std::move(*vector);
    }
    out.push_back(std::move(doc));
    return out.size() < limit;
  }));
  if (!inner) return std::unexpected(inner.error());
  return out;
}

// Holds all vector and metadata rows in memory while docs is scanned; for_each_stored_vector does
// a like join in batches.
Status Storage::for_each_stored(const std::function<void(StoredDocWithMeta&&)>& fn) const {
  if (db_.removed()) return {};
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  ZORV_ASSIGN_TABLE(meta, *txn, kMeta);
  // All three tables are ordered by id, so one pass over each joins them.
  std::vector<std::pair<std::string, std::string>> vector_rows;
  std::vector<std::pair<std::string, std::string>> meta_rows;
  ZORV_RETURN_IF_ERROR(vectors->scan(
      [&](std::string_view id, std::string_view bytes) { vector_rows.emplace_back(id, bytes); }));
  ZORV_RETURN_IF_ERROR(meta->scan(
      [&](std::string_view id, std::string_view text) { meta_rows.emplace_back(id, text); }));
  std::size_t next_vector = 0;
  std::size_t next_meta = 0;
  return docs->scan([&](std::string_view id, std::string_view text) {
    StoredDocWithMeta doc{std::string(id), std::string(text), std::nullopt, std::nullopt};
    // Steps over rows whose id has no document. With docs a, c and vectors b, c, document a stops
    // at b and gets none, then c passes b and matches. This needs the store's key order to be the
    // byte order of string_view.
    while (next_vector < vector_rows.size() &&
           std::string_view(vector_rows[next_vector].first) < id) {
      ++next_vector;
    }
    if (next_vector < vector_rows.size() && vector_rows[next_vector].first == id) {
      doc.vector = bytes_to_vector(precision_, vector_rows[next_vector].second);
    }
    while (next_meta < meta_rows.size() && std::string_view(meta_rows[next_meta].first) < id) {
      ++next_meta;
    }
    if (next_meta < meta_rows.size() && meta_rows[next_meta].first == id) {
      // With exceptions off, bad JSON comes back as discarded; the document is then delivered
      // without metadata.
      auto parsed = nlohmann::json::parse(meta_rows[next_meta].second, nullptr, false);
      if (!parsed.is_discarded()) doc.metadata = std::move(parsed);
    }
    fn(std::move(doc));
  });
}

// Calls fn once per batch that has vectors. The views in the rows point into buffers the next
// batch overwrites, so fn must copy what it keeps; metadata may be moved out.
Status Storage::for_each_stored_vector(
    std::size_t batch, const std::function<void(std::span<StoredVectorRow>)>& fn) const {
  if (db_.removed()) return {};
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(txn.error());
  ZORV_ASSIGN_TABLE(docs, *txn, kDocs);
  ZORV_ASSIGN_TABLE(vectors, *txn, kVectors);
  ZORV_ASSIGN_TABLE(meta, *txn, kMeta);
  // A merge join of the three tables (all ordered by id), one batch of ids at a time: the ids of
  // the next `batch` documents, then the vector and metadata rows from the first of those ids
  // to the last. The ids and vector bytes of a batch live in two buffers reused by every batch.
  std::string id_bytes;
  std::vector<std::size_t> id_ends;  // id i is id_bytes[id_ends[i-1], id_ends[i])
  std::string vector_bytes;
  // Offsets, not pointers, because vector_bytes can move while it grows.
  std::vector<std::pair<std::size_t, std::size_t>> vector_spans;  // per id; npos: no vector
  std::vector<std::optional<nlohmann::json>> metadata;
  std::vector<StoredVectorRow> rows;
  std::string after;  // the last id of the previous batch
  bool first_batch = true;
  constexpr std::size_t kNone = std::string::npos;
  for (;;) {
    id_bytes.clear();
    id_ends.clear();
    // The ids alone: the texts, which may be long, stay unread.
    ZORV_RETURN_IF_ERROR(docs->scan_keys_from(after, [&](std::string_view id) {
      // first_batch lets a document with the empty id through in the first batch, where after is
      // empty too.
      if (!first_batch && id == after) return true;  // resuming: the previous batch's last id
      id_bytes.append(id);
      id_ends.push_back(id_bytes.size());
      // Tested after adding, so a batch of 0 acts as 1 and the loop still advances.
      return id_ends.size() < batch;
    }));
    // No id is left: the only way out of the loop without an error.
    if (id_ends.empty()) return {};
    const auto id_at = [&](std::size_t i) {
      const std::size_t begin = i == 0 ? 0 : id_ends[i - 1];
      return std::string_view(id_bytes).substr(begin, id_ends[i] - begin);
    };
    const std::string_view first = id_at(0);
    const std::string_view last = id_at(id_ends.size() - 1);

    vector_bytes.clear();
    vector_spans.assign(id_ends.size(), {kNone, 0});
    std::size_t next = 0;
    ZORV_RETURN_IF_ERROR(
        vectors->scan_from(first, [&](std::string_view id, std::string_view bytes) {
          if (id > last) return false;
          while (next < id_ends.size() && id_at(next) < id) ++next;
          if (next < id_ends.size() && id_at(next) == id) {
            vector_spans[next] = {vector_bytes.size(), bytes.size()};
            vector_bytes.append(bytes);
          }
          return true;
        }));
    metadata.assign(id_ends.size(), std::nullopt);
    next = 0;
    ZORV_RETURN_IF_ERROR(meta->scan_from(first, [&](std::string_view id, std::string_view text) {
      if (id > last) return false;
      while (next < id_ends.size() && id_at(next) < id) ++next;
      // A document without a vector yields no row, so its metadata is not even parsed.
      if (next < id_ends.size() && id_at(next) == id && vector_spans[next].first != kNone) {
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) metadata[next] = std::move(parsed);
      }
      return true;
    }));

    rows.clear();
    for (std::size_t i = 0; i < id_ends.size(); ++i) {
      const auto [begin, size] = vector_spans[i];
      if (begin == kNone) continue;  // without a vector the text stays in the store only
      rows.push_back(
          {id_at(i), std::string_view(vector_bytes).substr(begin, size), std::move(metadata[i])});
    }
    if (!rows.empty()) fn(rows);
    // Copied before id_bytes is cleared, as last points into it.
    after.assign(last);
    first_batch = false;
  }
}

Result<std::vector<StoredDocWithMeta>> Storage::load_all() const {
  std::vector<StoredDocWithMeta> docs;
  ZORV_RETURN_IF_ERROR(
      for_each_stored([&](StoredDocWithMeta&& doc) { docs.push_back(std::move(doc)); }));
  return docs;
}

std::uint64_t Storage::file_size() const {
  std::error_code ec;
  // Covers the main file alone, not a log beside it; with ec no exception is thrown, and a missing
  // file gives 0.
  auto size = std::filesystem::file_size(db_.path(), ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace zorv::embedder::storage
