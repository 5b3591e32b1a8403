/*
 * Serves one HTTP request per connection on a Unix socket, from a background thread that runs the
 * accept loop and the sessions. A session records the request, wakes the waiting tests, runs a
 * copy of the script and then carries out the reply: wait, close, hang or write bytes, whole or in
 * pieces. The script, the records and the connection count share one mutex, and the wait functions
 * sleep on a condition variable tied to it.
 */
#include "support/fake_proc_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using unix_socket = asio::local::stream_protocol;

namespace {
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The ordered type keeps jsonrpc, id and the last member in this order; plain json would sort them
// by name.
std::string envelope(const nlohmann::json& id, const char* member, const nlohmann::json& value) {
  return nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {member, value}}.dump();
}
}  // namespace

std::string ProcRequest::rpc_method() const {
  // A body that is not JSON, or is a batch array, has no method and yields an empty string.
  if (!json.is_object()) return "";
  auto it = json.find("method");
  return it != json.end() && it->is_string() ? it->get<std::string>() : "";
}

ProcReply ProcReply::result(const nlohmann::json& result, const nlohmann::json& id) {
  ProcReply r;
  r.body = envelope(id, "result", result);
  return r;
}

ProcReply ProcReply::error(std::int64_t code, const std::string& message,
                           const nlohmann::json& data, const nlohmann::json& id) {
  nlohmann::json e{{"code", code}, {"message", message}};
  // Null data is left out of the error object instead of being sent as a null member.
  if (!data.is_null()) e["data"] = data;
  ProcReply r;
  r.body = envelope(id, "error", e);
  return r;
}

ProcReply ProcReply::hang() {
  ProcReply r;
  r.kind = Kind::Hang;
  return r;
}

ProcReply ProcReply::close() {
  ProcReply r;
  r.kind = Kind::Close;
  return r;
}

FakeProcManager::Script FakeProcManager::healthy(nlohmann::json jobs) {
  // The script is copied for each request, so the counter is shared through a pointer; held by
  // value, it would start again in each copy and every logid would be 1.
  auto logid = std::make_shared<std::atomic<std::int64_t>>(0);
  return [jobs, logid](const ProcRequest& req) -> ProcReply {
    const auto method = req.rpc_method();
    // The caller's id is echoed, with 1 standing in when the body is no object or has no id.
    const nlohmann::json id =
        req.json.is_object() ? req.json.value("id", nlohmann::json(1)) : nlohmann::json(1);
    const nlohmann::json params =
        req.json.is_object() ? req.json.value("params", nlohmann::json::object()) : nullptr;
    // Returns a pointer into the script's own copy of the jobs, or null. Ids are compared as JSON
    // values, so 7 does not match "7".
    auto find_job = [&]() -> const nlohmann::json* {
      if (!params.is_object() || !params.contains("id")) return nullptr;
      for (const auto& j : jobs) {
        if (j.contains("id") && j["id"] == params["id"]) return &j;
      }
      return nullptr;
    };
    if (method == "logs.insert") return ProcReply::result({{"logid", ++*logid}}, id);
    if (method == "job.list")
      return ProcReply::result({{"jobs", jobs}, {"total", jobs.size()}}, id);
    if (method == "job.status") {
      if (const auto* j = find_job()) return ProcReply::result(*j, id);
      return ProcReply::error(-32004, "Job not found", nullptr, id);
    }
    if (method == "job.cancel") return ProcReply::result({{"ok", find_job() != nullptr}}, id);
    return ProcReply::error(-32601, "Method not found", nullptr, id);
  };
}

struct FakeProcManager::Impl {
  asio::io_context io{1};
  unix_socket::acceptor acceptor{io};
  std::string path;
  std::thread thread;
  mutable std::mutex mu;  // guards script, requests, accepted
  // Signalled after a change to requests or accepted; mutable so that the const wait functions can
  // use it.
  mutable std::condition_variable changed;
  Script script;
  std::vector<ProcRequest> requests;
  std::size_t accepted = 0;

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(io, d);
    co_await timer.async_wait(kAsTuple);
  }

  asio::awaitable<void> session(unix_socket::socket socket) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kAsTuple);
    if (ec) co_return;  // a probe, or a client that gave up
    auto& req = parser.get();
    ProcRequest recorded;
    recorded.method = std::string(req.method_string());
    recorded.target = std::string(req.target());
    recorded.content_type = std::string(req[http::field::content_type]);
    recorded.host = std::string(req[http::field::host]);
    recorded.body = req.body();
    // With exceptions turned off, a malformed body gives a discarded value, and the request is
    // still recorded and answered.
    recorded.json = nlohmann::json::parse(recorded.body, nullptr, false);
    Script s;
    {
      std::lock_guard lock(mu);
      requests.push_back(recorded);
      s = script;
    }
    // Comes after the lock is released, so a woken test can take it at once, and before the script
    // runs, so a test can see a request while its answer is still held back.
    changed.notify_all();
    ProcReply reply = s(recorded);
    // The delay comes before the kind is looked at, so it applies to a close and a hang as well.
    co_await pause(reply.delay);
    if (reply.kind == ProcReply::Kind::Close) co_return;
    if (reply.kind == ProcReply::Kind::Hang) {
      // Hold the connection until the fake stops: wait for a read that never completes.
      char byte = 0;
      co_await socket.async_read_some(asio::buffer(&byte, 1), kAsTuple);
      // The read above ends if the client closes or sends more bytes; this pause then still holds
      // the socket open. Stopping the io_context cuts both short.
      co_await pause(std::chrono::hours(24));
      co_return;
    }
    std::string reason = reply.reason;
    if (reason.empty()) {
      reason = std::string(http::obsolete_reason(http::int_to_status(reply.status)));
    }
    // Raw bytes replace the whole answer, status line included. Otherwise the answer is put
    // together as text, which lets it be cut at any byte.
    std::string bytes = !reply.raw.empty()
                            ? reply.raw
                            : "HTTP/1.1 " + std::to_string(reply.status) + " " + reason +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(reply.body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + reply.body;
    // With piece_bytes 100, an answer of 250 bytes goes out as 100, 100 and 50. With 0 the piece
    // is the whole answer, which is not empty here, so the loop below always advances.
    const std::size_t piece = reply.piece_bytes > 0 ? reply.piece_bytes : bytes.size();
    for (std::size_t off = 0; off < bytes.size(); off += piece) {
      if (off > 0) co_await pause(reply.piece_pause);
      auto [wec, wn] = co_await asio::async_write(
          socket, asio::buffer(bytes.data() + off, std::min(piece, bytes.size() - off)), kAsTuple);
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    // Tells the client that no more bytes follow, which also ends a raw answer without a length.
    // An error only means that the client has already gone.
    socket.shutdown(unix_socket::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        // Counted before anything is read, so a connection that sends no request counts too.
        ++accepted;
      }
      changed.notify_all();
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  // Runs the predicate with mu held, so it must read the fields directly; calling requests() or
  // connections_accepted() from it would lock the same mutex twice.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, pred);
  }
};

FakeProcManager::FakeProcManager(std::string socket_path)
    : FakeProcManager(std::move(socket_path), healthy()) {}

FakeProcManager::FakeProcManager(std::string socket_path, Script script)
    : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->script = std::move(script);
  // Failures here are ignored because bind() below throws if the folder is missing or the path is
  // still taken.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(impl_->path).parent_path(), ignored);
  std::filesystem::remove(impl_->path, ignored);
  impl_->acceptor.open(unix_socket());
  impl_->acceptor.bind(unix_socket::endpoint(impl_->path));
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds its own reference to the state, which keeps it alive for as long as run() is
  // working.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeProcManager::~FakeProcManager() {
  // Without the stop, the pending accept would keep run() going and join() would not return.
  impl_->io.stop();
  impl_->thread.join();
  std::error_code ignored;
  // Closing a Unix socket leaves its file behind, so it is removed by hand once the thread has
  // ended.
  std::filesystem::remove(impl_->path, ignored);
}

const std::string& FakeProcManager::socket_path() const {
  return impl_->path;
}

void FakeProcManager::set_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<ProcRequest> FakeProcManager::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<ProcRequest> FakeProcManager::requests(const std::string& method) const {
  std::vector<ProcRequest> out;
  // requests() returns a copy made under the lock, so moving entries out of it leaves the record
  // intact.
  for (auto& r : requests()) {
    if (r.rpc_method() == method) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakeProcManager::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool FakeProcManager::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  // The count covers the fake's whole life, so a number already reached returns at once. To wait
  // for one more request, pass the present count plus one.
  return impl_->wait([&] { return impl_->requests.size() >= n; }, timeout);
}

bool FakeProcManager::wait_for_requests(const std::string& method, std::size_t n,
                                        std::chrono::milliseconds timeout) const {
  return impl_->wait(
      [&] {
        std::size_t count = 0;
        // Counts the whole record again at each wake-up, since requests of other methods wake the
        // waiter too.
        for (const auto& r : impl_->requests) count += r.rpc_method() == method ? 1 : 0;
        return count >= n;
      },
      timeout);
}

bool FakeProcManager::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait([&] { return impl_->accepted >= n; }, timeout);
}

}  // namespace zorv::testing
