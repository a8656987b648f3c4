/*
 * Replaces a request's body only after compression has succeeded, so a failure leaves body and
 * headers as they were.
 */
#include "provider/gzip_transport.h"

namespace lumect::provider {

base::Status GzipTransport(base::Request& req) {
  if (req.body.empty() || (req.method != "POST" && req.method != "PUT")) return base::Ok();
  if (req.headers.Has("Content-Encoding")) return base::Ok();
  auto compressed = base::GzipCompress(req.body);
  if (!compressed) return base::Fail(std::move(compressed.error()));
  req.body = std::move(*compressed);
  // The old length counted the uncompressed bytes and would not match the new body.
  req.headers.Remove("Content-Length");
  req.headers.Set("Content-Encoding", "gzip");
  return base::Ok();
}

void InstallGzipTransport(base::HttpOptions& opts, const Config& cfg) {
  if (cfg.IsGzipEnabled()) opts.hooks.push_back(GzipTransport);
}

}  // namespace lumect::provider
