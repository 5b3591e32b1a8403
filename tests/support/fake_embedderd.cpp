/*
 * Answers HTTP requests from one background thread, where an accept coroutine starts a session
 * coroutine for each connection. A session records the request and copies the current script under
 * the mutex, then runs the script without the lock and writes its reply. Test threads change the
 * script and read the records through the same mutex. The ready-made scripts derive vectors and
 * scores from the words of a text, so equal input gives equal answers.
 */
#include "support/fake_embedderd.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

namespace zorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Errors arrive as the first element of the awaited tuple instead of being thrown, so a closed
// connection is an ordinary way to leave a coroutine.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Returns the distinct words in lower case: "Red red fox" gives "fox" and "red".
std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  // The added blank ends the last word; without it "fox" in "red fox" would be lost.
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.insert(w);
      w.clear();
    }
  }
  return out;
}
}  // namespace

// Each distinct word adds 1 or -1 to one slot, then the vector is scaled to length 1, so word
// order, case and repetition do not matter. Two words in different slots give two entries of about
// 0.707 in size. dims must not be 0 when the text has a word.
std::vector<float> fake_embedding(const std::string& text, std::size_t dims) {
  std::vector<float> v(dims, 0.0f);
  for (const auto& w : words(text)) {
    std::uint64_t h = 1469598103934665603ull;
    // The arithmetic wraps in 64 unsigned bits, and the cast gives the same result whether char is
    // signed or not.
    for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    v[h % dims] += (h >> 63) ? -1.0f : 1.0f;
  }
  float norm = 0;
  for (float x : v) norm += x * x;
  // A text without words, or whose words cancel out in their slots, stays all zero instead of
  // being divided by zero.
  if (norm > 0) {
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
  }
  return v;
}

FakeEmbedderd::Script FakeEmbedderd::healthy() {
  return [](const FakeRequest& req) -> FakeReply {
    if (req.target == "/health") return {200, R"({"status":"ok"})"};
    if (req.target != "/rpc") return {404, ""};
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return {400, "bad json"};
    const auto method = body.value("method", "");
    const auto& params = body["params"];
    if (method == "embed") {
      unsigned quality = params.value("quality", 1u);
      // Quality 1 means 384 int8 values, 2 means 384 floats, 3 means 768 int8 values, and other
      // numbers mean 768 floats.
      std::size_t dims = (quality == 1 || quality == 2) ? 384 : 768;
      bool int8 = quality == 1 || quality == 3;
      nlohmann::json embeddings = nlohmann::json::array();
      for (const auto& t : params["texts"]) {
        auto v = fake_embedding(t.get<std::string>(), dims);
        if (int8) {
          // The scale is the largest magnitude, which maps to 127 or -127. Slots in the ratio 3 to
          // -1 become 127 and -42; a reader gets a value back as entry / 127 * scale.
          float scale = 0;
          for (float x : v) scale = std::max(scale, std::fabs(x));
          nlohmann::json values = nlohmann::json::array();
          for (float x : v) values.push_back(scale > 0 ? std::lround(x / scale * 127.0f) : 0);
          embeddings.push_back({{"precision", "int8"}, {"scale", scale}, {"values", values}});
        } else {
          embeddings.push_back({{"values", v}});
        }
      }
      nlohmann::json result{{"embeddings", embeddings}, {"precision", int8 ? "int8" : "fp32"}};
      return {200, nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump()};
    }
    if (method == "rerank") {
      auto q = words(params.value("query", ""));
      nlohmann::json hits = nlohmann::json::array();
      std::vector<std::pair<double, nlohmann::json>> scored;
      for (const auto& d : params["docs"]) {
        double score = 0;
        // Counts the distinct words shared with the query: "red fox" against "The red red car"
        // scores 1.
        for (const auto& w : words(d.value("text", ""))) score += q.count(w);
        scored.push_back({score, {{"id", d.value("id", "")}, {"score", score}}});
      }
      // A stable sort keeps documents with equal scores in the order they were sent, so the
      // ranking is repeatable.
      std::stable_sort(scored.begin(), scored.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      std::size_t limit =
          params.contains("top_k") ? params["top_k"].get<std::size_t>() : scored.size();
      for (std::size_t i = 0; i < scored.size() && i < limit; ++i) hits.push_back(scored[i].second);
      return {200, nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", hits}}.dump()};
    }
    // An unknown method is a JSON-RPC error under status 200, unlike an unknown path, which gets
    // 404. The id is 1 here and in the answers above, whatever the request carried.
    return {200,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"};
  };
}

FakeEmbedderd::Script FakeEmbedderd::with_model(std::string model_id, bool negated) {
  return [model_id, negated, base = healthy()](const FakeRequest& req) -> FakeReply {
    if (req.target == "/health") {
      return {200,
              nlohmann::json{{"model", "fake"}, {"model_id", model_id}, {"status", "ok"}}.dump()};
    }
    FakeReply reply = base(req);
    auto answer = nlohmann::json::parse(reply.body, nullptr, false);
    // Rerank answers hold an array and errors hold no result, so both pass through unchanged.
    if (answer.is_discarded() || !answer.contains("result") || !answer["result"].is_object() ||
        !answer["result"].contains("embeddings")) {
      return reply;
    }
    auto& result = answer["result"];
    result["model_id"] = model_id;
    if (negated) {
      for (auto& entry : result["embeddings"]) {
        for (auto& v : entry["values"]) {
          // Integers stay integers, and -127 to 127 negates within int8. The scale is a magnitude
          // and needs no change.
          if (v.is_number_integer()) {
            v = -v.get<long long>();
          } else {
            v = -v.get<double>();
          }
        }
      }
    }
    reply.body = answer.dump();
    return reply;
  };
}

struct FakeEmbedderd::Impl {
  asio::io_context io{1};
  // Declared after io, so it is destroyed first; an acceptor must not outlive its context.
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;  // guards script, requests and accepted
  Script script;
  std::vector<FakeRequest> requests;
  std::size_t accepted = 0;

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves one message, while the buffer outside the loop keeps bytes already read
      // from the next one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit for request bodies to 1 GiB, so that large batches are not
      // refused.
      parser.body_limit(1ull << 30);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (ec) co_return;
      auto& req = parser.get();
      FakeRequest recorded{std::string(req.method_string()), std::string(req.target()), req.body()};
      Script s;
      {
        std::lock_guard lock(mu);
        requests.push_back(recorded);
        s = script;
      }
      // Runs on a copy and without the lock, so a script may call set_script itself. If it throws,
      // the session ends without an answer, because detached drops the exception.
      FakeReply reply = s(recorded);
      if (reply.delay.count() > 0) {
        // Suspends this session alone; other connections are served meanwhile.
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(kAsTuple);
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.content_type);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kAsTuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeEmbedderd::FakeEmbedderd(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The acceptor already listens here, so a client may connect as soon as the constructor returns.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeEmbedderd::~FakeEmbedderd() {
  // The accept loop keeps run() busy, so join() would block without this. Answers still waiting
  // out a delay are dropped.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FakeEmbedderd::port() const {
  return impl_->acceptor.local_endpoint().port();
}
std::string FakeEmbedderd::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void FakeEmbedderd::set_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<FakeRequest> FakeEmbedderd::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeEmbedderd::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace zorv::testing
