// Durations as the model reads them: "850ms", "12.5s", "2m3.004s", "1h0m5s".
#pragma once

#include <chrono>
#include <string>

namespace lumect::agent {

// Below one second as milliseconds (fraction without trailing zeros); otherwise hours and
// minutes when not zero (minutes as "0m" when there are hours), then seconds with the
// fraction's trailing zeros dropped.
std::string FormatDurationText(std::chrono::nanoseconds d);

}  // namespace lumect::agent
