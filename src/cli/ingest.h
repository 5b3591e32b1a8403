#pragma once
// Ingestion of a tree of text files into a namespace: files are chunked, chunks go in with
// "index.add" in batches well under the service's body limit, and each file's content hash is
// kept in the namespace's key-value store so that a second run only touches what changed.
//
// Chunk ids are "<relative path>::<chunk number>" (numbers from 0), metadata {"chunk": number as
// text, "path": relative path}. A file's record ({"chunks": n, "sha256": hex} under
// kIngestKeyPrefix + relative path) is written only after all of its chunks are in, and after the
// chunks beyond its new count were deleted, so an interrupted run leaves nothing half-recorded.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/service_client.h"
#include "cli/text_chunker.h"

namespace zorv::cli {

inline constexpr std::string_view kIngestKeyPrefix = "zorv_embedder.ingest:";

struct IngestOptions {
  std::string name_space;
  std::optional<int> quality;  // used when the namespace has to be created (default 1)
  ChunkOptions chunks;
  std::vector<std::string> includes;
  bool prune = false;
  std::size_t max_batch_bytes = 1 << 20;  // JSON bytes of the docs of one "index.add"
  std::size_t max_batch_docs = 256;
};

struct IngestProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::size_t chunks = 0;  // chunks sent so far
  std::uintmax_t bytes_done = 0;
  std::uintmax_t bytes_total = 0;
  std::chrono::steady_clock::duration elapsed{};
};

struct IngestSummary {
  std::size_t added = 0;  // files new or changed whose chunks are all in
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  std::size_t skipped_binary = 0;
  std::size_t skipped_not_utf8 = 0;
  std::size_t unreadable = 0;
  std::size_t removed = 0;  // files pruned
  std::size_t chunks = 0;   // chunks sent
  std::size_t chunks_deleted = 0;
  std::uintmax_t bytes = 0;  // text bytes of the files sent
  double seconds = 0;
  bool interrupted = false;
};

struct IngestHooks {
  std::function<void(const IngestProgress&)> progress;  // after every file and batch
  std::function<void(const std::string&)> note;         // one line about one file
  const std::atomic<bool>* stop = nullptr;              // set to stop after the current batch
};

// Errors end the run (missing path, service failures); what was fully sent stays recorded.
Result<IngestSummary> ingest(ServiceClient& service, const std::vector<std::string>& paths,
                             const IngestOptions& options, const IngestHooks& hooks);

// Lowercase hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace zorv::cli
