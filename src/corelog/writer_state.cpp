/*
 * Keeps a map of open files beside a list ordered by last use, and routes each record through
 * both. A write finds or opens its file, appends to the buffer, and rotates once the size limit is
 * reached. Each map entry holds its own position in the list and the list points back at map
 * entries, so the two must change together; closing a file is the one place that removes from
 * both.
 */
#include "corelog/writer_state.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace zorv::corelog {

std::string rotated_path(std::string_view path, std::size_t n) {
  std::string out(path);
  out += '.';
  out += std::to_string(n);
  return out;
}

WriterState::WriterState(WriterLimits limits) : limits_(limits) {
  // With a limit of 0 the eviction loop would close the file just opened and hand back a dangling
  // pointer.
  if (limits_.max_open_files == 0) limits_.max_open_files = 1;
}

WriterState::~WriterState() {
  while (!files_.empty()) close(files_.begin());
}

void WriterState::touch(std::string_view path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  recency_.splice(recency_.begin(), recency_, it->second.recency);
}

void WriterState::close(Map::iterator it) {
  (void)it->second.file->flush();  // a failure here only costs the buffered lines
  // The list position is stored in the map entry, so it must be used before the entry is erased.
  recency_.erase(it->second.recency);
  files_.erase(it);
}

LogResult<OpenFile*> WriterState::open_or_touch(std::string_view path) {
  // Records mostly come in runs for one file: check the most recent one before hashing.
  if (!recency_.empty() && recency_.front()->first == path) {
    return recency_.front()->second.file.get();
  }
  if (auto it = files_.find(path); it != files_.end()) {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second.file.get();
  }
  auto opened = OpenFile::open(std::string(path), limits_.buffer_size);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto [it, inserted] = files_.emplace(std::string(path), Entry{std::move(*opened), {}});
  // Pointers to unordered_map elements survive rehashing, so the list can hold them while the map
  // grows.
  recency_.push_front(&*it);
  it->second.recency = recency_.begin();
  OpenFile* file = it->second.file.get();
  // The new file is at the front and the limit is at least 1, so it is never the one evicted.
  while (files_.size() > limits_.max_open_files) {
    close(files_.find(recency_.back()->first));
  }
  return file;
}

LogResult<> WriterState::write_record(std::string_view path, std::string_view bytes) {
  auto file = open_or_touch(path);
  if (!file) return std::unexpected(std::move(file).error());
  if (auto st = (*file)->append(bytes); !st) return st;
  if ((*file)->size() >= limits_.rotate_size) return rotate(std::string(path));
  return {};
}

LogResult<> WriterState::rotate(std::string path) {
  // Closing first flushes the buffered lines, so they move along with the renamed file.
  if (auto it = files_.find(path); it != files_.end()) close(it);
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (limits_.keep_rotated == 0) {
    fs::remove(path, ignored);
    return {};
  }
  fs::remove(rotated_path(path, limits_.keep_rotated), ignored);
  // Goes from the oldest down so that no copy overwrites another: with 8 kept, .7 becomes .8, then
  // .6 becomes .7, down to .1 becoming .2. With 1 kept the loop does not run.
  for (std::size_t k = limits_.keep_rotated - 1; k >= 1; --k) {
    const std::string from = rotated_path(path, k);
    if (fs::exists(from, ignored)) fs::rename(from, rotated_path(path, k + 1), ignored);
  }
  // A file that is already gone leaves nothing to rotate and counts as success.
  if (std::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(LoggerError::io_errno("rotate " + path, errno));
  }
  return {};
}

LogResult<> WriterState::flush_all() {
  LogResult<> first;
  for (auto& [path, entry] : files_) {
    if (auto st = entry.file->flush(); !st && first) first = std::move(st);
  }
  return first;
}

LogResult<> WriterState::fsync_all() {
  LogResult<> first;
  for (auto& [path, entry] : files_) {
    if (auto st = entry.file->fsync(); !st && first) first = std::move(st);
  }
  return first;
}

}  // namespace zorv::corelog
