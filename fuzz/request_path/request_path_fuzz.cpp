// Fuzz target of the service's request path, from raw bytes to answer bytes: the input is sent on
// one end of a socket pair whose other end is served by the real connection code, so that it runs
// through HTTP framing, routing, the content-type and body checks, JSON parsing, the JSON-RPC
// envelope and the dispatch of methods against an application state on a scratch directory. The
// embedding daemon's URL points at a closed port, so methods that need it fail at once.
//
// Every answer must be a well-formed HTTP/1.1 response; anything else aborts, as do the
// sanitizers on memory or undefined-behaviour faults.

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "embedder/daemon_client/embedderd_client.h"
#include "embedder/state.h"
#include "server/http_session.h"
#include "server/router.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;
using namespace zorv;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "request_path_fuzz: %s\n", what.c_str());
  std::abort();
}

std::shared_ptr<const server::Router> make_router() {
  const char* shm = "/dev/shm";
  fs::path base = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
  // Named after the parent, which under afl-fuzz is the fork server: every child of one fuzzing
  // run reuses the same scratch directory instead of leaving one behind per child.
  fs::path dir = base / ("zorv_request_path_fuzz." + std::to_string(::getppid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "data", ec);
  if (ec) die("cannot create " + dir.string());

  auto namespaces = embedder::storage::NamespaceManager::open((dir / "data").string());
  if (!namespaces) die(namespaces.error().chain());
  auto cache =
      embedder::storage::EmbeddingCache::open((dir / "data/embedding_cache.tstore").string());
  if (!cache) die(cache.error().chain());
  auto client = embedder::EmbedderdClient::create("http://127.0.0.1:9");
  if (!client) die(client.error().chain());
  auto state = std::make_shared<embedder::AppState>(
      embedder::AppStateOptions{*namespaces, (dir / "data/corpus.tstore").string(), *cache, {}, 1});
  state->with_embedderd_client(*client);
  return std::make_shared<const server::Router>(state);
}

// Checks that `answer` is a sequence of complete HTTP/1.1 responses with Content-Length bodies,
// the only form the service writes.
void check_answer(const std::string& answer) {
  std::size_t at = 0;
  while (at < answer.size()) {
    if (answer.compare(at, 9, "HTTP/1.1 ") != 0 && answer.compare(at, 9, "HTTP/1.0 ") != 0) {
      die("answer does not start a response");
    }
    auto head_end = answer.find("\r\n\r\n", at);
    if (head_end == std::string::npos) die("answer head is cut off");
    std::string head = answer.substr(at, head_end - at);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto length_at = head.find("\r\ncontent-length: ");
    std::size_t length = 0;
    if (length_at != std::string::npos) {
      length = std::strtoull(head.c_str() + length_at + 18, nullptr, 10);
    } else if (head.compare(9, 3, "100") != 0 && head.compare(9, 3, "204") != 0) {
      die("answer without content-length");
    }
    at = head_end + 4 + length;
    if (at > answer.size()) die("answer body is cut off");
  }
}

asio::awaitable<void> send_all(Socket& peer, const std::string& input) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_write(peer, asio::buffer(input), tuple);
  boost::system::error_code ec;
  peer.shutdown(Socket::shutdown_send, ec);
}

asio::awaitable<void> receive_all(Socket& peer, std::string& answer) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), tuple);
    answer.append(buf, n);
    if (ec) break;
  }
}

// Serves `input` as the bytes of one connection and returns everything answered on it.
std::string serve_bytes(const std::shared_ptr<const server::Router>& router,
                        const std::string& input) {
  asio::io_context io(1);
  Socket served(io);
  Socket peer(io);
  asio::local::connect_pair(served, peer);
  std::string answer;
  asio::co_spawn(io, server::serve_connection(std::move(served), router), asio::detached);
  asio::co_spawn(io, send_all(peer, input), asio::detached);
  asio::co_spawn(io, receive_all(peer, answer), asio::detached);
  io.run();
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Quiet: the fuzzer runs millions of requests.
  if (auto filter = log::parse_filter("off")) log::configure(*filter, {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = make_router();
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_answer(serve_bytes(router, input));
  return 0;
}
