/*
 * Turns a request into a canonical text, hashes it into a string to sign, and signs that with a
 * key derived from the secret, date, region and service. SignRequest settles the headers first,
 * and BuildCanonical then reads them back, so a header set after that point is not covered. Path
 * and query go through separate normalizers, because the path is escaped as it stands while the
 * query is decoded first. CanonicalRequest returns the same canonical text without signing.
 */
#include "aws/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "aws/url.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace lumect::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Headers the reference signer never signs: they change on the way or are added by proxies.
bool Unsignable(const std::string& lowerName) {
  // The lookup is exact, so names must arrive lower-cased, as BuildCanonical passes them.
  static const std::set<std::string, std::less<>> kNames = {
      "authorization", "cache-control",     "connection", "expect",     "from",
      "keep-alive",    "max-forwards",      "pragma",     "referer",    "te",
      "trailer",       "transfer-encoding", "upgrade",    "user-agent", "x-amzn-trace-id"};
  return kNames.contains(lowerName) || lowerName.starts_with("proxy-") ||
         lowerName.starts_with("sec-");
}

// A run of blanks is only remembered, and one space is written when the next visible character
// arrives. Leading blanks vanish because out is still empty, trailing ones because nothing
// follows: "  a \t b " gives "a b".
std::string CanonicalValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool blank = false;
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// The canonical path: empty and "." segments dropped, ".." resolved, then escaped again.
std::string CanonicalPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // The bound is inclusive so that an empty path and the empty piece after a final slash both pass
  // through once.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so the path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out = path.starts_with("/") ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += "/";
    // Segments are not decoded first, so "%3A" becomes "%253A".
    out += UriEscape(segments[i]);
  }
  // The final slash was lost with its empty segment and is put back here. Without segments the
  // leading slash already stands, and a second would give "//".
  if (!segments.empty() && path.ends_with("/")) out += "/";
  return out;
}

// Decoding before escaping makes different spellings of one query come out alike. For example
// "b=2&a=y%20z&a=x" gives "a=x&a=y%20z&b=2".
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string key = UriEscape(PercentDecode(item.substr(0, eq)));
    // A key without "=" still gets one: "flag" becomes "flag=".
    std::string value =
        eq == std::string_view::npos ? "" : UriEscape(PercentDecode(item.substr(eq + 1)));
    // A signature cannot cover itself, so this parameter stays out.
    if (base::AsciiLower(key) == "x-amz-signature") continue;
    pairs.emplace_back(key, key + "=" + value);
  }
  // Pairs compare by key before text. Sorting the joined text alone would put "a-b=1" before
  // "a=1", since "-" sorts below "=".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, text] : pairs) {
    if (!out.empty()) out += "&";
    out += text;
  }
  return out;
}

struct Canonical {
  std::string request;
  std::string signedHeaders;
};

base::Result<Canonical> BuildCanonical(const base::Request& req, std::string_view payloadHash) {
  auto url = ParseUrl(req.url);
  if (!url) return base::Fail(url.error());
  // The map's order by name serves both the header block and the signed list, which must agree.
  std::map<std::string, std::string> headers;
  for (const auto& f : req.headers.Fields()) {
    std::string name = base::AsciiLower(f.name);
    if (Unsignable(name)) continue;
    std::string value = CanonicalValue(f.value);
    auto [it, fresh] = headers.emplace(name, value);
    // Repeated headers are joined in the order they were added: "a" and "b" give "a,b".
    if (!fresh) it->second += "," + value;
  }
  Canonical c;
  std::string headerBlock;
  for (const auto& [name, value] : headers) {
    headerBlock += name + ":" + value + "\n";
    if (!c.signedHeaders.empty()) c.signedHeaders += ";";
    c.signedHeaders += name;
  }
  // Each header line already ends in a newline, so the one after headerBlock leaves the blank line
  // the format requires.
  c.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, CanonicalPath(url->path),
                          CanonicalQuery(url->query), headerBlock, c.signedHeaders, payloadHash);
  return c;
}

std::string PayloadHash(const base::Request& req) {
  // A hash already in the headers is used as given, and the body is then not hashed.
  if (auto h = req.headers.Get("x-amz-content-sha256")) return *h;
  return base::Sha256Hex(req.body);
}

std::string FormatUtc(std::chrono::system_clock::time_point t, const char* format) {
  // Rounding down to whole seconds first leaves no fraction for to_time_t to round or truncate.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string AmzDate(std::chrono::system_clock::time_point t) {
  return FormatUtc(t, "%Y%m%dT%H%M%SZ");
}

std::string AmzShortDate(std::chrono::system_clock::time_point t) {
  return FormatUtc(t, "%Y%m%d");
}

std::string UriEscape(std::string_view text) {
  return base::PercentEncode(text);
}

base::Result<std::string> CanonicalRequest(const base::Request& req, std::string_view payloadHash) {
  auto c = BuildCanonical(req, payloadHash);
  if (!c) return base::Fail(c.error());
  return c->request;
}

base::Status SignRequest(base::Request& req, const Credentials& creds, const SignOptions& opts) {
  if (!creds.HasKeys()) return base::Failf("sign request: missing credentials");
  if (opts.region.empty()) return base::Failf("sign request: missing region");
  auto url = ParseUrl(req.url);
  if (!url) return base::Fail(base::Wrap(url.error(), "sign request"));
  // Stale values go before the canonical form is built; a leftover Date header would otherwise be
  // signed too.
  req.headers.Remove("authorization");
  req.headers.Remove("x-amz-date");
  req.headers.Remove("date");
  if (!req.headers.Has("host")) req.headers.Set("host", url->authority);
  std::string longDate = AmzDate(opts.signingTime);
  std::string shortDate = AmzShortDate(opts.signingTime);
  req.headers.Set("x-amz-date", longDate);
  if (!creds.SessionToken.empty()) req.headers.Set("x-amz-security-token", creds.SessionToken);
  std::string payloadHash = PayloadHash(req);
  // This must come before BuildCanonical so that the header is itself signed.
  if (opts.applyChecksum && !req.headers.Has("x-amz-content-sha256")) {
    req.headers.Set("x-amz-content-sha256", payloadHash);
  }
  auto canonical = BuildCanonical(req, payloadHash);
  if (!canonical) return base::Fail(base::Wrap(canonical.error(), "sign request"));
  // The scope's date and longDate come from the same signingTime, so they always name the same
  // day. An example is "20231114/us-east-1/bedrock/aws4_request".
  std::string scope = fmt::format("{}/{}/{}/aws4_request", shortDate, opts.region, opts.service);
  std::string stringToSign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, longDate, scope,
                                         base::Sha256Hex(canonical->request));
  // Each digest is the key for the next step, so the order of date, region, service and terminator
  // is part of the result.
  std::string key = base::HmacSha256("AWS4" + creds.SecretAccessKey, shortDate);
  key = base::HmacSha256(key, opts.region);
  key = base::HmacSha256(key, opts.service);
  key = base::HmacSha256(key, "aws4_request");
  std::string signature = base::HmacSha256Hex(key, stringToSign);
  req.headers.Set("authorization",
                  fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                              creds.AccessKeyID, scope, canonical->signedHeaders, signature));
  return base::Ok();
}

}  // namespace lumect::aws
