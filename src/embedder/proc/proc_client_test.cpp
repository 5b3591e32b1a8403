/*
 * Drives ProcClient against a fake process manager listening at path_. The test thread blocks in
 * run while a second thread runs io_, where the client's coroutines and its log forwarding
 * execute. The fake answers by a script and records requests, so the tests check both what the
 * client returns and what it sent. To keep the manager busy, a test holds one reply back with a
 * promise or lets the fake never answer, and then looks at what piles up behind it.
 */
#include "embedder/proc/proc_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/fake_proc_manager.h"
#include "support/server_process.h"

namespace zorv::embedder {
namespace {

using testing::FakeProcManager;
using testing::ProcReply;
using testing::ProcRequest;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Waits until `pred` holds; false after `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the clock, so a condition that already holds passes even with a
  // zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ProcClientTest : public ::testing::Test {
 protected:
  ~ProcClientTest() override {
    // The thread must be joined before the members go. Without stop, a coroutine still waiting for
    // a reply would keep io_.run from returning, and a thread left joinable would terminate the
    // program.
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Call this from the test thread only: on io_'s single thread, get would wait for work that
    // the same thread has to do. An exception from the task is rethrown here.
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

  std::shared_ptr<ProcClient> connect(ProcClientOptions options = {}) {
    return run(ProcClient::connect(path_, io_.get_executor(), options));
  }

  testing::TempDir dir_;
  std::string path_ = dir_.str() + "/zorv_proc/rpc.sock";
  // Empty until a test emplaces it. Declared before io_, so it is destroyed after it.
  std::optional<FakeProcManager> fake_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  // Must stay the last member, because the thread uses io_ as soon as it is constructed. The guard
  // keeps run from returning while there is no work yet.
  std::thread thread_{[this] { io_.run(); }};
};

TEST_F(ProcClientTest, StandaloneWithoutAManager) {
  // No fake was started, so the probe finds no socket.
  auto client = connect();
  EXPECT_FALSE(client->connected());
  client->log("src", "content", {"zorv_embedder"});
  EXPECT_TRUE(run(client->list_jobs("zorv_embedder")).empty());
  EXPECT_FALSE(run(client->job_status(3)));
  EXPECT_FALSE(run(client->cancel_job(3)));
  EXPECT_FALSE(ProcClient::standalone()->connected());
}

TEST_F(ProcClientTest, LogSendsOneInsertWithCoreContextAndTags) {
  fake_.emplace(path_);
  auto client = connect();
  ASSERT_TRUE(client->connected());
  // No line has been logged yet, so the connection counted here is the probe's.
  EXPECT_TRUE(fake_->wait_for_connections(1, 5s)) << "the probe connects once";
  client->log("zorv_embedder.search.docs", "[started] q", {"zorv_embedder", "search"});
  ASSERT_TRUE(fake_->wait_for_requests("logs.insert", 1, 5s));
  auto req = fake_->requests("logs.insert").at(0);
  // ordered_json keeps members in the order they were sent, so the comparison of the dump checks
  // their order too.
  auto body = nlohmann::ordered_json::parse(req.body);
  EXPECT_EQ(body["params"].dump(),
            R"({"src":"zorv_embedder.search.docs","content":"[started] q","context_name":"core",)"
            R"("tags":["zorv_embedder","search"]})");
  // The probe sends no request, so the first call carries id 1.
  EXPECT_EQ(body["id"], 1);
}

TEST_F(ProcClientTest, JobQueriesAgainstAWorkingManager) {
  // The null `pid` of the second job is missing from the expected result below: a null member is
  // treated as absent.
  Json jobs = Json::array({{{"id", 7}, {"name", "load"}, {"phase", "running"}},
                           {{"id", 8}, {"tags", {"a"}}, {"pid", nullptr}}});
  fake_.emplace(path_, FakeProcManager::healthy(jobs));
  auto client = connect();

  auto listed = run(client->list_jobs("zorv_embedder"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], Json({{"id", 7}, {"name", "load"}, {"phase", "running"}}));
  EXPECT_EQ(listed[1], Json({{"id", 8}, {"tags", {"a"}}}));
  EXPECT_EQ(fake_->requests("job.list").at(0).json["params"].dump(),
            R"({"filter":{"tag":"zorv_embedder"}})");

  auto status = run(client->job_status(7));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "load");
  EXPECT_FALSE(run(client->job_status(99))) << "an error answer is absent";
  EXPECT_EQ(fake_->requests("job.status").at(0).json["params"].dump(), R"({"id":7})");

  EXPECT_TRUE(run(client->cancel_job(8)));
  EXPECT_FALSE(run(client->cancel_job(99)));
}

TEST_F(ProcClientTest, MisbehavingManagerGivesTheFallbacks) {
  // In turn: an HTTP error status, a body that is not JSON, a result whose members have the wrong
  // types, an error answer and a closed connection.
  const ProcReply replies[] = {
      [] {
        ProcReply r;
        r.status = 500;
        r.body = "down";
        return r;
      }(),
      [] {
        ProcReply r;
        r.body = "{not json";
        return r;
      }(),
      ProcReply::result(Json{{"jobs", "nope"}, {"ok", "yes"}, {"id", "x"}}),
      ProcReply::error(-1, "refused"),
      ProcReply::close(),
  };
  fake_.emplace(path_);
  auto client = connect();
  for (const auto& reply : replies) {
    fake_->set_script([reply](const ProcRequest&) { return reply; });
    EXPECT_TRUE(run(client->list_jobs("zorv_embedder")).empty()) << reply.body;
    EXPECT_FALSE(run(client->job_status(1))) << reply.body;
    EXPECT_FALSE(run(client->cancel_job(1))) << reply.body;
    client->log("s", "c", {});
  }
  // One insert for each of the five replies shows that no failure keeps the lock or ends the
  // forwarding task.
  EXPECT_TRUE(fake_->wait_for_requests("logs.insert", std::size(replies), 5s));
}

TEST_F(ProcClientTest, RemoteCallsNeverOverlap) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  fake_.emplace(path_, [opened](const ProcRequest& req) {
    // Only the line "first" blocks, which keeps the client's lock taken until the gate opens.
    if (req.json["params"]["content"] == "first") opened.wait();
    return FakeProcManager::healthy()(req);
  });
  auto client = connect();
  client->log("s", "first", {});
  ASSERT_TRUE(fake_->wait_for_requests(1, 5s));
  client->log("s", "second", {});
  client->log("s", "third", {});
  // The task has already taken "first" out of the queue, so just the other two count as waiting.
  ASSERT_TRUE(eventually([&] { return client->waiting_logs() == 2; }));
  EXPECT_EQ(fake_->requests().size(), 1u) << "later lines wait for the first answer";
  gate.set_value();
  ASSERT_TRUE(fake_->wait_for_requests(3, 5s));
  auto seen = fake_->requests();
  EXPECT_EQ(seen[1].json["params"]["content"], "second") << "waiters go in arrival order";
  EXPECT_EQ(seen[2].json["params"]["content"], "third");
}

TEST_F(ProcClientTest, OldestWaitingLinesAreDroppedBeyondTheBound) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  fake_.emplace(path_, [opened](const ProcRequest& req) {
    if (req.json["params"]["content"] == "0") opened.wait();
    return FakeProcManager::healthy()(req);
  });
  ProcClientOptions options;
  options.max_waiting_logs = 3;
  auto client = connect(options);
  client->log("s", "0", {});
  // Line "0" must have left the queue before the others come; otherwise it would count against the
  // bound and could be dropped itself.
  ASSERT_TRUE(fake_->wait_for_requests(1, 5s));
  for (int i = 1; i <= 5; ++i) client->log("s", std::to_string(i), {});
  ASSERT_TRUE(eventually([&] { return client->dropped_logs() == 2; }));
  EXPECT_EQ(client->waiting_logs(), 3u);
  gate.set_value();
  // Four requests are the held line and the three survivors.
  ASSERT_TRUE(fake_->wait_for_requests(4, 5s));
  std::vector<std::string> contents;
  for (const auto& r : fake_->requests()) contents.push_back(r.json["params"]["content"]);
  EXPECT_EQ(contents, (std::vector<std::string>{"0", "3", "4", "5"}));
}

TEST_F(ProcClientTest, QueriesGiveUpOnAHungManager) {
  fake_.emplace(path_, [](const ProcRequest&) { return ProcReply::hang(); });
  ProcClientOptions options;
  // Kept short because each of the three queries below runs into its time-out.
  options.query_timeout = 50ms;
  auto client = connect(options);
  // The query's own call never gets an answer.
  EXPECT_FALSE(run(client->job_status(1)));
  // A log line holds the lock forever; queries give up waiting for their turn.
  client->log("s", "stuck", {});
  // The insert arriving shows that the query which timed out gave the lock back; from now on this
  // line holds it.
  ASSERT_TRUE(fake_->wait_for_requests("logs.insert", 1, 5s));
  EXPECT_TRUE(run(client->list_jobs("zorv_embedder")).empty());
  EXPECT_FALSE(run(client->cancel_job(1)));
  // The two are the first job.status and the logs.insert.
  EXPECT_EQ(fake_->requests().size(), 2u) << "the queries behind the line sent nothing";
}

}  // namespace
}  // namespace zorv::embedder
