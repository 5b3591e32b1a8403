// zorv_embedder: starts and stops the service, ingests folders of text files, searches, deletes
// documents by metadata, and follows jobs and the operation log, over the service's Unix socket.

#include <CLI/CLI.hpp>

#include "base/private_files.h"
#include "cli/commands.h"
#include "cli/where_option.h"
#include "protocol/config.h"

namespace {

// A CLI11 check from one of the tool's parsers: a value the parser rejects is a usage error of
// the option, with the parser's reason.
template <class Parse>
CLI::Validator checked_by(Parse parse) {
  // CLI11 reads an empty string as acceptance and any other as the reason for the refusal. The
  // parsed value is dropped, and the text, though passed by mutable reference, is left as typed,
  // so the option still stores what the user wrote.
  return CLI::Validator(
      [parse](std::string& text) {
        auto parsed = parse(text);
        return parsed ? std::string() : parsed.error();
      },
      "");
}

}  // namespace

// Declares the whole command line, parses it once, then runs the chosen subcommand and returns its
// result as the exit status. add_option and add_flag keep references to the variables they are
// given, so the argument structs and optionals must be declared out here and stay alive until
// parsing has filled them.
int main(int argc, char** argv) {
  using namespace zorv::cli;
  // Also what the programs that `start` launches inherit.
  zorv::keep_files_private();
  CLI::App app{"zorv_embedder: command-line client of zorv_embedder_server"};
  app.set_version_flag("--version", std::string("zorv_embedder ") + ZORV_VERSION);
  // Zero subcommands must be allowed, as --start works without one and a bare call prints the
  // help. More than one is a usage error, which lets the dispatch at the end test them one after
  // another.
  app.require_subcommand(0, 1);

  // The flag and the subcommand both lead to run_start. Since they are tested first, --start given
  // together with another subcommand starts the service and does not run that subcommand.
  bool start_flag = false;
  app.add_flag("--start", start_flag, "Start zorv_embedderd and zorv_embedder_server");
  auto* start = app.add_subcommand("start", "Start zorv_embedderd and zorv_embedder_server");
  auto* stop = app.add_subcommand("stop", "Stop the programs that start began");
  auto* status = app.add_subcommand("status", "Health, namespaces, memory and the daemon URL");

  IngestArgs ingest_args;
  // Kept apart from ingest_args so that an absent --quality can be told from a given one; it is
  // copied over only after parsing.
  std::optional<int> quality;
  auto* ingest = app.add_subcommand("ingest", "Put the text files of folders into a namespace");
  ingest->add_option("paths", ingest_args.paths, "Files and folders")->required();
  ingest->add_option("--namespace,-n", ingest_args.options.name_space, "Namespace")->required();
  ingest->add_option("--quality,-q", quality, "Quality level (1-4) for a new namespace")
      ->check(CLI::Range(1, 4));
  // The limits are 64 and 1 << 20 = 1048576 bytes. capture_default_str puts the struct's initial
  // value into the help text, so changing the default in the struct is enough to change both.
  ingest
      ->add_option("--chunk-chars", ingest_args.options.chunks.max_chars, "Maximum bytes per chunk")
      ->capture_default_str()
      ->check(CLI::Range(64, 1 << 20));
  ingest
      ->add_option("--overlap", ingest_args.options.chunks.overlap,
                   "Bytes repeated from the previous chunk")
      ->capture_default_str();
  ingest->add_option("--include", ingest_args.options.includes,
                     "Only files whose path or name matches this glob (repeatable)");
  ingest->add_flag("--prune", ingest_args.options.prune,
                   "Remove the chunks of recorded files that are no longer found");
  ingest
      ->add_option("--progress-interval", ingest_args.progress_interval_s,
                   "Seconds between progress lines when not on a terminal")
      ->capture_default_str();
  ingest
      ->add_option("--batch-docs", ingest_args.options.max_batch_docs,
                   "Most chunks per index.add call")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));

  SearchArgs search_args;
  auto* search = app.add_subcommand("search", "Search a namespace");
  search->add_option("query", search_args.query, "What to look for")->required();
  search->add_option("--namespace,-n", search_args.name_space, "Namespace")->required();
  search->add_option("-k,--top-k", search_args.top_k, "Number of hits")->capture_default_str();
  search->add_flag("--rerank", search_args.rerank, "Rerank the candidates");
  search->add_option("--filter", search_args.filters, "key=value on metadata (repeatable)");
  search->add_flag("--json", search_args.json, "Print the service's answer as JSON");
  // The names are compared exactly, so "Dense" is refused. The default comes from SearchArgs,
  // where it is "hybrid".
  search
      ->add_option("--mode", search_args.mode,
                   "hybrid (words and meaning), keyword (words) or dense (meaning)")
      ->check(CLI::IsMember({"dense", "keyword", "hybrid"}))
      ->capture_default_str();
  // checked_by calls its parser with the text alone, so this lambda fixes the second argument. A
  // search may pass an empty object, which is then sent as an empty "where" member.
  auto where_object = [](const std::string& text) {
    return parse_where(text, EmptyWhere::allowed);
  };
  // The check only decides whether the text is acceptable; SearchArgs keeps it as a string and
  // search_params() parses it again for the request.
  search
      ->add_option("--where", search_args.where,
                   R"(Metadata filter as a JSON object, e.g. '{"year": {"$gte": 2019}}')")
      ->type_name("JSON")
      ->check(checked_by(where_object));
  // The check sees the raw text before CLI11 converts it to a double, so "nan", "inf" and "0.5x"
  // end as usage errors with the reason from parse_number.
  search->add_option("--min-score", search_args.min_score, "Drop the hits scoring below X")
      ->type_name("X")
      ->check(checked_by(parse_number));
  // Stored as text like --where and split into key and count by search_params(). With "path=2" the
  // request gets the key "path" and the count 2.
  search
      ->add_option("--max-per", search_args.max_per,
                   "KEY=N: at most N hits per value of the metadata KEY")
      ->type_name("KEY=N")
      ->check(checked_by(parse_max_per));
  search
      ->add_option("--diversity", search_args.diversity,
                   "Diversify the hits (MMR), X in (0, 1]: 1 is plain relevance")
      ->type_name("X")
      ->check(checked_by(parse_diversity));

  DeleteArgs delete_args;
  // delete and export are C++ keywords, so the variables for these subcommands are called remove
  // and export_cmd.
  auto* remove = app.add_subcommand("delete", "Delete the documents that match a metadata filter");
  // The counterpart of where_object for deleting: it passes EmptyWhere::refused, and the option is
  // required as well, so a call without a filter stops at parsing.
  auto nonempty_where_object = [](const std::string& text) {
    return parse_where(text, EmptyWhere::refused);
  };
  remove
      ->add_option("--where", delete_args.where,
                   R"(Metadata filter as a JSON object, e.g. '{"year": {"$lt": 2000}}')")
      ->required()
      ->type_name("JSON")
      ->check(checked_by(nonempty_where_object));
  remove->add_option("--namespace,-n", delete_args.name_space, "Namespace (default: default)");
  remove->add_flag("--yes,-y", delete_args.yes, "Delete without asking");

  // Stays unset without --namespace and is handed on as an optional, so the fallback to the
  // default namespace is not decided in this function. Backup and reembed do the same.
  std::optional<std::string> compact_namespace;
  auto* compact = app.add_subcommand(
      "compact", "Give back the disk space that deleted documents of a namespace took");
  compact->add_option("--namespace,-n", compact_namespace, "Namespace (default: default)");

  std::optional<std::string> backup_namespace;
  std::string backup_path;
  auto* backup =
      app.add_subcommand("backup", "Write a backup file of a namespace while the service runs");
  // The path is passed on as typed. Nothing at parse time looks at the file system, so the rule in
  // the help text is not enforced here.
  backup->add_option("path", backup_path, "The backup file to write (must not exist)")->required();
  backup->add_option("--namespace,-n", backup_namespace, "Namespace (default: default)");

  UiArgs ui_args;
  auto* ui = app.add_subcommand("ui", "Serve the web console on this machine's loopback address");
  ui->add_option("--port", ui_args.port, "Port (0: any free one)")->capture_default_str();
  ui->add_flag("--open", ui_args.open, "Open it in the desktop's browser");
  ui->add_flag("--ipv6", ui_args.ipv6, "Listen on [::1] instead of 127.0.0.1");

  // Export and import share this type but need an instance each, because both subcommands are
  // registered before it is known which one will run. The vectors flag means writing them in one
  // and taking them in the other.
  TransferArgs export_args;
  auto* export_cmd = app.add_subcommand(
      "export", "Write the documents of a namespace to a JSON Lines file (id, text, metadata)");
  export_cmd
      ->add_option("path", export_args.path, "The file to write (must not exist; - for stdout)")
      ->required();
  export_cmd->add_option("--namespace,-n", export_args.name_space, "Namespace (default: default)");
  export_cmd->add_flag("--vectors", export_args.vectors, "Include each document's vector");

  TransferArgs import_args;
  auto* import_cmd = app.add_subcommand(
      "import", "Add the documents of a JSON Lines file to a namespace, embedding their texts");
  import_cmd->add_option("path", import_args.path, "The file to read")->required();
  import_cmd->add_option("--namespace,-n", import_args.name_space, "Namespace (default: default)");
  import_cmd->add_flag("--vectors", import_args.vectors,
                       "Take the file's vectors instead of embedding the texts (same model only)");

  std::optional<std::string> reembed_namespace;
  auto* reembed = app.add_subcommand(
      "reembed", "Embed every text of a namespace again with the embedding daemon's current model");
  reembed->add_option("--namespace,-n", reembed_namespace, "Namespace (default: default)");

  std::string restore_path;
  std::string restore_name;
  auto* restore = app.add_subcommand("restore", "Create a namespace from a backup file");
  restore->add_option("path", restore_path, "The backup file")->required();
  restore->add_option("--name", restore_name, "Name of the new namespace")->required();

  auto* corpus = app.add_subcommand("corpus", "The shipped TriviaQA corpus");
  // A bare "corpus" is therefore a usage error, and the dispatch only has to test corpus_load.
  corpus->require_subcommand(1);
  std::string corpus_namespace;
  // Without --count this stays empty and run_corpus_load receives no number, which differs from a
  // count of 0.
  std::optional<unsigned> corpus_count;
  auto* corpus_load = corpus->add_subcommand("load", "Load corpus pairs into a namespace");
  corpus_load->add_option("--namespace,-n", corpus_namespace, "Namespace")->required();
  corpus_load->add_option("--count", corpus_count, "Number of pairs");
  auto* jobs = app.add_subcommand("jobs", "List the background jobs");

  LogsArgs logs_args;
  auto* logs = app.add_subcommand("logs", "Print the operation log");
  logs->add_flag("--follow,-f", logs_args.follow, "Keep printing new entries");
  logs->add_option("--namespace,-n", logs_args.name_space, "Only this namespace");
  logs->add_option("--limit", logs_args.limit, "Entries to print first")->capture_default_str();

  // The macro returns from main on a parse error, and also after --help and --version. The bound
  // variables hold the user's values only below this line.
  CLI11_PARSE(app, argc, argv);
  // Without --quality the options keep the value they were constructed with.
  if (quality) ingest_args.options.quality = *quality;

  // Read after parsing, so the help, the version and usage errors do not depend on the
  // environment.
  const auto config = zorv::protocol::config_from_environment();
  // A subcommand converts to true when it was given on the command line, and at most one is. A new
  // subcommand needs its own line here, or it falls through to the help text.
  if (start_flag || *start) return run_start(config);
  if (*stop) return run_stop(config);
  if (*status) return run_status(config);
  if (*ingest) return run_ingest(config, ingest_args);
  if (*search) return run_search(config, search_args);
  if (*remove) return run_delete(config, delete_args);
  if (*compact) return run_compact(config, compact_namespace);
  if (*backup) return run_backup(config, backup_namespace, backup_path);
  if (*restore) return run_restore(config, restore_path, restore_name);
  if (*reembed) return run_reembed(config, reembed_namespace);
  if (*export_cmd) return run_export(config, export_args);
  if (*ui) return run_ui(config, ui_args);
  if (*import_cmd) return run_import(config, import_args);
  if (*corpus_load) return run_corpus_load(config, corpus_namespace, corpus_count);
  if (*jobs) return run_jobs(config);
  if (*logs) return run_logs(config, logs_args);
  // Reached when neither --start nor a subcommand was given; the status 2 lets scripts tell this
  // from a successful run.
  std::fputs(app.help().c_str(), stdout);
  return 2;
}
