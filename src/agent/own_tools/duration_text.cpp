#include "agent/own_tools/duration_text.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/timefmt.h"

namespace lumect::agent {

std::string FormatDurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  // From a millisecond up the usual duration text already has this form.
  if (d >= 1ms || d <= -1ms) return base::FormatDuration(d);
  // Below it the unit stays milliseconds rather than shrinking to µs or ns.
  std::int64_t n = d.count();
  std::string out = n < 0 ? "-0" : "0";
  std::uint64_t u = static_cast<std::uint64_t>(n < 0 ? -n : n);
  if (u != 0) {
    std::string frac = fmt::format("{:06d}", u);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "ms";
}

}  // namespace lumect::agent
