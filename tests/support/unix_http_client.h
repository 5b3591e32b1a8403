#pragma once
// Tests reach the service with the command-line tool's Unix-socket HTTP client.

#include "cli/unix_http_client.h"

namespace zorv::testing {

using cli::HttpResponse;
using cli::UnixHttpClient;

}  // namespace zorv::testing
