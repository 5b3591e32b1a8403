/*
 * Runs the ingest and search commands. Ingest checks the service's health, passes the paths and a
 * set of hooks to the ingest loop, and turns the returned summary into printed totals and an exit
 * status. While it runs, a SIGINT handler sets a process-wide flag that the loop receives as its
 * stop signal. Search sends one call and prints the answer as JSON or as a numbered list, with the
 * query's words highlighted when colour is on.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/service_client.h"
#include "protocol/paths.h"

namespace zorv::cli {
namespace {

// Set by the signal handler and handed to the ingest loop through hooks.stop.
std::atomic<bool> g_stop{false};

extern "C" void on_interrupt(int) {
  g_stop.store(true);
  // A second Ctrl+C ends the program at once.
  std::signal(SIGINT, SIG_DFL);
}

std::string lower(std::string s) {
  // The cast keeps bytes from 0x80 up from reaching tolower as negative values, which would be
  // undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `text` with every word of the query (case-insensitive, two letters or more) in bold yellow.
std::string highlight(const std::string& text, const std::string& query) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, so it is stored by the same branch as the others.
  for (char c : query + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      word += c;
    } else {
      // The size is in bytes: a lone "a" is dropped, while a single non-ASCII character takes at
      // least 2 and is kept.
      if (word.size() >= 2) words.push_back(lower(word));
      word.clear();
    }
  }
  // Lowering replaces byte for byte, so an index into the lowered copy is valid in the original
  // text as well.
  std::string lowered = lower(text);
  std::string out;
  std::size_t i = 0;
  auto is_word = [&](std::size_t k) {
    return k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) ||
                               static_cast<unsigned char>(text[k]) >= 0x80);
  };
  while (i < text.size()) {
    std::size_t match = 0;
    // A match must begin and end at a word edge: the query "cat" marks neither "concat" nor
    // "cats".
    if (i == 0 || !is_word(i - 1)) {
      for (const auto& w : words) {
        if (lowered.compare(i, w.size(), w) == 0 && !is_word(i + w.size())) match = w.size();
      }
    }
    if (match > 0) {
      out += "\033[1;33m" + text.substr(i, match) + "\033[0m";
      i += match;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

int run_ingest(const protocol::Config& config, const IngestArgs& args) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  if (auto health = service->health(); !health) return report_error(health.error().message);

  bool terminal = ::isatty(STDERR_FILENO) == 1;
  ProgressPrinter printer(
      stderr, terminal,
      std::chrono::milliseconds(static_cast<long>(args.progress_interval_s * 1000)));
  IngestHooks hooks;
  hooks.progress = [&](const IngestProgress& p) { printer.update(p); };
  hooks.note = [&](const std::string& line) { printer.note(line); };
  hooks.stop = &g_stop;
  // Cleared before the handler is installed; doing it afterwards could wipe out an early Ctrl+C.
  g_stop.store(false);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR, which
  // helps the current batch to finish.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);
  auto summary = ingest(*service, args.paths, args.options, hooks);
  // Restores the earlier handling, which also undoes the SIG_DFL that a first Ctrl+C has set.
  sigaction(SIGINT, &previous, nullptr);
  printer.finish();
  if (!summary) return report_error(summary.error().chain());

  const auto& s = *summary;
  if (s.interrupted) fmt::print("interrupted: stopped after the current batch\n");
  fmt::print(
      "files: {} added, {} changed, {} unchanged, {} skipped ({} binary, {} not UTF-8, {} "
      "unreadable), {} removed\n",
      s.added, s.changed, s.unchanged, s.skipped_binary + s.skipped_not_utf8 + s.unreadable,
      s.skipped_binary, s.skipped_not_utf8, s.unreadable, s.removed);
  double mb = static_cast<double>(s.bytes) / 1048576.0;
  // A run measured at 0 seconds prints rates of 0.0, which avoids a division by zero.
  fmt::print("chunks: {} sent, {} deleted; {:.2f} MB in {:.2f} s ({:.1f} chunks/s, {:.2f} MB/s)\n",
             s.chunks, s.chunks_deleted, mb, s.seconds,
             s.seconds > 0 ? static_cast<double>(s.chunks) / s.seconds : 0.0,
             s.seconds > 0 ? mb / s.seconds : 0.0);
  // 130 is the shell convention for SIGINT (128 + 2) and takes precedence over the 1 for
  // unreadable files. Files skipped as binary or not UTF-8 leave the status at 0.
  if (s.interrupted) return 130;
  return s.unreadable > 0 ? 1 : 0;
}

int run_search(const protocol::Config& config, const SearchArgs& args) {
  // Arguments are checked first, so a bad one is reported without connecting.
  auto params = search_params(args);
  if (!params) return report_error(params.error());
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  auto result = service->call("search", *params);
  if (!result && result.error().code == kNamespaceNotFound) {
    return report_error("namespace '" + args.name_space +
                        "' not found (put documents in it with `zorv_embedder ingest`)");
  }
  if (!result) return report_error(describe(result.error(), "search"));
  if (args.json) {
    fmt::print("{}\n", result->dump(2));
    return 0;
  }
  bool color = ::isatty(STDOUT_FILENO) == 1 && !config.no_color;
  // Counts the hits printed, not those received: skipped ones leave no gap in the numbering, and
  // if all are skipped the command says "no hits".
  int rank = 0;
  for (const auto& hit : result->value("hits", nlohmann::json::array())) {
    // A document deleted since the service started keeps its vector until the next start, but
    // no text: it is no longer part of the namespace.
    if (!hit.contains("text") || !hit["text"].is_string()) continue;
    std::string text = hit["text"].get<std::string>();
    std::string id = hit.value("id", "");
    double score =
        hit.contains("score") && hit["score"].is_number() ? hit["score"].get<double>() : 0.0;
    fmt::print("{}. {:.4f}  {}\n", ++rank, score, color ? "\033[1m" + id + "\033[0m" : id);
    std::string shown = color ? highlight(text, args.query) : text;
    std::string indented = "   ";
    for (char c : shown) {
      indented += c;
      if (c == '\n') indented += "   ";
    }
    fmt::print("{}\n\n", indented);
  }
  if (rank == 0) fmt::print("no hits\n");
  return 0;
}

}  // namespace zorv::cli
