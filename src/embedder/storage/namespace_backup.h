#pragma once
// The backup file of one namespace: a single SQLite file holding a copy of its document store
// (the tables "docs", "vectors", "meta" and "namespace_info", as of one moment) and of its
// key-value store ("kvs_data", "kvs_meta", when it has one), with three rows added to
// "namespace_info" that mark it as a backup. A file without them is not a backup.

#include <array>
#include <string_view>

namespace zorv::embedder::storage {

inline constexpr std::string_view kBackupFormatKey = "backup_format";
inline constexpr std::string_view kBackupFormat = "zorv-namespace-backup 1";
inline constexpr std::string_view kBackupNamespaceKey = "backup_namespace";
inline constexpr std::string_view kBackupQualityKey = "backup_quality";

// The tables of each store inside a backup.
inline constexpr std::array<std::string_view, 4> kDocumentTables = {"docs", "vectors", "meta",
                                                                    "namespace_info"};
inline constexpr std::array<std::string_view, 2> kKeyValueTables = {"kvs_data", "kvs_meta"};

}  // namespace zorv::embedder::storage
