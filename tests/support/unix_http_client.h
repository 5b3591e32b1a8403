#pragma once
// Tests reach the service with the command-line tool's Unix-socket HTTP client.

#include "http/client/unix_http_client.h"

namespace zorv::testing {

using http::HttpResponse;
using http::UnixHttpClient;

}  // namespace zorv::testing
