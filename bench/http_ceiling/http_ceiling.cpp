// A trivial HTTP/1.1 responder on a Unix socket: one thread per keep-alive connection, each
// request (head plus Content-Length body) answered with the same small JSON-RPC result. Driven by
// rpc_load, it is the most requests per second any server on this machine can answer over the
// socket, the ceiling to hold the service's "health" against.
//
//   http_ceiling SOCKET_PATH

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kBody = R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})";

const std::string& response() {
  static const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  return text;
}

void serve(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      if (auto pos = buf.find("ontent-Length: "); pos != std::string::npos && pos < head_end)
        std::from_chars(buf.data() + pos + 15, buf.data() + head_end, length);
      if (buf.size() >= head_end + 4 + length) {
        buf.erase(0, head_end + 4 + length);
        if (write(fd, response().data(), response().size()) < 0) break;
        continue;
      }
    }
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_ceiling SOCKET_PATH\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
