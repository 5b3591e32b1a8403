/*
 * Runs the daemon's HTTP server inside the test process and talks to it over real loopback
 * sockets, or skips HTTP and awaits the dispatcher directly. TestServer drives one event loop with
 * two threads, while TestClient does blocking reads and writes on its own socket. Client calls
 * report transport errors as a default response with status 0 instead of throwing.
 */
#include "embedderd/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <stdexcept>

namespace zorv::embedderd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string call_rpc(const RpcDispatcher& dispatcher, std::string body) {
  // One loop per thread, kept across calls: the work pool resumes the call by posting to this
  // loop, and the posting thread may still be signalling the loop's condition variable after the
  // loop has run the call to its end. A loop of this call alone would be destroyed under it.
  thread_local asio::io_context io;
  // A loop whose run() has returned stays stopped; without the restart, the second call on a
  // thread would return at once with an empty answer.
  io.restart();
  std::string out;
  // The coroutine uses body and out by reference, which works because run() below blocks this
  // frame. With detached, an exception from the coroutine is dropped and the result stays empty.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        RpcAnswer answer = co_await dispatcher.handle(std::move(body));
        out = answer.joined();
      },
      asio::detached);
  io.run();
  return out;
}

std::shared_ptr<RpcDispatcher> make_dispatcher() {
  return std::make_shared<RpcDispatcher>(std::make_shared<HashedLexicalModel>(),
                                         std::make_shared<WorkPool>(2));
}

TestServer::TestServer(ServerOptions options)
    : guard_(asio::make_work_guard(io_)), dispatcher_(make_dispatcher()) {
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = HttpServer::start(io_, options, dispatcher_);
  // Thrown before the threads start, since unwinding over a joinable std::thread would terminate
  // the process.
  if (!server) throw std::runtime_error(server.error().chain());
  server_ = *server;
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The order matters. The loop threads must keep running after stop() so that open connections can
// finish, for at most five seconds. Only then is the loop stopped and joined, and the server is
// released once no thread runs its handlers.
TestServer::~TestServer() {
  server_->stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server_->connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  guard_.reset();
  // Drops whatever is still pending, so the joins do not wait for a connection that outlived the
  // deadline.
  io_.stop();
  for (auto& t : threads_) t.join();
  server_.reset();
}

TestClient::TestClient(std::uint16_t port) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
}

// Bytes read past the end of one response stay in buffer_ for the next call, so one client can
// read several responses in order. The body limit is lifted so that large answers are not cut off
// by Beast's default.
TestClient::Response TestClient::read_response() {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  beast::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  if (ec) return {};
  auto& message = parser.get();
  return {static_cast<unsigned>(message.result_int()), message.body(), message.keep_alive()};
}

TestClient::Response TestClient::post(std::string_view target, std::string body) {
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  beast::error_code ec;
  http::write(socket_, request, ec);
  if (ec) return {};
  return read_response();
}

TestClient::Response TestClient::get(std::string_view target) {
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  beast::error_code ec;
  http::write(socket_, request, ec);
  if (ec) return {};
  return read_response();
}

TestClient::Response TestClient::raw(std::string_view bytes) {
  beast::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  if (ec) return {};
  return read_response();
}

// Blocks until the server sends something or closes. A byte that does arrive is consumed and lost
// to later reads, and bytes already in buffer_ are not looked at.
bool TestClient::closed_by_server() {
  char byte = 0;
  beast::error_code ec;
  socket_.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace zorv::embedderd::testing
