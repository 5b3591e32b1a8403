#pragma once
// The in-memory search index of one namespace: every document's vector in compact form (int8
// codes with a scale, or binary16), its id and its optional metadata. Search is a full scan.
//
// Thread safety: every member may be called concurrently. The index has four reader-writer
// locks, always taken in the order id map -> id list -> vector list -> metadata list. Adds and
// removals hold all four for the whole call, so a search sees a batch entirely or not at all.
//
// Positions follow first insertion; `remove` moves the last entry into the freed position.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embedder/retrieval/filters.h"
#include "embedder/retrieval/hit.h"
#include "embedder/retrieval/quantized_vector.h"
#include "embedder/retrieval/scan_pool.h"
#include "embedder/retrieval/where.h"
#include "protocol/quality.h"

namespace zorv::embedder::retrieval {

class QuantizedIndex {
 public:
  QuantizedIndex(std::size_t dimensions, protocol::VectorPrecision precision);
  // The index of a namespace of quality level q (dimensions and precision of that level).
  static std::unique_ptr<QuantizedIndex> for_quality(protocol::QualityLevel q);
  ~QuantizedIndex();

  QuantizedIndex(const QuantizedIndex&) = delete;
  QuantizedIndex& operator=(const QuantizedIndex&) = delete;

  std::size_t dimensions() const { return dimensions_; }
  protocol::VectorPrecision precision() const { return precision_; }

  // `add_with_metadata` without metadata: an existing id loses its metadata.
  Status add(std::span<const std::string> ids, std::span<const std::vector<float>> vectors);

  // Adds or replaces entries in order. Fails before any change when the id and vector counts
  // differ; a vector of the wrong length fails the call there, leaving earlier entries added.
  // `metadata` may be shorter than `ids` (missing entries mean none); extra entries are ignored.
  Status add_with_metadata(std::span<const std::string> ids,
                           std::span<const std::vector<float>> vectors,
                           std::span<const std::optional<nlohmann::json>> metadata);

  // One entry read back from a document store: its id, its stored byte string (the form of
  // vector_to_bytes for this index's precision) and its metadata (moved from; may be null).
  struct StoredEntry {
    std::string_view id;
    std::string_view bytes;
    std::optional<nlohmann::json>* metadata = nullptr;
  };
  // Adds or replaces stored entries in order. Each vector ends up exactly as
  // add_with_metadata(bytes_to_vector(bytes)) would hold it, but is decoded into one scratch
  // buffer and encoded straight into the vector list, with no copy per entry. A byte string
  // whose decoded length is not `dimensions()` fails the call there, leaving earlier entries.
  Status add_stored(std::span<const StoredEntry> entries);

  // Replaces the vectors of the entries' ids that are present with their stored byte strings,
  // keeping their positions and metadata, all under one hold of the locks: a search sees every
  // old vector or every new one. Ids not present are skipped; `metadata` is not read. Fails
  // before any change when a byte string does not decode to `dimensions()` values. Returns how
  // many were replaced.
  Result<std::size_t> replace_stored_vectors(std::span<const StoredEntry> entries);

  // One entry; same rules as `add_with_metadata`.
  Status add_one(std::string_view id, std::span<const float> vector,
                 const std::optional<nlohmann::json>& metadata = std::nullopt);

  // The best `top_k` documents passing `filters` (empty: no filtering) and matching `where`
  // (nullptr: no condition), by descending score; equal scores keep position order; NaN scores
  // come after all others. Long scans are shared with the helpers of the scan pool. Fails only
  // when the query length is not `dimensions()`.
  Result<std::vector<Hit>> search_with_filters(std::span<const float> query, std::size_t top_k,
                                               const Filters& filters = {},
                                               const Where* where = nullptr) const;
  Result<std::vector<Hit>> search(std::span<const float> query, std::size_t top_k) const {
    return search_with_filters(query, top_k);
  }

  // How many documents match `where` (metadata list read lock), and their ids in position order
  // (id list and metadata list read locks).
  std::size_t count_where(const Where& where) const;
  std::vector<std::string> ids_where(const Where& where) const;

  // Makes room for `n` entries in all (a hint for bulk loading; takes the write locks).
  void reserve(std::size_t n);
  // Has the system back the vector memory `reserve` set aside with pages now. The kernel zeroes
  // each fresh page at its first touch, which is most of the cost of filling a large index; a
  // loader can pay it on another thread while it adds. May run beside any call that does not
  // grow the index past what was reserved (which would move the buffer); takes no lock.
  class ReservedMemory {
   public:
    std::size_t bytes() const { return bytes_.size(); }
    void fault_in() const;

   private:
    friend class QuantizedIndex;
    std::span<std::byte> bytes_;
  };
  ReservedMemory reserved_memory() const;

  // True when the id was present and is now removed.
  bool remove(std::string_view id);
  // Removes each id that is present, all under one hold of the locks (a search sees all of them
  // or none gone); returns how many were.
  std::size_t remove_batch(std::span<const std::string> ids);
  // Removes everything (all four locks, in order, for the whole call).
  void clear();

  // Number of documents (the id list's length, under its read lock only).
  std::size_t doc_count() const;

  // Position-wise access.
  std::optional<std::size_t> position_of(std::string_view id) const;
  std::optional<std::string> id_at(std::size_t position) const;
  std::optional<QuantizedVector> quantized_at(std::size_t position) const;
  std::optional<std::vector<float>> vector_at(std::size_t position) const;
  // The id's vector expanded with QuantizedVector::to_f32 (map and vector list read locks).
  std::optional<std::vector<float>> get_vector(std::string_view id) const;
  // A copy of the metadata stored for the id (nullopt when unknown or without metadata).
  std::optional<nlohmann::json> get_metadata(std::string_view id) const;

  // The pool whose helpers share long scans: ScanPool::shared() unless set; nullptr scans on the
  // calling thread alone. Set it before the index is shared.
  void set_scan_pool(ScanPool* pool) { scan_pool_ = pool; }

  // Checks the internal invariants (list lengths, map <-> id list); for tests and diagnostics.
  Status check_invariants() const;

 private:
  struct State;
  // Decodes a stored byte string into `values` (`halves` is scratch); fails when its length does
  // not match the index's dimensions.
  Status decode_stored(std::string_view bytes, std::vector<float>& values,
                       std::vector<std::uint16_t>& halves) const;

  std::size_t dimensions_;
  protocol::VectorPrecision precision_;
  std::unique_ptr<State> state_;
  ScanPool* scan_pool_;
};

}  // namespace zorv::embedder::retrieval
