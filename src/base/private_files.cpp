/*
 * Tightens the process umask and tests whether a path grants group or others any permission.
 */
#include "base/private_files.h"

#include <sys/stat.h>

namespace zorv {

void keep_files_private() {
  // umask() returns the old mask only by setting a new one, hence two calls.
  const mode_t previous = ::umask(077);
  ::umask(previous | 077);
}

bool open_to_others(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 077) != 0;
}

}  // namespace zorv
