// The client side of HTTP/1.1 over the service's Unix socket, as the load drivers use it: plain
// blocking system calls, one request at a time on a keep-alive connection, answers read into a
// buffer the caller keeps for that connection. Everything is inline, so that a driver's hot path
// compiles as if it were written in the driver itself.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::bench {

// A connected socket to `path`; exits the program when that fails, since a load driver can do
// nothing without one.
inline int connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Writes all of `data`: a blocking stream socket takes it in one write, the loop only covers a
// short write.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A "POST" of a JSON body to `path`, put together in one allocation.
inline std::string http_post(std::string_view path, std::string_view body) {
  constexpr std::string_view kMethod = "POST ";
  constexpr std::string_view kHeaders =
      " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ";
  constexpr std::string_view kHeadEnd = "\r\n\r\n";
  const std::string length = std::to_string(body.size());
  std::string out;
  out.reserve(kMethod.size() + path.size() + kHeaders.size() + length.size() + kHeadEnd.size() +
              body.size());
  out.append(kMethod).append(path).append(kHeaders).append(length).append(kHeadEnd).append(body);
  return out;
}

// One response at the front of a connection's read buffer.
struct HttpResponse {
  bool ok;                // the status is 200
  std::string_view body;  // in the buffer: valid until the buffer changes
  std::size_t size;       // head and body, which the caller erases from the buffer once done
};

// Reads from `fd` into `buf` until `buf` starts with a whole response (its body sized by
// Content-Length, none without it); nullopt when the connection fails or closes first. Bytes
// after that response stay in `buf` for the next one.
inline std::optional<HttpResponse> read_response(int fd, std::string& buf) {
  for (;;) {
    auto head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto pos = buf.find("ontent-Length: ");
      if (pos == std::string::npos || pos > head_end) pos = buf.find("ontent-length: ");
      if (pos != std::string::npos && pos < head_end) {
        std::from_chars(buf.data() + pos + 15, buf.data() + head_end, length);
      }
      const std::size_t total = head_end + 4 + length;
      if (buf.size() >= total) {
        return HttpResponse{buf.compare(0, 12, "HTTP/1.1 200") == 0,
                            std::string_view(buf).substr(head_end + 4, length), total};
      }
    }
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Whether a JSON-RPC answer is an error. An error also comes with status 200; an unescaped
// "error" member can only be that.
inline bool is_rpc_error(std::string_view body) {
  return body.find("\"error\":{") != std::string_view::npos;
}

}  // namespace zorv::bench
