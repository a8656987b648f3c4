// The retry policy the HTTP adapters share: which answers are worth another attempt, and how long
// to wait before it.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"

namespace lumect::provider {

// No answer aside, 408, 409, 429 and every 5xx are retried; an `x-should-retry` header of "true"
// or "false" overrides that either way.
bool ShouldRetryStatus(int status, const base::Headers& headers);

// The wait before retry number `retry` (0 for the first): a `retry-after-ms` or `retry-after`
// (seconds or an HTTP date, measured from `now`) of more than zero and at most a minute wins;
// otherwise 0.5 s doubling per retry up to 8 s, shortened by up to a quarter at random so that
// many clients do not retry in step.
std::chrono::nanoseconds RetryDelay(const base::Headers& headers, int retry, base::WallTime now);

// Whether the URL's host is this machine or a private network: "localhost" (and names under it
// or ".local"), a loopback, private, unique-local, link-local or unspecified address.
bool IsLocalEndpoint(std::string_view url);
// Whether the error is a connection the server's machine refused or could not make (nothing
// listens on the port): waiting does not start a server, so such a failure is not worth the
// clients' quick retries on an endpoint of this machine or the local network.
bool IsConnectionRefused(const base::Error& err);

}  // namespace lumect::provider
