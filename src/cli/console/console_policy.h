#pragma once
// What the console's web server (console_server.h) answers to a request before anything reaches
// the service: the Host it must be addressed to (a page on another site that rebinds its own name
// to 127.0.0.1 still sends that name), the access token or the cookie that carries it, the files
// of the page, and the service methods the page may call through it. No I/O: the server carries
// the decision out.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::cli::console {

// The name of the cookie that carries the access token after the first visit.
inline constexpr std::string_view kCookieName = "zorv_console";

// Sent with every answer: no script, style or connection from anywhere but the console itself, no
// framing, no guessing of content types, no referrer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct ConsoleSite {
  std::string token;  // the access token (hex)
  std::uint16_t port = 0;
  bool ipv6 = false;  // listening on [::1] instead of 127.0.0.1
};

struct ConsoleRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // "/", "/rpc?x", ...
  std::string host;    // the Host field
  std::string cookie;  // the Cookie field
  std::string content_type;
  std::string body;
};

struct ConsoleDecision {
  enum class Action {
    answer,          // send `status`, `content_type`, `body` and `headers` as they are
    forward_rpc,     // POST the request's body to the service's "/rpc" and pass its answer on
    forward_health,  // GET the service's "/health" and pass its answer on
  };
  Action action = Action::answer;
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the fixed ones
};

// The URL to open: "http://127.0.0.1:<port>/?token=<token>".
std::string console_url(const ConsoleSite& site);

// The service methods the page uses; any other is refused without reaching the service.
bool console_method_allowed(std::string_view method);

ConsoleDecision decide(const ConsoleSite& site, const ConsoleRequest& request);

}  // namespace zorv::cli::console
