/*
 * Takes a request body through parsing, then through reranking or embedding, and writes the JSON
 * answer by hand around the results. Each of these steps compares its input size with a limit to
 * choose between the calling thread and the pool. Only embedding is cut into several pieces, which
 * become separate parts between a head and a tail. The parsed call holds views into its JSON
 * document, so `parsed` has to stay in the coroutine frame until the answer is complete.
 */
#include "embedderd/rpc_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <numeric>
#include <span>
#include <variant>

#include "base/json/writer.h"
#include "embedderd/embedding_answer.h"
#include "embedderd/reranker.h"
#include "embedderd/rpc_request.h"

namespace zorv::embedderd {
namespace {

// Work below these sizes is done on the calling thread: handing it over would cost more.
constexpr std::size_t kInlineBodyBytes = 64 * 1024;
constexpr std::size_t kInlineTextBytes = 16 * 1024;
constexpr std::size_t kInlineTexts = 32;
// Texts per piece at least, and pieces per pool thread at most, when a batch is split.
constexpr std::size_t kMinTextsPerPiece = 16;
constexpr std::size_t kPiecesPerThread = 4;

std::size_t total_bytes(std::span<const std::string_view> texts) {
  std::size_t sum = 0;
  for (auto t : texts) sum += t.size();
  return sum;
}

// Leaves the outer object open, so each caller must add the closing brace. The id is already JSON
// text and goes in unquoted; quoting it here would turn the number 7 into a string.
std::string envelope_head(const std::string& id_json) {
  std::string head = R"({"jsonrpc":"2.0","id":)";
  head += id_json;
  return head;
}

RpcAnswer error_answer(const std::string& id_json, const RpcFailure& failure) {
  std::string out = envelope_head(id_json);
  out += R"(,"error":{"code":)";
  json::append_int(out, failure.code);
  out += R"(,"message":)";
  json::append_string(out, failure.message);
  out += "}}";
  return RpcAnswer{{std::move(out)}};
}

// Embeds texts[begin, end) into one piece of the "embeddings" array; a piece after the first
// starts with the separating comma.
void embed_piece(const EmbeddingModel& model, const EmbedCall& call, std::size_t begin,
                 std::size_t end, std::string& out) {
  const std::size_t dims = model.dimensions(call.quality);
  const WirePrecision precision = wire_precision(call.quality);
  // One buffer per thread saves an allocation per call. It is resized each time because the
  // quality level decides the dimensions, and nothing suspends while it is in use.
  thread_local std::vector<float> vector;
  vector.resize(dims);
  out.reserve((end - begin) * entry_size_hint(dims, precision));
  for (std::size_t i = begin; i < end; ++i) {
    // The comma depends on the position in the whole batch, not in the piece, so the pieces form
    // one valid array when written one after another.
    if (i != 0) out.push_back(',');
    model.embed(call.texts[i], call.quality, vector);
    append_embedding_entry(out, vector, precision);
  }
}

std::string rerank_result(const RerankCall& call) {
  std::vector<RerankScore> scores = rerank(call.query, call.texts, call.top_k);
  std::string out = "[";
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += R"({"id":)";
    // Scores arrive in ranked order, and their index leads back to the caller's id, since ids and
    // texts share positions.
    json::append_string(out, call.ids[scores[i].index]);
    out += R"(,"score":)";
    json::append_float(out, scores[i].score);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::size_t RpcAnswer::size() const {
  return std::accumulate(parts.begin(), parts.end(), std::size_t{0},
                         [](std::size_t n, const std::string& s) { return n + s.size(); });
}

std::string RpcAnswer::joined() const {
  std::string out;
  out.reserve(size());
  for (const auto& part : parts) out += part;
  return out;
}

// The identity is read through model_, so model_ must stay declared before identity_, and the
// model must not be null.
RpcDispatcher::RpcDispatcher(std::shared_ptr<const EmbeddingModel> model,
                             std::shared_ptr<WorkPool> pool)
    : model_(std::move(model)), identity_(model_->identity()), pool_(std::move(pool)) {}

// The body is taken by value so that the coroutine frame owns it across suspensions. The pool
// lambdas capture locals of this frame by reference, so parallel_for must not resume it before all
// pieces have finished.
boost::asio::awaitable<RpcAnswer> RpcDispatcher::handle(std::string body) const {
  // Failures inside pool pieces (only memory exhaustion is possible) are caught there and
  // reported here, since nothing may escape a pool thread.
  std::atomic<bool> failed{false};
  // The flag is atomic because several pieces may fail at the same time on different threads.
  auto guarded = [&failed](auto&& work) {
    try {
      work();
    } catch (const std::exception&) {
      failed.store(true);
    }
  };
  const RpcFailure out_of_memory{kInternalError, "Internal error: out of memory"};

  ParsedCall parsed;
  if (body.size() <= kInlineBodyBytes) {
    parsed = parse_call(body);
  } else {
    // A count of 1 does not split the parse; it moves the whole of it off the calling thread.
    co_await pool_->parallel_for(1,
                                 [&](std::size_t) { guarded([&] { parsed = parse_call(body); }); });
    // On this path the assignment to `parsed` did not happen, so the id in the answer is "null".
    if (failed) co_return error_answer(parsed.id_json, out_of_memory);
  }
  if (const auto* failure = std::get_if<RpcFailure>(&parsed.call)) {
    co_return error_answer(parsed.id_json, *failure);
  }

  if (const auto* rerank_call = std::get_if<RerankCall>(&parsed.call)) {
    std::string result;
    // The query counts too, since a long query also has to be split into words and hashed.
    if (total_bytes(rerank_call->texts) + rerank_call->query.size() <= kInlineBodyBytes) {
      result = rerank_result(*rerank_call);
    } else {
      co_await pool_->parallel_for(
          1, [&](std::size_t) { guarded([&] { result = rerank_result(*rerank_call); }); });
      if (failed) co_return error_answer(parsed.id_json, out_of_memory);
    }
    std::string head = envelope_head(parsed.id_json);
    head += R"(,"result":)";
    head += result;
    head += "}";
    co_return RpcAnswer{{std::move(head)}};
  }

  // Failures and rerank calls have returned by now, so the variant can only hold an embed call.
  const auto& call = std::get<EmbedCall>(parsed.call);
  const std::size_t count = call.texts.size();
  RpcAnswer answer;
  std::string head = envelope_head(parsed.id_json);
  head += R"(,"result":{"dimensions":)";
  json::append_int(head, static_cast<std::int64_t>(model_->dimensions(call.quality)));
  head += R"(,"embeddings":[)";
  answer.parts.push_back(std::move(head));

  // Both limits must hold: a few very long texts are as costly as many short ones. An empty batch
  // also goes this way and yields an empty piece.
  if (count <= kInlineTexts && total_bytes(call.texts) <= kInlineTextBytes) {
    std::string piece;
    embed_piece(*model_, call, 0, count, piece);
    answer.parts.push_back(std::move(piece));
  } else {
    // The second bound rounds up, so 50 texts ask for (50 + 15) / 16 = 4 pieces, unless the pool
    // size sets a lower cap.
    std::size_t pieces = std::min(pool_->size() * kPiecesPerThread,
                                  (count + kMinTextsPerPiece - 1) / kMinTextsPerPiece);
    // A pool size of 0 would otherwise lead to a division by zero in the bounds below.
    pieces = std::max<std::size_t>(pieces, 1);
    std::vector<std::string> out(pieces);
    co_await pool_->parallel_for(pieces, [&](std::size_t p) {
      guarded([&] {
        // Each piece ends where the next begins, so no text is skipped or embedded twice. For 50
        // texts in 4 pieces the bounds are 0, 12, 25, 37 and 50. Every piece writes only its own
        // string, so no lock is needed.
        std::size_t begin = count * p / pieces;
        std::size_t end = count * (p + 1) / pieces;
        embed_piece(*model_, call, begin, end, out[p]);
      });
    });
    if (failed) co_return error_answer(parsed.id_json, out_of_memory);
    // Parts are appended by piece number, whatever order the pieces finished in, which keeps the
    // embeddings in request order.
    for (auto& piece : out) answer.parts.push_back(std::move(piece));
  }

  std::string tail = R"(],"model":)";
  json::append_string(tail, model_->name());
  tail += R"(,"model_id":)";
  json::append_string(tail, identity_);
  tail += R"(,"precision":)";
  json::append_string(tail, precision_name(wire_precision(call.quality)));
  // Closes the result object and then the envelope opened by the head.
  tail += "}}";
  answer.parts.push_back(std::move(tail));
  co_return answer;
}

}  // namespace zorv::embedderd
