#pragma once
// Test helpers: an in-process daemon on a free loopback port, a blocking HTTP/1.1 client, and a
// direct call into the dispatcher.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "embedderd/hashed_lexical_model.h"
#include "embedderd/http_server.h"
#include "embedderd/rpc_dispatcher.h"
#include "embedderd/work_pool.h"

namespace zorv::embedderd::testing {

// The dispatcher's answer to `body`, computed on the calling thread's own event loop.
std::string call_rpc(const RpcDispatcher& dispatcher, std::string body);

// A dispatcher with the built-in model and a two-thread pool.
std::shared_ptr<RpcDispatcher> make_dispatcher();

class TestServer {
 public:
  // Listens on 127.0.0.1 and a free port; the other options are taken from `options`.
  explicit TestServer(ServerOptions options = {});
  ~TestServer();

  std::uint16_t port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  const RpcDispatcher& dispatcher() const { return *dispatcher_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<RpcDispatcher> dispatcher_;
  std::shared_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
};

class TestClient {
 public:
  struct Response {
    unsigned status = 0;
    std::string body;
    bool keep_alive = false;
  };

  explicit TestClient(std::uint16_t port);

  Response post(std::string_view target, std::string body);
  Response get(std::string_view target);
  // Sends raw bytes and reads one response (status 0 when the server closed instead).
  Response raw(std::string_view bytes);
  // True when the server has closed the connection (a read sees end of stream).
  bool closed_by_server();

 private:
  Response read_response();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace zorv::embedderd::testing
