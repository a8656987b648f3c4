/*
 * Turns two environment settings into the timing of a run. applyTimingSettings parses both: the
 * idle limit goes straight to the HTTP default, while the scale creates the clock that RetryClock
 * hands out from then on. It must therefore run before anyone fetches RetryClock, or they keep the
 * unscaled real clock.
 */
#include "cmd/lumect/timing.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/http.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace lumect::cli {
namespace {

base::Clock* retryClock = nullptr;

}  // namespace

std::optional<std::chrono::milliseconds> StreamIdleFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  auto d = base::ParseDuration(value);
  if (!d || d->count() < 0) {
    base::LogWarn("ignoring invalid stream idle limit",
                  {{"variable", kStreamIdleEnv}, {"value", value}});
    return std::nullopt;
  }
  // Rounds up, so a tiny positive limit such as 1ns becomes 1 ms and not 0.
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

std::optional<double> RetryWaitScaleFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view text(value);
  double scale = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scale);
  // The end check rejects trailing text such as "1x", and isfinite rejects "nan" and "inf", which
  // from_chars parses.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(scale) || scale < 0) {
    base::LogWarn("ignoring invalid retry wait scale",
                  {{"variable", kRetryWaitScaleEnv}, {"value", value}});
    return std::nullopt;
  }
  return scale;
}

base::Status ScaledWaitClock::Sleep(const base::Context& ctx, std::chrono::nanoseconds d) {
  auto scaled = std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(d.count()) * scale_));
  return inner_.Sleep(ctx, scaled);
}

bool applyTimingSettings() {
  if (auto idle = StreamIdleFromEnv(std::getenv(std::string(kStreamIdleEnv).c_str()))) {
    base::SetDefaultStreamIdleTimeout(*idle);
  }
  auto scale = RetryWaitScaleFromEnv(std::getenv(std::string(kRetryWaitScaleEnv).c_str()));
  // The idle limit above has already taken effect, whatever is returned here.
  if (!scale) return false;
  // Never destroyed: agents and providers hold it until the process ends.
  retryClock = new ScaledWaitClock(base::RealClock(), *scale);
  return true;
}

base::Clock& RetryClock() {
  return retryClock != nullptr ? *retryClock : base::RealClock();
}

}  // namespace lumect::cli
