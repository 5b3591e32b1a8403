// The process manager from the outside: start-up with and without it, forwarding of every
// operation-log entry as a log line, and the job methods, against the real service and a fake
// manager on a Unix socket.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "service_fixture.h"
#include "support/fake_proc_manager.h"

namespace zorv::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kConnected = "Connected to zorv_proc for log forwarding and job tracking";
constexpr const char* kStandalone =
    "Zorv Proc not available — running standalone (log forwarding disabled)";

// Returns the whole JSON-RPC answer, error answers included, so that a caller can examine either
// member. Only a failed transport counts as a test failure here.
json call(UnixHttpClient& c, const std::string& method, const json& params) {
  auto r = c.rpc(method, params);
  EXPECT_TRUE(r) << method << ": " << r.error().message();
  return r ? *r : json();
}

json result_of(UnixHttpClient& c, const std::string& method, const json& params) {
  auto r = call(c, method, params);
  EXPECT_TRUE(r.contains("result")) << method << " " << params.dump() << ": " << r.dump();
  return r.value("result", json());
}

// A service on temporary directories whose process manager socket is `proc_socket`.
struct ProcService {
  explicit ProcService(const std::string& proc_socket,
                       FakeEmbedderd::Script daemon_script = FakeEmbedderd::healthy())
      : daemon(std::move(daemon_script)),
        service(daemon.url(), ServiceOptions{{{"ZORV_PROC_SOCKET", proc_socket}}, ""}) {}

  // The daemon must be declared before the service: the service's initializer reads daemon.url(),
  // and because members are destroyed in reverse order the daemon outlives the service that talks
  // to it.
  FakeEmbedderd daemon;
  RunningService service;
};

// The directory "none" is never created, so no manager can be reached there. The service must
// still start and answer the job methods itself.
TEST(ProcE2E, StandaloneWithoutAManager) {
  TempDir dir;
  ProcService s(dir.str() + "/none/rpc.sock");
  ASSERT_TRUE(s.service.wait_listening()) << s.service.process().err();
  EXPECT_NE(s.service.process().out().find(kStandalone), std::string::npos);
  auto c = s.service.client();

  EXPECT_EQ(result_of(c, "jobs.list", nullptr),
            json({{"in_process", json::array()}, {"proc_jobs", json::array()}}));
  struct Case {
    const char* method;
    json params;
    json expected;  // the result, or the error object
  };
  // Keys come by name and by position. The status message shows the key as JSON, so the string x
  // keeps its quotes and the number 5 has none. Cancelling by the integer 5 echoes job_id, while
  // cancelling by a string key answers with a message. A missing or null key, or params that are
  // neither array nor object, give error -32602.
  const Case cases[] = {
      {"jobs.status",
       {{"key", "x"}},
       {{"result", {{"message", "No job found for key: \"x\""}, {"status", "not_found"}}}}},
      {"jobs.status",
       json::array({5}),
       {{"result", {{"message", "No job found for key: 5"}, {"status", "not_found"}}}}},
      {"jobs.status",
       json::array({1.5}),
       {{"result", {{"message", "No job found for key: 1.5"}, {"status", "not_found"}}}}},
      {"jobs.status",
       json::array({true}),
       {{"result", {{"message", "No job found for key: true"}, {"status", "not_found"}}}}},
      {"jobs.status",
       json::object(),
       {{"error", {{"code", -32602}, {"message", "Missing job key or ID"}}}}},
      {"jobs.cancel", json::array({5}), {{"result", {{"cancelled", false}, {"job_id", 5}}}}},
      {"jobs.cancel",
       {{"key", "corpus.download"}},
       {{"result", {{"cancelled", false}, {"message", "Job not found or not running"}}}}},
      {"jobs.cancel",
       json::array(),
       {{"error", {{"code", -32602}, {"message", "Missing job key or ID"}}}}},
      {"jobs.cancel",
       json::array({nullptr}),
       {{"error", {{"code", -32602}, {"message", "Missing job key or ID"}}}}},
      {"jobs.cancel",
       "x",
       {{"error", {{"code", -32602}, {"message", "params must be an array or object"}}}}},
  };
  for (const auto& k : cases) {
    auto r = call(c, k.method, k.params);
    // The expected object has a single member, whose name picks what to compare. If the service
    // answers with the other kind, value() yields null, which differs from the expected object and
    // fails the check.
    const char* member = k.expected.contains("result") ? "result" : "error";
    EXPECT_EQ(r.value(member, json()), k.expected[member]) << k.method << " " << k.params.dump();
  }
}

// A manager listens at the default place under HOME during both halves. The first service is given
// a path where nothing listens and must report standalone, so it may not fall back to the default.
TEST(ProcE2E, VariablePathWinsOverTheDefault) {
  TempDir home;
  FakeProcManager at_default(home.str() + "/zorv/var/sockets/zorv_proc/rpc.sock");
  FakeEmbedderd daemon;
  {
    RunningService service(
        daemon.url(),
        ServiceOptions{{{"HOME", home.str()}, {"ZORV_PROC_SOCKET", home.str() + "/missing.sock"}},
                       ""});
    ASSERT_TRUE(service.wait_listening()) << service.process().err();
    EXPECT_NE(service.process().out().find(kStandalone), std::string::npos);
  }
  // With no value for the variable, the same HOME must lead to a connection. This shows that the
  // fake can be reached at the default path, so the standalone result above came from the
  // variable.
  RunningService service(
      daemon.url(), ServiceOptions{{{"HOME", home.str()}, {"ZORV_PROC_SOCKET", std::nullopt}}, ""});
  ASSERT_TRUE(service.wait_listening()) << service.process().err();
  EXPECT_NE(service.process().out().find(kConnected), std::string::npos);
}

// Every operation-log entry reaches the manager as a log line with the entry's source, tags and
// content; each method's own source and tags are pinned here.
TEST(ProcE2E, ForwardsEveryOperationLogEntry) {
  TempDir dir;
  FakeProcManager fake(dir.str() + "/proc.sock");
  ProcService s(fake.socket_path());
  ASSERT_TRUE(s.service.wait_listening()) << s.service.process().err();
  EXPECT_NE(s.service.process().out().find(kConnected), std::string::npos);
  auto c = s.service.client();

  struct Case {
    const char* method;
    json params;
    const char* source;
    const char* category;
  };
  // The order matters: the namespace is created before it is used and deleted last, and the key is
  // set before it is deleted. Sources end in the namespace, except for namespace.create and
  // namespace.delete, which end in the operation. The embed call names no namespace and is logged
  // under default.
  const Case cases[] = {
      {"namespace.create",
       {{"name", "docs"}, {"quality", 1}},
       "zorv_embedder.namespace.create",
       "namespace"},
      {"index.add",
       {{"docs", {{{"id", "a"}, {"text", "cats purr"}}}}, {"namespace", "docs"}},
       "zorv_embedder.index.docs",
       "index"},
      {"search", {{"query", "cats"}, {"namespace", "docs"}}, "zorv_embedder.search.docs", "search"},
      {"embed", {{"texts", {"hello"}}}, "zorv_embedder.embed.default", "embed"},
      {"kvs.set",
       {{"namespace", "docs"}, {"key", "k"}, {"value", "v"}},
       "zorv_embedder.kvs.docs",
       "kvs"},
      {"kvs.delete", {{"namespace", "docs"}, {"key", "k"}}, "zorv_embedder.kvs.docs", "kvs"},
      {"index.delete", {{"id", "a"}, {"namespace", "docs"}}, "zorv_embedder.index.docs", "index"},
      {"index.clear", {{"namespace", "docs"}}, "zorv_embedder.index.docs", "index"},
      {"namespace.delete", {{"name", "docs"}}, "zorv_embedder.namespace.delete", "namespace"},
  };
  for (const auto& k : cases) {
    auto r = call(c, k.method, k.params);
    EXPECT_TRUE(r.contains("result")) << k.method << ": " << r.dump();
  }
  // A failing embedding writes a failure entry.
  s.daemon.set_script([](const FakeRequest&) { return FakeReply{500, "daemon down"}; });
  auto failed = call(c, "embed", {{"texts", {"again"}}});
  EXPECT_TRUE(failed.contains("error")) << failed.dump();

  // The log is read after the failed call so that its entries are included. Its length sets how
  // many forwarded lines to wait for, since these may arrive later than the answers do.
  auto log = result_of(c, "logs.stream", json::object())["logs"];
  ASSERT_TRUE(fake.wait_for_requests("logs.insert", log.size(), 10s))
      << fake.requests("logs.insert").size() << " of " << log.size();

  // (source, content, tags) of every line received.
  std::multiset<std::string> lines;
  for (const auto& r : fake.requests("logs.insert")) {
    const auto& p = r.json["params"];
    EXPECT_EQ(p["context_name"], "core");
    EXPECT_FALSE(p.contains("loglevel") || p.contains("error") || p.contains("epoch"));
    lines.insert(p["src"].get<std::string>() + " | " + p["content"].get<std::string>() + " | " +
                 p["tags"].dump());
  }
  // Builds a line in the form of those collected above. With category kvs it ends in
  // ["zorv_embedder","kvs"], because a braced list of two plain strings becomes a JSON array, not
  // an object.
  auto line = [](const std::string& source, const std::string& content, const char* category) {
    return source + " | " + content + " | " + json({"zorv_embedder", category}).dump();
  };
  // Maps a log status to the mark that starts the forwarded content; failed becomes [error]. A
  // status not listed here makes prefix.at() throw below.
  std::map<std::string, std::string> prefix{
      {"started", "[started] "}, {"completed", "[completed] "}, {"failed", "[error] "}};
  // Each method's start and completion, with its source and tags.
  for (const auto& k : cases) {
    std::size_t started = 0, completed = 0;
    for (const auto& l : lines) {
      auto head = std::string(k.source) + " | ";
      auto tail = " | " + json({"zorv_embedder", k.category}).dump();
      // A line counts if it starts with the source and ends with the tags. The size test must come
      // before compare(): l.size() - tail.size() is unsigned and would wrap for a shorter line,
      // making compare() throw.
      if (l.rfind(head, 0) != 0 || l.size() < tail.size() ||
          l.compare(l.size() - tail.size(), tail.size(), tail) != 0) {
        continue;
      }
      started += l.find(" | [started] ") != std::string::npos;
      completed += l.find(" | [completed] ") != std::string::npos;
    }
    // At least one, not exactly one: index.add, index.delete and index.clear share a source and
    // tags, so each of them counts the lines of all three. The comparison further down is exact.
    EXPECT_GE(started, 1u) << k.method;
    EXPECT_GE(completed, 1u) << k.method;
  }
  // Every entry of the log was sent once, with its own source, content and tags, and nothing else
  // was sent.
  std::multiset<std::string> expected_lines;
  for (const auto& e : log) {
    std::string op = e["operation"];
    std::string ns = e["namespace"];
    // Turns the log's operation names into the sources of the methods. For example, delete_docs in
    // docs gives zorv_embedder.index.docs, while search has no case of its own and falls through
    // to zorv_embedder.search.docs.
    std::string source = op == "create_namespace"   ? "zorv_embedder.namespace.create"
                         : op == "delete_namespace" ? "zorv_embedder.namespace.delete"
                         : op == "add_docs" || op == "delete_docs" || op == "clear_namespace"
                             ? "zorv_embedder.index." + ns
                         : op == "kvs_set" || op == "kvs_delete" ? "zorv_embedder.kvs." + ns
                                                                 : "zorv_embedder." + op + "." + ns;
    std::string category = op == "create_namespace" || op == "delete_namespace" ? "namespace"
                           : op == "add_docs" || op == "delete_docs" || op == "clear_namespace"
                               ? "index"
                           : op == "kvs_set" || op == "kvs_delete" ? "kvs"
                                                                   : op;
    expected_lines.insert(
        line(source, prefix.at(e["status"]) + e["message"].get<std::string>(), category.c_str()));
  }
  // Multisets keep duplicates, so a line sent twice, lost or altered makes the two sides differ.
  // The order of arrival is not compared.
  EXPECT_EQ(lines, expected_lines);
  // The failed embedding's line.
  bool error_line = false;
  // The comparison above would also hold if the failure had never been logged, as its expected
  // side is built from the log. So this line is looked for directly, as a prefix.
  for (const auto& l : lines) {
    error_line |= l.rfind("zorv_embedder.embed.default | [error] ", 0) == 0;
  }
  EXPECT_TRUE(error_line);
}

TEST(ProcE2E, JobMethodsWithAManager) {
  TempDir dir;
  json jobs = json::array({{{"id", 7}, {"name", "load"}, {"phase", "running"}, {"pid", 42}},
                           {{"id", 8}, {"tags", {"zorv_embedder"}}, {"cpu_percent", 2.5}}});
  FakeProcManager fake(dir.str() + "/proc.sock", FakeProcManager::healthy(jobs));
  ProcService s(fake.socket_path());
  ASSERT_TRUE(s.service.wait_listening()) << s.service.process().err();
  auto c = s.service.client();

  EXPECT_EQ(result_of(c, "jobs.list", nullptr),
            json({{"in_process", json::array()}, {"proc_jobs", jobs}}));
  ASSERT_FALSE(fake.requests("job.list").empty());
  // Searches the raw body, not parsed JSON, so it pins the compact text and shows that params
  // holds nothing but the tag filter.
  EXPECT_EQ(fake.requests("job.list")[0].body.find(
                R"("params":{"filter":{"tag":"zorv_embedder"}})") != std::string::npos,
            true)
      << fake.requests("job.list")[0].body;

  EXPECT_EQ(result_of(c, "jobs.status", json::array({7})),
            json({{"job_id", 7}, {"source", "zorv_proc"}, {"status", jobs[0]}}));
  EXPECT_EQ(result_of(c, "jobs.status", {{"key", 99}}),
            json({{"message", "No job found for key: 99"}, {"status", "not_found"}}));
  EXPECT_EQ(result_of(c, "jobs.cancel", json::array({8})),
            json({{"cancelled", true}, {"job_id", 8}}));
  EXPECT_EQ(result_of(c, "jobs.cancel", {{"key", 99}}),
            json({{"cancelled", false}, {"job_id", 99}}));
  EXPECT_EQ(fake.requests("job.cancel").at(0).json["params"], json({{"id", 8}}));

  // A manager that fails every call: the methods fall back, no error reaches the caller.
  fake.set_script([](const ProcRequest&) {
    ProcReply r;
    r.status = 500;
    return r;
  });
  // Job 7 was listed and found a moment ago, so these results come from the failing calls: an
  // empty list, not_found and cancelled false, as when running standalone.
  EXPECT_EQ(result_of(c, "jobs.list", nullptr)["proc_jobs"], json::array());
  EXPECT_EQ(result_of(c, "jobs.status", json::array({7}))["status"], "not_found");
  EXPECT_EQ(result_of(c, "jobs.cancel", json::array({7}))["cancelled"], false);
}

TEST(ProcE2E, HungManagerNeverHoldsUpRequests) {
  TempDir dir;
  FakeProcManager fake(dir.str() + "/proc.sock",
                       [](const ProcRequest&) { return ProcReply::hang(); });
  ProcService s(fake.socket_path());
  ASSERT_TRUE(s.service.wait_listening()) << s.service.process().err();
  auto c = s.service.client();
  ASSERT_TRUE(
      result_of(c, "index.add", {{"docs", {{{"id", "a"}, {"text", "cats purr"}}}}}).is_object());
  // Waits until the manager holds a log line. Otherwise the searches could finish before
  // forwarding got stuck, and the test would show nothing.
  ASSERT_TRUE(fake.wait_for_requests("logs.insert", 1, 10s));
  // Each query is different, so none can reuse the vector of an earlier one. The searches must
  // succeed while their log lines pile up.
  for (int i = 0; i < 50; ++i) {
    auto r = result_of(c, "search", {{"query", "cats " + std::to_string(i)}});
    ASSERT_EQ(r["hits"].size(), 1u) << r.dump();
  }
  EXPECT_EQ(result_of(c, "health", nullptr)["status"], "ok");
  // The count covers requests of every kind, so it also rules out a retry or a parallel call
  // beside the stuck one.
  EXPECT_EQ(fake.requests().size(), 1u) << "every later line waits behind the hung one";
}

}  // namespace
}  // namespace zorv::testing
