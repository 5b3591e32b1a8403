// The command-line tool against the real service and daemon: ingesting a small tree of files,
// searching it, re-ingesting after edits, pruning, the error lines, and starting, inspecting and
// stopping both programs in a scratch home.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_run.h"
#include "service_fixture.h"

extern char** environ;

namespace zorv::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Binds a loopback socket to port 0, which makes the kernel pick a free port, and reads the choice
// back with getsockname(). The socket is closed before returning so that the program under test
// can bind the port itself.
unsigned short unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as an empty string, so run_cli() can call this even when the
// spawn failed and no output file was made.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `status` is the exit code, or the negated signal number when a signal ended the program (9
// becomes -9). It stays -1 when the program could not be started.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs zorv_embedder with `args` to its end, output captured to files (so not a terminal).
CliRun run_cli(const std::vector<std::string>& args, const Env& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Entries of `env` win over the inherited environment, and an entry without a value removes the
  // variable. Tests use that to keep settings of the developer's shell out of the run.
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers go into env_text's own strings, so they are taken after its last push_back and
  // env_text must outlive the spawn. The same holds for argv_text below.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = bin_dir() + "/zorv_embedder";
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  TempDir capture;
  std::string out_path = capture.str() + "/out";
  std::string err_path = capture.str() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  CliRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    // Only the process itself is waited for, not the end of its output. A server that the tool
    // leaves running in the background therefore does not hold up the call.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

std::string describe(const CliRun& r) {
  return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

// The real daemon and service on scratch directories, and the environment the tool needs to
// find them.
class CliE2E : public ::testing::Test {
 protected:
  // The order matters: the daemon must be listening before the service is given its URL, and env_
  // can be filled only when the service object exists, since the home and socket directories are
  // its own. Each test gets new programs and a new tree.
  void SetUp() override {
    const auto port = unused_port();
    daemon_ = std::make_unique<ServerProcess>(
        bin_dir() + "/zorv_embedderd",
        Env{{"ZORV_EMBEDDERD_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"ZORV_EMBEDDERD_THREADS", "1"},
            {"NO_COLOR", "1"}});
    ASSERT_TRUE(daemon_->wait_for_output("listening on", std::chrono::seconds(60)))
        << daemon_->err();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    service_ = std::make_unique<RunningService>(url_);
    ASSERT_TRUE(service_->wait_listening()) << service_->process().err();
    env_ = {{"HOME", service_->home().str()},
            {"ZORV_SOCKET_DIR", service_->sockets().str()},
            {"ZORV_EMBEDDERD_URL", url_},
            {"NO_COLOR", "1"}};
    // Tests edit and delete files of the tree, so they work on a copy and leave the fixture
    // directory as it is.
    fs::copy(fs::path(ZORV_FIXTURE_DIR) / "ingest_tree", tree(), fs::copy_options::recursive);
  }

  fs::path tree() const { return work_.path() / "tree"; }

  CliRun cli(const std::vector<std::string>& args) { return run_cli(args, env_); }

  // The small chunk size makes even short files split: the re-ingest step needs notes.txt to have
  // at least two chunks. Options in `extra` follow the fixed ones.
  CliRun ingest(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"ingest",
                                  tree().string(),
                                  "--namespace",
                                  "docs",
                                  "--chunk-chars",
                                  "300",
                                  "--overlap",
                                  "40",
                                  "--progress-interval",
                                  "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli(args);
  }

  json search(const std::string& query, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"search", query, "--namespace", "docs", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = cli(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    // With exceptions turned off, bad JSON gives a discarded value, replaced here by an empty
    // object. A caller's look-up of "hits" then finds null, of size 0, and its own check fails
    // instead of the test being ended by an exception.
    auto parsed = json::parse(r.out, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed;
  }

  // Asks the service directly, without the tool, so the tool's effects are checked by another
  // route. A reply without a "result" comes back as null.
  json call(const std::string& method, const json& params) {
    auto c = service_->client();
    auto r = c.rpc(method, params);
    EXPECT_TRUE(r) << method;
    return r ? r->value("result", json()) : json();
  }

  // Indexing a null result with "text" gives null again, so a document that is not there reads as
  // null. The deletion checks below rely on that.
  json text_of(const std::string& id) {
    return call("index.get", {{"id", id}, {"namespace", "docs"}})["text"];
  }

  // Members are destroyed in reverse order of declaration, so service_ goes before the daemon_
  // whose URL it was given. Keep daemon_ first.
  std::unique_ptr<ServerProcess> daemon_;
  std::unique_ptr<RunningService> service_;
  std::string url_;
  Env env_;
  TempDir work_;
};

// One long scenario in which the steps build on each other: later searches, counts and exports see
// the namespace as earlier steps left it. ASSERT is used where going on would make no sense,
// EXPECT elsewhere.
TEST_F(CliE2E, IngestSearchReingestAndPrune) {
  // First run: every text file goes in; the binary and the Latin-1 file are skipped and named.
  auto first = ingest();
  ASSERT_EQ(first.status, 0) << describe(first);
  // The tree has six files: guide.md, notes.txt, nested/recipes.txt and nested/deep/volcano.md are
  // added, while nested/pixel.png and latin1.txt are skipped. The progress line below counts all
  // six.
  EXPECT_NE(first.out.find("files: 4 added, 0 changed, 0 unchanged, 2 skipped (1 binary, 1 not "
                           "UTF-8, 0 unreadable), 0 removed"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("skipped binary file: " + (tree() / "nested/pixel.png").string()),
            std::string::npos);
  EXPECT_NE(first.err.find("skipped file that is not UTF-8: " + (tree() / "latin1.txt").string()),
            std::string::npos);
  // Not a terminal: plain progress lines, no bar redrawn in place.
  EXPECT_NE(first.err.find("ingest: 6/6 files, "), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find('\r'), std::string::npos);

  // The right chunk of the right file, with its metadata.
  auto found = search("which eruption buried Pompeii and Herculaneum", {"-k", "1"});
  ASSERT_EQ(found["hits"].size(), 1u) << found.dump();
  const auto& hit = found["hits"][0];
  EXPECT_TRUE(hit["id"].get<std::string>().starts_with("nested/deep/volcano.md::")) << hit;
  EXPECT_NE(hit["text"].get<std::string>().find("Mount Vesuvius erupted"), std::string::npos);
  EXPECT_EQ(hit["metadata"]["path"], "nested/deep/volcano.md");
  // An id is the path within the tree, "::" and the chunk number, as in nested/recipes.txt::0. The
  // metadata holds that number as a string; get<std::string>() would throw on a JSON number.
  EXPECT_EQ(hit["id"], "nested/deep/volcano.md::" + hit["metadata"]["chunk"].get<std::string>());

  // The plain listing names the hit; a filter on the path keeps to one file.
  auto listed = cli({"search", "pancakes with eggs and flour", "--namespace", "docs", "-k", "1"});
  ASSERT_EQ(listed.status, 0) << describe(listed);
  EXPECT_NE(listed.out.find("nested/recipes.txt::0"), std::string::npos) << listed.out;
  // The query suits volcano.md best, so getting hits from guide.md alone shows that the filter
  // decides and not the ranking.
  auto filtered = search("volcano", {"--filter", "path=guide.md", "-k", "3"});
  // Without this check an empty result would pass, as the loop below would have nothing to look
  // at.
  ASSERT_FALSE(filtered["hits"].empty());
  for (const auto& h : filtered["hits"]) {
    EXPECT_TRUE(h["id"].get<std::string>().starts_with("guide.md::")) << h;
  }

  // Second run after editing one file: only that file changes; its surplus chunks go.
  const auto guide_before = text_of("guide.md::0");
  // Ingest keeps a record for each file under this prefix and the file's path. Its value is a
  // string that itself holds JSON, hence the second parse to reach the chunk count.
  const auto notes_chunks =
      call("kvs.get", {{"namespace", "docs"}, {"key", "zorv_embedder.ingest:notes.txt"}});
  const auto old_count =
      json::parse(notes_chunks["value"].get<std::string>())["chunks"].get<std::size_t>();
  // With a single old chunk there would be nothing surplus to delete, and the checks below would
  // prove nothing.
  ASSERT_GE(old_count, 2u);
  // The stream is a temporary, closed at the end of this statement, so the new text is on file
  // before the tool reads it.
  std::ofstream(tree() / "notes.txt", std::ios::trunc) << "The lighthouse keeper feeds a cat.\n";
  auto second = ingest();
  ASSERT_EQ(second.status, 0) << describe(second);
  EXPECT_NE(second.out.find("files: 0 added, 1 changed, 3 unchanged"), std::string::npos)
      << second.out;
  // The new text fits in one chunk. If the file had 3 chunks before, the line reads "chunks: 1
  // sent, 2 deleted", and notes.txt::1 and notes.txt::2 must be gone.
  EXPECT_NE(second.out.find("chunks: 1 sent, " + std::to_string(old_count - 1) + " deleted"),
            std::string::npos)
      << second.out;
  // The line break that ends the file is not part of the stored chunk.
  EXPECT_EQ(text_of("notes.txt::0"), "The lighthouse keeper feeds a cat.");
  for (std::size_t i = 1; i < old_count; ++i) {
    EXPECT_TRUE(text_of("notes.txt::" + std::to_string(i)).is_null()) << i;
  }
  EXPECT_EQ(text_of("guide.md::0"), guide_before);

  // A deleted file keeps its chunks until --prune.
  fs::remove(tree() / "nested/recipes.txt");
  auto third = ingest();
  EXPECT_NE(third.out.find("0 removed"), std::string::npos) << third.out;
  EXPECT_TRUE(text_of("nested/recipes.txt::0").is_string());
  auto pruned = ingest({"--prune"});
  ASSERT_EQ(pruned.status, 0) << describe(pruned);
  EXPECT_NE(pruned.out.find("1 removed"), std::string::npos) << pruned.out;
  EXPECT_TRUE(text_of("nested/recipes.txt::0").is_null());
  // Pruning must remove the file's ingest record as well as its chunks: the three files still in
  // the tree are the only ones listed, in key order.
  auto keys = call("kvs.list", {{"namespace", "docs"}, {"prefix", "zorv_embedder.ingest:"}});
  EXPECT_EQ(keys["keys"],
            json({"zorv_embedder.ingest:guide.md", "zorv_embedder.ingest:nested/deep/volcano.md",
                  "zorv_embedder.ingest:notes.txt"}));

  // What the deletes left is given back; the documents stay.
  auto compacted = cli({"compact", "--namespace", "docs"});
  ASSERT_EQ(compacted.status, 0) << describe(compacted);
  EXPECT_TRUE(compacted.out.starts_with("Compacted namespace 'docs': ")) << compacted.out;
  EXPECT_EQ(text_of("notes.txt::0"), "The lighthouse keeper feeds a cat.");

  // A backup restores into a namespace of its own.
  const std::string backup_file = (work_.path() / "docs.backup").string();
  auto backed = cli({"backup", backup_file, "--namespace", "docs"});
  ASSERT_EQ(backed.status, 0) << describe(backed);
  EXPECT_TRUE(backed.out.starts_with("Backed up namespace 'docs' to ")) << backed.out;
  auto restored = cli({"restore", backup_file, "--name", "docs2"});
  ASSERT_EQ(restored.status, 0) << describe(restored);
  EXPECT_TRUE(restored.out.starts_with("Restored namespace 'docs2' from ")) << restored.out;
  EXPECT_EQ(call("index.count", {{"namespace", "docs2"}})["count"],
            call("index.count", {{"namespace", "docs"}})["count"]);
  // Restoring under a name that is taken must be refused; the first restore has just created
  // docs2.
  auto again = cli({"restore", backup_file, "--name", "docs2"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;

  // Re-embedding follows its job to the end and says what it did; the texts stay.
  auto reembedded = cli({"reembed", "--namespace", "docs"});
  ASSERT_EQ(reembedded.status, 0) << describe(reembedded);
  EXPECT_TRUE(reembedded.out.starts_with("Re-embedded ")) << reembedded.out;
  // Progress goes to standard error and the summary to standard output, so the two are checked
  // apart.
  EXPECT_NE(reembedded.err.find("reembed: "), std::string::npos) << reembedded.err;
  EXPECT_EQ(text_of("notes.txt::0"), "The lighthouse keeper feeds a cat.");

  // An export only its owner can read, imported into other namespaces: by its texts, and by its
  // vectors with their metadata.
  const fs::path exported = work_.path() / "docs.jsonl";
  auto written = cli({"export", exported.string(), "--namespace", "docs", "--vectors"});
  ASSERT_EQ(written.status, 0) << describe(written);
  EXPECT_TRUE(written.out.starts_with("Exported ")) << written.out;
  // The mask leaves the nine read, write and execute bits, and equality demands exactly 0600: a
  // bit more for group or others fails, and so does a missing owner bit.
  EXPECT_EQ(fs::status(exported).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second export to the same path must fail rather than replace the file, which the imports
  // below still need.
  EXPECT_EQ(cli({"export", exported.string(), "--namespace", "docs"}).status, 1) << "exists";
  const json count = call("index.count", {{"namespace", "docs"}})["count"];
  // The same file is imported twice: into docs3 without --vectors and into docs4 with it. Both
  // must end with the document count of the source namespace.
  for (const bool vectors : {false, true}) {
    const std::string name = vectors ? "docs4" : "docs3";
    call("namespace.create", {{"name", name}});
    std::vector<std::string> args = {"import", exported.string(), "--namespace", name};
    if (vectors) args.push_back("--vectors");
    auto imported = cli(args);
    ASSERT_EQ(imported.status, 0) << describe(imported);
    EXPECT_TRUE(imported.out.starts_with("Imported ")) << imported.out;
    EXPECT_EQ(call("index.count", {{"namespace", name}})["count"], count) << name;
    EXPECT_EQ(call("index.get", {{"id", "notes.txt::0"}, {"namespace", name}})["text"],
              "The lighthouse keeper feeds a cat.");
  }
  // A bad line is named, and nothing of the file is added.
  const fs::path bad = work_.path() / "bad.jsonl";
  std::ofstream(bad) << R"({"id":"ok","text":"fine"})"
                     << "\n"
                     << R"({"id":3})"
                     << "\n";
  call("namespace.create", {{"name", "docs5"}});
  auto refused = cli({"import", bad.string(), "--namespace", "docs5"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("bad.jsonl:2: \"id\" must be a non-empty string"), std::string::npos)
      << refused.err;
  EXPECT_EQ(call("index.count", {{"namespace", "docs5"}})["count"], 0);
}

// The web console, driven in headless Chromium by tests/console/browser_test.py. With
// ZORV_CONSOLE_SCREENSHOTS set to a folder, the script saves the main views there.
TEST_F(CliE2E, WebConsoleInAHeadlessBrowser) {
  call("namespace.create", {{"name", "docs"}});
  // Markup that would set window.__pwned to 1 or 2 if a page inserted the text as HTML. Shown as
  // plain text it has no effect.
  const std::string hostile =
      R"(<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script> lighthouse)";
  call("index.add", {{"namespace", "docs"},
                     {"docs",
                      {{{"id", "plain"},
                        {"text", "The lighthouse keeper feeds a cat."},
                        {"metadata", {{"kind", "note"}}}},
                       {{"id", "hostile"}, {"text", hostile}}}}});
  std::map<std::string, std::optional<std::string>> env(env_.begin(), env_.end());
  // Port 0 leaves the choice to the system, so the address is known only from what the program
  // prints.
  ServerProcess ui(bin_dir() + "/zorv_embedder", env, "", {"ui", "--port", "0"});
  ASSERT_TRUE(ui.wait_for_output("Ctrl+C stops it.", std::chrono::seconds(30))) << ui.err();
  const std::string out = ui.out();
  const std::string prefix = "zorv_embedder console: ";
  const auto at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  // The URL runs from the end of the prefix to the end of its line. With the prefix of 23
  // characters at 0 and the line break at 45, the length is 45 - 0 - 23 = 22.
  const std::string url = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  std::vector<std::string> argv{
      "python3", std::string(ZORV_SOURCE_DIR) + "/tests/console/browser_test.py", "--url", url};
  if (const char* shots = std::getenv("ZORV_CONSOLE_SCREENSHOTS")) {
    argv.insert(argv.end(), {"--screenshots", shots});
  }
  auto run = run_child(argv, {}, "", std::chrono::seconds(180));
  // Exit status 77 from the script is taken as a skip, not a failure. After a timeout exit_status
  // is empty, which equals neither 77 nor 0, so the next check fails.
  if (run.exit_status == 77) GTEST_SKIP() << run.out << run.err;
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("console: all checks passed"), std::string::npos) << run.out << run.err;
  // SIGINT is what Ctrl+C sends; the console must take it as a normal end and exit with 0 within
  // ten seconds.
  ui.signal(SIGINT);
  EXPECT_EQ(ui.wait_exit(std::chrono::seconds(10)), 0) << ui.err();
}

TEST_F(CliE2E, ErrorsAreOneLineWithNonZeroStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // This test ingests nothing into 'docs' before these runs. The missing path and the malformed
  // filter are therefore expected to be reported ahead of anything about the namespace.
  const Case cases[] = {
      {{"search", "x", "--namespace", "nope"}, "namespace 'nope' not found"},
      {{"ingest", (work_.path() / "missing").string(), "--namespace", "docs"},
       (work_.path() / "missing").string() + ": no such file or directory"},
      {{"search", "x", "--namespace", "docs", "--filter", "novalue"}, "--filter needs key=value"},
      {{"compact", "--namespace", "nope"}, "namespace 'nope' not found"},
      {{"reembed", "--namespace", "nope"}, "namespace 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(r.err.starts_with("zorv_embedder: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One line break in all of standard error means a single line: no usage text or second message
    // may follow the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Methods that this service may not offer yet say so instead of failing obscurely.
  auto jobs = cli({"jobs"});
  // Either outcome is accepted: success, or a failure whose message names the method that is not
  // offered.
  if (jobs.status != 0) {
    EXPECT_NE(jobs.err.find("does not offer \"jobs.list\""), std::string::npos) << jobs.err;
  }
}

TEST(CliServiceE2E, NotRunningSaysHowToStart) {
  TempDir home;
  // Removing ZORV_SOCKET_DIR makes the tool fall back to the socket path under HOME. An inherited
  // value could lead it to a service that is really running, and the expected path would be wrong.
  const Env env{{"HOME", home.str()}, {"ZORV_SOCKET_DIR", std::nullopt}};
  for (const auto& args : {std::vector<std::string>{"status"},
                           std::vector<std::string>{"search", "x", "--namespace", "docs"}}) {
    auto r = run_cli(args, env);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("zorv_embedder_server is not running (no answer on " + home.str() +
                         "/zorv/var/sockets/zorv_embedder/rpc.sock); start it with "
                         "`zorv_embedder --start`"),
              std::string::npos)
        << r.err;
  }
}

TEST(CliServiceE2E, StartStatusStopInAScratchHome) {
  TempDir home;
  const std::string url = "http://127.0.0.1:" + std::to_string(unused_port());
  // Variables without a value are removed so that nothing from the caller's shell reaches the
  // programs started here. With the listen address unset, the URL is the only setting in this list
  // that carries the chosen port.
  const Env env{{"HOME", home.str()},
                {"ZORV_SOCKET_DIR", std::nullopt},
                {"EMBEDDER_DATA", std::nullopt},
                {"ZORV_EMBEDDERD_URL", url},
                {"ZORV_EMBEDDERD_LISTEN", std::nullopt},
                {"ZORV_EMBEDDERD_THREADS", "1"},
                {"NO_COLOR", "1"}};
  // Whatever happens below, nothing is left running.
  struct Stopper {
    const Env& env;
    // Runs when the test returns, also from a failed ASSERT. `stopper` is declared after `home`
    // and `env`, so both still exist at that point. After a normal stop this is a second one,
    // whose result is ignored.
    ~Stopper() { run_cli({"stop"}, env); }
  } stopper{env};
  const std::string socket = home.str() + "/zorv/var/sockets/zorv_embedder/rpc.sock";

  auto started = run_cli({"--start"}, env);
  ASSERT_EQ(started.status, 0) << describe(started);
  // The version is written out here and in the status check below, so both must change along with
  // the version the service reports.
  EXPECT_NE(started.out.find("zorv_embedder_server 0.5.0 started on " + socket), std::string::npos)
      << started.out;
  EXPECT_NE(started.out.find("zorv_embedderd started at " + url), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / "zorv/var/logs/zorv_embedder_cli/zorv_embedder_server.log"));

  // Starting again is not an error: the tool must exit with 0 and say that the programs run
  // already. `start` and `--start` are both exercised.
  auto again = run_cli({"start"}, env);
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_NE(again.out.find("already running"), std::string::npos) << again.out;

  auto status = run_cli({"status"}, env);
  ASSERT_EQ(status.status, 0) << describe(status);
  EXPECT_NE(status.out.find("service:   ok (version 0.5.0) on " + socket), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("daemon:    ok at " + url), std::string::npos);
  EXPECT_NE(status.out.find("memory:    "), std::string::npos);
  EXPECT_NE(status.out.find("default"), std::string::npos);

  auto stopped = run_cli({"stop"}, env);
  ASSERT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_EQ(stopped.out, "stopped\n");
  // The socket file must be gone too, and the next status call must fail as it does when nothing
  // was started.
  EXPECT_FALSE(fs::exists(socket));
  auto down = run_cli({"status"}, env);
  EXPECT_EQ(down.status, 1) << describe(down);
}

}  // namespace
}  // namespace zorv::testing
