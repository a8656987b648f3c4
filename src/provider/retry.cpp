/*
 * Judges failed HTTP attempts by status, headers, URL and error text. A server's hint is looked at
 * before the built-in rule, and one that is unreadable or out of range falls back to that rule.
 * The only state kept between calls is the jitter generator, one per thread, so no lock is needed.
 */
#include "provider/retry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/strings.h"

namespace lumect::provider {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The whole text must be a finite number: "5 s" and "inf" give nullopt. That is also how a date in
// `retry-after` is told from seconds.
std::optional<double> ParseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double Jitter() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 0.25)(gen);
}

}  // namespace

bool ShouldRetryStatus(int status, const base::Headers& headers) {
  if (auto hint = headers.Get("x-should-retry")) {
    std::string h = Trim(*hint);
    if (base::AsciiEqualFold(h, "true")) return true;
    if (base::AsciiEqualFold(h, "false")) return false;
  }
  // Reached without a hint or with one that is neither word.
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

std::chrono::nanoseconds RetryDelay(const base::Headers& headers, int retry, base::WallTime now) {
  using namespace std::chrono;
  std::optional<nanoseconds> hinted;
  if (auto ms = headers.Get("retry-after-ms")) {
    if (auto v = ParseNumber(Trim(*ms))) {
      hinted = duration_cast<nanoseconds>(duration<double, std::milli>(*v));
    }
  }
  // A readable `retry-after-ms` settles the hint even when it is out of range: 90000 skips
  // `retry-after` and ends in the back-off below.
  if (!hinted) {
    if (auto ra = headers.Get("retry-after")) {
      std::string text = Trim(*ra);
      if (auto v = ParseNumber(text)) {
        hinted = duration_cast<nanoseconds>(duration<double>(*v));
      } else if (time_t t = curl_getdate(text.c_str(), nullptr); t != -1) {
        // A date already past gives a negative wait, which the range check below refuses.
        hinted = duration_cast<nanoseconds>(system_clock::from_time_t(t) - now);
      }
    }
  }
  if (hinted && *hinted > nanoseconds::zero() && *hinted <= minutes(1)) return *hinted;
  // Retry 3 gives 4 s and retry 4 reaches the 8 s cap, which jitter shortens to between 6 and 8 s.
  // The clamp bounds the exponent.
  double seconds = std::min(0.5 * std::pow(2.0, std::clamp(retry, 0, 30)), 8.0);
  return duration_cast<nanoseconds>(duration<double>(seconds * (1.0 - Jitter())));
}

bool IsLocalEndpoint(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  // The path goes first, so that an "@" in it is not taken for the end of user information.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host;
  // An IPv6 host contains colons, so its end is the bracket, not the port's colon.
  if (url.starts_with('[')) {
    host = std::string(url.substr(1, url.find(']') - 1));
  } else {
    host = std::string(url.substr(0, url.find(':')));
  }
  host = base::AsciiLower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // The address is in network byte order, so b[0] is its first number. The mask 0xf0 accepts
    // 172.16 to 172.31.
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return b[0] == 127 || b[0] == 10 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMappedPrefix)) {
    return IsLocalEndpoint(fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]));
  }
  const bool zeroPrefix = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
  if (zeroPrefix && (b[15] == 1 || b[15] == 0)) return true;  // ::1 and ::
  // Unique-local fc00::/7, then link-local fe80::/10.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool IsConnectionRefused(const base::Error& err) {
  // The direct loopback client says "connection refused", libcurl "Couldn't connect to server".
  std::string text = base::AsciiLower(err.Text());
  return text.find("connection refused") != std::string::npos ||
         text.find("couldn't connect to server") != std::string::npos;
}

}  // namespace lumect::provider
