/*
 * Collects log lines in memory and writes them to an append-only file. append() calls flush() when
 * new bytes don't fit; flush() checks that the file still has a name, then hands the buffer to
 * write_out(). Bytes are counted in size_ when they are buffered, so a plain flush leaves it
 * unchanged.
 */
#include "corelog/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zorv::corelog {
namespace {

struct Opened {
  int fd;
  std::uint64_t size;
};

LogResult<Opened> open_for_append(const std::string& path) {
  // A bare name, or one directly under "/", has no parent to create. Reopening passes here too, so
  // a deleted directory comes back with its file.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash != 0) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path.substr(0, slash)), ec);
    if (ec) return std::unexpected(LoggerError::io("create directory for " + path, ec));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(LoggerError::io_errno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(LoggerError::io_errno("stat " + path, err));
  }
  return Opened{fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0};
}

}  // namespace

LogResult<std::unique_ptr<OpenFile>> OpenFile::open(std::string path, std::size_t buffer_size) {
  auto opened = open_for_append(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::unique_ptr<OpenFile>(
      new OpenFile(std::move(path), opened->fd, buffer_size, opened->size));
}

OpenFile::OpenFile(std::string path, int fd, std::size_t buffer_size, std::uint64_t size)
    : path_(std::move(path)), fd_(fd), capacity_(buffer_size), size_(size) {
  // append() never lets the buffer grow past capacity_, so this one allocation lasts.
  buf_.reserve(capacity_);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// One write() may take only part of the bytes, hence the loop. `written` is right on failure too,
// and callers rely on it to account for what landed.
LogResult<> OpenFile::write_out(std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LoggerError::io_errno("write " + path_, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

LogResult<> OpenFile::reopen_if_unlinked() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(LoggerError::io_errno("stat " + path_, errno));
  // A renamed file still has a link and is kept; only a deleted one is replaced.
  if (st.st_nlink != 0) return {};
  auto opened = open_for_append(path_);
  if (!opened) return std::unexpected(std::move(opened).error());
  ::close(fd_);
  // The old descriptor is given up only after the new open succeeded, so a failure leaves fd_
  // usable.
  fd_ = opened->fd;
  size_ = opened->size + buf_.size();
  return {};
}

LogResult<> OpenFile::flush() {
  if (buf_.empty()) return {};
  if (auto st = reopen_if_unlinked(); !st) return st;
  std::size_t written = 0;
  auto st = write_out(buf_, written);
  // Removes only what landed: if 60 of 100 bytes were written, the other 40 wait for the next
  // attempt and nothing is written twice.
  buf_.erase(0, written);
  return st;
}

LogResult<> OpenFile::append(std::string_view bytes) {
  if (buf_.size() + bytes.size() > capacity_) {
    if (auto st = flush(); !st) return st;
  }
  if (bytes.size() >= capacity_) {
    // Too big for the buffer: straight to the file (the buffer is empty here).
    if (auto st = reopen_if_unlinked(); !st) return st;
    std::size_t written = 0;
    auto st = write_out(bytes, written);
    size_ += written;
    return st;
  }
  buf_.append(bytes);
  size_ += bytes.size();
  return {};
}

// Covers only bytes already written; buffered ones need flush() first.
LogResult<> OpenFile::fsync() {
  if (::fsync(fd_) != 0) return std::unexpected(LoggerError::io_errno("fsync " + path_, errno));
  return {};
}

}  // namespace zorv::corelog
