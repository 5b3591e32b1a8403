#pragma once
// Whole-file operations on the table store's files, for backups and restores: a consistent copy of
// a file (live or not), a check of a file that may be damaged or foreign, and small edits of a
// copy before it is put in place. None of them goes through a Database: they work on closed
// copies, or read a live file beside its Database as any reader does.
//
// Thread safety: each call opens connections of its own; calls on different files run at once.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::tstore {

// Writes the rows of every table of `source` as of one moment into the new file `target`
// (SQLite's VACUUM INTO): compact, in rollback-journal mode, with nothing of the source's log.
// `source` may be in use: its writers go on meanwhile and nothing of their later commits is
// copied. Fails when `target` exists.
Status copy_database(const std::filesystem::path& source, const std::filesystem::path& target);

// Opens `path` read-only and runs SQLite's integrity check. Fails with a message that says why:
// not a database, damaged (with the first problems found), unreadable.
Status check_database(const std::filesystem::path& path);

// True when the file has a table of that name. Read-only.
Result<bool> has_table(const std::filesystem::path& path, std::string_view table);

// The text value under `key` of a Text -> Text table of the file (nullopt: no such row or no such
// table). Read-only.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path,
                                             std::string_view table, std::string_view key);

// Edits of a closed copy, each one transaction:
// copies every row of the listed tables of `source` into the same tables of `target`, creating
// them with the source's definitions;
Status copy_tables(const std::filesystem::path& target, const std::filesystem::path& source,
                   std::span<const std::string_view> tables);
// writes rows of a Text -> Text table (created when missing) and removes rows given no value;
Status write_texts(
    const std::filesystem::path& target, std::string_view table,
    std::span<const std::pair<std::string_view, std::optional<std::string_view>>> rows);
// drops the listed tables (those that exist) and rewrites the file without their pages.
Status drop_tables(const std::filesystem::path& target, std::span<const std::string_view> tables);

// Makes the file's contents, and its name in its directory, durable.
Status sync_file_and_directory(const std::filesystem::path& path);

}  // namespace zorv::tstore
