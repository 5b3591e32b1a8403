/*
 * Turns one HTTP request into a decision: a finished answer, or permission to forward it to the
 * service. The checks in decide run in a fixed order, and the first that fails settles the answer:
 * the Host, then the token in the cookie or the first URL, then path, HTTP method and, for "/rpc",
 * content type and called method. The helpers before it pick values out of the fields and build
 * the answers. No state is kept between requests; the site's token and port are passed in and only
 * read.
 */
#include "cli/console/console_policy.h"

#include <array>
#include <nlohmann/json.hpp>

#include "cli/console/assets.h"

namespace zorv::cli::console {
namespace {

// The same answer for every refusal of access, so that it tells nothing about which check failed.
ConsoleDecision forbidden() {
  return ConsoleDecision{ConsoleDecision::Action::answer,
                         403,
                         "text/plain; charset=utf-8",
                         "Forbidden: open the URL that `zorv_embedder ui` printed, with its "
                         "token.\n",
                         {}};
}

ConsoleDecision plain(unsigned status, std::string body) {
  return ConsoleDecision{
      ConsoleDecision::Action::answer, status, "text/plain; charset=utf-8", std::move(body), {}};
}

ConsoleDecision file(std::string_view content_type, std::string_view body) {
  return ConsoleDecision{
      ConsoleDecision::Action::answer, 200, std::string(content_type), std::string(body), {}};
}

// Compares without stopping at the first difference, so that the time taken tells nothing about
// how much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b) {
  // An empty value matches nothing, not even another empty one, because a missing cookie or
  // parameter arrives here as an empty view.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered with OR, so a later equal byte cannot hide an earlier mismatch. For
    // "abc123" and "abc124" only the last byte differs, 0x33 ^ 0x34 = 0x07, and the result is
    // false.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool host_allowed(const ConsoleSite& site, std::string_view host) {
  const std::string port = ":" + std::to_string(site.port);
  const std::string name = lower(host);
  return name == (site.ipv6 ? "[::1]" : "127.0.0.1") + port || name == "localhost" + port;
}

// The value of the cookie `name` in a Cookie field ("a=1; name=value; b=2").
std::string_view cookie_value(std::string_view field, std::string_view name) {
  // Returns a view into `field`, which must outlive it. For "other=1; zorv_console=abc123" the
  // first pair does not match, the text up to the semicolon is dropped, the space is stripped and
  // "abc123" is returned. The first match wins.
  while (!field.empty()) {
    const std::size_t end = field.find(';');
    std::string_view pair = field.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size test keeps the index in range, and the '=' test keeps a longer name with the same
    // beginning from matching.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    field.remove_prefix(end + 1);
  }
  return {};
}

// The value of the query parameter `name` of a target ("/?token=abc"), not decoded: tokens are
// hex.
std::string_view query_value(std::string_view target, std::string_view name) {
  // For "/?token=abc123" the query is "token=abc123" and the result "abc123". Without a '?' the
  // result is empty, which same_secret refuses.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return {};
}

// The call's id is sent back so that the caller can match the error to its call; it is null when
// no call could be read.
ConsoleDecision rpc_refused(const nlohmann::json& id, int code, const std::string& message) {
  nlohmann::json body{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return ConsoleDecision{ConsoleDecision::Action::answer, 400, "application/json", body.dump(), {}};
}

}  // namespace

std::string console_url(const ConsoleSite& site) {
  return std::string("http://") + (site.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(site.port) + "/?token=" + site.token;
}

bool console_method_allowed(std::string_view method) {
  // The count must equal the number of names. Too small does not compile; too large leaves empty
  // entries that would match an empty method name.
  static constexpr std::array<std::string_view, 15> kAllowed = {
      "namespace.list", "namespace.stats", "search",   "index.list", "index.get",
      "index.delete",   "logs.stream",     "logs.get", "jobs.list",  "jobs.status",
      "jobs.cancel",    "cache.stats",     "stats",    "health",     "info"};
  for (auto allowed : kAllowed) {
    if (allowed == method) return true;
  }
  return false;
}

ConsoleDecision decide(const ConsoleSite& site, const ConsoleRequest& request) {
  // Comes before the token checks, so a request under a foreign name is refused even with the
  // right cookie.
  if (!host_allowed(site, request.host)) return forbidden();
  const std::string_view target = request.target;
  // Without a '?' find gives npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));

  if (!same_secret(cookie_value(request.cookie, kCookieName), site.token)) {
    // The first visit brings the token in the URL: it becomes a cookie, and the address bar loses
    // it.
    if (request.method == "GET" && path == "/" &&
        same_secret(query_value(target, "token"), site.token)) {
      // The 303 sends the browser to "/" with a GET, and that request then carries the cookie.
      // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it off requests that
      // other sites start.
      ConsoleDecision to_page = plain(303, "");
      to_page.headers.emplace_back("Location", "/");
      to_page.headers.emplace_back("Set-Cookie", std::string(kCookieName) + "=" + site.token +
                                                     "; Path=/; HttpOnly; SameSite=Strict");
      return to_page;
    }
    return forbidden();
  }

  if (path == "/rpc") {
    if (request.method != "POST") return plain(405, "Use POST.\n");
    // A form on another page cannot send this type without the browser asking first, which this
    // server never allows.
    if (!lower(request.content_type).starts_with("application/json")) {
      return plain(415, "Send application/json.\n");
    }
    // With exceptions turned off, bad JSON gives a discarded value that is not an object. A batch
    // is an array and is refused here too, so no method in it can bypass the list below.
    auto call = nlohmann::json::parse(request.body, nullptr, false);
    if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
      return rpc_refused(nullptr, -32600, "Invalid Request: expected one JSON-RPC call");
    }
    const nlohmann::json id = call.value("id", nlohmann::json());
    const std::string method = call["method"].get<std::string>();
    if (!console_method_allowed(method)) {
      return rpc_refused(id, -32601, "Method not available in the console: " + method);
    }
    return ConsoleDecision{ConsoleDecision::Action::forward_rpc, 200, "application/json", {}, {}};
  }
  // Checked before the path, so a POST to an unknown path gets 405, not 404.
  if (request.method != "GET") return plain(405, "Use GET.\n");
  if (path == "/") return file("text/html; charset=utf-8", assets::index_html());
  if (path == "/console.css") return file("text/css; charset=utf-8", assets::console_css());
  if (path == "/console.js") return file("text/javascript; charset=utf-8", assets::console_js());
  if (path == "/api/health") {
    return ConsoleDecision{
        ConsoleDecision::Action::forward_health, 200, "application/json", {}, {}};
  }
  return plain(404, "Not found.\n");
}

}  // namespace zorv::cli::console
