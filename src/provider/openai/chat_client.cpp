#include "provider/openai/chat_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include <curl/curl.h>

namespace lumect::provider::openai {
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

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

ChatClient::ChatClient(ClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &base::RealClock();
}

bool ChatClient::ShouldRetry(int status, const base::Headers& headers) {
  if (auto hint = headers.Get("x-should-retry")) {
    std::string h = Trim(*hint);
    if (EqualFold(h, "true")) return true;
    if (EqualFold(h, "false")) return false;
  }
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

std::chrono::nanoseconds ChatClient::RetryDelay(const base::Headers& headers, int retry,
                                                base::WallTime now) {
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

base::Result<base::Response> ChatClient::Post(const base::Context& ctx, std::string_view path,
                                              const std::string& body, bool streaming,
                                              int maxRetries) const {
  maxRetries = std::max(0, maxRetries);
  base::Request proto;
  proto.method = "POST";
  proto.url = opts_.baseURL + "/" + std::string(path);
  proto.headers.Set("Authorization", "Bearer " + opts_.apiKey);
  proto.headers.Set("Content-Type", "application/json");
  proto.headers.Set("Accept", streaming ? "text/event-stream" : "application/json");
  for (const auto& f : opts_.extraHeaders.Fields()) proto.headers.Set(f.name, f.value);
  proto.body = body;

  base::HttpClient http = opts_.http;
  for (int retry = 0;; ++retry) {
    auto resp = http.DoStream(ctx, proto);
    bool last = retry >= maxRetries;
    std::chrono::nanoseconds wait{0};
    if (!resp) {
      // Nothing to repeat once the caller gave up, nor for a request that can never be sent.
      if (last || ctx.IsDone() || base::Is(resp.error(), base::ErrorKind::Invalid)) return resp;
      wait = RetryDelay({}, retry, opts_.clock->WallNow());
    } else {
      bool ok = resp->status >= 200 && resp->status < 300;
      if (ok || last || !ShouldRetry(resp->status, resp->headers)) return resp;
      wait = RetryDelay(resp->headers, retry, opts_.clock->WallNow());
      resp->stream.reset();  // drop the refused answer's body before waiting
    }
    if (auto slept = opts_.clock->Sleep(ctx, wait); !slept) return base::Fail(slept.error());
  }
}

}  // namespace lumect::provider::openai
