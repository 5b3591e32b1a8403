// "namespace.reembed": every stored text of a namespace embedded again with the daemon's current
// model, as a background job with progress and cancel. The new vectors are staged in memory and
// swapped in by one change at the end, so searches during the job see the old vectors only, and
// afterwards the new ones only.
//
// Reading texts runs on the blocking pool, the swap on the bulk pool; embedding is awaited. No
// event-loop thread does long work while the job runs.

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/json/json_util.h"
#include "embedder/api/background_jobs.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/storage/collection.h"

namespace zorv::embedder::api {
namespace {

constexpr std::array<std::string_view, 1> kReembedParams{"name"};
// Texts per daemon call: small enough for steady progress and a prompt cancel.
constexpr std::size_t kReembedBatch = 256;

std::string job_key(const std::string& name) {
  return "namespace.reembed." + name;
}

// Ends the collection's re-embedding unless it was finished or ended, so that a task destroyed
// with the service leaves the namespace as it was. The task ends it itself (`end`, on the bulk
// pool: ending waits for the collection's writer lock, which a large write may hold).
class ReembedGuard {
 public:
  explicit ReembedGuard(std::shared_ptr<storage::Collection> collection)
      : collection_(std::move(collection)) {}
  ReembedGuard(const ReembedGuard&) = delete;
  ReembedGuard& operator=(const ReembedGuard&) = delete;
  ~ReembedGuard() {
    if (!done_) collection_->abandon_reembed();
  }
  boost::asio::awaitable<void> end(AppState& state) {
    auto* collection = collection_.get();
    co_await run_bulk(state, [collection] { collection->abandon_reembed(); });
    done_ = true;
  }
  void finished() { done_ = true; }

 private:
  std::shared_ptr<storage::Collection> collection_;
  bool done_ = false;
};

struct ReembedCounts {
  std::uint64_t embedded = 0;      // texts embedded and staged
  std::uint64_t without_text = 0;  // documents whose stored text is empty: they keep their vector
};

boost::asio::awaitable<void> reembed_task(AppState& state,
                                          std::shared_ptr<storage::Collection> collection,
                                          std::string key, std::uint64_t expected) {
  ReembedGuard guard(collection);
  const std::string& ns = collection->name();
  auto& oplog = state.oplog();
  const auto op = oplog.log_operation_start(
      OperationType::AddDocs, ns,
      "Re-embed " + std::to_string(expected) + " docs with the current model (background)");
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
  };
  auto failure = [&](const std::string& message) {
    job_failed(state, key, message);
    oplog.log_operation_error(op, ns, message, elapsed_ms());
  };

  // Every batch must come from one model: a daemon that switches halfway would leave a mix.
  std::string model = state.daemon_model();
  storage::StagedVectors staged;
  ReembedCounts counts;
  std::optional<std::string> after;
  for (;;) {
    if (auto job = state.job(key); job && job->status == "cancelled") {
      const std::string message =
          fmt::format("Cancelled after {} of about {} docs; the namespace keeps its vectors",
                      counts.embedded + counts.without_text, expected);
      co_await guard.end(state);
      job_progress(state, key, job->progress_pct, message);
      oplog.log_operation_error(op, ns, message, elapsed_ms());
      co_return;
    }
    auto page = co_await run_blocking(
        state, [&] { return collection->text_page(after ? &*after : nullptr, kReembedBatch); });
    if (!page) {
      co_await guard.end(state);
      failure("Reading the stored texts failed: " + page.error().chain());
      co_return;
    }
    if (page->empty()) break;
    after = page->back().first;
    std::vector<std::string> ids;
    std::vector<std::string> texts;
    for (auto& [id, text] : *page) {
      if (text.empty()) {
        ++counts.without_text;
        continue;
      }
      ids.push_back(std::move(id));
      texts.push_back(std::move(text));
    }
    if (!texts.empty()) {
      auto vectors = co_await state.embed_cached(texts, collection->quality());
      if (!vectors) {
        co_await guard.end(state);
        failure("Embedding failed: " + vectors.error().message);
        co_return;
      }
      const std::string now = state.daemon_model();
      if (now != model) {
        if (counts.embedded > 0) {
          co_await guard.end(state);
          failure("zorv_embedderd changed its model from '" + model + "' to '" + now +
                  "' during the re-embedding; nothing was changed, run it again");
          co_return;
        }
        model = now;  // the first answer named the model the job works with
      }
      if (auto status = collection->stage_vectors(ids, *vectors, staged); !status) {
        co_await guard.end(state);
        failure("Embedding failed: " + status.error().chain());
        co_return;
      }
      counts.embedded += ids.size();
    }
    const std::uint64_t done = counts.embedded + counts.without_text;
    const double share =
        expected == 0 ? 1.0
                      : std::min(1.0, static_cast<double>(done) / static_cast<double>(expected));
    job_progress(state, key, static_cast<float>(95.0 * share),
                 fmt::format("Re-embedded {} of about {} docs", done, expected));
  }

  if (auto job = state.job(key); job && job->status == "cancelled") {
    const std::string message = "Cancelled before the swap; the namespace keeps its vectors";
    co_await guard.end(state);
    job_progress(state, key, job->progress_pct, message);
    oplog.log_operation_error(op, ns, message, elapsed_ms());
    co_return;
  }
  job_progress(state, key, 95, fmt::format("Swapping in {} new vectors...", counts.embedded));
  auto swapped =
      co_await run_bulk(state, [&] { return collection->finish_reembed(staged, model); });
  guard.finished();
  if (!swapped) {
    failure((collection->retired()
                 ? storage::namespace_not_found_message(ns)
                 : "Swapping in the new vectors failed: " + swapped.error().chain()));
    co_return;
  }

  const double seconds = seconds_since(started);
  const double rate = seconds > 0 ? static_cast<double>(counts.embedded) / seconds : 0.0;
  std::string message = fmt::format("Re-embedded {} docs in {:.1f}s ({:.0f} docs/sec)",
                                    swapped->replaced, seconds, rate);
  if (counts.without_text > 0) {
    message += fmt::format("; {} without text kept their vectors", counts.without_text);
  }
  if (swapped->changed_meanwhile > 0) {
    message += fmt::format("; {} changed meanwhile kept the vectors of that change",
                           swapped->changed_meanwhile);
  }
  Json result{{"changed_meanwhile", swapped->changed_meanwhile},
              {"model", model},
              {"reembedded", swapped->replaced},
              {"seconds", seconds},
              {"without_text", counts.without_text}};
  state.update_job(key, [&](JobProgress& job) {
    job.status = "completed";
    job.progress_pct = 100;
    job.message = message;
    job.result = result;
  });
  oplog.log_operation_complete(op, ns, message, elapsed_ms(), std::move(result));
}

}  // namespace

// {"name"} (default "default") -> a started job "namespace.reembed.<name>", or the running one.
boost::asio::awaitable<RpcResult> handle_namespace_reembed(AppState& state, const Json& params) {
  auto list = normalize_params(params, kReembedParams);
  if (!list) co_return std::unexpected(list.error());
  const std::string name = namespace_or_default(param_at(*list, 0));
  auto collection = state.namespaces().find(name);
  if (!collection) co_return std::unexpected(namespace_not_found(name));
  const std::string key = job_key(name);
  if (auto job = state.job(key); job && job->status == "running") {
    co_return Json{{"job_key", key},
                   {"message", job->message},
                   {"progress_pct", json::f32(job->progress_pct)},
                   {"status", "already_running"}};
  }
  co_await state.refresh_daemon_model_if_unsure();
  auto begun = co_await run_bulk(state, [&] { return collection->begin_reembed(); });
  if (!begun) {
    if (collection->retired()) co_return std::unexpected(namespace_not_found(name));
    co_return std::unexpected(RpcError::failed(begun.error().chain()));
  }
  const std::uint64_t expected = collection->count();
  state.set_job(
      key, JobProgress{"running",
                       0,
                       "Re-embedding " + std::to_string(expected) + " docs of '" + name + "'...",
                       {},
                       {}});
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_job_task(executor, reembed_task(state, collection, key, expected));
  co_return Json{{"documents", expected},
                 {"job_key", key},
                 {"message", "Re-embedding " + std::to_string(expected) + " docs in background"},
                 {"model", state.daemon_model()},
                 {"name", name},
                 {"status", "started"}};
}

}  // namespace zorv::embedder::api
