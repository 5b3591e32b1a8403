// The least a process-manager call can cost its caller on this machine: "logs.insert" calls, each
// on a fresh connection as the transport requires, made with plain blocking system calls (socket,
// connect, one write, reads to the end, close) and nothing else. Prints the caller's CPU time and
// the wall time per call; the service's own cost per forwarded entry can be set against it.
//
//   call_floor SOCKET_PATH [CALLS]      (a fake_manager in "healthy" mode listens on SOCKET_PATH)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: call_floor SOCKET_PATH [CALLS]\n");
    return 2;
  }
  long calls = 50'000;
  if (argc > 2) {
    std::string_view arg(argv[2]);
    if (std::from_chars(arg.data(), arg.data() + arg.size(), calls).ec != std::errc() ||
        calls <= 0) {
      std::fprintf(stderr, "CALLS must be a positive number\n");
      return 2;
    }
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, argv[1]);

  const std::string body =
      R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"zorv_embedder.search.docs",)"
      R"("content":"[completed] Found 10 results","context_name":"core",)"
      R"("tags":["zorv_embedder","search"]},"id":1})";
  const std::string request =
      "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;

  long failed = 0;
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (long i = 0; i < calls; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 &&
              connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    char answer[4096];
    ssize_t n = 0;
    bool got = false;
    while (ok && (n = read(fd, answer, sizeof answer)) > 0) got = true;
    if (!ok || !got) ++failed;
    if (fd >= 0) close(fd);
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf(
      "%ld calls (%ld failed), each on a fresh connection: %.1f us CPU and %.1f us wall "
      "per call\n",
      calls, failed, 1e6 * cpu / static_cast<double>(calls),
      1e6 * wall / static_cast<double>(calls));
  return failed == 0 ? 0 : 1;
}
