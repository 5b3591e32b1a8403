/*
 * Answers a request in two steps that share one `RequestHead`. `route` decides from the head and a
 * fixed table; for a JSON route it returns `ReadJson`, and the caller then passes the same head
 * with the body to `handle_json`. There a body for a path other than "/mcp" is first offered to
 * the fast readers, and what they decline is checked for depth, parsed and dispatched. Unusable
 * JSON gets a plain-text 400 or 422, while a JSON-RPC handler that throws is still answered with a
 * JSON-RPC error under status 200.
 */
#include "server/router.h"

#include <nlohmann/json.hpp>

#include "base/json/json_util.h"
#include "base/log.h"
#include "embedder/api/methods.h"
#include "embedder/api/plain_call.h"
#include "embedder/api/vectors_body.h"
#include "embedder/rpc.h"
#include "server/assets/assets.h"
#include "server/mcp_route.h"
#include "server/request_context.h"

namespace zorv::server {
namespace {

using embedder::Json;

constexpr std::string_view kHealthBody =
    R"({"service":"zorv_embedder","status":"ok","version":"0.5.0"})";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

enum class Route { Health, Rpc, Mcp, Favicon, OpenRpc, Discovery, NotFound };

struct RouteEntry {
  std::string_view path;
  std::string_view method;
  Route route;
};

// `route` stops at the first row with the requested path, whether or not the method fits. A path
// can therefore have one method: a GET row for "/rpc" placed after the POST row would never be
// reached, as GET already got its 405.
constexpr RouteEntry kRoutes[] = {
    {"/health", "GET", Route::Health},
    {"/rpc", "POST", Route::Rpc},
    {"/", "POST", Route::Rpc},
    {"/mcp", "POST", Route::Mcp},
    {"/favicon.svg", "GET", Route::Favicon},
    {"/openrpc.json", "GET", Route::OpenRpc},
    {"/.well-known/zorvservice.json", "GET", Route::Discovery},
};

std::string_view path_of(std::string_view target) {
  // Without a '?' `find` gives `npos`, and `substr` then returns the whole target.
  return target.substr(0, target.find('?'));
}

HttpReply text_reply(unsigned status, std::string body) {
  return HttpReply{status, std::string(kTextPlain), std::move(body), {}, false};
}

// ASCII case folding, as media types are compared.
bool equals_ignoring_case(std::string_view a, std::string_view lower_case) {
  // Folding is applied to `a` alone, so the second argument must already be in lower case or it
  // can never match.
  if (a.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_case[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestContext read_request_context(const RequestHead& head) {
  RequestContext ctx{parse_context_id(head.context), {}, {}};
  if (head.claims && is_visible_ascii(*head.claims)) ctx.claims = std::string(*head.claims);
  if (head.forwarded_prefix && is_visible_ascii(*head.forwarded_prefix)) {
    ctx.forwarded_prefix = std::string(*head.forwarded_prefix);
  }
  return ctx;
}

bool is_json_content_type(std::string_view value) {
  // Parameters are cut off before trimming, so the space left in "application/json ;
  // charset=utf-8" goes away as well.
  const std::string_view media = trim(value.substr(0, value.find(';')));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!equals_ignoring_case(type, "application") || subtype.empty()) return false;
  // The size test keeps the subtraction from wrapping below zero. For "vnd.api+json" the last five
  // characters are "+json", which matches, while "jsonx" fails both tests.
  return equals_ignoring_case(subtype, "json") ||
         (subtype.size() >= 5 && equals_ignoring_case(subtype.substr(subtype.size() - 5), "+json"));
}

// A single pass over the bytes that keeps a bracket count and no stack, so its own memory use does
// not grow with depth. It does not check that brackets pair up; malformed text is left for the
// parser to refuse. Columns count bytes, not characters.
std::optional<std::string> find_excess_nesting(std::string_view body, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : body) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      // A backslash covers exactly one character: `\"` keeps the string open, while in `\\"` the
      // quote closes it. Losing track here would count brackets inside text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return "line " + std::to_string(line) + " column " + std::to_string(column);
        }
        break;
      case ']':
      case '}':
        // `depth` is unsigned, so a stray closing bracket at depth 0 would wrap it to a huge value
        // and make the next opening bracket look too deep.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

Router::Router(std::shared_ptr<embedder::AppState> state) : state_(std::move(state)) {}

std::pair<BodyPolicy, HttpReply> Router::route(const RequestHead& head) const {
  // A preflight is answered before the path is looked up, so it gets 200 for an unknown path too.
  if (head.is_preflight) {
    HttpReply reply{200, "", "", {}, false};
    reply.headers = {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}};
    return {BodyPolicy::Ignore, std::move(reply)};
  }
  std::string_view path = path_of(head.target);
  const RouteEntry* match = nullptr;
  for (const auto& entry : kRoutes) {
    if (entry.path != path) continue;
    if (entry.method == head.method) {
      match = &entry;
      break;
    }
    // The path exists but takes another method, which the "allow" header names.
    HttpReply reply{405, "", "", {{"allow", std::string(entry.method)}}, false};
    return {BodyPolicy::Ignore, std::move(reply)};
  }
  if (match == nullptr) return {BodyPolicy::Ignore, HttpReply{404, "", "", {}, false}};

  switch (match->route) {
    case Route::Health:
      return {BodyPolicy::Ignore,
              HttpReply{200, std::string(kJson), std::string(kHealthBody), {}, false}};
    case Route::Favicon:
      return {BodyPolicy::Ignore,
              HttpReply{200, "image/svg+xml", std::string(assets::favicon_svg()), {}, false}};
    case Route::OpenRpc:
      return {BodyPolicy::Ignore,
              HttpReply{200, std::string(kJson), std::string(assets::openrpc_json()), {}, false}};
    case Route::Discovery:
      return {BodyPolicy::Ignore,
              HttpReply{200, std::string(kJson), std::string(assets::discovery_json()), {}, false}};
    case Route::Rpc:
    case Route::Mcp:
      if (!head.has_content_type || !is_json_content_type(head.content_type)) {
        return {BodyPolicy::Ignore,
                text_reply(415, "Expected request with `Content-Type: application/json`")};
      }
      // The reply beside `ReadJson` is a default-constructed filler; the real one comes from
      // `handle_json`.
      return {BodyPolicy::ReadJson, HttpReply{}};
    case Route::NotFound:
      break;
  }
  return {BodyPolicy::Ignore, HttpReply{404, "", "", {}, false}};
}

HttpReply Router::body_too_large() {
  auto reply = text_reply(413, "Failed to buffer the request body: length limit exceeded");
  // Part of the body may still be unread on the connection, where it would be taken for the start
  // of the next request. The same holds for a failed read.
  reply.close = true;
  return reply;
}

HttpReply Router::body_read_failed(std::string_view what) {
  auto reply = text_reply(400, "Failed to buffer the request body: " + std::string(what));
  reply.close = true;
  return reply;
}

namespace {

// The answer to a call whose outcome is known.
HttpReply call_reply(const Json& id, const embedder::RpcResult& outcome) {
  // Both outcomes, result and RPC error, go out under status 200. An exception while the response
  // is being serialized leaves no JSON to send, so it becomes a plain-text 500.
  try {
    return HttpReply{200, std::string(kJson), embedder::serialize_response(id, outcome), {}, false};
  } catch (const std::exception& e) {
    return text_reply(500, e.what());
  }
}

// Logs the exception and turns it into an RPC error, so the caller still receives a reply carrying
// its own id.
embedder::RpcResult handler_failed(std::string_view method, const std::exception& e) {
  static auto log = log::get("zorv::server");
  log->error("handler of {} failed: {}", method, e.what());
  return std::unexpected(embedder::RpcError::failed(std::string("internal error: ") + e.what()));
}

// A call the fast reader took. Its own coroutine, so that the general path's frame does not
// hold a parsed vectors request.
boost::asio::awaitable<HttpReply> answer_vectors(embedder::AppState& state,
                                                 embedder::api::VectorsRequest request) {
  // `request` is taken by value and lives in this coroutine's frame, so it is still there after
  // the `co_await` for its method name and id.
  embedder::RpcResult outcome;
  try {
    outcome = co_await embedder::api::dispatch_vectors(state, request);
  } catch (const std::exception& e) {
    outcome = handler_failed(request.method, e);
  }
  co_return call_reply(request.id, outcome);
}

// Not a coroutine: the call of a "vectors.add" or "vectors.search" body in its common shape,
// read without a JSON tree, or nullopt when the fast reader declines the body.
std::optional<boost::asio::awaitable<HttpReply>> fast_vectors_call(embedder::AppState& state,
                                                                   const RequestHead& head,
                                                                   std::string& body) {
  auto fast = embedder::api::read_vectors_request(body);
  if (!fast) return std::nullopt;
  // The request context is read for every call; it does not change how the call is handled.
  (void)read_request_context(head);
  // The awaitable does not start until it is awaited, and it holds `state` by reference, so the
  // state must outlive it.
  return answer_vectors(state, std::move(*fast));
}

}  // namespace

// `head` is a reference and its fields are views, so the caller must keep both the head and the
// text behind it alive while this coroutine runs.
boost::asio::awaitable<HttpReply> Router::handle_json(const RequestHead& head,
                                                      std::string body) const {
  const bool mcp = path_of(head.target) == "/mcp";
  // "health" and the vectors bodies in their common shapes are read without a JSON tree; every
  // other body, and any of those that the fast readers decline, takes the general path.
  if (!mcp) {
    // An empty answer means the body is not in the plain health form, and the next reader gets its
    // turn. `body` must stay unchanged through both attempts, because the general path parses it
    // afterwards.
    if (auto answer = embedder::api::answer_plain_health(*state_, body)) {
      co_return HttpReply{200, std::string(kJson), std::move(*answer), {}, false};
    }
    if (auto call = fast_vectors_call(*state_, head, body)) co_return co_await std::move(*call);
  }
  if (auto where = find_excess_nesting(body, kMaxJsonDepth)) {
    co_return text_reply(400,
                         "Failed to parse the request body as JSON: recursion limit "
                         "exceeded at " +
                             *where);
  }
  Json parsed;
  try {
    parsed = Json::parse(body);
  } catch (const Json::exception& e) {
    co_return text_reply(400, "Failed to parse the request body as JSON: " + std::string(e.what()));
  }
  // This branch comes before `parse_request`, so MCP bodies do not meet the 422 check below.
  if (mcp) {
    co_return co_await mcp_reply(*state_, read_request_context(head), std::move(parsed));
  }
  // Valid JSON of the wrong shape ends here: "[]" parses, yet it is no request and gives 422, not
  // 400.
  auto request = embedder::parse_request(std::move(parsed));
  if (!request) {
    co_return text_reply(
        422, "Failed to deserialize the JSON body into the target type: " + request.error());
  }

  // The request context is read for every call; it does not change how the call is handled.
  (void)read_request_context(head);

  embedder::RpcResult outcome;
  try {
    outcome = co_await embedder::api::dispatch(*state_, *request);
  } catch (const std::exception& e) {
    outcome = handler_failed(request->method, e);
  }
  co_return call_reply(request->id, outcome);
}

}  // namespace zorv::server
