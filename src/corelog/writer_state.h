#pragma once
// The files of the writer thread: which are open, in which order they were used, and the writes,
// evictions and rotations on them.
//
// Thread safety: none; owned by the writer thread alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corelog/logger_error.h"
#include "corelog/open_file.h"

namespace zorv::corelog {

struct WriterLimits {
  std::size_t max_open_files = 128;
  std::uint64_t rotate_size = 268'435'456;  // a file this big or bigger is rotated
  std::size_t keep_rotated = 8;             // rotated files kept per name: path.1 .. path.N
  std::size_t buffer_size = 262'144;        // write buffer per open file
  bool fsync = false;                       // fsync every file when the writer ends
};

// "<path>.<n>", the n-th most recent rotated copy of `path`.
std::string rotated_path(std::string_view path, std::size_t n);

class WriterState {
 public:
  explicit WriterState(WriterLimits limits = {});
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;
  // Flushes and closes every open file, ignoring failures.
  ~WriterState();

  // Appends `bytes` to the file at `path`, opening it (and closing the least recently used file
  // when too many are open) as needed, and rotates the file once it reaches the size limit.
  // Failures are Io errors; the bytes of a failed write are lost, and the next write to the same
  // path tries again.
  LogResult<> write_record(std::string_view path, std::string_view bytes);
  // Writes out every buffer; returns the first failure after trying every file.
  LogResult<> flush_all();
  // Syncs every open file to its device; returns the first failure after trying every file.
  LogResult<> fsync_all();
  // Marks an open path as the most recently used; does nothing for a path that is not open.
  void touch(std::string_view path);

  const WriterLimits& limits() const { return limits_; }
  std::size_t open_file_count() const { return files_.size(); }
  bool is_open(std::string_view path) const { return files_.contains(path); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry;
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  struct Entry {
    std::unique_ptr<OpenFile> file;
    std::list<Map::value_type*>::iterator recency;
  };

  LogResult<OpenFile*> open_or_touch(std::string_view path);
  void close(Map::iterator it);  // flushes (ignoring failure), closes, forgets
  LogResult<> rotate(std::string path);

  WriterLimits limits_;
  Map files_;
  std::list<Map::value_type*> recency_;  // most recently used first
};

}  // namespace zorv::corelog
