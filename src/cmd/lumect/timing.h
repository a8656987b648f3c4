// Two timings of a run that the environment may change, for scripts and tests that cannot wait
// minutes: LUMECT_STREAM_IDLE_TIMEOUT (a duration such as "60s" or "250ms") is how long a streamed
// answer may stay silent before the attempt fails and is retried, and LUMECT_RETRY_WAIT_SCALE (a
// number of 0 or more; 0 retries at once) multiplies every wait before a retry, the agent's
// schedule and the provider clients' back-offs alike.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace lumect::cli {

inline constexpr std::string_view kStreamIdleEnv = "LUMECT_STREAM_IDLE_TIMEOUT";
inline constexpr std::string_view kRetryWaitScaleEnv = "LUMECT_RETRY_WAIT_SCALE";

// The value of LUMECT_STREAM_IDLE_TIMEOUT; nullopt when unset, empty or malformed (logged).
std::optional<std::chrono::milliseconds> StreamIdleFromEnv(const char* value);
// The value of LUMECT_RETRY_WAIT_SCALE; nullopt when unset, empty or malformed (logged).
std::optional<double> RetryWaitScaleFromEnv(const char* value);

// The real clock with every Sleep scaled by a factor; the time, timers and tickers are the real
// clock's own.
class ScaledWaitClock final : public base::Clock {
 public:
  ScaledWaitClock(base::Clock& inner, double scale) : inner_(inner), scale_(scale) {}

  base::TimePoint Now() const override { return inner_.Now(); }
  base::WallTime WallNow() const override { return inner_.WallNow(); }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override;
  std::unique_ptr<base::Timer> NewTimer(std::chrono::nanoseconds d,
                                        std::function<void()> fn) override {
    return inner_.NewTimer(d, std::move(fn));
  }
  std::unique_ptr<base::Ticker> NewTicker(std::chrono::nanoseconds period) override {
    return inner_.NewTicker(period);
  }
  std::shared_ptr<base::Channel<base::TimePoint>> After(std::chrono::nanoseconds d) override {
    return inner_.After(d);
  }

 private:
  base::Clock& inner_;
  double scale_;
};

// Reads both settings once at start-up: the idle limit becomes the HTTP clients' default, and the
// scale, when set, makes RetryClock a scaled one. Returns whether the scale is set.
bool applyTimingSettings();
// The clock for the waits before retries: the real clock unless LUMECT_RETRY_WAIT_SCALE is set.
base::Clock& RetryClock();

}  // namespace lumect::cli
