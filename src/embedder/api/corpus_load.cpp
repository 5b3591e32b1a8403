// "corpus.load" and "corpus.load_batch": corpus pairs turned into documents ("qa_<id>", text
// "Q: <question> A: <answer>") and added to a namespace, as a background job or one slice per
// request.
//
// Reading the corpus store, storing and indexing run on the blocking pool; embedding is awaited.
// No event-loop thread does long work while a load runs.

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <limits>

#include "base/json/json_util.h"
#include "embedder/api/background_jobs.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/storage/collection.h"

namespace zorv::embedder::api {
namespace {

// Both handlers resolve their parameters, read a slice of corpus pairs on the blocking pool, turn
// it into documents with `corpus_docs`, embed the texts and add the result through
// `add_to_namespace`. "corpus.load" replies as soon as it has recorded and spawned a job, and
// `load_task` does the embedding and adding, with its outcome going to the job record and the
// operation log. "corpus.load_batch" does it all within the request and returns timings.
// Documents, texts and vectors are matched by position, so their order must stay the same from the
// slice to the add.
constexpr std::array<std::string_view, 2> kLoadNames = {"count", "namespace"};
constexpr std::array<std::string_view, 4> kBatchNames = {"start_idx", "batch_size", "corpus_limit",
                                                         "namespace"};
constexpr std::uint64_t kDefaultCount = 1000;
constexpr std::uint64_t kDefaultBatchSize = 100;
constexpr std::uint64_t kDefaultCorpusLimit = 10000;

// The comparison cannot wrap, because the maximum minus `a` is never negative. With a = 5 and b at
// the maximum, b exceeds maximum - 5 and the result is the maximum, where a plain sum would wrap
// round to 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Rounds down, so 1,999 us is 1 ms and anything shorter than a millisecond is 0, which callers
// that divide by the result must allow for.
std::uint64_t whole_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The documents of corpus pairs, and their texts for embedding. The pairs' strings are moved out.
struct CorpusDocs {
  std::vector<storage::Doc> docs;
  // texts[i] is a copy of the text in docs[i]. The embedder takes this list and the collection
  // takes `docs`, so the two must keep equal length and order.
  std::vector<std::string> texts;
};

CorpusDocs corpus_docs(std::vector<storage::QAEntry>&& entries) {
  CorpusDocs out;
  out.docs.reserve(entries.size());
  out.texts.reserve(entries.size());
  for (auto& entry : entries) {
    std::string text;
    text.reserve(entry.question.size() + entry.answer.size() + 6);
    text.append("Q: ").append(entry.question).append(" A: ").append(entry.answer);
    // The copy has to come before the move on the next line, which leaves `text` without its
    // content.
    out.texts.push_back(text);
    out.docs.push_back(storage::Doc{"qa_" + std::to_string(entry.id), std::move(text), {}});
    entry = {};
  }
  // The caller's slice can live on through the embedding, so the vector is emptied and asked to
  // give its buffer back now.
  entries.clear();
  entries.shrink_to_fit();
  return out;
}

// Why adding corpus documents failed: before the namespace changed (a namespace that is gone, a
// vector of the wrong length) or while writing it.
struct AddFailure {
  // Chooses the prefix of the job's message: "Storage failed: " when true, "Indexing failed: "
  // when false. The batch handler uses the message alone.
  bool in_store = false;
  std::string message;
};

// The one place where corpus documents enter a namespace: its collection stores them and adds
// them to the index as one change. Blocks on file I/O: runs on the blocking pool.
Status add_corpus_docs(storage::Collection& collection, const CorpusDocs& docs,
                       const Vectors& vectors, std::string_view model) {
  return collection.add_documents(docs.docs, vectors, model);
}

// `add_corpus_docs` on the namespace `ns`, with the failure sorted out for the job's message.
std::expected<void, AddFailure> add_to_namespace(AppState& state, const std::string& ns,
                                                 const CorpusDocs& docs, const Vectors& vectors) {
  // Looked up again by name, since the embedding was awaited after the handler's own look-up and
  // the namespace may have gone in the meantime.
  auto collection = state.namespaces().find(ns);
  if (!collection)
    return std::unexpected(AddFailure{false, storage::namespace_not_found_message(ns)});
  // All vectors are checked before anything is written, so one wrong length in the last vector
  // still leaves the namespace unchanged. The check also catches a namespace whose dimensions no
  // longer match the quality that the texts were embedded with.
  for (const auto& vector : vectors) {
    if (vector.size() != collection->dimensions()) {
      return std::unexpected(AddFailure{false, "Vector dimension mismatch: expected " +
                                                   std::to_string(collection->dimensions()) +
                                                   ", got " + std::to_string(vector.size())});
    }
  }
  auto added = add_corpus_docs(*collection, docs, vectors, state.daemon_model());
  if (added) return {};
  // The namespace can be retired while the add runs. That is reported as a missing namespace, not
  // as a storage failure.
  if (collection->retired()) {
    return std::unexpected(AddFailure{false, storage::namespace_not_found_message(ns)});
  }
  return std::unexpected(AddFailure{true, added.error().chain()});
}

// The pairs of one slice, read on the blocking pool.
struct Slice {
  std::uint64_t corpus_total = 0;  // pairs in the corpus
  std::uint64_t end = 0;           // one past the last pair id wanted
  // Stays empty when the start lies at or past the end. The handlers detect that case by repeating
  // the range comparison, not by looking at this vector.
  std::vector<storage::QAEntry> entries;
};

// Takes its name, key and documents by value because it goes on after the handler that spawned it
// has returned. `state` is a reference and has to outlive the task.
boost::asio::awaitable<void> load_task(AppState& state, std::string ns, std::string key,
                                       CorpusDocs docs, protocol::QualityLevel quality) {
  const std::size_t n = docs.docs.size();
  auto& oplog = state.oplog();
  // The id returned here ties the later error or completion entry to this start.
  const auto op = oplog.log_operation_start(
      OperationType::LoadCorpus, ns, "Load " + std::to_string(n) + " corpus docs (background)");
  const std::string source = "zorv_embedder.corpus.load." + ns;
  report_corpus(state, source, "Starting corpus load: " + std::to_string(n) + " docs");
  const auto started = std::chrono::steady_clock::now();
  // Updates the job record as well as the log. A job left at "running" would make later loads of
  // this namespace answer "already_running".
  auto failure = [&](std::string message) {
    job_failed(state, key, message);
    oplog.log_operation_error(op, ns, message, whole_ms(started));
  };

  job_progress(state, key, 10, "Embedding " + std::to_string(n) + " docs...");
  const auto embed_started = std::chrono::steady_clock::now();
  auto vectors = co_await state.embed_cached(docs.texts, quality);
  if (!vectors) {
    failure("Embedding failed: " + vectors.error().message);
    co_return;
  }
  const double embed_seconds = std::max(0.0, seconds_since(embed_started));

  job_progress(state, key, 60, "Indexing " + std::to_string(n) + " docs...");
  auto added =
      co_await run_bulk(state, [&] { return add_to_namespace(state, ns, docs, *vectors); });
  if (!added) {
    failure((added.error().in_store ? "Storage failed: " : "Indexing failed: ") +
            added.error().message);
    co_return;
  }

  const double t = seconds_since(started);
  const std::uint64_t total_ms = whole_ms(started);
  // The rate counts embedding time alone, while the seconds in the message cover the whole job.
  // 500 docs with 2 s of embedding in a 4 s job read "Loaded 500 docs in 4.0s (250 docs/sec)".
  const double rate = static_cast<double>(n) / embed_seconds;
  const std::string message =
      fmt::format("Loaded {} docs in {:.1f}s ({:.0f} docs/sec)", n, t, rate);
  job_completed(state, key, message);
  oplog.log_operation_complete(op, ns, message, total_ms,
                               Json{{"loaded", n}, {"total_ms", total_ms}});
  report_corpus(state, source, fmt::format("Corpus load completed: {} docs in {:.1f}s", n, t));
}

}  // namespace

// Validates and reads the slice before it replies, so an unknown namespace, an empty corpus or a
// failed read comes back as an error of the request. Failures in embedding or adding appear only
// in the job record and the logs.
boost::asio::awaitable<RpcResult> handle_corpus_load(AppState& state, const Json& params) {
  auto list = normalize_params(params, kLoadNames);
  if (!list) co_return std::unexpected(list.error());
  const std::uint64_t count = as_unsigned(param_at(*list, 0)).value_or(kDefaultCount);
  const std::string ns = namespace_or_default(param_at(*list, 1));
  // One key per namespace: loads into different namespaces have separate job records and do not
  // block each other here.
  const std::string key = "corpus.load." + ns;

  const auto collection = state.namespaces().find(ns);
  if (!collection) co_return std::unexpected(namespace_not_found(ns));
  const protocol::QualityLevel quality = collection->quality();
  const std::string model(protocol::quality_name(quality));
  if (auto job = state.job(key); job && job->status == "running") {
    co_return Json{{"job_key", key},
                   {"message", job->message},
                   {"progress_pct", json::f32(job->progress_pct)},
                   {"status", "already_running"}};
  }
  // A namespace holding e documents receives the pairs from id e on.
  const std::uint64_t e = collection->count();

  auto slice = co_await run_bulk(state, [&]() -> std::expected<Slice, RpcError> {
    Slice out;
    {
      // The inner block lets go of the slot before state.corpus() is called further down.
      auto slot = state.corpus_slot();
      out.corpus_total = slot.count();
    }
    if (out.corpus_total == 0) {
      return std::unexpected(RpcError::failed(
          "Corpus is empty. Call corpus.download first to download TriviaQA dataset."));
    }
    // With 1000 pairs in the corpus, 950 documents in the namespace and a count of 100, the end is
    // min(1000, 1050) = 1000 and 50 pairs are read.
    out.end = std::min(out.corpus_total, saturating_add(e, count));
    // Must come before the subtraction below, which is unsigned and would wrap if `e` were larger
    // than the end.
    if (e >= out.end) return out;
    auto access = state.corpus();
    if (!access) return std::unexpected(access.error());
    // A result without an error can still hold no store, so both are checked before it is
    // dereferenced.
    if (!access->has_value())
      return std::unexpected(RpcError::failed("Corpus storage not available"));
    auto entries = (*access)->get_range(e, out.end - e);
    if (!entries) {
      return std::unexpected(RpcError::failed("Failed to load corpus: " + entries.error().chain()));
    }
    out.entries = std::move(*entries);
    return out;
  });
  if (!slice) co_return std::unexpected(slice.error());
  // Reached when the namespace holds at least as many documents as the corpus has pairs, and also
  // for a count of 0, where the end equals `e`.
  if (e >= slice->end) {
    co_return Json{{"already_loaded", e},
                   {"corpus_total", slice->corpus_total},
                   {"loaded", 0},
                   {"message", "Already loaded all " + std::to_string(e) +
                                   " corpus documents for this namespace"},
                   {"model", model},
                   {"namespace", ns},
                   {"quality", quality},
                   {"status", "completed"}};
  }

  // Taken before the entries are handed to `corpus_docs`, which empties them.
  const std::size_t n = slice->entries.size();
  // Set before the task is spawned, so that the task's own progress is not overwritten with 0 and
  // a request arriving before it starts already sees "running".
  state.set_job(key,
                JobProgress{"running",
                            0,
                            "Loading " + std::to_string(n) + " corpus docs into '" + ns + "'...",
                            {},
                            {}});
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_job_task(executor,
                 load_task(state, ns, key, corpus_docs(std::move(slice->entries)), quality));
  co_return Json{{"count", n},
                 {"job_key", key},
                 {"message", "Loading " + std::to_string(n) + " corpus docs in background"},
                 {"model", model},
                 {"namespace", ns},
                 {"quality", quality},
                 {"status", "started"}};
}

// A client walks the corpus by sending `end` back as the next start_idx until `done` is true. With
// 250 pairs and the default sizes, the slices end at 100, 200 and 250, with progress 40, 80 and
// 100.
boost::asio::awaitable<RpcResult> handle_corpus_load_batch(AppState& state, const Json& params) {
  auto list = normalize_params(params, kBatchNames);
  if (!list) co_return std::unexpected(list.error());
  const std::uint64_t start_idx = as_unsigned(param_at(*list, 0)).value_or(0);
  const std::uint64_t batch_size = as_unsigned(param_at(*list, 1)).value_or(kDefaultBatchSize);
  const std::uint64_t corpus_limit = as_unsigned(param_at(*list, 2)).value_or(kDefaultCorpusLimit);
  const std::string ns = namespace_or_default(param_at(*list, 3));

  const auto collection = state.namespaces().find(ns);
  if (!collection) co_return std::unexpected(namespace_not_found(ns));
  auto slice = co_await run_bulk(state, [&]() -> std::expected<Slice, RpcError> {
    auto access = state.corpus();
    if (!access) return std::unexpected(access.error());
    if (!access->has_value())
      return std::unexpected(RpcError::failed("Corpus storage not available"));
    Slice out;
    out.corpus_total = access->count();
    if (out.corpus_total == 0) {
      return std::unexpected(
          RpcError::failed("Corpus is empty. Click 'Download TriviaQA' in Server Stats first."));
    }
    const std::uint64_t total = std::min(out.corpus_total, corpus_limit);
    out.end = std::min(total, saturating_add(start_idx, batch_size));
    // Returns before the unsigned subtraction below could wrap. The handler makes the same
    // comparison after the await and answers that the load is done.
    if (start_idx >= total) return out;
    auto entries = (*access)->get_range(start_idx, out.end - start_idx);
    if (!entries) {
      return std::unexpected(RpcError::failed("Failed to load corpus: " + entries.error().chain()));
    }
    out.entries = std::move(*entries);
    return out;
  });
  if (!slice) co_return std::unexpected(slice.error());
  const std::uint64_t c = slice->corpus_total;
  // Has to be the same formula as in the worker above, or the check that follows would disagree
  // with the slice that was read.
  const std::uint64_t total = std::min(c, corpus_limit);
  // A corpus_limit of 0 makes the total 0 and ends here too, so the progress division further down
  // never has a zero divisor.
  if (start_idx >= total) {
    co_return Json{{"done", true}, {"loaded", 0}, {"progress", 100.0}, {"total", total}};
  }
  const std::uint64_t end = slice->end;
  const std::size_t n = slice->entries.size();
  const CorpusDocs docs = corpus_docs(std::move(slice->entries));

  const auto embed_started = std::chrono::steady_clock::now();
  auto vectors = co_await state.embed_cached(docs.texts, collection->quality());
  if (!vectors) co_return std::unexpected(vectors.error());
  const std::uint64_t embed_ms = whole_ms(embed_started);

  // The collection stores and indexes in one change, so its whole time is reported as store_ms.
  const auto add_started = std::chrono::steady_clock::now();
  auto added =
      co_await run_bulk(state, [&] { return add_to_namespace(state, ns, docs, *vectors); });
  if (!added) co_return std::unexpected(RpcError::failed(added.error().message));
  const std::uint64_t index_ms = 0;
  const std::uint64_t store_ms = whole_ms(add_started);

  // Rounded to a whole percent: 100 of 300 gives 33. It can reach 100 early, as 9,999 of 10,000
  // does, so `done` is the field that tells the end.
  const double progress = std::round(static_cast<double>(end) / static_cast<double>(total) * 100.0);
  // 100 docs in 40 ms give 2500 per second. An embedding that took less than a millisecond is
  // reported as 0, which avoids dividing by zero.
  const std::uint64_t docs_per_second =
      embed_ms == 0 ? 0
                    : static_cast<std::uint64_t>(static_cast<double>(n) /
                                                 static_cast<double>(embed_ms) * 1000.0);
  // A batch_size of 0 reads no pairs, and the test on `n` then gives 0.0 where the division would
  // have a zero divisor.
  const double ms_per_doc = n == 0 ? 0.0 : static_cast<double>(embed_ms) / static_cast<double>(n);
  // total_ms is the sum of the embedding and adding times, so the time spent reading the slice
  // from the corpus is not part of it.
  co_return Json{
      {"corpus_total", c},
      {"done", end >= total},
      {"end", end},
      {"loaded", n},
      {"namespace", ns},
      {"performance", {{"docs_per_second", docs_per_second}, {"ms_per_doc", ms_per_doc}}},
      {"progress", progress},
      {"start", start_idx},
      {"timing",
       {{"embed_ms", embed_ms},
        {"index_ms", index_ms},
        {"store_ms", store_ms},
        {"total_ms", embed_ms + index_ms + store_ms}}},
      {"total", total}};
}

}  // namespace zorv::embedder::api
