#pragma once
// An in-process stand-in for the process manager: JSON-RPC over HTTP/1.1 on a Unix socket. It
// records every request and answers as the test scripts it: slow answers, failing statuses,
// malformed bodies, answers written in pieces, connections closed without an answer, and
// connections that never get one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zorv::testing {

struct ProcRequest {
  std::string method;        // HTTP method
  std::string target;        // "/rpc"
  std::string content_type;  // header value
  std::string host;          // header value
  std::string body;          // raw body; parse with nlohmann::ordered_json to see member order
  nlohmann::json json;       // the body parsed (discarded value when it is not JSON)

  std::string rpc_method() const;  // "method" of the envelope, or ""
};

struct ProcReply {
  enum class Kind { Answer, Hang, Close };
  Kind kind = Kind::Answer;
  unsigned status = 200;
  std::string reason;  // the status line's reason phrase; the standard one when empty
  std::string body;
  std::chrono::milliseconds delay{0};        // before the answer
  std::size_t piece_bytes = 0;               // > 0: the answer is written in pieces of this size...
  std::chrono::milliseconds piece_pause{0};  // ...with this pause between them
  std::string raw;  // when not empty, these bytes are the whole answer (status and body unused)

  // 200 with {"jsonrpc":"2.0","id":<id>,"result":<result>}.
  static ProcReply result(const nlohmann::json& result, const nlohmann::json& id = 1);
  // 200 with an error object.
  static ProcReply error(std::int64_t code, const std::string& message,
                         const nlohmann::json& data = nullptr, const nlohmann::json& id = 1);
  static ProcReply hang();   // keeps the connection open and never answers
  static ProcReply close();  // closes the connection without answering
};

class FakeProcManager {
 public:
  using Script = std::function<ProcReply(const ProcRequest&)>;

  // Listens at `socket_path` at once; `script` (by default `healthy()`) answers every request.
  explicit FakeProcManager(std::string socket_path);
  FakeProcManager(std::string socket_path, Script script);
  ~FakeProcManager();
  FakeProcManager(const FakeProcManager&) = delete;
  FakeProcManager& operator=(const FakeProcManager&) = delete;

  const std::string& socket_path() const;
  void set_script(Script script);
  std::vector<ProcRequest> requests() const;
  // Requests whose JSON-RPC method is `method`.
  std::vector<ProcRequest> requests(const std::string& method) const;
  std::size_t connections_accepted() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` requests of `method` have arrived; false on time-out.
  bool wait_for_requests(const std::string& method, std::size_t n,
                         std::chrono::milliseconds timeout) const;
  // Waits until at least `n` connections were accepted; false on time-out.
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;

  // A working manager: "logs.insert" answers {"logid": n}, "job.list" answers `jobs` whatever
  // the filter, "job.status" answers the job of `jobs` with the id asked for (an error when
  // none), "job.cancel" answers {"ok": true} for a known id and {"ok": false} otherwise; other
  // methods get -32601.
  static Script healthy(nlohmann::json jobs);
  static Script healthy() { return healthy(nlohmann::json::array()); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::testing
