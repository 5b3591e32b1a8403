/*
 * Talks to the embedding daemon over HTTP or HTTPS with coroutines: a call is turned into a
 * JSON-RPC body, posted, checked for its status and decoded into a Result. The exchange in the
 * middle takes an idle connection from a pool or opens a new one, sends the request, reads the
 * answer and gives the connection back if it can be kept. The pool belongs to the event loop and
 * is shared by its clients, which are told apart by an id. One deadline, fixed when the exchange
 * starts, bounds sending and reading. Failures travel as values up to the public methods, and
 * health checks reduce them to "no model".
 */
#include "embedder/daemon_client/embedderd_client.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <variant>

#include "base/json/json_util.h"
#include "base/mutex.h"
#include "embedder/daemon_client/http_url.h"

namespace zorv::embedder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, which is why
// the calls below unpack their results.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// The limit holds for one event loop's pool, counted over all clients together.
constexpr std::size_t kMaxIdleConnections = 64;
// 1 << 30 is 1,073,741,824 bytes. It replaces Beast's default body limit for responses, which is
// far smaller than a large batch of embeddings.
constexpr std::uint64_t kMaxAnswerBytes = 1ull << 30;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One pooled connection to the daemon.
struct Connection {
  // Starts as an empty pointer to a plain stream; connect() sets it before tcp() is first called,
  // and tcp() needs that, as it dereferences without a check.
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;

  beast::tcp_stream& tcp() {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&stream)) return **p;
    // The TCP stream beneath the TLS layer, so that deadlines, socket options and the executor are
    // reached alike for both kinds.
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsStream>>(stream));
  }
};

struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

// Idle connections belong to the event loop that made them: they live in a service of that loop,
// so a loop only ever reuses its own sockets and closes them when it is destroyed, whichever of
// the loop and the client goes first. Entries are keyed by client so that two clients with
// different URLs never share a connection; those of a client that is gone wait for the oldest-first
// eviction or for their loop's end.
class IdlePool : public asio::execution_context::service {
 public:
  using key_type = IdlePool;
  // Asio finds a service by this id, so a context holds one pool.
  static inline asio::execution_context::id id;

  explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Searches from the newest entry backwards, as the connection used last is the likeliest to be
  // still open. The caller becomes the owner; a null pointer means that the client has none idle.
  std::unique_ptr<Connection> take(std::uint64_t client) {
    MutexLock lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first == client) {
        auto c = std::move(it->second);
        // A reverse iterator's base() lies one element further on, so the step to next(it) is
        // needed to erase the element `it` refers to. For the last of three, it.base() is the end
        // and next(it).base() is index 2.
        idle_.erase(std::next(it).base());
        return c;
      }
    }
    return nullptr;
  }

  void put(std::uint64_t client, std::unique_ptr<Connection> c) {
    MutexLock lock(mu_);
    // New entries go to the back and take() keeps the order, so the front is the oldest one,
    // whichever client it belongs to.
    if (idle_.size() >= kMaxIdleConnections) idle_.erase(idle_.begin());
    idle_.emplace_back(client, std::move(c));
  }

 private:
  // Asio calls this when the context is being destroyed, before its services are deleted; the
  // sockets are closed here while the services they rely on still exist.
  void shutdown() override {
    MutexLock lock(mu_);
    idle_.clear();
  }

  Mutex mu_;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Connection>>> idle_ GUARDED_BY(mu_);
};

IdlePool& idle_pool(const asio::any_io_executor& ex) {
  // The first call on a context creates its pool, later calls find the same one.
  return asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
}

// Pooled entries can outlive their client, so the key is a number that is not handed out again. An
// address could be reused by a later client with another URL.
std::atomic<std::uint64_t> next_client_id{1};

}  // namespace

struct EmbedderdClient::Impl {
  std::string rpc_url;
  std::string health_url;
  // A URL that cannot be used does not fail create(); the error is kept here and returned by each
  // call().
  Result<HttpUrl> rpc;  // parsed form, or the reason the URL cannot be used
  Result<HttpUrl> health;
  std::optional<ssl::context> tls;

  const std::uint64_t id = next_client_id.fetch_add(1);

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      const HttpUrl& url, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port_text(), kAsTuple);
    if (rec) co_return fail("error sending request for url (" + url.text + "): " + rec.message());

    auto conn = std::make_unique<Connection>();
    if (url.https) {
      conn->stream = std::make_unique<TlsStream>(ex, *tls);
    } else {
      conn->stream = std::make_unique<PlainStream>(ex);
    }
    auto& lowest = conn->tcp();
    // Connecting has its own time limit, but may not run past the deadline of the exchange, so the
    // earlier of the two applies.
    auto connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + kConnectTimeout);
    lowest.expires_at(connect_deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, kAsTuple);
    if (cec) {
      co_return fail(
          "error sending request for url (" + url.text + "): " +
          (cec == beast::error::timeout ? std::string("connect timed out") : cec.message()));
    }
    // Sends small requests at once instead of holding them back to be merged with later data.
    lowest.socket().set_option(tcp::no_delay(true));
    if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&conn->stream)) {
      auto& s = **t;
      // SSL_set_tlsext_host_name is a macro with a C cast inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
      const bool sni_ok = SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str()) == 1;
#pragma GCC diagnostic pop
      if (!sni_ok) {
        co_return fail("error sending request for url (" + url.text + "): cannot set SNI");
      }
      // The certificate chain must verify and the certificate must match the URL's host. Both
      // settings have to be in place before the handshake, which is when they are applied.
      s.set_verify_mode(ssl::verify_peer);
      s.set_verify_callback(ssl::host_name_verification(url.host));
      // The stream still carries the connect limit; the handshake may use all the time left for
      // the exchange.
      lowest.expires_at(deadline);
      auto [hec] = co_await s.async_handshake(ssl::stream_base::client, kAsTuple);
      if (hec) {
        co_return fail("error sending request for url (" + url.text +
                       "): TLS handshake: " + hec.message());
      }
    }
    co_return conn;
  }

  // Sends one request and reads its answer. A pooled connection that turns out to be closed is
  // replaced once by a fresh one.
  asio::awaitable<Result<HttpAnswer>> exchange(const HttpUrl& url, http::verb verb,
                                               std::string body,
                                               std::chrono::steady_clock::duration timeout) {
    // Taken once, before the loop, so a second attempt gets only the time that remains.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    http::request<http::string_body> req{verb, url.target, 11};
    req.set(http::field::host, url.host_header());
    req.set(http::field::user_agent, "zorv_embedder_server/0.5.0");
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = std::move(body);
    }
    // Sets the content length from the body, and so has to come after the body is assigned.
    req.prepare_payload();
    req.keep_alive(true);

    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Connection> conn = nullptr;
      // Only the first attempt looks in the pool; the second goes straight to a new connection, as
      // other idle ones may have been closed at the same time.
      if (attempt == 0) conn = idle_pool(co_await asio::this_coro::executor).take(id);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto fresh = co_await connect(url, deadline);
        if (!fresh) co_return std::unexpected(fresh.error());
        conn = std::move(*fresh);
      }
      conn->tcp().expires_at(deadline);

      // The buffer and parser are made anew for each attempt, so nothing read on a failed
      // connection leaks into the next answer.
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxAnswerBytes);
      beast::error_code ec;
      if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&conn->stream)) {
        ec = co_await send_and_read_plain(**p, deadline, req, buffer, parser);
      } else {
        ec = co_await send_and_read(*std::get<std::unique_ptr<TlsStream>>(conn->stream), req,
                                    buffer, parser);
      }
      if (ec) {
        // The request is sent again only when a pooled connection was closed before a single byte
        // of the answer came. A time-out, an error on a new connection or a break in the middle of
        // an answer is reported instead.
        const bool stale = reused && !parser.got_some() &&
                           (ec == http::error::end_of_stream || ec == asio::error::eof ||
                            ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
        if (stale) continue;
        std::string what =
            ec == beast::error::timeout ? std::string("operation timed out") : ec.message();
        co_return fail("error sending request for url (" + url.text + "): " + what);
      }
      auto& res = parser.get();
      HttpAnswer answer{res.result_int(), std::string(res.reason()), std::move(res.body())};
      if (parser.keep_alive()) {
        // The pool is looked up through the connection before put() takes the connection away.
        // Only a completely read answer gets here; after an error the connection is destroyed with
        // its pointer.
        auto& pool = idle_pool(conn->tcp().get_executor());
        pool.put(id, std::move(conn));
      }
      co_return answer;
    }
    co_return fail("error sending request for url (" + url.text + "): connection closed");
  }

  // Works for a TLS stream and for a bare socket alike. A failed write skips the read, and the
  // first error is what comes back.
  template <class Stream>
  static asio::awaitable<beast::error_code> send_and_read(
      Stream& stream, http::request<http::string_body>& req, beast::flat_buffer& buffer,
      http::response_parser<http::string_body>& parser) {
    beast::error_code ec;
    std::size_t bytes = 0;
    std::tie(ec, bytes) = co_await http::async_write(stream, req, kAsTuple);
    if (!ec) std::tie(ec, bytes) = co_await http::async_read(stream, buffer, parser, kAsTuple);
    co_return ec;
  }

  // The same on a plain connection, with one timer for the whole exchange: the stream's own
  // time-out re-arms its timer around every read (system calls each time), and an answer of
  // megabytes arrives in hundreds of reads. When the timer fires first, it cancels the socket's
  // operations and the exchange ends with the stream's time-out error, as before.
  static asio::awaitable<beast::error_code> send_and_read_plain(
      PlainStream& stream, std::chrono::steady_clock::time_point deadline,
      http::request<http::string_body>& req, beast::flat_buffer& buffer,
      http::response_parser<http::string_body>& parser) {
    struct Watch {
      bool active = true;  // false once the exchange is over: the socket may be gone or reused
      bool fired = false;
    };
    // Shared with the timer's handler, which may still run after this coroutine has ended and its
    // frame is gone.
    auto watch = std::make_shared<Watch>();
    auto& socket = stream.socket();
    // Clears the deadline that exchange() put on the stream, leaving the timer below as the only
    // one. The socket itself is then used, bypassing the stream's own time-out handling.
    stream.expires_never();
    asio::steady_timer timer(stream.get_executor(), deadline);
    timer.async_wait([watch, &socket](beast::error_code ec) {
      // A cancelled wait arrives with an error. One that had already expired when cancel() was
      // called arrives without, and then `active` keeps it from touching the socket reference.
      if (ec || !watch->active) return;
      watch->fired = true;
      beast::error_code ignored;
      socket.cancel(ignored);
    });
    beast::error_code ec = co_await send_and_read(socket, req, buffer, parser);
    // Cleared before the cancel, which cannot recall a handler that is already queued.
    watch->active = false;
    timer.cancel();
    // The cancelled operation ends with an "aborted" error; replacing it lets exchange() report
    // "operation timed out".
    if (watch->fired) ec = beast::error::timeout;
    co_return ec;
  }

  // POSTs a JSON-RPC body to the rpc URL and checks the status; returns the answer body.
  asio::awaitable<Result<std::string>> call(std::string body) {
    if (!rpc) co_return std::unexpected(rpc.error());
    auto answer = co_await exchange(*rpc, http::verb::post, std::move(body), kRequestTimeout);
    if (!answer) co_return std::unexpected(answer.error());
    // A 404 is taken to mean that the daemon is up but not yet serving the rpc path, so the caller
    // is told to retry.
    if (answer->status == 404) {
      co_return fail("embedderd is still loading models — please wait and retry");
    }
    if (answer->status < 200 || answer->status > 299) {
      // Whatever lies outside 200..299 and below 500 is called a client error, a redirect such as
      // 302 included; 503 is called a server error.
      co_return fail("HTTP status " + std::string(answer->status >= 500 ? "server" : "client") +
                     " error (" + std::to_string(answer->status) + " " + answer->reason +
                     ") for url (" + rpc->text + ")");
    }
    // A member of a local is not moved by itself on return; the explicit move spares a copy of an
    // answer that can be very large.
    co_return std::move(answer->body);
  }
};

EmbedderdClient::EmbedderdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
EmbedderdClient::~EmbedderdClient() = default;

Result<std::shared_ptr<EmbedderdClient>> EmbedderdClient::create(std::string_view base_url) {
  auto impl = std::make_unique<Impl>();
  // Trailing slashes are removed so that the paths join with exactly one: a base ending in "//"
  // still gives ".../rpc".
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  impl->rpc_url = base + "/rpc";
  impl->health_url = base + "/health";
  impl->rpc = parse_http_url(impl->rpc_url);
  impl->health = parse_http_url(impl->health_url);
  try {
    // The TLS context is built for plain HTTP URLs too, so a failure to set it up makes create()
    // fail for either kind.
    impl->tls.emplace(ssl::context::tls_client);
    impl->tls->set_default_verify_paths();
    impl->tls->set_verify_mode(ssl::verify_peer);
  } catch (const std::exception& e) {
    return fail("builder error", Error(e.what()));
  }
  return std::shared_ptr<EmbedderdClient>(new EmbedderdClient(std::move(impl)));
}

const std::string& EmbedderdClient::rpc_url() const {
  return impl_->rpc_url;
}
const std::string& EmbedderdClient::health_url() const {
  return impl_->health_url;
}

asio::awaitable<bool> EmbedderdClient::health(std::chrono::milliseconds timeout) {
  // A 2xx status is enough: a body that is not JSON still yields a default model, and so counts as
  // healthy.
  co_return (co_await health_model(timeout)).has_value();
}

asio::awaitable<std::optional<DaemonModel>> EmbedderdClient::health_model(
    std::chrono::milliseconds timeout) {
  if (!impl_->health) co_return std::nullopt;
  auto answer = co_await impl_->exchange(*impl_->health, http::verb::get, {}, timeout);
  // A failed connection, a time-out and a bad status all end as nullopt; the reason is not passed
  // on.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return parse_health_body(answer->body);
}

asio::awaitable<Result<std::string>> EmbedderdClient::embed_answer(
    const std::vector<std::string>& texts, std::uint8_t quality) {
  nlohmann::json params{{"quality", quality}, {"texts", texts}};
  // The id can be constant because a connection carries one request at a time, so answers need no
  // matching.
  nlohmann::json request{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "embed"}, {"params", params}};
  co_return co_await impl_->call(json::dump(request));
}

asio::awaitable<Result<EmbedResponse>> EmbedderdClient::embed(const std::vector<std::string>& texts,
                                                              std::uint8_t quality) {
  auto body = co_await embed_answer(texts, quality);
  if (!body) co_return std::unexpected(body.error());
  // Decoding runs within the coroutine, on its event loop, which does nothing else on this thread
  // until a large answer is read.
  co_return parse_embed_answer(*body);
}

asio::awaitable<Result<std::vector<RerankHit>>> EmbedderdClient::rerank(
    std::string_view query, const std::vector<RerankDoc>& docs,
    std::optional<std::uint32_t> top_k) {
  nlohmann::json doc_list = nlohmann::json::array();
  // A brace list of pairs that start with a string becomes a JSON object, so each document is sent
  // as {"id": ..., "text": ...}.
  for (const auto& d : docs) doc_list.push_back({{"id", d.id}, {"text", d.text}});
  nlohmann::json params{{"docs", std::move(doc_list)}, {"query", query}};
  // An unset limit is left out of the request instead of being sent as null.
  if (top_k) params["top_k"] = *top_k;
  nlohmann::json request{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "rerank"}, {"params", params}};
  auto body = co_await impl_->call(json::dump(request));
  if (!body) co_return std::unexpected(body.error());
  co_return parse_rerank_answer(*body);
}

}  // namespace zorv::embedder
