#pragma once
// The subcommands of zorv_embedder. Each returns the process exit status and writes its errors as
// one line on standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/ingest.h"
#include "cli/search_params.h"
#include "protocol/config.h"

namespace zorv::cli {

// Writes "zorv_embedder: <message>" to standard error and returns 1.
int report_error(const std::string& message);

int run_start(const protocol::Config& config);
int run_stop(const protocol::Config& config);
int run_status(const protocol::Config& config);

struct IngestArgs {
  std::vector<std::string> paths;
  IngestOptions options;
  double progress_interval_s = 5;
};
int run_ingest(const protocol::Config& config, const IngestArgs& args);

int run_search(const protocol::Config& config, const SearchArgs& args);

// Deletes the documents of a namespace that match a where expression, after confirmation.
struct DeleteArgs {
  std::string where;  // a non-empty JSON object
  std::optional<std::string> name_space;
  bool yes = false;  // no question asked
};
int run_delete(const protocol::Config& config, const DeleteArgs& args);

// Compacts a namespace's files (the service's default namespace without one) and prints what
// they took before and after.
int run_compact(const protocol::Config& config, const std::optional<std::string>& name_space);

// Writes a backup file of a namespace at `path` (made absolute here: the service's working
// folder is not the caller's), and creates a namespace from one.
int run_backup(const protocol::Config& config, const std::optional<std::string>& name_space,
               const std::string& path);
int run_restore(const protocol::Config& config, const std::string& path, const std::string& name);

// Writes a namespace's documents to a new JSON Lines file ("-": standard output), created so that
// only its owner can read it; and adds the documents of such a file to a namespace, embedding
// their texts with the current model, or with `vectors` taking the vectors the file holds.
struct TransferArgs {
  std::string path;
  std::optional<std::string> name_space;
  bool vectors = false;
};
int run_export(const protocol::Config& config, const TransferArgs& args);
int run_import(const protocol::Config& config, const TransferArgs& args);

// Re-embeds every text of a namespace with the daemon's current model, following the job with a
// progress bar; prints what it did.
int run_reembed(const protocol::Config& config, const std::optional<std::string>& name_space);

// Serves the web console on 127.0.0.1 (or [::1]) until Ctrl+C; prints its URL with the access
// token.
struct UiArgs {
  std::uint16_t port = 8093;  // 0: any free port
  bool open = false;          // open the URL in the desktop's browser
  bool ipv6 = false;
};
int run_ui(const protocol::Config& config, const UiArgs& args);

int run_corpus_load(const protocol::Config& config, const std::string& name_space,
                    std::optional<unsigned> count);
int run_jobs(const protocol::Config& config);

struct LogsArgs {
  bool follow = false;
  std::optional<std::string> name_space;
  unsigned limit = 50;
  double poll_s = 1;
};
int run_logs(const protocol::Config& config, const LogsArgs& args);

}  // namespace zorv::cli
