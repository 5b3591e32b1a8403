#pragma once
// An in-process stand-in for the embedding daemon whose every answer a test scripts: status,
// body and delay per request. Listens on 127.0.0.1 with an ephemeral port.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorv::testing {

struct FakeRequest {
  std::string method;  // "GET", "POST"
  std::string target;  // "/health", "/rpc", ...
  std::string body;
};

struct FakeReply {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string content_type = "application/json";
};

class FakeEmbedderd {
 public:
  using Script = std::function<FakeReply(const FakeRequest&)>;

  // Starts serving at once; `script` answers every request.
  explicit FakeEmbedderd(Script script = healthy());
  ~FakeEmbedderd();
  FakeEmbedderd(const FakeEmbedderd&) = delete;
  FakeEmbedderd& operator=(const FakeEmbedderd&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  unsigned short port() const;
  void set_script(Script script);
  std::vector<FakeRequest> requests() const;
  std::size_t connections_accepted() const;

  // A working daemon: /health 200; "embed" answers deterministic float vectors of the level's
  // dimensions (int8 entries with a scale for levels 1 and 3); "rerank" scores by shared words.
  static Script healthy();
  // `healthy()` as a daemon that names its model: /health and every "embed" answer carry
  // "model_id": `model_id`. With `negated`, every vector is the negation of healthy()'s, so that a
  // test tells the two models' vectors apart.
  static Script with_model(std::string model_id, bool negated = false);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The deterministic vector that `healthy()` answers for a text, before any int8 rounding.
std::vector<float> fake_embedding(const std::string& text, std::size_t dims);

}  // namespace zorv::testing
