/*
 * Brings the service up and takes it down, with health checks deciding what is needed and pid
 * files recording what was started. control_paths turns the configuration into the directories,
 * socket and daemon URL that the other functions work from. start_service returns early when the
 * service already answers; otherwise it waits for a healthy daemon before it launches the server,
 * which is given the daemon's URL in its environment. Each launched process is recorded before its
 * health is awaited, so stop_service can find it later even if the start timed out.
 */
#include "cli/service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/utf8.h"
#include "cli/service_client.h"
#include "corelog/tracing.h"
#include "embedder/daemon_client/embedderd_client.h"
#include "embedder/daemon_client/http_url.h"
#include "protocol/listen_address.h"
#include "protocol/paths.h"

extern char** environ;

namespace zorv::cli {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

// These names serve as executable, pid file and log file names and are matched against /proc, so
// after a rename stop_service no longer finds processes started under the old name.
constexpr const char* kDaemon = "zorv_embedderd";
constexpr const char* kServer = "zorv_embedder_server";

std::string pid_file(const ControlPaths& paths, const char* program) {
  return paths.socket_dir + "/" + program + ".pid";
}

// The programs are looked up beside this tool's own executable, or in the current directory when
// the link cannot be read.
std::string program_dir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The process id in the pid file when that process still runs `program`.
std::optional<pid_t> running_pid(const ControlPaths& paths, const char* program) {
  std::ifstream in(pid_file(paths, program));
  long pid = 0;
  // Besides an absent or unreadable file this rejects 0 and negative numbers, which kill() takes
  // as process groups, and 1, the init process.
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  // Process ids are reused, so a live pid alone proves nothing. When the process is gone the file
  // cannot be opened and the name stays empty. A running zorv_embedder_server reads as
  // "zorv_embedder_s", hence the prefix test.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  // The kernel keeps the first 15 bytes of the program name.
  if (name.empty() || !std::string(program).starts_with(name)) return std::nullopt;
  // An ended child that nobody has waited for still has its /proc entry, with state Z, and must
  // count as stopped or stop_service would wait for it in vain. The state follows the name, as in
  // "42 (name) Z"; the last ')' is searched because the name may itself contain one.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Sets `listen` only when it returns true. An https URL or another host is refused, since a daemon
// started here would not answer there.
bool loopback_http(const std::string& url, std::string& listen) {
  auto parsed = embedder::parse_http_url(url);
  if (!parsed || parsed->https) return false;
  const auto& h = parsed->host;
  if (h != "127.0.0.1" && h != "localhost" && h != "::1") return false;
  listen = protocol::listen_text({h, parsed->port});
  return true;
}

// Starts `program` in a new session with its output appended to `log`; returns its pid.
Result<pid_t> spawn(const std::string& program, const std::string& log,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  // Close-on-exec keeps the original descriptors out of the new program; the copies dup2 makes in
  // the child do not carry the flag.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return std::unexpected(errno_error("cannot open " + log, errno));
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(out);
    if (in >= 0) ::close(in);
    return std::unexpected(errno_error("fork", err));
  }
  if (pid == 0) {
    ::setsid();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Overwrites inherited values, and must come before execve, which passes `environ` on.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, environ);
    // Reached only when execve fails. Standard error is already the log, so exited_early can quote
    // this line to the user.
    std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(out);
  if (in >= 0) ::close(in);
  return pid;
}

Status write_pid(const ControlPaths& paths, const char* program, pid_t pid) {
  std::ofstream out(pid_file(paths, program), std::ios::trunc);
  out << pid << "\n";
  if (!out) return fail("cannot write " + pid_file(paths, program));
  return {};
}

// The last lines of a log file, for a program that ended during start-up.
std::string log_tail(const std::string& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped so that trailing ones do not hide the final message, the only line
    // returned.
    if (!line.empty()) lines.push_back(line);
  }
  return lines.empty() ? "no output" : lines.back();
}

// Does not block: waitpid gives 0 while the child runs, which counts as success here. Once the
// child has ended, the call also reaps it.
Status exited_early(pid_t pid, const char* program, const std::string& log) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return {};
  return fail(std::string(program) + " exited during start-up (" + log_tail(log) + "; see " + log +
              ")");
}

}  // namespace

Result<ControlPaths> control_paths(const protocol::Config& config) {
  ControlPaths paths;
  auto dir = protocol::socket_dir(config);
  if (!dir) return std::unexpected(dir.error());
  paths.socket_dir = *dir;
  paths.socket_path = *dir + "/rpc.sock";
  paths.log_dir = corelog::resolve_log_root(config.home) + "/zorv_embedder_cli";
  paths.program_dir = program_dir();
  paths.daemon_url = config.embedderd_url ? std::string(utf8::trim_space(*config.embedderd_url))
                                          : std::string(protocol::kDefaultEmbedderdUrl);
  return paths;
}

Result<std::string> daemon_health(const std::string& url, std::chrono::milliseconds timeout) {
  auto client = embedder::EmbedderdClient::create(url);
  if (!client) return std::unexpected(client.error());
  boost::asio::io_context io;
  // The coroutine runs on this thread inside io.run(), which returns when it has finished, so
  // get() does not wait.
  auto healthy = boost::asio::co_spawn(io, (*client)->health(timeout), boost::asio::use_future);
  io.run();
  if (!healthy.get()) return fail("zorv_embedderd does not answer at " + url);
  return std::string("ok");
}

Result<StartReport> start_service(const ControlPaths& paths, std::chrono::milliseconds wait) {
  StartReport report;
  std::error_code ec;
  fs::create_directories(paths.log_dir, ec);
  if (ec) return std::unexpected(system_error("cannot create " + paths.log_dir, ec));
  fs::create_directories(paths.socket_dir, ec);
  if (ec) return std::unexpected(system_error("cannot create " + paths.socket_dir, ec));

  ServiceClient service(paths.socket_path, 3s);
  // A service that already answers is left alone, and both started flags stay false in the report.
  if (auto health = service.health()) {
    report.server_version = health->value("version", "");
    return report;
  }

  // One deadline covers both programs: with a wait of 30 s, a daemon that takes 20 s leaves the
  // server 10 s.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<pid_t> daemon;
  const std::string daemon_log = paths.log_dir + "/" + kDaemon + ".log";
  if (!daemon_health(paths.daemon_url, 2s)) {
    std::string listen;
    if (!loopback_http(paths.daemon_url, listen)) {
      return fail("zorv_embedderd does not answer at " + paths.daemon_url +
                  ", and that URL is not one this machine's daemon can be started on");
    }
    auto pid =
        spawn(paths.program_dir + "/" + kDaemon, daemon_log, {{"ZORV_EMBEDDERD_LISTEN", listen}});
    if (!pid) return std::unexpected(pid.error());
    daemon = *pid;
    ZORV_RETURN_IF_ERROR(write_pid(paths, kDaemon, *pid));
    report.daemon_started = true;
    // The order matters: a healthy answer wins over a passed deadline, and a crash is reported at
    // once with its log line instead of as a timeout.
    while (!daemon_health(paths.daemon_url, 1s)) {
      ZORV_RETURN_IF_ERROR(exited_early(*pid, kDaemon, daemon_log));
      if (std::chrono::steady_clock::now() > deadline) {
        return fail("zorv_embedderd did not become healthy at " + paths.daemon_url + " (see " +
                    daemon_log + ")");
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const std::string server_log = paths.log_dir + "/" + kServer + ".log";
  auto pid = spawn(paths.program_dir + "/" + kServer, server_log,
                   {{"ZORV_EMBEDDERD_URL", paths.daemon_url}});
  if (!pid) return std::unexpected(pid.error());
  ZORV_RETURN_IF_ERROR(write_pid(paths, kServer, *pid));
  report.server_started = true;
  for (;;) {
    if (auto health = service.health()) {
      report.server_version = health->value("version", "");
      break;
    }
    ZORV_RETURN_IF_ERROR(exited_early(*pid, kServer, server_log));
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("zorv_embedder_server did not become healthy (see " + server_log + ")");
    }
    std::this_thread::sleep_for(100ms);
  }
  (void)daemon;
  return report;
}

Result<int> stop_service(const ControlPaths& paths, std::chrono::milliseconds wait) {
  int stopped = 0;
  // The server goes first because it is the one that uses the daemon. A failure to stop it returns
  // before the daemon is touched.
  for (const char* program : {kServer, kDaemon}) {
    auto pid = running_pid(paths, program);
    if (!pid) {
      // A stale pid file is cleared without counting the program as stopped.
      fs::remove(pid_file(paths, program));
      continue;
    }
    // ESRCH means the process ended between the check and the signal, which is the wanted outcome.
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) {
      return std::unexpected(errno_error(std::string("cannot stop ") + program, errno));
    }
    // Set inside the loop, so each program gets the full wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (running_pid(paths, program)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return fail(std::string(program) + " (pid " + std::to_string(*pid) +
                    ") did not stop after SIGTERM");
      }
      std::this_thread::sleep_for(50ms);
    }
    fs::remove(pid_file(paths, program));
    ++stopped;
  }
  return stopped;
}

}  // namespace zorv::cli
