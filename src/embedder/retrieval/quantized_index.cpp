#include "embedder/retrieval/quantized_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "base/mutex.h"
#include "embedder/retrieval/aligned_allocator.h"
#include "embedder/retrieval/filter_columns.h"
#include "embedder/retrieval/id_table.h"
#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/scan_pool.h"
#include "embedder/retrieval/top_k.h"
#include "embedder/retrieval/vector_encoding.h"
#include "embedder/retrieval/vector_store.h"
#include "embedder/retrieval/where_columns.h"
#include "embedder/retrieval/where_plan.h"

namespace zorv::embedder::retrieval {

namespace {

using kernels::kF16BlockDocs;

// Positions scored per kernel call in an unfiltered scan. Short int8 runs let the scoring of one
// run overlap the loads of the next (long runs leave the memory pipeline idle meanwhile); the
// binary16 kernel wants many blocks per call to keep eight of them in flight.
constexpr std::size_t kInt8Chunk = 64;
constexpr std::size_t kFp16Chunk = 1024;
// Positions decided per call when counting or listing the documents a `where` matches.
constexpr std::size_t kWhereRun = 4096;
// A filtered int8 chunk is scored whole when at least one position in this many passes.
constexpr std::size_t kInt8RowsWorthIt = 8;

// Scans of fewer than two parts' worth of vectors (ScanPool::min_part_bytes) run on the calling
// thread alone; longer ones are cut into parts that start at multiples of kPartAlign (whole
// chunks of either kind), about kPartDocs long: parts are handed out as threads come free, so a
// thread that starts late (a helper being woken) or loses processor time to other work takes
// fewer of them, and the scan ends with both threads busy until the last part or so.
constexpr std::size_t kPartDocs = 32768;
constexpr std::size_t kMaxParts = 256;
constexpr std::size_t kPartAlign = 1024;
static_assert(kPartAlign % kInt8Chunk == 0 && kPartAlign % kFp16Chunk == 0);

// Chooses, as a filtered scan goes, between two ways to take each chunk:
//  - decide first, then score what passes: a chunk where nothing passes costs no reading of
//    vectors, and one where few pass costs a few. Cheap for filters that pass few documents, but
//    slower than an unfiltered scan when most chunks must be scored anyway, since the decisions
//    come on top;
//  - score first, as an unfiltered scan does, and decide only a chunk holding a score that the
//    best k would take. After the first chunks those are rare, so the scan runs as fast as an
//    unfiltered one whatever the filter passes.
// It counts, over the chunks it decided, how many positions deciding first would still have to
// score; once that is most of them, scoring first costs less. Chunks decided while scoring first
// keep the count up to date (scores say nothing about the filter, so they are a fair sample).
class FilterStrategy {
 public:
  bool score_first() const { return decided_ >= kWarmUp && scored_ * 4 >= decided_ * 3; }
  void record(std::size_t decided, std::size_t would_score) {
    decided_ += decided;
    scored_ += would_score;
  }

 private:
  static constexpr std::size_t kWarmUp = 1024;  // positions decided before choosing
  std::size_t decided_ = 0;
  std::size_t scored_ = 0;
};

Error dimension_error(std::string_view what, std::size_t expected, std::size_t got) {
  return Error(std::string(what) + " dimension mismatch: expected " + std::to_string(expected) +
               ", got " + std::to_string(got));
}

}  // namespace

struct QuantizedIndex::State {
  State(std::size_t dimensions, protocol::VectorPrecision precision)
      : vectors(dimensions, precision) {}

  // Lock order: map_mutex -> ids_mutex -> vectors_mutex -> metadata_mutex.
  mutable SharedMutex map_mutex ACQUIRED_BEFORE(ids_mutex);
  mutable SharedMutex ids_mutex ACQUIRED_BEFORE(vectors_mutex);
  mutable SharedMutex vectors_mutex ACQUIRED_BEFORE(metadata_mutex);
  mutable SharedMutex metadata_mutex;

  // The ids by position and the look-up from id to position, in one compact table. Changes hold
  // both map_mutex and ids_mutex; readers hold either (map_mutex for look-ups by id,
  // ids_mutex for ids by position and the count).
  IdTable ids GUARDED_BY(ids_mutex);
  VectorStore vectors GUARDED_BY(vectors_mutex);
  // Per position; null without metadata (8 bytes per document without any).
  std::vector<std::unique_ptr<nlohmann::json>> metadata GUARDED_BY(metadata_mutex);
  // What filters and `where` expressions look at in `metadata`, by position, for fast filtered
  // scans.
  FilterColumns columns GUARDED_BY(metadata_mutex);
  WhereColumns where_columns GUARDED_BY(metadata_mutex);

  // `ids` for look-ups by id, under map_mutex instead of ids_mutex. A member has one guard for
  // the analysis, ids_mutex; since changes hold both, either one keeps the table still.
  const IdTable& ids_by_id() const REQUIRES_SHARED(map_mutex) NO_THREAD_SAFETY_ANALYSIS {
    return ids;
  }

  const nlohmann::json* metadata_at(std::size_t position) const REQUIRES_SHARED(metadata_mutex) {
    if (position >= metadata.size()) return nullptr;
    return metadata[position].get();
  }

  // Adds or replaces one entry whose vector `assign(vectors, position)` writes, or
  // `append(vectors)` adds (all locks held).
  template <class Assign, class Append>
  Status put(std::string_view id, std::optional<nlohmann::json>&& meta, Assign&& assign,
             Append&& append) REQUIRES(map_mutex, ids_mutex, vectors_mutex, metadata_mutex) {
    return put(id, IdTable::hash(id), std::move(meta), assign, append);
  }
  // The same with the id's hash (IdTable::hash) already known.
  template <class Assign, class Append>
  Status put(std::string_view id, std::size_t id_hash, std::optional<nlohmann::json>&& meta,
             Assign&& assign, Append&& append)
      REQUIRES(map_mutex, ids_mutex, vectors_mutex, metadata_mutex) {
    std::unique_ptr<nlohmann::json> owned;
    if (meta) owned = std::make_unique<nlohmann::json>(std::move(*meta));
    if (const auto position = ids.find(id, id_hash)) {
      assign(vectors, *position);
      metadata[*position] = std::move(owned);
      columns.assign(*position, metadata[*position].get());
      where_columns.assign(*position, metadata[*position].get());
      return {};
    }
    if (ids.size() >= IdTable::kMaxSize) return fail("the index holds the most documents it can");
    ids.push_back(id, id_hash);
    append(vectors);
    metadata.push_back(std::move(owned));
    columns.push_back(metadata.back().get());
    where_columns.push_back(metadata.back().get());
    return {};
  }

  // Removes the id's entry, moving the last entry into its position (all locks held).
  bool remove(std::string_view id) REQUIRES(map_mutex, ids_mutex, vectors_mutex, metadata_mutex) {
    const auto found = ids.find(id);
    if (!found) return false;
    const std::size_t position = *found;
    const std::size_t last = ids.size() - 1;
    ids.swap_remove(position);
    if (position != last) metadata[position] = std::move(metadata[last]);
    metadata.pop_back();
    columns.swap_remove(position);
    where_columns.swap_remove(position);
    vectors.move_last_to(position);
    return true;
  }

  // All four locks, exclusively and in their order, for changes that touch every part.
  struct SCOPED_CAPABILITY AllLocks {
    explicit AllLocks(State& s) ACQUIRE(s.map_mutex, s.ids_mutex, s.vectors_mutex, s.metadata_mutex)
        : map(s.map_mutex),
          ids(s.ids_mutex),
          vectors(s.vectors_mutex),
          metadata(s.metadata_mutex) {}
    ~AllLocks() RELEASE() {}
    WriterLock map;
    WriterLock ids;
    WriterLock vectors;
    WriterLock metadata;
  };
};

QuantizedIndex::QuantizedIndex(std::size_t dimensions, protocol::VectorPrecision precision)
    : dimensions_(dimensions),
      precision_(precision),
      state_(std::make_unique<State>(dimensions, precision)),
      scan_pool_(&ScanPool::shared()) {}

QuantizedIndex::~QuantizedIndex() = default;

std::unique_ptr<QuantizedIndex> QuantizedIndex::for_quality(protocol::QualityLevel q) {
  return std::make_unique<QuantizedIndex>(protocol::quality_dimensions(q),
                                          protocol::quality_precision(q));
}

Status QuantizedIndex::add(std::span<const std::string> ids,
                           std::span<const std::vector<float>> vectors) {
  return add_with_metadata(ids, vectors, {});
}

Status QuantizedIndex::add_one(std::string_view id, std::span<const float> vector,
                               const std::optional<nlohmann::json>& metadata) {
  const std::string ids[] = {std::string(id)};
  const std::vector<float> vectors[] = {std::vector<float>(vector.begin(), vector.end())};
  if (!metadata) return add_with_metadata(ids, vectors, {});
  const std::optional<nlohmann::json> metas[] = {metadata};
  return add_with_metadata(ids, vectors, metas);
}

Status QuantizedIndex::add_with_metadata(std::span<const std::string> ids,
                                         std::span<const std::vector<float>> vectors,
                                         std::span<const std::optional<nlohmann::json>> metadata) {
  if (ids.size() != vectors.size()) {
    return fail("ID count (" + std::to_string(ids.size()) + ") doesn't match vector count (" +
                std::to_string(vectors.size()) + ")");
  }
  // Quantize before locking (searches keep running meanwhile). Entries up to the first vector of
  // the wrong length are added; that one ends the call with its error.
  std::vector<QuantizedVector> quantized;
  quantized.reserve(vectors.size());
  std::optional<Error> error;
  for (const auto& vector : vectors) {
    if (vector.size() != dimensions_) {
      error = dimension_error("Vector", dimensions_, vector.size());
      break;
    }
    quantized.push_back(QuantizedVector::from_f32(vector, precision_));
  }

  State& s = *state_;
  const State::AllLocks locks(s);
  for (std::size_t i = 0; i < quantized.size(); ++i) {
    std::optional<nlohmann::json> meta = i < metadata.size() ? metadata[i] : std::nullopt;
    ZORV_RETURN_IF_ERROR(s.put(
        ids[i], std::move(meta),
        [&](VectorStore& store, std::size_t p) { store.assign(p, quantized[i]); },
        [&](VectorStore& store) { store.append(quantized[i]); }));
  }
  if (error) return std::unexpected(std::move(*error));
  return {};
}

Status QuantizedIndex::decode_stored(std::string_view bytes, std::vector<float>& values,
                                     std::vector<std::uint16_t>& halves) const {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  values.resize(dimensions_);
  if (precision_ == protocol::VectorPrecision::Int8) {
    const std::size_t length = size < 4 ? 0 : size - 4;
    if (length != dimensions_)
      return std::unexpected(dimension_error("Vector", dimensions_, length));
    float scale = 0.0f;
    std::memcpy(&scale, data, 4);
    int8_dequantize({reinterpret_cast<const std::int8_t*>(data + 4), length}, scale, values);
    return {};
  }
  const std::size_t length = size / 2;
  if (length != dimensions_) return std::unexpected(dimension_error("Vector", dimensions_, length));
  halves.resize(length);
  std::memcpy(halves.data(), data, length * 2);
  f16_to_f32(halves, values);
  return {};
}

Result<std::size_t> QuantizedIndex::replace_stored_vectors(std::span<const StoredEntry> entries) {
  std::vector<float> values(dimensions_);
  std::vector<std::uint16_t> halves;
  std::vector<std::uint16_t> scratch;
  // Every byte string is checked before anything changes.
  for (const auto& entry : entries)
    ZORV_RETURN_IF_ERROR(decode_stored(entry.bytes, values, halves));
  State& s = *state_;
  const State::AllLocks locks(s);
  std::size_t replaced = 0;
  for (const auto& entry : entries) {
    const auto position = s.ids.find(entry.id);
    if (!position) continue;
    (void)decode_stored(entry.bytes, values, halves);
    s.vectors.assign_f32(*position, values, scratch);
    ++replaced;
  }
  return replaced;
}

Status QuantizedIndex::add_stored(std::span<const StoredEntry> entries) {
  // Decoding is as cheap as copying, so it runs under the locks: a batch is never held twice.
  std::vector<float> values(dimensions_);
  std::vector<std::uint16_t> halves;
  std::vector<std::uint16_t> scratch;
  // The ids' hashes first, so that the id table's slot for an entry some entries ahead can be
  // fetched while this one is added: in a large table nearly every new id's slot is a cache miss.
  constexpr std::size_t kPrefetchAhead = 8;
  std::vector<std::size_t> hashes(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) hashes[i] = IdTable::hash(entries[i].id);
  State& s = *state_;
  const State::AllLocks locks(s);
  for (std::size_t i = 0; i < std::min(kPrefetchAhead, entries.size()); ++i) {
    s.ids.prefetch(hashes[i]);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StoredEntry& entry = entries[i];
    if (i + kPrefetchAhead < entries.size()) s.ids.prefetch(hashes[i + kPrefetchAhead]);
    ZORV_RETURN_IF_ERROR(decode_stored(entry.bytes, values, halves));
    std::optional<nlohmann::json> meta;
    if (entry.metadata != nullptr) meta = std::move(*entry.metadata);
    ZORV_RETURN_IF_ERROR(s.put(
        entry.id, hashes[i], std::move(meta),
        [&](VectorStore& store, std::size_t p) { store.assign_f32(p, values, scratch); },
        [&](VectorStore& store) { store.append_f32(values, scratch); }));
  }
  return {};
}

Result<std::vector<Hit>> QuantizedIndex::search_with_filters(std::span<const float> query,
                                                             std::size_t top_k,
                                                             const Filters& filters,
                                                             const Where* where) const {
  if (query.size() != dimensions_)
    return std::unexpected(dimension_error("Query", dimensions_, query.size()));

  const State& s = *state_;
  ReaderLock ids_lock(s.ids_mutex);
  ReaderLock vectors_lock(s.vectors_mutex);
  ReaderLock metadata_lock(s.metadata_mutex);
  const std::size_t count = std::min(s.ids.size(), s.vectors.size());
  if (count == 0 || top_k == 0) return std::vector<Hit>{};

  const kernels::KernelTable& kt = kernels::active_kernels();
  std::optional<FilterPlan> plan;
  if (!filters.empty()) {
    plan.emplace(s.columns, filters);
    if (plan->passes_nothing()) return std::vector<Hit>{};
  }
  std::optional<WherePlan> where_plan;
  if (where != nullptr && !where->empty()) {
    where_plan.emplace(s.where_columns, *where);
    if (where_plan->passes_nothing()) return std::vector<Hit>{};
    if (where_plan->passes_everything()) where_plan.reset();
  }
  const bool filtering = plan || where_plan;
  // Decides positions [begin, begin + n) into pass[]; returns how many pass.
  const auto decide = [&](std::size_t begin, std::size_t n, std::uint8_t* pass) REQUIRES_SHARED(
                          s.ids_mutex, s.metadata_mutex) {
    if (!plan) return where_plan->decide(begin, n, s.metadata, pass);
    const std::size_t passing = plan->decide(begin, n, s.ids, s.metadata, pass);
    if (!where_plan || passing == 0) return passing;
    return where_plan->refine(begin, n, s.metadata, pass);
  };
  const std::size_t dims = dimensions_;

  // The query in the index's form, prepared once for every part of the scan.
  std::optional<QuantizedVector> q_int8;
  std::vector<float> q_values;  // binary16 values, widened
  if (precision_ == protocol::VectorPrecision::Int8) {
    q_int8 = QuantizedVector::from_f32(query, protocol::VectorPrecision::Int8);
  } else {
    std::vector<std::uint16_t> q_halves(dims);
    q_values.resize(dims);
    f32_to_f16(query, q_halves);
    f16_to_f32(q_halves, q_values);
  }

  // Scores positions [begin, end) into `top`; `begin` is a multiple of kPartAlign. It runs on the
  // scan pool's helpers too, under the read locks that this thread holds for them.
  const auto scan = [&](std::size_t begin, std::size_t end, TopK& top) REQUIRES_SHARED(
                        s.ids_mutex, s.vectors_mutex, s.metadata_mutex) {
    FilterStrategy strategy;
    if (q_int8) {
      const std::int8_t* codes = s.vectors.codes();
      const float* scales = s.vectors.scales();
      const float q_scale = q_int8->scale();
      std::int32_t sums[kInt8Chunk];
      float scores[kInt8Chunk];
      std::uint8_t pass[kInt8Chunk];
      // How many of a chunk's n positions deciding first scores when `passing` of them pass: the
      // whole chunk when enough pass, else only those.
      const auto scored_deciding_first = [](std::size_t passing, std::size_t n) {
        return passing * kInt8RowsWorthIt >= n ? n : passing;
      };
      // Scores positions [start, start + n) into scores[].
      const auto score_rows = [&](std::size_t start, std::size_t n) {
        kt.dot_i8_rows(q_int8->codes().data(), codes + start * dims, dims, n, sums);
        // A separate loop over plain arrays, so that the compiler vectorises the divisions.
        for (std::size_t r = 0; r < n; ++r)
          scores[r] = int8_score(sums[r], q_scale, scales[start + r]);
      };
      for (std::size_t start = begin; start < end; start += kInt8Chunk) {
        const std::size_t n = std::min(kInt8Chunk, end - start);
        if (!filtering) {
          score_rows(start, n);
          top.push_run(scores, n, start);
          continue;
        }
        if (strategy.score_first()) {
          score_rows(start, n);
          if (!top.may_take(scores, n)) continue;
          const std::size_t passing = decide(start, n, pass);
          strategy.record(n, scored_deciding_first(passing, n));
          top.push_run_passing(scores, pass, n, start);
          continue;
        }
        // Deciding first: a chunk where no position passes is skipped; one where many pass is
        // scored whole by the row kernel, which streams its rows far faster than one call per row
        // (integer sums, so both give the same scores); a few passing positions are scored one
        // by one.
        const std::size_t passing = decide(start, n, pass);
        strategy.record(n, scored_deciding_first(passing, n));
        if (passing == 0) continue;
        if (passing * kInt8RowsWorthIt >= n) {
          score_rows(start, n);
          if (passing == n) {
            top.push_run(scores, n, start);
          } else {
            top.push_run_passing(scores, pass, n, start);
          }
          continue;
        }
        for (std::size_t r = 0; r < n; ++r) {
          if (pass[r] == 0) continue;
          const std::int32_t sum =
              kt.dot_i8(q_int8->codes().data(), codes + (start + r) * dims, dims);
          top.push(int8_score(sum, q_scale, scales[start + r]), start + r);
        }
      }
      return;
    }
    const std::uint16_t* blocks = s.vectors.blocks();
    const std::size_t block_docs = dims * kF16BlockDocs;
    constexpr std::size_t kChunkBlocks = kFp16Chunk / kF16BlockDocs;
    float scores[kFp16Chunk];
    std::uint8_t pass[kFp16Chunk];
    const std::size_t block_end = (end + kF16BlockDocs - 1) / kF16BlockDocs;
    for (std::size_t first = begin / kF16BlockDocs; first < block_end; first += kChunkBlocks) {
      const std::size_t n_blocks = std::min(kChunkBlocks, block_end - first);
      const std::size_t first_position = first * kF16BlockDocs;
      const std::size_t n =
          std::min(end, first_position + n_blocks * kF16BlockDocs) - first_position;
      if (!filtering) {
        kt.dot_f16_blocks(q_values.data(), blocks + first * block_docs, dims, n_blocks, scores);
        top.push_run(scores, n, first_position);
        continue;
      }
      // Marks the blocks holding a passing position (after `decide`) and returns how many
      // positions they hold: what deciding first scores.
      bool block_passes[kChunkBlocks];
      const auto mark_passing_blocks = [&] {
        std::size_t positions = 0;
        for (std::size_t b = 0; b < n_blocks; ++b) {
          const std::size_t from = b * kF16BlockDocs;
          const std::size_t to = std::min(n, from + kF16BlockDocs);
          block_passes[b] =
              std::any_of(pass + from, pass + to, [](std::uint8_t x) { return x != 0; });
          if (block_passes[b]) positions += to - from;
        }
        return positions;
      };
      if (strategy.score_first()) {
        kt.dot_f16_blocks(q_values.data(), blocks + first * block_docs, dims, n_blocks, scores);
        if (!top.may_take(scores, n)) continue;
        decide(first_position, n, pass);
        strategy.record(n, mark_passing_blocks());
        top.push_run_passing(scores, pass, n, first_position);
        continue;
      }
      // Deciding first: each run of blocks holding a passing position is scored in one call
      // (many blocks per call, as unfiltered).
      if (decide(first_position, n, pass) == 0) {
        strategy.record(n, 0);
        continue;
      }
      strategy.record(n, mark_passing_blocks());
      for (std::size_t b = 0; b < n_blocks;) {
        if (!block_passes[b]) {
          ++b;
          continue;
        }
        std::size_t run_end = b + 1;
        while (run_end < n_blocks && block_passes[run_end]) ++run_end;
        kt.dot_f16_blocks(q_values.data(), blocks + (first + b) * block_docs, dims, run_end - b,
                          scores + b * kF16BlockDocs);
        const std::size_t from = b * kF16BlockDocs;
        const std::size_t to = std::min(n, run_end * kF16BlockDocs);
        top.push_run_passing(scores + from, pass + from, to - from, first_position + from);
        b = run_end;
      }
    }
  };

  // A long scan is cut into parts that the scan pool's helpers share with this thread, all under
  // the read locks taken above; each thread keeps its own best k over the parts it takes (in
  // increasing order, as TopK wants), and the merge orders them exactly as one scan would (scores
  // descending, ties by position).
  const std::size_t helpers = scan_pool_ == nullptr ? 0 : scan_pool_->helpers();
  const std::size_t row_bytes = precision_ == protocol::VectorPrecision::Int8 ? dims : 2 * dims;
  const std::size_t threads =
      helpers == 0 ? 1 : std::min(1 + helpers, count * row_bytes / scan_pool_->min_part_bytes());
  std::vector<ScoredPosition> best;
  if (threads <= 1) {
    TopK top(top_k);
    scan(0, count, top);
    best = top.take_sorted();
  } else {
    const std::size_t parts = std::clamp(count / kPartDocs, threads, kMaxParts);
    const std::size_t per_part =
        ((count + parts - 1) / parts + kPartAlign - 1) / kPartAlign * kPartAlign;
    std::vector<TopK> tops;
    const std::size_t workers = scan_pool_->workers(parts);
    tops.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) tops.emplace_back(top_k);
    std::atomic<bool> failed{false};
    scan_pool_->run_on_workers(parts, [&](std::size_t i, std::size_t worker) REQUIRES_SHARED(
                                          s.ids_mutex, s.vectors_mutex, s.metadata_mutex) {
      const std::size_t begin = std::min(count, i * per_part);
      const std::size_t end = std::min(count, begin + per_part);
      if (begin >= end) return;  // rounding left this part nothing; `begin` may be unaligned
      try {
        scan(begin, end, tops[worker]);
      } catch (...) {  // only an allocation failure can get here
        failed = true;
      }
    });
    if (failed) return fail("out of memory while searching");
    for (TopK& top : tops) {
      auto part_best = top.take_sorted();
      best.insert(best.end(), part_best.begin(), part_best.end());
    }
    std::sort(best.begin(), best.end(), ranks_before);
    if (best.size() > top_k) best.resize(top_k);
  }

  // Copy ids and metadata of the returned hits only.
  std::vector<Hit> hits;
  hits.reserve(best.size());
  for (const ScoredPosition& scored : best) {
    Hit hit{std::string(s.ids.at(scored.position)), scored.score, std::nullopt};
    if (const nlohmann::json* meta = s.metadata_at(scored.position)) hit.metadata = *meta;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::size_t QuantizedIndex::count_where(const Where& where) const {
  const State& s = *state_;
  ReaderLock metadata_lock(s.metadata_mutex);
  const WherePlan plan(s.where_columns, where);
  const std::size_t n = s.metadata.size();
  if (plan.passes_nothing()) return 0;
  if (plan.passes_everything()) return n;
  std::uint8_t pass[kWhereRun];
  std::size_t count = 0;
  for (std::size_t begin = 0; begin < n; begin += kWhereRun) {
    count += plan.decide(begin, std::min(kWhereRun, n - begin), s.metadata, pass);
  }
  return count;
}

std::vector<std::string> QuantizedIndex::ids_where(const Where& where) const {
  const State& s = *state_;
  ReaderLock ids_lock(s.ids_mutex);
  ReaderLock metadata_lock(s.metadata_mutex);
  const WherePlan plan(s.where_columns, where);
  const std::size_t n = std::min(s.ids.size(), s.metadata.size());
  std::vector<std::string> ids;
  if (plan.passes_nothing()) return ids;
  std::uint8_t pass[kWhereRun];
  for (std::size_t begin = 0; begin < n; begin += kWhereRun) {
    const std::size_t run = std::min(kWhereRun, n - begin);
    if (plan.passes_everything()) {
      std::fill(pass, pass + run, std::uint8_t{1});
    } else if (plan.decide(begin, run, s.metadata, pass) == 0) {
      continue;
    }
    for (std::size_t r = 0; r < run; ++r) {
      if (pass[r] != 0) ids.emplace_back(s.ids.at(begin + r));
    }
  }
  return ids;
}

void QuantizedIndex::reserve(std::size_t n) {
  State& s = *state_;
  const State::AllLocks locks(s);
  s.ids.reserve(n);
  s.vectors.reserve(n);
  s.metadata.reserve(n);
  s.columns.reserve(n);
  s.where_columns.reserve(n);
}

QuantizedIndex::ReservedMemory QuantizedIndex::reserved_memory() const {
  ReaderLock lock(state_->vectors_mutex);
  ReservedMemory memory;
  memory.bytes_ = state_->vectors.spare_capacity();
  return memory;
}

void QuantizedIndex::ReservedMemory::fault_in() const {
  retrieval::fault_in(bytes_.data(), bytes_.size());
}

bool QuantizedIndex::remove(std::string_view id) {
  State& s = *state_;
  const State::AllLocks locks(s);
  return s.remove(id);
}

std::size_t QuantizedIndex::remove_batch(std::span<const std::string> ids) {
  State& s = *state_;
  const State::AllLocks locks(s);
  std::size_t removed = 0;
  for (const auto& id : ids) removed += s.remove(id) ? 1 : 0;
  return removed;
}

void QuantizedIndex::clear() {
  // All four locks for the whole call: emptying the parts one after another would let an add
  // that slips in between leave map entries pointing past the end of the emptied lists.
  State& s = *state_;
  const State::AllLocks locks(s);
  s.ids.clear();
  s.vectors.clear();
  decltype(s.metadata)().swap(s.metadata);
  s.columns.clear();
  s.where_columns.clear();
}

std::size_t QuantizedIndex::doc_count() const {
  ReaderLock lock(state_->ids_mutex);
  return state_->ids.size();
}

std::optional<std::size_t> QuantizedIndex::position_of(std::string_view id) const {
  ReaderLock lock(state_->map_mutex);
  return state_->ids_by_id().find(id);
}

std::optional<std::string> QuantizedIndex::id_at(std::size_t position) const {
  ReaderLock lock(state_->ids_mutex);
  if (position >= state_->ids.size()) return std::nullopt;
  return std::string(state_->ids.at(position));
}

std::optional<QuantizedVector> QuantizedIndex::quantized_at(std::size_t position) const {
  ReaderLock lock(state_->vectors_mutex);
  if (position >= state_->vectors.size()) return std::nullopt;
  return state_->vectors.at(position);
}

std::optional<std::vector<float>> QuantizedIndex::vector_at(std::size_t position) const {
  auto q = quantized_at(position);
  if (!q) return std::nullopt;
  return q->to_f32();
}

std::optional<std::vector<float>> QuantizedIndex::get_vector(std::string_view id) const {
  const State& s = *state_;
  ReaderLock map_lock(s.map_mutex);
  ReaderLock vectors_lock(s.vectors_mutex);
  const auto position = s.ids_by_id().find(id);
  if (!position || *position >= s.vectors.size()) return std::nullopt;
  return s.vectors.at(*position).to_f32();
}

std::optional<nlohmann::json> QuantizedIndex::get_metadata(std::string_view id) const {
  const State& s = *state_;
  ReaderLock map_lock(s.map_mutex);
  ReaderLock metadata_lock(s.metadata_mutex);
  const auto position = s.ids_by_id().find(id);
  if (!position) return std::nullopt;
  if (const nlohmann::json* meta = s.metadata_at(*position)) return *meta;
  return std::nullopt;
}

Status QuantizedIndex::check_invariants() const {
  const State& s = *state_;
  ReaderLock map_lock(s.map_mutex);
  ReaderLock ids_lock(s.ids_mutex);
  ReaderLock vectors_lock(s.vectors_mutex);
  ReaderLock metadata_lock(s.metadata_mutex);
  const std::size_t n = s.ids.size();
  if (s.vectors.size() != n || s.metadata.size() != n || s.columns.size() != n ||
      s.where_columns.size() != n) {
    return fail("list lengths differ: ids " + std::to_string(n) + ", vectors " +
                std::to_string(s.vectors.size()) + ", metadata " +
                std::to_string(s.metadata.size()) + ", filter columns " +
                std::to_string(s.columns.size()) + ", where columns " +
                std::to_string(s.where_columns.size()));
  }
  ZORV_RETURN_IF_ERROR(s.where_columns.check_invariants());
  for (std::size_t p = 0; p < n; ++p) {
    const auto found = s.ids.find(s.ids.at(p));
    if (found != p) {
      return fail("id '" + std::string(s.ids.at(p)) + "' at position " + std::to_string(p) +
                  " is not mapped to it");
    }
  }
  return {};
}

}  // namespace zorv::embedder::retrieval
