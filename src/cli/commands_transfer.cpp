// `export` and `import`: a namespace's documents to and from a JSON Lines file
// (cli/jsonl_transfer.h), for moving them between machines and models.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cli/commands.h"
#include "cli/jsonl_transfer.h"
#include "cli/service_client.h"
#include "protocol/paths.h"

namespace zorv::cli {
namespace {
using nlohmann::json;

// Export holds one page in memory at a time and writes it before asking for the next.
constexpr std::size_t kExportPage = 500;
// Documents per "index.add" (each embedded by the daemon) and per "vectors.add".
constexpr std::size_t kImportBatch = 100;
constexpr std::size_t kImportVectorBatch = 500;

// Counts on one line of standard error, redrawn in place on a terminal.
class Counter {
 public:
  // The terminal check is made once; with standard error redirected, show and done write nothing,
  // so logs get no control sequences.
  explicit Counter(std::string label)
      : label_(std::move(label)), terminal_(::isatty(STDERR_FILENO) == 1) {}
  void show(std::size_t n) const {
    // The carriage return and the erase sequence clear the old line first. No newline follows, so
    // done must run before a closing message is printed.
    if (terminal_) fmt::print(stderr, "\r\033[K{}: {} documents", label_, n);
  }
  void done() const {
    if (terminal_) fmt::print(stderr, "\r\033[K");
  }

 private:
  std::string label_;
  bool terminal_;
};

// Writes all of `data` to `fd`.
bool write_all(int fd, std::string_view data) {
  // A write may take only part of the data, so the rest is offered again until none is left; empty
  // data succeeds at once.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string not_found(const std::string& ns) {
  return "namespace '" + ns + "' not found";
}

}  // namespace

// Pages through index.list, writing each page out before the next request. A failure removes the
// unfinished file, but lines already sent to standard output stay there.
int run_export(const protocol::Config& config, const TransferArgs& args) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  const std::string ns = args.name_space.value_or("default");
  const bool to_stdout = args.path == "-";
  // The file is new and only its owner may read it: it holds every text of the namespace.
  int fd = STDOUT_FILENO;
  if (!to_stdout) {
    // O_EXCL makes the open fail if the path exists, so an earlier export is not overwritten and
    // the cleanup below does not delete a file that was there before.
    fd = ::open(args.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return report_error(args.path + ": " + std::strerror(errno));
  }
  // Callers build the message before this runs, so the close and unlink cannot disturb the errno
  // text in it.
  auto fail_export = [&](const std::string& message) {
    if (!to_stdout) {
      ::close(fd);
      ::unlink(args.path.c_str());
    }
    return report_error(message);
  };

  Counter counter("export");
  std::size_t exported = 0;
  // The same parameters serve every page; only "after" is added or replaced between calls.
  json params = {{"namespace", ns}, {"limit", kExportPage}, {"vectors", args.vectors}};
  for (;;) {
    auto page = service->call("index.list", params);
    if (!page && page.error().code == kNamespaceNotFound) return fail_export(not_found(ns));
    if (!page) return fail_export(describe(page.error(), "index.list"));
    std::string lines;
    for (const auto& doc : page->value("docs", json::array())) {
      lines += transfer_line(doc);
      lines += '\n';
      ++exported;
    }
    if (!write_all(fd, lines)) return fail_export(args.path + ": " + std::strerror(errno));
    counter.show(exported);
    // The cursor is handed back as received. A missing or non-string "next" marks the last page.
    const json next = page->value("next", json());
    if (!next.is_string()) break;
    params["after"] = next;
  }
  counter.done();
  // With standard output as the target no summary is printed, since it would mix with the exported
  // lines.
  if (!to_stdout) {
    // Success is reported only after fsync and close, because data accepted by write can still
    // fail to reach the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      ::unlink(args.path.c_str());
      return report_error(args.path + ": " + std::strerror(errno));
    }
    fmt::print("Exported {} documents of '{}' to {}.\n", exported, ns, args.path);
  }
  return 0;
}

int run_import(const protocol::Config& config, const TransferArgs& args) {
  // The whole file is checked before anything is sent, so that a bad line changes nothing.
  std::ifstream in(args.path, std::ios::binary);
  if (!in) return report_error(args.path + ": " + std::strerror(errno));
  std::size_t line_number = 0;
  std::size_t without_text = 0;
  for (std::string line; std::getline(in, line);) {
    // Empty lines are counted too, so the number matches the file: a bad line after one document
    // and one blank line is reported as 3.
    ++line_number;
    if (line.empty()) continue;
    auto doc = parse_transfer_line(line, args.vectors);
    if (!doc) {
      return report_error(fmt::format("{}:{}: {}", args.path, line_number, doc.error().chain()));
    }
    // Counted only in this pass; the second pass skips the same documents silently.
    if (!args.vectors && doc->text.empty()) ++without_text;
  }
  // getline stops the same way at the end of the file and on a read error; only bad() tells them
  // apart.
  if (in.bad()) return report_error(args.path + ": read failed");

  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  const std::string ns = args.name_space.value_or("default");
  const std::string method = args.vectors ? "vectors.add" : "index.add";
  const std::size_t batch = args.vectors ? kImportVectorBatch : kImportBatch;
  Counter counter("import");
  std::size_t imported = 0;
  json items = json::array();
  // Sends the collected items and empties the list on success. An empty list counts as success,
  // which lets the last call below be unconditional. On failure the error is already reported, and
  // batches added earlier stay in the namespace.
  auto send = [&]() -> bool {
    if (items.empty()) return true;
    const json params = args.vectors ? json{{"entries", items}, {"namespace", ns}}
                                     : json{{"docs", items}, {"namespace", ns}};
    auto added = service->call(method, params);
    if (!added) {
      report_error(added.error().code == kNamespaceNotFound ? not_found(ns) + " (create it first)"
                                                            : describe(added.error(), method));
      return false;
    }
    imported += items.size();
    items = json::array();
    counter.show(imported);
    return true;
  };

  // The first pass ended with the end and fail bits set. They must be cleared before seekg, which
  // does nothing on a failed stream.
  in.clear();
  in.seekg(0);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto doc = parse_transfer_line(line, args.vectors);
    // This line parsed in the first pass, so a failure now means that the content is different.
    if (!doc) return report_error(args.path + " changed while it was read");
    if (args.vectors) {
      json entry{{"id", doc->id}, {"text", doc->text}, {"vector", *doc->vector}};
      // Absent metadata is left out of the entry, not sent as null.
      if (doc->metadata) entry["metadata"] = *doc->metadata;
      items.push_back(std::move(entry));
    } else {
      // A text is what the current model embeds; documents without one cannot come along.
      if (doc->text.empty()) continue;
      json entry{{"id", doc->id}, {"text", doc->text}};
      if (doc->metadata) entry["metadata"] = *doc->metadata;
      items.push_back(std::move(entry));
    }
    if (items.size() >= batch && !send()) return 1;
  }
  // Sends the remainder: 250 documents with text go out as 100 and 100 in the loop and 50 here.
  if (!send()) return 1;
  counter.done();
  std::string skipped;
  if (without_text > 0) {
    skipped = fmt::format(" ({} without text skipped: they can only come along with --vectors)",
                          without_text);
  }
  fmt::print("Imported {} documents into '{}'{}.\n", imported, ns, skipped);
  return 0;
}

}  // namespace zorv::cli
