#pragma once
// Internal header of zorv_corelog.
// One log file held open by the writer thread: an append-only descriptor behind a fixed-size
// buffer, with the file's size counted as bytes on disk plus bytes buffered.
//
// Thread safety: none; only the writer thread touches open files.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corelog/logger_error.h"

namespace zorv::corelog {

class OpenFile {
 public:
  // Creates the parent directories (mode 0777 before the umask) and opens `path` for appending,
  // creating it with mode 0666 before the umask.
  static LogResult<std::unique_ptr<OpenFile>> open(std::string path, std::size_t buffer_size);

  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Closes the descriptor; bytes still buffered are lost (call flush first).
  ~OpenFile();

  // Buffers `bytes`, writing the buffer out first when they do not fit (bytes as big as the
  // buffer go straight to the file). On failure `bytes` are lost (a part of a direct write may
  // have landed), while earlier buffered bytes that could not be written stay buffered for the
  // next attempt.
  LogResult<> append(std::string_view bytes);
  // Writes the buffer out. When the file was deleted since it was opened, it is created again
  // first, so that a removed log file costs no later lines.
  LogResult<> flush();
  LogResult<> fsync();

  std::uint64_t size() const { return size_; }
  std::size_t buffered() const { return buf_.size(); }
  const std::string& path() const { return path_; }

 private:
  OpenFile(std::string path, int fd, std::size_t buffer_size, std::uint64_t size);

  LogResult<> reopen_if_unlinked();
  LogResult<> write_out(std::string_view bytes, std::size_t& written);

  std::string path_;
  int fd_;
  std::size_t capacity_;
  std::string buf_;
  std::uint64_t size_;
};

}  // namespace zorv::corelog
