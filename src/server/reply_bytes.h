#pragma once
// The bytes of an HTTP/1.1 answer, written in one buffer. They are exactly what Beast's
// serializer writes for the same reply (status line, the fields in the order the service sets
// them, then the body); replies this writer does not handle itself are serialized by Beast.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "server/router.h"

namespace zorv::server {

// The reply as a Beast message: its own fields, the cross-origin headers, the extra headers, the
// connection's keep-alive and the Content-Length of the body.
boost::beast::http::response<boost::beast::http::string_body> to_beast_response(HttpReply reply,
                                                                                unsigned version,
                                                                                bool keep_alive);

// The answer's bytes, equal to the serialization of `to_beast_response(reply, ...)`.
std::string reply_bytes(HttpReply reply, unsigned version, bool keep_alive);

}  // namespace zorv::server
