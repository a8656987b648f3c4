#include "provider/retry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/strings.h"

namespace lumect::provider {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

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
  if (!hinted) {
    if (auto ra = headers.Get("retry-after")) {
      std::string text = Trim(*ra);
      if (auto v = ParseNumber(text)) {
        hinted = duration_cast<nanoseconds>(duration<double>(*v));
      } else if (time_t t = curl_getdate(text.c_str(), nullptr); t != -1) {
        hinted = duration_cast<nanoseconds>(system_clock::from_time_t(t) - now);
      }
    }
  }
  if (hinted && *hinted > nanoseconds::zero() && *hinted <= minutes(1)) return *hinted;
  double seconds = std::min(0.5 * std::pow(2.0, std::clamp(retry, 0, 30)), 8.0);
  return duration_cast<nanoseconds>(duration<double>(seconds * (1.0 - Jitter())));
}

}  // namespace lumect::provider
