/*
 * Formats and parses RFC 3339 times and durations with unit suffixes. For output, SplitTime breaks
 * a Time into seconds, nanoseconds and offset, CivilFromDays gives the date, and the Append
 * functions write the text. For input, RFC3339Parser eats the text from the front and
 * DaysFromCivil leads back to an instant. The zero time, in year 1, lies outside what 64 bits of
 * nanoseconds can hold, so each direction handles it apart. Durations are written backwards into a
 * fixed buffer and read as a sum of number and unit pairs.
 */
#include "base/timefmt.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <limits>

#include "base/utf8.h"

namespace lumect::base {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Unix seconds of 0001-01-01T00:00:00Z, the zero time.
constexpr std::int64_t kZeroUnix = -62135596800;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the one before and the
  // leap day comes last.
  y -= m <= 2;
  // Eras are blocks of 400 years; subtracting 399 first makes the truncating division round down
  // for negative years, which keeps yoe in 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: with months counted from March, (153 * month + 2) / 5 gives 0 for March,
  // 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Undoes DaysFromCivil step by step. Day 0 becomes 719468, so era 4 and doe 135080, then yoe 369,
// doy 306, mp 10, which is 1 January 1970.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take the leap days out first, so that the last day of an era, 146096, gives year
  // 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1, 1, 1) * 86400 == kZeroUnix);

// Rounds towards minus infinity, where plain division truncates: FloorDiv(-1, 86400) is -1, not 0.
// Instants before 1970 need this to land on the right day and to have nanoseconds that are not
// negative.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The offset holds for this instant only, as daylight saving can shift it over the year; a failed
// conversion gives 0, the same as UTC.
int LocalOffset(std::int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The instant split into Unix seconds and nanoseconds, and the zone offset to show it with.
struct Parts {
  std::int64_t seconds = kZeroUnix;
  std::int64_t nanos = 0;
  int offset = 0;
};

Parts SplitTime(const Time& t, bool local) {
  Parts p;
  // Returns before the point is read, since a nanosecond count can't reach back to year 1.
  if (t.IsZero()) return p;
  const std::int64_t ns = t.Point().time_since_epoch().count();
  p.seconds = FloorDiv(ns, kNanosPerSecond);
  p.nanos = ns - p.seconds * kNanosPerSecond;
  p.offset = local ? LocalOffset(p.seconds) : t.Offset();
  return p;
}

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "YYYY-MM-DD" sep "HH:MM:SS" in the offset's wall time.
void AppendDateTime(std::string& out, const Parts& p, char sep) {
  // The offset is added before the split into days, so the date changes too where the zone is
  // already past midnight.
  const std::int64_t wall = p.seconds + p.offset;
  const std::int64_t days = FloorDiv(wall, 86400);
  const auto secOfDay = static_cast<unsigned>(wall - days * 86400);
  const Civil c = CivilFromDays(days);
  // Every representable instant falls in years 1 to 9999; digits by hand, as fmt costs more than
  // the rest of a ledger line's timestamp.
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<unsigned>(c.year);
    Append2(out, y / 100);
    Append2(out, y % 100);
    out.push_back('-');
  } else {
    out += fmt::format("{:04d}-", c.year);
  }
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back(sep);
  Append2(out, secOfDay / 3600);
  out.push_back(':');
  Append2(out, secOfDay / 60 % 60);
  out.push_back(':');
  Append2(out, secOfDay % 60);
}

void AppendZone(std::string& out, int offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The format has room for whole minutes only; -19800 gives -330 and so "-05:30".
  int minutes = offset / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  Append2(out, static_cast<unsigned>(minutes / 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(minutes % 60));
}

enum class Fraction { None, Trimmed, Milli };

std::string FormatRFC(const Time& t, Fraction fraction) {
  const Parts p = SplitTime(t, false);
  std::string out;
  out.reserve(36);
  AppendDateTime(out, p, 'T');
  // Trimmed writes nothing for a whole second, Milli still writes ".000". With 120000000 ns they
  // give ".12" and ".120"; Milli cuts and does not round.
  if (fraction != Fraction::None && (fraction == Fraction::Milli || p.nanos != 0)) {
    // nanos is 0 to 999999999: nine digits, then as many as the fraction keeps.
    char digits[9];
    auto v = static_cast<unsigned>(p.nanos);
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    size_t n = 3;
    if (fraction == Fraction::Trimmed) {
      // The loop below stops inside the array because nanos is not 0 here.
      n = 9;
      while (digits[n - 1] == '0') --n;
    }
    out.push_back('.');
    out.append(digits, n);
  }
  AppendZone(out, p.offset);
  return out;
}

// The time package's quoting for its error texts: ASCII kept (with `"` and `\` escaped),
// everything else as \x bytes.
std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

bool IsLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// month must be 1 to 12, as it indexes kDays; Parse checks it before the day.
unsigned DaysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Reads one text from left to right, cutting each element off rest_ as it is accepted; text_ stays
// whole for the error texts. One object serves one Parse call.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Parse() {
    int year, month, day, hour, minute, second;
    if (!Digits(4, year)) return CannotParse("2006");
    if (!Literal('-')) return CannotParse("-");
    if (!Digits(2, month)) return CannotParse("01");
    if (month < 1 || month > 12) return OutOfRange("month");
    if (!Literal('-')) return CannotParse("-");
    // Only the form is checked here. The range depends on month and year and is tested after the
    // whole text is read, so a bad offset or trailing text is reported before a bad day.
    if (!Digits(2, day)) return CannotParse("02");
    if (!Literal('T')) return CannotParse("T");
    if (!Digits(2, hour)) return CannotParse("15");
    if (hour > 23) return OutOfRange("hour");
    if (!Literal(':')) return CannotParse(":");
    if (!Digits(2, minute)) return CannotParse("04");
    if (minute > 59) return OutOfRange("minute");
    if (!Literal(':')) return CannotParse(":");
    if (!Digits(2, second)) return CannotParse("05");
    if (second > 59) return OutOfRange("second");

    std::int64_t nanos = 0;
    // A separator without a digit after it is left in rest_ and then fails as a zone.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_[1])) {
      std::size_t n = 1;
      std::int64_t scale = kNanosPerSecond;
      for (; n < rest_.size() && IsDigit(rest_[n]); ++n) {
        if (scale > 1) {  // digits past the ninth carry nothing we can keep
          // For ".25" the steps add 2 * 100000000 and 5 * 10000000, giving 250000000 ns.
          scale /= 10;
          nanos += (rest_[n] - '0') * scale;
        }
      }
      rest_.remove_prefix(n);
    }

    bool utc = false;
    int offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      utc = true;
    } else {
      const std::string_view z = rest_;
      if (z.size() < 6 || (z[0] != '+' && z[0] != '-') || z[3] != ':' || !IsDigit(z[1]) ||
          !IsDigit(z[2]) || !IsDigit(z[4]) || !IsDigit(z[5])) {
        return CannotParse("Z07:00");
      }
      const int hh = (z[1] - '0') * 10 + (z[2] - '0');
      const int mm = (z[4] - '0') * 10 + (z[5] - '0');
      rest_.remove_prefix(6);
      if (hh > 23) return OutOfRange("time zone offset hour");
      if (mm > 59) return OutOfRange("time zone offset minute");
      offset = (hh * 60 + mm) * 60 * (z[0] == '-' ? -1 : 1);
    }
    if (!rest_.empty()) {
      return Fail(Error(fmt::format("parsing time {}: extra text: {}", QuoteForError(text_),
                                    QuoteForError(rest_)),
                        ErrorKind::Invalid));
    }
    if (day < 1 || static_cast<unsigned>(day) > DaysIn(month, year)) return OutOfRange("day");

    // Taking the offset away turns wall time into UTC: 12:00 at +02:00 is 10:00.
    const std::int64_t seconds =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Must precede the range check, which year 1 would fail; it maps the zero instant to the zero
    // time whatever offset was written.
    if (seconds == kZeroUnix && nanos == 0) return Time();
    // Years up to 9999 reach about 2.5 * 10^20 ns, beyond 64 bits, so the product is made in 128
    // and then compared.
    const __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
    if (total < std::numeric_limits<std::int64_t>::min() ||
        total > std::numeric_limits<std::int64_t>::max()) {
      return OutOfRange("time");
    }
    const Time::TimePoint point{nanoseconds(static_cast<std::int64_t>(total))};
    return utc ? Time::InUTC(point) : Time::InOffset(point, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Takes exactly n digits. On failure rest_ is not moved, so the error text quotes from the start
  // of the element: for "2024-1x" it shows "1x" as "01".
  bool Digits(std::size_t n, int& value) {
    if (rest_.size() < n) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_[i])) return false;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::unexpected<Error> CannotParse(std::string_view elem) const {
    return Fail(
        Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", QuoteForError(text_),
                          QuoteForError(kLayout), QuoteForError(rest_), QuoteForError(elem)),
              ErrorKind::Invalid));
  }

  std::unexpected<Error> OutOfRange(std::string_view what) const {
    return Fail(Error(fmt::format("parsing time {}: {} out of range", QuoteForError(text_), what),
                      ErrorKind::Invalid));
  }

  std::string_view text_;
  std::string_view rest_;
};

// Duration.String's helpers: write into the tail of buf, returning the new start.
// fmtFrac writes v's last prec digits as a fraction without trailing zeros (and without the dot
// when they are all zero) and leaves v / 10^prec.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Works from the last digit: v 1200000 with prec 6 skips five zeros, writes '2' and '.', and
  // leaves 1. print turns true at the first digit that isn't 0 and stays so, which keeps inner
  // zeros.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteForError(orig), ErrorKind::Invalid);
}

}  // namespace

Time Time::Now() {
  return InLocal(Clock::now());
}
Time Time::InUTC(TimePoint point) {
  return Time(point, Zone::Utc, 0);
}
Time Time::InLocal(TimePoint point) {
  // The 0 is not the offset to show; Offset works the local one out from the instant each time.
  return Time(point, Zone::Local, 0);
}
Time Time::InOffset(TimePoint point, int offsetSeconds) {
  return Time(point, Zone::Fixed, offsetSeconds);
}

int Time::Offset() const {
  switch (zone_) {
    case Zone::Zero:
    case Zone::Utc:
      return 0;
    case Zone::Fixed:
      return offset_;
    case Zone::Local:
      return LocalOffset(FloorDiv(point_.time_since_epoch().count(), kNanosPerSecond));
  }
  return 0;
}

Time Time::UTC() const {
  return IsZero() ? Time() : InUTC(point_);
}
Time Time::Local() const {
  return IsZero() ? Time() : InLocal(point_);
}

std::string FormatRFC3339Nano(const Time& t) {
  return FormatRFC(t, Fraction::Trimmed);
}
std::string FormatRFC3339(const Time& t) {
  return FormatRFC(t, Fraction::None);
}
std::string FormatRFC3339Milli(const Time& t) {
  return FormatRFC(t, Fraction::Milli);
}

std::string FormatDisplay(const Time& t) {
  std::string out;
  AppendDateTime(out, SplitTime(t, !t.IsZero()), ' ');
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  return RFC3339Parser(text).Parse();
}

std::string FormatDuration(nanoseconds d) {
  // Largest: "-2562047h47m16.854775808s", 25 bytes.
  std::array<char, 32> arr;
  char* buf = arr.data();
  std::size_t w = arr.size();
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negating the unsigned value is defined for the smallest count too: -2^63 becomes 2^63, which
  // has no positive int64 form.
  if (neg) u = -u;
  constexpr std::uint64_t kSecond = kNanosPerSecond;
  if (u < kSecond) {
    // Under a second the unit shrinks instead: "1.2ms", "850µs", "2ns".
    int prec = 0;
    // The text is built from its end, so the unit goes in before the number, and 's' before the
    // letter in front of it.
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, arr.size() - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 s: ".5" leaves 90, then 90 % 60 writes 30, and the remaining 1 becomes the minutes:
    // "1m30.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    // Larger units appear only when reached, but smaller ones stay once they do: 3600 s gives
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |min|; max is one less
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit, with or without a sign.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(InvalidDuration(orig));
    // The integer part, [0-9]*.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 + 9 still fits in 64 unsigned bits and the exact
      // limit test below does not see a wrapped value.
      if (v > kLimit / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, (\.[0-9]*)?; digits beyond what 63 bits hold are dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));  // ".s", "-.s"
    // The unit runs to the next digit or dot, so "1h30m" yields "h" and leaves "30m".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      return Fail(
          Error("time: missing unit in duration " + QuoteForError(orig), ErrorKind::Invalid));
    }
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00B5s" || unitText == "\u03BCs") {
      // Two characters look alike here, the micro sign U+00B5 and the Greek mu U+03BC; both are
      // taken.
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = kNanosPerSecond;
    } else if (unitText == "m") {
      unit = 60 * kNanosPerSecond;
    } else if (unitText == "h") {
      unit = 3600 * kNanosPerSecond;
    } else {
      return Fail(Error(
          "time: unknown unit " + QuoteForError(unitText) + " in duration " + QuoteForError(orig),
          ErrorKind::Invalid));
    }
    if (v > kLimit / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    // For "1.5h" f is 5 and scale 10, so 5 * (3.6 * 10^12 / 10) adds 30 minutes in nanoseconds.
    if (f > 0) {
      // A double keeps a fraction of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kLimit) return Fail(InvalidDuration(orig));
  }
  // A magnitude of 2^63 is valid only with a minus sign, so this return comes before the test
  // against the largest positive value.
  if (neg) return nanoseconds(static_cast<std::int64_t>(-total));
  if (total > kLimit - 1) return Fail(InvalidDuration(orig));
  return nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace lumect::base
