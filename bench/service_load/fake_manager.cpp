// A stand-in process manager for benchmarks: JSON-RPC over HTTP/1.1 on a Unix socket, one call per
// connection, served by one thread (the service sends one call at a time). "healthy" answers every
// call at once ("logs.insert" with a new log id, anything else with an empty result); "hang"
// accepts connections and never answers. Its own cost per call is a few microseconds, so what a
// benchmark sees next to it is the service's cost of forwarding. Prints the number of calls it
// answered when it gets SIGTERM.
//
//   fake_manager SOCKET_PATH healthy|hang

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) {
  stopping = 1;
}

// Reads one request (head plus Content-Length body); false when the peer went away first.
bool read_request(int fd, std::string& buf, std::string_view& body) {
  char chunk[65536];
  for (;;) {
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const auto pos = buf.find("ontent-Length: ");
      if (pos != std::string::npos && pos < head_end) {
        std::from_chars(buf.data() + pos + 15, buf.data() + head_end, length);
      }
      if (buf.size() >= head_end + 4 + length) {
        body = std::string_view(buf).substr(head_end + 4, length);
        return true;
      }
    }
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The request's numeric "id", copied as it stands; "null" when there is none.
std::string request_id(std::string_view body) {
  const auto pos = body.find("\"id\":");
  if (pos == std::string_view::npos) return "null";
  auto begin = pos + 5;
  while (begin < body.size() && body[begin] == ' ') ++begin;
  auto end = begin;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  return end > begin ? std::string(body.substr(begin, end - begin)) : "null";
}

void answer(int fd, std::string_view body, long logid) {
  const bool insert = body.find("\"method\":\"logs.insert\"") != std::string_view::npos;
  const std::string result = insert ? "{\"logid\":" + std::to_string(logid) + "}" : "{}";
  const std::string json =
      "{\"jsonrpc\":\"2.0\",\"id\":" + request_id(body) + ",\"result\":" + result + "}";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = write(fd, reply.data() + sent, reply.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "healthy") != 0 && std::strcmp(argv[2], "hang") != 0)) {
    std::fprintf(stderr, "usage: fake_manager SOCKET_PATH healthy|hang\n");
    return 2;
  }
  const bool hang = std::strcmp(argv[2], "hang") == 0;
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: accept returns EINTR on SIGTERM
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1024) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  long answered = 0;
  std::vector<int> held;
  std::string buf;
  while (!stopping) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("accept");
      break;
    }
    if (hang) {
      held.push_back(fd);
      continue;
    }
    buf.clear();
    std::string_view body;
    if (read_request(fd, buf, body)) answer(fd, body, ++answered);
    close(fd);
  }
  std::printf("fake manager (%s): %ld calls answered, %zu connections held\n", argv[2], answered,
              held.size());
  unlink(argv[1]);
  return 0;
}
