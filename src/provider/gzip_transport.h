// Request compression for providers whose settings switch on gzip_requests, as a request hook of
// the base HTTP client.
#pragma once

#include "base/error.h"
#include "base/http.h"
#include "provider/config.h"

namespace lumect::provider {

// Compresses the body of a POST or PUT request with gzip at the default level and names the
// encoding. A request without a body, with another method, or that already names a
// Content-Encoding passes unchanged. (The client sets the length from the new body.)
base::Status GzipTransport(base::Request& req);

// Adds GzipTransport to the client options when the settings ask for compressed requests.
void InstallGzipTransport(base::HttpOptions& opts, const Config& cfg);

}  // namespace lumect::provider
