// Time values and their texts. Stored files and messages were defined with Go's time formats, so
// the writers and readers here reproduce them byte for byte: RFC 3339 with up to nine fractional
// digits ("2026-12-15T10:00:00.5Z"), durations as "1m30s".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::base {

// An instant plus the zone it is shown in. The zone is UTC, the process's local zone (TZ honoured,
// looked up again for each instant) or a fixed offset (a parsed "+05:30" is kept as such, so the
// time is written back the way it was read).
//
// The default value is the zero time, year 1 ("0001-01-01T00:00:00Z"). A nanosecond
// system_clock::time_point cannot reach year 1 (its range is about 1678 to 2262), so the zero time
// is a sentinel: IsZero() tells it apart, and it sorts before every other time.
class Time {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  Time() = default;  // the zero time

  // The current instant in the local zone.
  static Time Now();
  static Time InUTC(TimePoint point);
  static Time InLocal(TimePoint point);
  // A fixed zone, offsetSeconds east of UTC (-05:00 is -18000).
  static Time InOffset(TimePoint point, int offsetSeconds);

  bool IsZero() const { return zone_ == Zone::Zero; }
  // The instant. The zero time gives TimePoint::min(): check IsZero() before doing arithmetic.
  TimePoint Point() const { return IsZero() ? TimePoint::min() : point_; }
  // Whether the time is shown in UTC (the zero time is).
  bool IsUTC() const { return zone_ == Zone::Zero || zone_ == Zone::Utc; }
  bool IsLocal() const { return zone_ == Zone::Local; }
  // Seconds east of UTC at this instant in this time's zone.
  int Offset() const;

  // The same instant in another zone; the zero time stays zero.
  Time UTC() const;
  Time Local() const;

  // Same instant (as Go's Equal: the zone does not count); the zero time is before all others.
  friend bool operator==(const Time& a, const Time& b) {
    return a.IsZero() == b.IsZero() && (a.IsZero() || a.point_ == b.point_);
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.IsZero() || b.IsZero()) return b.IsZero() <=> a.IsZero();
    return a.point_ <=> b.point_;
  }

 private:
  enum class Zone : std::uint8_t { Zero, Utc, Local, Fixed };
  Time(TimePoint point, Zone zone, int offset) : point_(point), offset_(offset), zone_(zone) {}

  TimePoint point_{};
  int offset_ = 0;  // for Zone::Fixed
  Zone zone_ = Zone::Zero;
};

// RFC 3339 with the fraction trimmed: up to nine digits, trailing zeros dropped, no dot for a whole
// second; "Z" when the offset is zero, else "+hh:mm" / "-hh:mm". (Go's time.RFC3339Nano.)
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 without fraction: "2026-12-15T10:00:00+01:00". (Go's time.RFC3339.)
std::string FormatRFC3339(const Time& t);
// RFC 3339 with exactly three fractional digits, for log records: "2026-12-15T10:00:00.000Z".
std::string FormatRFC3339Milli(const Time& t);
// "YYYY-MM-DD HH:MM:SS" in the local zone, for people.
std::string FormatDisplay(const Time& t);

// Reads RFC 3339 as Go's time.Parse(time.RFC3339, ...) does, strictly: four-digit year, two-digit
// fields, upper-case 'T' and 'Z', an optional fraction after '.' or ',' (digits past the ninth are
// ignored), "Z" or "+hh:mm"/"-hh:mm". "Z" gives a UTC time, an offset a fixed zone. Errors read as
// Go's: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`. An instant
// outside the nanosecond range (about 1678 to 2262), other than the zero time, is an error.
Result<Time> ParseRFC3339(std::string_view text);

// Go's Duration.String: "0s", "2ns", "1.5µs", "850ms", "1m30s", "5m0s", "1h0m0s", "-2m3.004s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: a sign, then one or more decimal numbers each with a unit (ns, us, µs,
// μs, ms, s, m, h), as in "300ms", "-1.5h", "2h45m"; "0" alone is zero. Errors read as Go's
// ("time: missing unit in duration \"1\"", "time: unknown unit \"d\" in duration \"1d\"",
// "time: invalid duration \"\"").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace lumect::base
