/*
 * Starts a program with fork and execve, sends its two output streams to files in a temporary
 * directory, and lets a test poll those files and the child's status. Waiting for text also polls
 * for the exit, so a child that dies early ends the wait before the deadline. Once the child is
 * reaped its status stays in exit_, and from then on no signal goes to the pid, which the system
 * may give to another process.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::testing {

namespace fs = std::filesystem;

std::string bin_dir() {
  const char* dir = std::getenv("ZORV_TEST_BIN_DIR");
  // An empty variable counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  // The programs are built next to the test programs.
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ServerProcess::ServerProcess(std::string program,
                             std::map<std::string, std::optional<std::string>> env,
                             std::string workdir, std::vector<std::string> args) {
  // Starts from this process's own environment; keying by name lets an override replace an entry
  // instead of adding a second one.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> strings;
  for (auto& [k, v] : vars) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into `strings`, so they are taken only after it has stopped growing.
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string out_path = (logs_.path() / "stdout").string();
  const std::string err_path = (logs_.path() / "stderr").string();
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // The logs are opened before this, so `workdir` affects a relative program path but not
    // theirs.
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (!exit_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string ServerProcess::out() const {
  return slurp(logs_.path() / "stdout");
}
std::string ServerProcess::err() const {
  return slurp(logs_.path() / "stderr");
}

void ServerProcess::signal(int signo) {
  if (!exit_ && pid_ > 0) kill(pid_, signo);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_;
    }
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) {
      return true;
    }
    if (wait_exit(std::chrono::milliseconds(0))) {
      // The child may have written the text between the search above and its exit, so look again.
      return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zorv::testing
