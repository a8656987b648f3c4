// AWS Signature Version 4 for HTTP requests (the "AWS4-HMAC-SHA256" Authorization header).
//
// The canonical form follows the reference signer of the AWS SDKs: header names lower-cased and
// sorted, values trimmed with inner runs of blanks collapsed, hop-by-hop and proxy headers left
// unsigned, each path segment escaped again (so an already escaped path is double-escaped, as
// every service but S3 expects), query pairs escaped and sorted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace lumect::aws {

// A set of credentials. The secret key and the session token never go into logs or error texts.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // When the credentials stop working; epoch (zero) when they do not expire.
  std::chrono::system_clock::time_point Expires{};
  std::string Source;  // which provider gave them ("environment", "shared-credentials", ...)

  bool CanExpire() const { return Expires != std::chrono::system_clock::time_point{}; }
  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

struct SignOptions {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point signingTime;
  // Adds the x-amz-content-sha256 header (the reference signer does by default).
  bool applyChecksum = true;
};

// "20231114T221320Z" and "20231114".
std::string AmzDate(std::chrono::system_clock::time_point t);
std::string AmzShortDate(std::chrono::system_clock::time_point t);

// RFC 3986 escaping: everything but A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex).
std::string UriEscape(std::string_view text);

// The canonical request the signature covers (for tests and diagnostics; it holds no secret).
base::Result<std::string> CanonicalRequest(const base::Request& req, std::string_view payloadHash);

// Signs the request in place: sets Host (when missing), X-Amz-Date, X-Amz-Security-Token (with a
// session token), X-Amz-Content-Sha256 (with applyChecksum) and Authorization. An existing
// Authorization, X-Amz-Date or Date header is replaced. The URL must be absolute (http or https).
base::Status SignRequest(base::Request& req, const Credentials& creds, const SignOptions& opts);

}  // namespace lumect::aws
