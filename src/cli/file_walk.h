#pragma once
// Collects the files to ingest from the paths given on the command line. A file argument stands
// for itself (its relative path is its name); a folder is walked recursively (its files' relative
// paths are taken from the folder, with "/" separators). Hidden files and folders (names starting
// with ".") inside a walked folder are left out; symbolic links to folders are not followed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zorv::cli {

struct FoundFile {
  std::filesystem::path path;  // as reachable from the working directory
  std::string relative;        // the id prefix: path relative to its argument
  std::uintmax_t size = 0;
};

// Fails with "<path>: no such file or directory" for an argument that does not exist. `includes`
// are shell globs; when any are given a file is kept only if one matches its relative path or its
// name. The result is sorted by relative path; a relative path met twice keeps its first file.
Result<std::vector<FoundFile>> find_files(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& includes);

}  // namespace zorv::cli
