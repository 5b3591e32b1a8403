/*
 * Brings a namespace up to date with a set of text files. run() finds the files and makes sure the
 * namespace exists; ingest_file then compares each file's hash with its stored record and cuts new
 * or changed text into chunks, which collect in a batch. send_batch passes the batch to a
 * background call on a second connection, and acknowledge later matches confirmed chunks to their
 * files so that complete can store each record. Pruning waits until all batches are confirmed. The
 * background call uses only sender_ and its own parameters; all other state belongs to the calling
 * thread.
 */
#include "cli/ingest.h"

#include <openssl/evp.h>

#include <future>
#include <set>

#include "cli/file_walk.h"
#include "cli/text_file.h"

namespace zorv::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

Error call_error(const CallError& e, const std::string& method) {
  return Error(describe(e, method));
}

std::string chunk_id(const std::string& relative, std::size_t n) {
  return relative + "::" + std::to_string(n);
}

// A file whose chunks are on their way into the index.
struct PendingFile {
  std::string relative;
  std::string sha256;
  std::size_t chunks = 0;      // new chunk count
  std::size_t old_chunks = 0;  // chunk count recorded by the previous run
  std::size_t unsent = 0;      // chunks not yet acknowledged
  bool changed = false;        // recorded before with another hash
};

// Holds the state of one run. Options and hooks are kept by reference and must outlive the object;
// ingest() meets this by using a temporary within a single expression.
class Ingester {
 public:
  Ingester(ServiceClient& service, const IngestOptions& options, const IngestHooks& hooks)
      : service_(service),
        options_(options),
        hooks_(hooks),
        start_(Clock::now()),
        sender_(service.socket_path()) {}

  Result<IngestSummary> run(const std::vector<std::string>& paths) {
    // The walk comes first, so a mistyped path fails before a namespace is created or a chunk is
    // sent.
    auto files = find_files(paths, options_.includes);
    if (!files) return std::unexpected(files.error());
    ZORV_RETURN_IF_ERROR(ensure_namespace());
    progress_.files_total = files->size();
    for (const auto& f : *files) progress_.bytes_total += f.size;

    std::set<std::string> seen;
    for (const auto& file : *files) {
      if (stopping()) break;
      // Noted before the file is read, so one that turns out unreadable or binary still counts as
      // found, and prune leaves its earlier chunks and record alone.
      seen.insert(file.relative);
      ZORV_RETURN_IF_ERROR(ingest_file(file));
    }
    // After a stop the collected batch is not sent. Its files have not been recorded with their
    // new hash, so a later run takes them up again.
    if (!stopping()) ZORV_RETURN_IF_ERROR(send_batch());
    // Needed after a stop too: the batch already on its way may complete files, and their records
    // are written here.
    ZORV_RETURN_IF_ERROR(wait_in_flight());
    summary_.interrupted = stopping();
    // An interrupted run may not have reached every file, and prune would take the unvisited ones
    // for deleted.
    if (options_.prune && !summary_.interrupted) ZORV_RETURN_IF_ERROR(prune(seen));
    summary_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    report();
    return summary_;
  }

 private:
  bool stopping() const { return hooks_.stop != nullptr && hooks_.stop->load(); }

  void note(const std::string& line) {
    if (hooks_.note) hooks_.note(line);
  }

  void report() {
    progress_.elapsed = Clock::now() - start_;
    progress_.chunks = summary_.chunks;
    if (hooks_.progress) hooks_.progress(progress_);
  }

  std::expected<json, Error> call(const std::string& method, const json& params) {
    auto result = service_.call(method, params);
    if (!result) return std::unexpected(call_error(result.error(), method));
    return std::move(*result);
  }

  // An existing namespace keeps its quality, and a differing option only causes a note. Only the
  // not-found error leads to creation; any other failure ends the run, since it doesn't show that
  // the namespace is absent.
  Status ensure_namespace() {
    auto stats = service_.call("namespace.stats", {{"name", options_.name_space}});
    if (stats) {
      int quality = stats->value("quality", 0);
      if (options_.quality && *options_.quality != quality) {
        note("namespace '" + options_.name_space + "' exists with quality " +
             std::to_string(quality) + "; --quality " + std::to_string(*options_.quality) +
             " is ignored");
      }
      return {};
    }
    if (stats.error().code != kNamespaceNotFound) {
      return std::unexpected(call_error(stats.error(), "namespace.stats"));
    }
    auto created = call("namespace.create",
                        {{"name", options_.name_space}, {"quality", options_.quality.value_or(1)}});
    if (!created)
      return std::unexpected(
          created.error().wrap("cannot create namespace '" + options_.name_space + "'"));
    note("created namespace '" + options_.name_space + "' with quality " +
         std::to_string(created->value("quality", 1)));
    return {};
  }

  std::string record_key(const std::string& relative) const {
    return std::string(kIngestKeyPrefix) + relative;
  }

  // The record of the previous run: {"chunks", "sha256"}, or null.
  Result<json> previous_record(const std::string& relative) {
    auto got = call("kvs.get", {{"namespace", options_.name_space}, {"key", record_key(relative)}});
    if (!got) return std::unexpected(got.error());
    if (!got->value("success", false) || !got->contains("value")) return json(nullptr);
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object.
    // Such a record is treated as absent, so the file is ingested as new.
    auto record = json::parse((*got)["value"].get<std::string>(), nullptr, false);
    if (!record.is_object()) return json(nullptr);
    return record;
  }

  // Skipped and unchanged files still go through finish_file so that progress can reach its total.
  // A failure to read the file is only counted and noted, while a failed service call ends the
  // run.
  Status ingest_file(const FoundFile& file) {
    auto read = read_text_file(file.path);
    if (!read) {
      ++summary_.unreadable;
      note("skipped unreadable file: " + read.error().message());
      return finish_file(file);
    }
    if (read->kind != TextKind::text) {
      bool binary = read->kind == TextKind::binary;
      ++(binary ? summary_.skipped_binary : summary_.skipped_not_utf8);
      note(std::string(binary ? "skipped binary file: " : "skipped file that is not UTF-8: ") +
           file.path.string());
      return finish_file(file);
    }
    std::string sha = sha256_hex(read->content);
    auto previous = previous_record(file.relative);
    if (!previous) return std::unexpected(previous.error());
    if (previous->is_object() && previous->value("sha256", "") == sha) {
      ++summary_.unchanged;
      return finish_file(file);
    }
    auto chunks = chunk_text(read->content, options_.chunks);
    PendingFile pending{
        file.relative, sha,
        chunks.size(), previous->is_object() ? previous->value("chunks", std::size_t{0}) : 0,
        chunks.size(), previous->is_object()};
    summary_.bytes += read->content.size();
    pending_.push_back(pending);
    // A position counted over all pending files of the run, which stays valid when finished
    // entries are erased from the front of pending_.
    const std::size_t file_index = pending_.size() - 1 + pending_offset_;
    // With no chunks there will be no acknowledgement to trigger completion, so the file is
    // completed here: its old chunks go and a record with count 0 is written.
    if (chunks.empty()) ZORV_RETURN_IF_ERROR(complete(pending_.back()));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      json doc = {{"id", chunk_id(file.relative, i)},
                  {"metadata", {{"chunk", std::to_string(i)}, {"path", file.relative}}},
                  {"text", std::move(chunks[i])}};
      // The extra byte stands for the comma between array elements.
      std::size_t bytes = doc.dump().size() + 1;
      // Both limits are tested before adding, so a batch that would grow too large is sent first.
      // An empty batch accepts any chunk, so one larger than max_batch_bytes travels alone instead
      // of blocking the loop.
      if (!batch_.empty() && (batch_bytes_ + bytes > options_.max_batch_bytes ||
                              batch_.size() >= options_.max_batch_docs)) {
        ZORV_RETURN_IF_ERROR(send_batch());
        // Leaves without finish_file, because the rest of this file's chunks are not queued. Its
        // unsent count stays above zero, so it is not recorded.
        if (stopping()) return {};
      }
      batch_.push_back(std::move(doc));
      batch_files_.push_back(file_index);
      batch_bytes_ += bytes;
    }
    return finish_file(file);
  }

  Status finish_file(const FoundFile& file) {
    ++progress_.files_done;
    // Adds the size found by the walk, the same figure that went into bytes_total, so the two
    // agree even if the file has changed since.
    progress_.bytes_done += file.size;
    report();
    return {};
  }

  // Sends the collected chunks on the second connection while the next batch is prepared; at most
  // one batch is on its way. The previous batch's files are recorded while this one travels.
  Status send_batch() {
    if (batch_.empty()) return {};
    // Must come before the new batch starts: it keeps sender_ to one call at a time and empties
    // in_flight_files_, which is overwritten below.
    auto previous = take_in_flight();
    if (!previous) return std::unexpected(previous.error());
    json params = {{"docs", std::move(batch_)}, {"namespace", options_.name_space}};
    in_flight_files_ = std::move(batch_files_);
    in_flight_ = std::async(std::launch::async, [this, params = std::move(params)] {
      return sender_.call("index.add", params);
    });
    batch_ = json::array();
    batch_files_.clear();
    batch_bytes_ = 0;
    // Runs after the launch so that the record writes on service_ overlap with the new batch's
    // transfer.
    return acknowledge(*previous);
  }

  // Waits for the batch on its way and records the files it completed.
  Status wait_in_flight() {
    auto previous = take_in_flight();
    if (!previous) return std::unexpected(previous.error());
    return acknowledge(*previous);
  }

  // Waits for the batch on its way; the pending-file index of each of its chunks.
  Result<std::vector<std::size_t>> take_in_flight() {
    // No batch has been launched yet, or the last one was already collected, as get() leaves the
    // future invalid.
    if (!in_flight_.valid()) return std::vector<std::size_t>{};
    auto added = in_flight_.get();
    if (!added) return std::unexpected(call_error(added.error(), "index.add"));
    return std::exchange(in_flight_files_, {});
  }

  // Counts acknowledged chunks; files whose last chunk is now in are recorded.
  Status acknowledge(const std::vector<std::size_t>& files) {
    if (files.empty()) return {};
    summary_.chunks += files.size();
    for (std::size_t index : files) {
      // With pending_offset_ 3, index 5 is pending_[2]. Each erase from the front raises the
      // offset by one, which keeps the indices held by later batches correct.
      auto& file = pending_[index - pending_offset_];
      // The list holds one entry per chunk, so a file with 3 chunks in this batch is counted down
      // three times. One spread over several batches reaches zero only with the last of them.
      if (--file.unsent == 0) ZORV_RETURN_IF_ERROR(complete(file));
    }
    // Files before the first incomplete one are done; forget them.
    while (!pending_.empty() && pending_.front().unsent == 0) {
      pending_.erase(pending_.begin());
      ++pending_offset_;
    }
    report();
    return {};
  }

  // All chunks of `file` are in: delete the chunks beyond its new count, then record its hash.
  Status complete(const PendingFile& file) {
    // If the old record says 5 chunks and the file now has 3, numbers 3 and 4 are deleted. Should
    // a deletion fail, the old record with its count of 5 remains, so the next run can find the
    // surplus again.
    ZORV_RETURN_IF_ERROR(delete_chunks(file.relative, file.chunks, file.old_chunks));
    json record = {{"chunks", file.chunks}, {"sha256", file.sha256}};
    auto set = call("kvs.set", {{"namespace", options_.name_space},
                                {"key", record_key(file.relative)},
                                {"value", record.dump()}});
    if (!set) return std::unexpected(set.error());
    ++(file.changed ? summary_.changed : summary_.added);
    return {};
  }

  // Deletes chunk numbers from `from` up to but not including `to`. When a file has grown or is
  // new, `from` is not below `to` and nothing happens.
  Status delete_chunks(const std::string& relative, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      auto deleted =
          call("index.delete", {{"id", chunk_id(relative, i)}, {"namespace", options_.name_space}});
      if (!deleted) return std::unexpected(deleted.error());
      ++summary_.chunks_deleted;
    }
    return {};
  }

  // Removes the chunks and records of recorded files that this run did not find.
  Status prune(const std::set<std::string>& seen) {
    auto listed = call("kvs.list", {{"namespace", options_.name_space},
                                    {"prefix", std::string(kIngestKeyPrefix)}});
    if (!listed) return std::unexpected(listed.error());
    for (const auto& key : listed->value("keys", json::array())) {
      if (!key.is_string()) continue;
      std::string relative = key.get<std::string>().substr(kIngestKeyPrefix.size());
      if (seen.contains(relative)) continue;
      auto previous = previous_record(relative);
      if (!previous) return std::unexpected(previous.error());
      // An unusable record gives a count of 0, in which case only the key itself is removed.
      std::size_t chunks = previous->is_object() ? previous->value("chunks", std::size_t{0}) : 0;
      // Chunks go before the record, because the record holds the only count of them; if a
      // deletion fails, the next pruning run can still find the file.
      ZORV_RETURN_IF_ERROR(delete_chunks(relative, 0, chunks));
      auto deleted = call("kvs.delete", {{"namespace", options_.name_space}, {"key", key}});
      if (!deleted) return std::unexpected(deleted.error());
      ++summary_.removed;
      note("removed " + relative + " (" + std::to_string(chunks) + " chunks)");
    }
    return {};
  }

  ServiceClient& service_;
  const IngestOptions& options_;
  const IngestHooks& hooks_;
  Clock::time_point start_;
  IngestSummary summary_;
  IngestProgress progress_;
  std::vector<PendingFile> pending_;
  std::size_t pending_offset_ = 0;  // index of pending_.front() among all pending files
  json batch_ = json::array();
  std::vector<std::size_t> batch_files_;  // the pending file of each chunk in batch_
  std::size_t batch_bytes_ = 0;
  // Separate from service_ because the calling thread keeps using that one for record lookups,
  // writes and deletions while a batch travels.
  ServiceClient sender_;  // the connection that carries "index.add"
  std::vector<std::size_t> in_flight_files_;
  // Last member: a batch still on its way is waited for before the rest is destroyed.
  std::future<std::expected<json, CallError>> in_flight_;
};

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", and the 32-byte digest becomes
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Result<IngestSummary> ingest(ServiceClient& service, const std::vector<std::string>& paths,
                             const IngestOptions& options, const IngestHooks& hooks) {
  return Ingester(service, options, hooks).run(paths);
}

}  // namespace zorv::cli
