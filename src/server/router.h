#pragma once
// The HTTP routing layer: which paths and methods exist, the JSON body checks that run before
// JSON-RPC processing (415, 413, 400, 422), and the cross-origin headers. Transport-free: the
// connection code hands in a parsed request head and the body, and writes out the reply.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder/state.h"
#include "server/request_context.h"

namespace zorv::server {

struct HttpReply {
  unsigned status = 200;
  std::string content_type;  // empty: no content type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool close = false;  // the connection must close after this reply
};

// What the router needs from a request head.
struct RequestHead {
  std::string_view method;  // "GET", "POST", ...
  std::string_view target;  // path and query
  std::string_view content_type;
  bool has_content_type = false;
  bool is_preflight = false;  // OPTIONS with access-control-request-method
  std::optional<std::string_view> context;
  std::optional<std::string_view> claims;
  std::optional<std::string_view> forwarded_prefix;
};

inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class BodyPolicy {
  Ignore,    // the reply does not depend on the body
  ReadJson,  // read up to kMaxJsonBody and call `handle_json`
};

class Router {
 public:
  explicit Router(std::shared_ptr<embedder::AppState> state);

  // Decides from the head alone: either a finished reply (404, 405, 415, preflight, fixed
  // documents), or that the JSON body must be read and passed to `handle_json`.
  std::pair<BodyPolicy, HttpReply> route(const RequestHead& head) const;

  // Handles a JSON body of at most kMaxJsonBody bytes for a route that asked for it.
  boost::asio::awaitable<HttpReply> handle_json(const RequestHead& head, std::string body) const;

  // The reply for a body above kMaxJsonBody bytes, or one that could not be read.
  static HttpReply body_too_large();
  static HttpReply body_read_failed(std::string_view what);

 private:
  std::shared_ptr<embedder::AppState> state_;
};

// The request-context headers of a request head.
RequestContext read_request_context(const RequestHead& head);

// Content type check: "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// Nesting depth check that runs before parsing, so that no parser or printer recurses deeply.
// Returns the "line L column C" position of the first bracket beyond `max_depth`, if any.
std::optional<std::string> find_excess_nesting(std::string_view body, std::size_t max_depth);

}  // namespace zorv::server
