#pragma once
// The service keeps private data (stored texts, vectors, metadata, logged queries), so everything
// it and its command-line tool create is for their owner alone: folders 0700, files 0600.

#include <string>

namespace zorv {

// Masks the group and other permission bits from every file, folder and socket this process
// creates from now on, whatever umask it was started with (a stricter one stays). Call it first
// in main: SQLite, the loggers and bind() create their files with the mode that the umask leaves.
void keep_files_private();

// True when `path` exists and its group or others may read, write or enter it.
bool open_to_others(const std::string& path);

}  // namespace zorv
