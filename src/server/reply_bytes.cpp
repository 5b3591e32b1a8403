/*
 * Turns a reply into the bytes of the answer by one of two routes. Common replies are appended
 * piece by piece to a single string; the others are built as a Beast message and streamed out.
 * `writes_directly` chooses the route, and callers cannot tell which one ran. A change to a field,
 * the field order or the keep-alive rule on one route must therefore be made on the other too.
 */
#include "server/reply_bytes.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <sstream>
#include <string_view>

namespace zorv::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Whether the reply is one the direct writer reproduces: no status whose Content-Length Beast
// treats specially, and no extra header that replaces a field set before it or is set twice.
bool writes_directly(const HttpReply& reply) {
  const unsigned status = reply.status;
  if (status < 200 || status > 999 || status == 204 || status == 304) return false;
  // An extra header with one of these names would have to replace or alter a field the writer
  // produces itself, which appending cannot do. A field added to `reply_bytes` needs its name
  // here, in lower or upper case alike.
  constexpr std::string_view kOwn[] = {"content-type",   "access-control-allow-origin",
                                       "vary",           "connection",
                                       "content-length", "transfer-encoding"};
  for (std::size_t i = 0; i < reply.headers.size(); ++i) {
    const std::string_view name = reply.headers[i].first;
    for (auto own : kOwn) {
      if (beast::iequals(name, own)) return false;
    }
    // Looking back at the earlier names finds a repeat in any letter case. After "x-a", a header
    // "X-A" sends the reply to Beast, whose `set` keeps the later value; appending would write
    // both.
    for (std::size_t j = 0; j < i; ++j) {
      if (beast::iequals(name, reply.headers[j].first)) return false;
    }
  }
  return true;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

http::response<http::string_body> to_beast_response(HttpReply reply, unsigned version,
                                                    bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::vary, kVary);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  // The body must be in place before `prepare_payload`, which takes Content-Length from its size.
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive && !reply.close);
  res.prepare_payload();
  return res;
}

std::string reply_bytes(HttpReply reply, unsigned version, bool keep_alive) {
  // The version holds two digits, 11 for HTTP/1.1, and each becomes one character below, so 100 or
  // more cannot be written that way.
  if (!writes_directly(reply) || version > 99) {
    std::ostringstream out;
    out << to_beast_response(std::move(reply), version, keep_alive);
    return std::move(out).str();
  }
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  const bool keep = keep_alive && !reply.close;
  std::string out;
  // Extra headers are not counted in this estimate; the string grows if they need more room.
  out.reserve(160 + reply.content_type.size() + reply.body.size());
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  // The longest number written here is a 64-bit size of 20 digits, so `to_chars` cannot run out of
  // room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, reply.status).ptr;
  out.append(digits, end);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!reply.content_type.empty()) append_field(out, "Content-Type", reply.content_type);
  append_field(out, "Access-Control-Allow-Origin", "*");
  append_field(out, "Vary", kVary);
  for (const auto& [name, value] : reply.headers) append_field(out, name, value);
  // Beast's keep-alive rule: HTTP/1.0 keeps the connection only when told to, later versions
  // unless told to close.
  if (version < 11 && keep) append_field(out, "Connection", "keep-alive");
  if (version >= 11 && !keep) append_field(out, "Connection", "close");
  end = std::to_chars(digits, digits + sizeof digits, reply.body.size()).ptr;
  append_field(out, "Content-Length", std::string_view(digits, end - digits));
  out += "\r\n";
  out += reply.body;
  return out;
}

}  // namespace zorv::server
