/*
 * Drives the daemon client against a scripted fake server and checks what it sends, how it reads
 * answers and failures, and how it reuses connections. A test typically points a client at the
 * fake's URL, installs a reply script, runs one coroutine call to completion and compares the
 * decoded value or the error text. Table tests keep one client and one fake for all rows, so the
 * script must be replaced before each call. Two tests run several calls inside one coroutine on
 * their own io_context, where the number of accepted connections shows whether a connection was
 * reused.
 */
#include "embedder/daemon_client/embedderd_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_embedderd.h"
#include "support/run_coroutine.h"

namespace zorv::embedder {
namespace {

using testing::FakeEmbedderd;
using testing::FakeReply;
using testing::FakeRequest;

// Pooled connections are bound to the context they were made on, so all tests share one.
boost::asio::io_context& test_io() {
  static boost::asio::io_context io;
  return io;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return testing::run_coroutine(test_io(), std::move(task));
}

// Building a client does not judge the URL: "not a url" also gets one here, and the failure
// appears only when a call is made.
std::shared_ptr<EmbedderdClient> client_for(const std::string& url) {
  auto c = EmbedderdClient::create(url);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// The lambda captures by copy, so the script keeps its own body after the table row or temporary
// it came from is gone. It ignores the request and repeats the same reply until another script is
// set.
FakeEmbedderd::Script answer(unsigned status, std::string body) {
  return [=](const FakeRequest&) { return FakeReply{status, body}; };
}

TEST(EmbedderdClient, UrlsHaveExactlyOneSlash) {
  struct Case {
    std::string base, rpc, health;
  } cases[] = {
      {"http://h:1", "http://h:1/rpc", "http://h:1/health"},
      {"http://h:1///", "http://h:1/rpc", "http://h:1/health"},
      {"http://h:1/base/", "http://h:1/base/rpc", "http://h:1/base/health"},
  };
  for (const auto& c : cases) {
    auto client = client_for(c.base);
    EXPECT_EQ(client->rpc_url(), c.rpc);
    EXPECT_EQ(client->health_url(), c.health);
  }
}

// One table covers both stages that can fail, the call itself and the decoding of entries, because
// a caller needs both to get vectors. The int8 range, fraction and missing-scale rows depend on
// the precision, which is applied only in the second stage.
TEST(EmbedderdClient, EmbedAnswers) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string error;  // empty: success
    // Compared with exact float equality, so the int8 row repeats the arithmetic instead of
    // rounding: with scale 2, code 127 gives about 2.0 and code -128 about -2.016.
    std::vector<std::vector<float>> vectors;
  } cases[] = {
      {"loading", 404, "whatever", "embedderd is still loading models — please wait and retry", {}},
      {"server error", 503, "", "HTTP status server error (503 Service Unavailable)", {}},
      {"not json", 200, "<html>", "error decoding response body", {}},
      {"daemon error",
       200,
       R"({"error":{"code":-32000,"message":"boom"}})",
       "embedderd embed error -32000: boom",
       {}},
      {"error wins over result",
       200,
       R"({"result":{"embeddings":[]},"error":{"code":7,"message":"x"}})",
       "embedderd embed error 7: x",
       {}},
      {"neither",
       200,
       R"({"jsonrpc":"2.0","id":1})",
       "embedderd embed returned neither result nor error",
       {}},
      {"floats",
       200,
       R"({"result":{"embeddings":[{"values":[0.5,-1,2e-3]}],"precision":"fp16"}})",
       "",
       {{0.5f, -1.0f, 0.002f}}},
      {"int8 scale",
       200,
       R"({"result":{"embeddings":[{"values":[127,-128,0],"precision":"int8","scale":2.0}]}})",
       "",
       {{127 * (2.0f / 127.0f), -128 * (2.0f / 127.0f), 0.0f}}},
      {"response precision applies",
       200,
       R"({"result":{"embeddings":[{"values":[1],"scale":127}],"precision":"int8"}})",
       "",
       {{1.0f}}},
      {"capital INT8 is floating point",
       200,
       R"({"result":{"embeddings":[{"values":[1.5],"precision":"INT8"}]}})",
       "",
       {{1.5f}}},
      {"int8 out of range",
       200,
       R"({"result":{"embeddings":[{"values":[128],"precision":"int8","scale":1}]}})",
       "error decoding response body",
       {}},
      {"int8 fraction",
       200,
       R"({"result":{"embeddings":[{"values":[1.5],"precision":"int8","scale":1}]}})",
       "error decoding response body",
       {}},
      {"int8 missing scale",
       200,
       R"({"result":{"embeddings":[{"values":[1],"precision":"int8"}]}})",
       "int8 embedding missing scale",
       {}},
      {"values not array",
       200,
       R"({"result":{"embeddings":[{"values":{"a":1}}]}})",
       "error decoding response body",
       {}},
      {"string in values",
       200,
       R"({"result":{"embeddings":[{"values":[1,"2"]}]}})",
       "error decoding response body",
       {}},
      {"empty values", 200, R"({"result":{"embeddings":[{"values":[]}]}})", "", {{}}},
      {"missing values",
       200,
       R"({"result":{"embeddings":[{"scale":1}]}})",
       "error decoding response body",
       {}},
      {"missing embeddings", 200, R"({"result":{}})", "error decoding response body", {}},
      {"unknown members skipped",
       200,
       R"({"x":[{"y":[1,2]}],"result":{"model":{"a":[1]},"embeddings":[{"values":[1],"extra":[[2]]}]}})",
       "",
       {{1.0f}}},
  };
  FakeEmbedderd fake;
  auto client = client_for(fake.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must precede the call, as the fake would otherwise answer with the previous row's reply.
    fake.set_script(answer(c.status, c.body));
    // Errors may come from the call (transport, status, envelope) or from entry decoding.
    auto res = run(client->embed({"a"}, 1));
    std::vector<std::vector<float>> vectors;
    std::string error;
    if (!res) {
      error = res.error().message();
    } else {
      for (const auto& entry : res->embeddings) {
        // The response's precision is passed along for entries that name none of their own. In the
        // "response precision applies" row the entry has only scale 127, so code 1 becomes 1 *
        // 127/127 = 1.0; in the "INT8" row the spelling does not match "int8" and 1.5 stays a
        // plain number.
        auto v = decode_entry(entry, res->precision);
        if (!v) {
          error = v.error().message();
          break;
        }
        vectors.push_back(*v);
      }
    }
    if (!c.error.empty()) {
      // A substring match, because the message may carry more context around the expected text. An
      // unexpected success fails here too: `error` is then empty and the text is not found.
      EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(vectors, c.vectors);
    }
  }
}

// Whole bodies are compared as strings, so this pins the member order as well as the content: keys
// come out alphabetically, "id" before "jsonrpc", at each level.
TEST(EmbedderdClient, RequestBodiesAreSortedAndTopKOptional) {
  // The hits are listed in the opposite order to the documents sent below, so finding "b" first
  // shows that the daemon's order is kept.
  FakeEmbedderd fake(answer(200, R"({"result":[{"id":"b","score":2.5},{"id":"a","score":1}]})"));
  // The extra slash checks on the wire that the base is trimmed: the request target below must be
  // "/rpc", not "//rpc".
  auto client = client_for(fake.url() + "/");
  auto hits = run(client->rerank("q", {{"a", "text a"}, {"b", "text b"}}, std::nullopt));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "b");
  EXPECT_EQ((*hits)[0].score, 2.5f);
  (void)run(client->rerank("q", {{"a", "t"}}, 3u));
  (void)run(client->embed({"x", "y"}, 3));
  // Each run() finishes its call before the next starts, so the recorded requests follow the order
  // of the calls.
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/rpc");
  EXPECT_EQ(
      reqs[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"docs":[{"id":"a","text":"text a"},{"id":"b","text":"text b"}],"query":"q"}})");
  // With nullopt the "top_k" member is left out altogether, not sent as null; only this second
  // call, given 3, carries it.
  EXPECT_EQ(
      reqs[1].body,
      R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"docs":[{"id":"a","text":"t"}],"query":"q","top_k":3}})");
  EXPECT_EQ(
      reqs[2].body,
      R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":3,"texts":["x","y"]}})");
}

// Unlike "embed", an answer with neither result nor error is a success here and gives an empty
// list. A hit whose id is a number fails the whole answer.
TEST(EmbedderdClient, RerankAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    // Compared only in rows without an error; the zeros in the error rows are fillers.
    std::size_t hits;
  } cases[] = {
      {"neither is empty", R"({"jsonrpc":"2.0"})", "", 0},
      {"error", R"({"error":{"code":-1,"message":"no"}})", "embedderd rerank error -1: no", 0},
      {"bad hit", R"({"result":[{"id":1,"score":1}]})", "error decoding response body", 0},
      {"metadata kept", R"({"result":[{"id":"a","score":1,"metadata":{"k":1}}]})", "", 1},
  };
  FakeEmbedderd fake;
  auto client = client_for(fake.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_script(answer(200, c.body));
    auto res = run(client->rerank("q", {{"a", "t"}}, std::nullopt));
    if (!c.error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().message().find(c.error), std::string::npos) << res.error().message();
    } else {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->size(), c.hits);
    }
  }
}

TEST(EmbedderdClient, HealthStatusesAndTimeout) {
  FakeEmbedderd fake(answer(200, "ok"));
  auto client = client_for(fake.url());
  EXPECT_TRUE(run(client->health(std::chrono::seconds(3))));
  fake.set_script(answer(503, ""));
  EXPECT_FALSE(run(client->health(std::chrono::seconds(3))));
  // The status is 200, so only the deadline can make this probe false: the reply waits 600 ms and
  // the caller allows 100 ms.
  fake.set_script([](const FakeRequest&) {
    return FakeReply{200, "late", std::chrono::milliseconds(600)};
  });
  EXPECT_FALSE(run(client->health(std::chrono::milliseconds(100))));
  // Nothing is expected to listen on port 1. A refused connection, like the unusable URL after it,
  // is reported as false and not as an exception.
  EXPECT_FALSE(run(client_for("http://127.0.0.1:1")->health(std::chrono::seconds(3))));
  EXPECT_FALSE(run(client_for("not a url")->health(std::chrono::seconds(3))));
}

TEST(EmbedderdClient, HealthNamesTheModelWhenTheDaemonDoes) {
  struct Case {
    std::string body;
    std::string id;
    std::string name;
  } cases[] = {
      {R"({"model":"m","model_id":"m+wv:01","dimensions":{"1":384},"status":"ok"})", "m+wv:01",
       "m"},
      {R"({"model":"m","status":"ok"})", "m", "m"},  // a daemon without identities: its name
      {R"({"model":7,"model_id":["x"]})", "", ""},   // members of other types count as absent
      {R"({"status":"ok"})", "", ""},
      {"ok", "", ""},  // not JSON: still healthy, the model unknown
  };
  FakeEmbedderd fake;
  auto client = client_for(fake.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.set_script(answer(200, c.body));
    auto model = run(client->health_model(std::chrono::seconds(3)));
    // Any 2xx answer yields a model, even when the body is not JSON; the optional is empty only
    // when the probe itself fails. An unknown model is therefore an empty id inside a present
    // value.
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->id, c.id);
    EXPECT_EQ(model->name, c.name);
  }
  // The body names a model, yet the status decides: a 503 gives nullopt and the body counts for
  // nothing.
  fake.set_script(answer(503, R"({"model":"m"})"));
  EXPECT_FALSE(run(client->health_model(std::chrono::seconds(3))).has_value());
}

// An exchange that outlives its deadline ends with the time-out and drops its connection, so
// that the late answer never becomes the answer of the next call on the same client.
TEST(EmbedderdClient, ATimedOutExchangeLeavesNoAnswerBehind) {
  FakeEmbedderd fake;
  auto client = client_for(fake.url());
  // A context of its own keeps the four calls on one loop, so a connection pooled by one call is
  // available to the next.
  boost::asio::io_context io;
  std::vector<bool> healthy;
  // The closure is a named local because the coroutine reaches its captures through it after each
  // suspension; it has to live until io.run() returns.
  auto task = [&]() -> boost::asio::awaitable<void> {
    healthy.push_back(co_await client->health(std::chrono::seconds(3)));
    fake.set_script([](const FakeRequest&) {
      return FakeReply{200, "late", std::chrono::milliseconds(400)};
    });
    healthy.push_back(co_await client->health(std::chrono::milliseconds(50)));
    // Answers differ by path, so the embed call can fail with 503 only if it received its own
    // reply; the late 200 or a health reply would look different.
    fake.set_script([](const FakeRequest& r) {
      return r.target == "/health" ? FakeReply{200, "ok"} : FakeReply{503, ""};
    });
    healthy.push_back(co_await client->health(std::chrono::seconds(3)));
    const std::vector<std::string> texts{"a"};
    auto embedded = co_await client->embed(texts, 1);
    EXPECT_FALSE(embedded);
    if (!embedded) {
      EXPECT_NE(embedded.error().message().find("(503"), std::string::npos);
    }
  };
  boost::asio::co_spawn(io, task(), boost::asio::use_future);
  // co_spawn only queues the coroutine. run() drives it and returns once no work is left, so the
  // results are complete when they are checked.
  io.run();
  EXPECT_EQ(healthy, (std::vector<bool>{true, false, true}));
  // The timed-out connection was not pooled: the third call needed a new one.
  EXPECT_EQ(fake.connections_accepted(), 2u);
}

TEST(EmbedderdClient, ConnectionsArePooled) {
  FakeEmbedderd fake;
  auto client = client_for(fake.url());
  boost::asio::io_context io;
  const std::vector<std::string> texts{"hello world"};
  auto task = [&]() -> boost::asio::awaitable<void> {
    // The calls are awaited one after another, so each has given its connection back before the
    // next needs one. Overlapping calls could not share a single connection this way.
    for (int i = 0; i < 5; ++i) {
      auto r = co_await client->embed(texts, 1);
      EXPECT_TRUE(r);
    }
  };
  boost::asio::co_spawn(io, task(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST(EmbedderdClient, TransportFailureIsAnError) {
  auto res = run(client_for("http://127.0.0.1:1")->embed({"a"}, 1));
  ASSERT_FALSE(res);
  // A failed connection comes back as an error value with its own wording, which tells it apart
  // from HTTP status and decoding errors.
  EXPECT_NE(res.error().message().find("error sending request"), std::string::npos);
}

}  // namespace
}  // namespace zorv::embedder
