/*
 * Turns command-line paths into one sorted list of files with unique relative paths. Each argument
 * is either taken as a single file or walked as a folder, and both routes pass through the same
 * glob filter. Sorting and removal of duplicates happen once at the end, across all arguments.
 */
#include "cli/file_walk.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace zorv::cli {
namespace fs = std::filesystem;
namespace {

// With flags 0, fnmatch lets "*" match "/" too, so "*.md" accepts "sub/deep/c.md" by its path. The
// try on the bare name lets "c.*" accept that file as well.
bool included(const std::string& relative, const std::vector<std::string>& includes) {
  if (includes.empty()) return true;
  std::string name = fs::path(relative).filename().string();
  return std::any_of(includes.begin(), includes.end(), [&](const std::string& glob) {
    return fnmatch(glob.c_str(), relative.c_str(), 0) == 0 ||
           fnmatch(glob.c_str(), name.c_str(), 0) == 0;
  });
}

// A failed size query gives 0 instead of an error, so the file stays in the list.
std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

Result<std::vector<FoundFile>> find_files(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& includes) {
  std::vector<FoundFile> found;
  for (const auto& argument : arguments) {
    fs::path root(argument);
    std::error_code ec;
    auto status = fs::status(root, ec);
    if (ec || !fs::exists(status)) return fail(argument + ": no such file or directory");
    // The hidden-name test applies only to entries inside a walked folder, so a file named
    // directly is kept even if its name starts with ".".
    if (fs::is_regular_file(status)) {
      std::string relative = root.filename().string();
      if (included(relative, includes)) found.push_back({root, relative, size_of(root)});
      continue;
    }
    if (!fs::is_directory(status)) return fail(argument + ": not a regular file or folder");
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return fail(argument + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return fail(argument + ": " + ec.message());
      const auto& entry = *it;
      std::string name = entry.path().filename().string();
      if (name.starts_with(".")) {
        // `continue` alone would skip only the folder's own entry; the walk would still descend
        // into it.
        if (entry.is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (!entry.is_regular_file(ec)) continue;
      std::string relative = entry.path().lexically_relative(root).generic_string();
      if (included(relative, includes)) {
        found.push_back({entry.path(), relative, size_of(entry.path())});
      }
    }
  }
  // Stability makes the first argument win: if folders x and y both hold a.md, the one from x
  // stays in front and the pass below drops the other.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundFile& a, const FoundFile& b) { return a.relative < b.relative; });
  std::set<std::string> seen;
  std::erase_if(found, [&](const FoundFile& f) { return !seen.insert(f.relative).second; });
  return found;
}

}  // namespace zorv::cli
