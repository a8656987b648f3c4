// The day, week and month tables of the gain report, and its duration text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "vexil/core/tracking.h"

namespace vexil::cli {

// "850ms", "12.3s", "2m5s".
std::string FormatDuration(uint64_t ms);

// A table with a header, one row per period and a totals row; "No daily data available." for an
// empty list.
void PrintPeriodTable(std::ostream& out, const std::vector<core::DayStats>& rows);
void PrintPeriodTable(std::ostream& out, const std::vector<core::WeekStats>& rows);
void PrintPeriodTable(std::ostream& out, const std::vector<core::MonthStats>& rows);

}  // namespace vexil::cli
