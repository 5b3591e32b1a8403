// Start-up and shutdown of the real binary: failures with their messages and exit status, the
// daemon probe, the socket file and the signals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "service_fixture.h"

namespace zorv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Startup, EmptyDaemonUrlFailsAtOnceWithoutCreatingAnything) {
  // The value holds blanks and a tab but no address, so the expected "set but empty" message shows
  // that the URL is trimmed before it is judged.
  RunningService svc("  \t ");
  auto status = svc.process().wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto err = svc.process().err();
  EXPECT_TRUE(err.starts_with("Error: zorv_embedderd is required but not reachable")) << err;
  EXPECT_NE(err.find("ZORV_EMBEDDERD_URL is set but empty"), std::string::npos) << err;
  // is_empty throws for a path that does not exist, so the data folder itself must be there; what
  // is checked is that nothing was put in it.
  EXPECT_TRUE(fs::is_empty(svc.data().path()));
  EXPECT_FALSE(fs::exists(svc.socket_path()));
}

TEST(Startup, FatalDirectoryErrors) {
  FakeEmbedderd daemon;
  TempDir scratch;
  // A regular file used as a parent folder makes directory creation fail for root too, which a
  // folder without write permission would not.
  const std::string file = scratch.str() + "/a-file";
  // The temporary stream closes at the end of the statement, so the file is on disk before a
  // service starts.
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string outer;
  } cases[] = {
      {"data dir under a file",
       {{"EMBEDDER_DATA", file + "/data"}},
       "Failed to create data directory"},
      {"socket dir under a file",
       {{"ZORV_SOCKET_DIR", file + "/sockets"}},
       "Failed to create service socket directory"},
      {"no HOME and no socket dir",
       {{"HOME", std::nullopt}, {"ZORV_SOCKET_DIR", std::nullopt}},
       "HOME must be set"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService svc(daemon.url(), {c.env, scratch.str()});
    auto status = svc.process().wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The outer text is matched as a prefix, which leaves the system's own wording of the cause
    // free to vary.
    EXPECT_TRUE(svc.process().err().starts_with("Error: " + c.outer)) << svc.process().err();
  }
  // With HOME unset and no EMBEDDER_DATA the data directory is ./data under the working dir.
  RunningService svc(
      daemon.url(),
      {{{"HOME", std::nullopt}, {"ZORV_SOCKET_DIR", std::nullopt}, {"EMBEDDER_DATA", std::nullopt}},
       scratch.str()});
  // This start fails as well, because without HOME there is no socket directory. The folder
  // checked next therefore shows that the data directory is created before the socket directory is
  // settled.
  ASSERT_TRUE(svc.process().wait_exit(60s));
  EXPECT_TRUE(fs::is_directory(scratch.path() / "data"));
}

TEST(Startup, DaemonProbeWaitsForHealthAndUsesTrimmedUrl) {
  // Taken before the fake exists and shared with its script, so the 1500 ms of "loading" and the
  // lower bound checked below count from the same instant.
  auto started = std::chrono::steady_clock::now();
  FakeEmbedderd daemon([started](const FakeRequest&) {
    bool ready = std::chrono::steady_clock::now() - started > 1500ms;
    return FakeReply{ready ? 200u : 503u, ready ? "ok" : "loading"};
  });
  // The blanks and the newline must go but the slash stays: the log line is expected to show the
  // address with its slash.
  const std::string url = "  " + daemon.url() + "/ \n";
  RunningService svc(url);
  ASSERT_TRUE(svc.wait_listening()) << svc.process().out() << svc.process().err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_NE(svc.process().out().find("Using zorv_embedderd at " + daemon.url() + "/ — "),
            std::string::npos)
      << svc.process().out();
  auto requests = daemon.requests();
  // Two requests or more mean that a 503 was followed by another try instead of ending the start.
  ASSERT_GE(requests.size(), 2u);
  // Joining the path to a base that ends in a slash without care would give "//health" here.
  for (const auto& r : requests) EXPECT_EQ(r.target, "/health");
  EXPECT_NE(svc.process().out().find(" socket=" + svc.socket_path()), std::string::npos);
}

// The probe's limit is 30 s unless ZORV_EMBEDDERD_PROBE_SECONDS says otherwise; the test sets it
// short, and the message names the limit that ran out.
TEST(Startup, UnreachableExplicitDaemonFailsAfterTheProbeLimit) {
  auto started = std::chrono::steady_clock::now();
  // Nothing is expected to listen on port 1, so connections are refused quickly and the two
  // seconds come from repeated tries.
  RunningService svc("http://127.0.0.1:1",
                     {.env = {{"ZORV_EMBEDDERD_PROBE_SECONDS", "2"}}, .workdir = {}});
  auto status = svc.process().wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  auto err = svc.process().err();
  EXPECT_TRUE(err.starts_with("Error: zorv_embedderd is required but not reachable")) << err;
  EXPECT_NE(err.find("ZORV_EMBEDDERD_URL='http://127.0.0.1:1' is set but the daemon did not "
                     "respond to /health within 2s."),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(svc.socket_path()));
}

TEST(Startup, RefusesAProbeLimitThatIsNotWholeSeconds) {
  // The values cover both sides of the range (0 and 3601), a sign, a fraction, plain text, an
  // empty value, which is refused and not taken as unset, and a number too large for 64 bits.
  for (const char* value : {"0", "-1", "1.5", "abc", "", "3601", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    RunningService svc("http://127.0.0.1:1",
                       {.env = {{"ZORV_EMBEDDERD_PROBE_SECONDS", value}}, .workdir = {}});
    auto status = svc.process().wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(svc.process().err().find(
                  "ZORV_EMBEDDERD_PROBE_SECONDS must be a whole number of seconds from 1 to 3600, "
                  "not '" +
                  std::string(value) + "'"),
              std::string::npos)
        << svc.process().err();
  }
}

TEST(Startup, ReplacesLeftoverSocketAndStopsOnSignals) {
  FakeEmbedderd daemon;
  // A signal ends the process, so each one gets a service of its own, while the fake daemon is
  // shared.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    RunningService svc(daemon.url());
    fs::create_directories(svc.sockets().path() / "zorv_embedder");
    // A Unix socket cannot be bound to a path that is already taken, so this plain file has to be
    // removed before the service can listen there.
    std::ofstream(svc.socket_path()) << "stale";
    ASSERT_TRUE(svc.wait_listening()) << svc.process().err();
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(stat(svc.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto client = svc.client();
    ASSERT_TRUE(client.request("GET", "/health"));

    svc.process().signal(signo);
    auto status = svc.process().wait_exit(20s);
    ASSERT_TRUE(status);
    // Status 0 shows that the signal was handled; its default action would kill the process
    // without an exit status of its own.
    EXPECT_EQ(*status, 0);
    auto out = svc.process().out();
    auto received = out.find(signo == SIGTERM ? "Received SIGTERM, shutting down..."
                                              : "Received SIGINT, shutting down...");
    auto cleaning = out.find("Cleaning up socket: " + svc.socket_path());
    EXPECT_NE(received, std::string::npos) << out;
    // npos is the largest value, so the order check below would pass with this message absent;
    // both finds are therefore checked first.
    EXPECT_NE(cleaning, std::string::npos) << out;
    EXPECT_LT(received, cleaning);
    EXPECT_FALSE(fs::exists(svc.socket_path()));
  }
}

// Every folder, file and socket the service creates is its owner's alone, even when it was
// started with a umask that lets everybody read; folders it finds open keep their modes and get
// one warning each.
TEST(Startup, CreatesPrivateFilesUnderAPermissiveUmask) {
  FakeEmbedderd daemon;
  // A child inherits the umask of its parent. With 0, a file gets exactly the mode its creator
  // asks for, so a careless 0666 would show. The old value is restored right after the start,
  // since it applies to the whole test process.
  const mode_t previous = ::umask(0);
  RunningService svc(daemon.url());
  ::umask(previous);
  // A data folder made by somebody else, open to all: warned about, left as it is.
  ASSERT_EQ(::chmod(svc.data().str().c_str(), 0755), 0);
  ASSERT_TRUE(svc.wait_listening()) << svc.process().err();
  auto client = svc.client();
  // A call without an answer and a JSON-RPC error both count as false.
  const auto answered = [&](const char* method, const nlohmann::json& params) {
    auto res = client.rpc(method, params);
    return res && res->contains("result");
  };
  ASSERT_TRUE(answered("namespace.create", {{"name", "notes"}, {"quality", 1}}));
  ASSERT_TRUE(answered(
      "index.add", {{"namespace", "notes"}, {"docs", {{{"id", "a"}, {"text", "private words"}}}}}));
  ASSERT_TRUE(answered("kvs.set", {{"namespace", "notes"}, {"key", "k"}, {"value", "v"}}));
  ASSERT_TRUE(answered("search", {{"namespace", "notes"}, {"query", "private"}}));
  // A backup, and the namespace restored from it, are as private as the rest.
  const std::string backup = (svc.home().path() / "notes.backup").string();
  ASSERT_TRUE(answered("namespace.backup", {{"name", "notes"}, {"path", backup}}));
  ASSERT_TRUE(answered("namespace.restore", {{"path", backup}, {"name", "copy"}}));
  // Makes sure that the restored copy lies under a folder walked below; otherwise its modes would
  // go unchecked.
  ASSERT_TRUE(fs::exists(svc.data().path() / "copy" / "q1" / "kvs.tstore"));

  std::size_t checked = 0;
  for (const auto* root : {&svc.home(), &svc.data(), &svc.sockets()}) {
    // The iterator yields what lies below a root and not the root itself, so the data folder's
    // 0755 does not trip the check.
    for (const auto& entry : fs::recursive_directory_iterator(root->path())) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
      // The mask covers the group's and the others' bits: 0600 gives 0, while 0640 gives 040 and
      // fails.
      EXPECT_EQ(st.st_mode & 077, 0u)
          << entry.path() << " has mode " << std::oct << (st.st_mode & 0777);
      ++checked;
    }
  }
  EXPECT_GT(checked, 10u);  // namespaces, databases and their logs, the log files, the socket
  struct stat data {};
  ASSERT_EQ(::stat(svc.data().str().c_str(), &data), 0);
  EXPECT_EQ(data.st_mode & 0777, 0755u);
  // The streams are joined because the test does not care which of them carries the warning.
  const auto out = svc.process().out() + svc.process().err();
  EXPECT_NE(out.find("Data folder " + svc.data().str() + " can be read by other users"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace zorv::testing
