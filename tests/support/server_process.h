#pragma once
// Runs the real service binary as a child process on temporary directories, with its standard
// output and error captured to files, for end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zorv::testing {

// The directory holding the project's programs (ZORV_TEST_BIN_DIR, set by the test runner).
std::string bin_dir();

class ServerProcess {
 public:
  // `env` entries replace or add variables; a nullopt value removes one. `args` follow the
  // program's name.
  ServerProcess(std::string program, std::map<std::string, std::optional<std::string>> env,
                std::string workdir = "", std::vector<std::string> args = {});
  ~ServerProcess();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  // Waits until the output contains `text`; false on time-out or when the process exits first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit; returns the exit status, or -signal when killed, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int signo);
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  TempDir logs_;
};

}  // namespace zorv::testing
