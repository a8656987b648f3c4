/*
 * Pins down the exact text that times and durations are written as, and the values and error
 * messages that reading them gives. Most tests walk a table of inputs with expected results, and
 * round trips then join the two directions by formatting what was parsed or parsing what was
 * formatted. Instants are built from nanosecond counts around one fixed base, so results don't
 * depend on the current time. The zone test swaps the process-wide TZ variable through a scoped
 * guard, which must be destroyed in reverse order of creation to bring the earlier zone back.
 */
#include "base/timefmt.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Nanoseconds are counted from the Unix epoch, and negative counts lie before 1970. The time_point
// constructor takes only durations that convert without loss, so a clock coarser than a nanosecond
// would fail to compile here instead of rounding.
Time::TimePoint At(std::int64_t unixNanos) {
  return Time::TimePoint(nanoseconds(unixNanos));
}

// 2026-12-15T10:00:00Z
constexpr std::int64_t kBase = 1797328800LL * 1'000'000'000;

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset makes the C library read the new TZ. The environment belongs to the whole
  // process, so no other thread should be reading it meanwhile.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string: the first is
  // restored with unsetenv, the second with setenv.
  std::optional<std::string> old_;
};

// Milliseconds are cut, not rounded: 999'999'999 ns gives ".999", since rounding up would have to
// carry into the next second. For the same reason 1 ns shows as ".000" in the milli form, yet
// keeps all nine digits in the nano form.
TEST(TimeFormat, FractionTrimmedInNanoFixedInMilli) {
  struct Case {
    std::int64_t nanos;
    const char* nano;
    const char* milli;
  } cases[] = {
      {0, "2026-12-15T10:00:00Z", "2026-12-15T10:00:00.000Z"},
      {500'000'000, "2026-12-15T10:00:00.5Z", "2026-12-15T10:00:00.500Z"},
      {120'000'000, "2026-12-15T10:00:00.12Z", "2026-12-15T10:00:00.120Z"},
      {1, "2026-12-15T10:00:00.000000001Z", "2026-12-15T10:00:00.000Z"},
      {123'456'789, "2026-12-15T10:00:00.123456789Z", "2026-12-15T10:00:00.123Z"},
      {999'999'999, "2026-12-15T10:00:00.999999999Z", "2026-12-15T10:00:00.999Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::InUTC(At(kBase + c.nanos));
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339Milli(t), c.milli);
    EXPECT_EQ(FormatRFC3339(t), "2026-12-15T10:00:00Z");
  }
}

TEST(TimeFormat, BeforeEpochAndLeapDay) {
  // 1969-12-31T23:59:59.5Z: the second must floor, not truncate toward zero.
  EXPECT_EQ(FormatRFC3339Nano(Time::InUTC(At(-500'000'000))), "1969-12-31T23:59:59.5Z");
  // 951782400 s is exactly 11016 days after the epoch: 10957 to 2000-01-01 plus 59 more. The year
  // 2000 divides by 100 but is still a leap year because it divides by 400.
  EXPECT_EQ(FormatRFC3339Nano(Time::InUTC(At(951782400LL * 1'000'000'000))),
            "2000-02-29T00:00:00Z");
}

// No zone is set here, so the display text of the zero time has to be the same whatever TZ the
// tests run under.
TEST(TimeFormat, ZeroTimeBothWays) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Milli(zero), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatDisplay(zero), "0001-01-01 00:00:00");
  // The second text names the same instant, 05:30 minus the 5h30m offset being midnight UTC, so it
  // must also become the sentinel and not fail as out of range.
  for (const char* text : {"0001-01-01T00:00:00Z", "0001-01-01T05:30:00+05:30"}) {
    auto parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().Text();
    EXPECT_TRUE(parsed->IsZero()) << text;
    EXPECT_EQ(*parsed, zero);
  }
  // The zero time stores the epoch as its point, so comparing points alone would sort it after
  // this earliest instant. The order has to come from the IsZero() check in operator<=>.
  EXPECT_LT(zero, Time::InUTC(At(std::numeric_limits<std::int64_t>::min())));
  // The epoch has the same stored point as the zero time; only the zone field tells them apart.
  EXPECT_FALSE(Time::InUTC(At(0)).IsZero());
}

TEST(TimeFormat, LocalOffsetFollowsTZ) {
  ScopedTZ tz("Asia/Kolkata");
  Time t = Time::InLocal(At(kBase));
  // 5 * 3600 + 30 * 60 is 19800 s, which moves 10:00 UTC to the 15:30 expected below.
  EXPECT_EQ(t.Offset(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T15:30:00+05:30");
  EXPECT_EQ(FormatDisplay(Time::InUTC(At(kBase))), "2026-12-15 15:30:00");
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2026-12-15T10:00:00Z");
  {
    // A local time keeps no offset of its own, so the same t now prints with New York's -05:00.
    // The inner guard ends with this block and puts Asia/Kolkata back before the outer one
    // restores the original value.
    ScopedTZ ny("America/New_York");
    EXPECT_EQ(FormatRFC3339Milli(t), "2026-12-15T05:00:00.000-05:00");
    // Summer time is looked up per instant.
    EXPECT_EQ(FormatRFC3339(Time::InLocal(At(kBase - 180LL * 86400 * 1'000'000'000))),
              "2026-06-18T06:00:00-04:00");
  }
}

TEST(TimeParse, RoundTripsKeepingTheOffset) {
  const char* texts[] = {
      "2026-12-15T10:00:00Z",      "2026-12-15T10:00:00.5Z", "2026-12-15T15:30:00.123456789+05:30",
      "2026-12-15T05:00:00-05:00", "1970-01-01T00:00:00Z",   "1969-07-20T20:17:40.25Z",
      "2024-02-29T23:59:59.999Z",
  };
  // The inputs are already in the trimmed form the writer produces, which is why they can be
  // compared with the output directly. A text such as "10:00:00.50Z" would come back as ".5Z" and
  // fail.
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto a = ParseRFC3339("2026-12-15T15:30:00+05:30");
  auto b = ParseRFC3339("2026-12-15T10:00:00Z");
  ASSERT_TRUE(a && b);
  // Equality looks at the instant alone: 15:30 at +05:30 is 10:00 UTC. The zones still differ, as
  // the IsUTC() checks show.
  EXPECT_EQ(*a, *b);  // same instant
  EXPECT_TRUE(b->IsUTC());
  EXPECT_FALSE(a->IsUTC());
  EXPECT_EQ(a->Point(), At(kBase));
  // "+00:00" is written back as "Z", as Go does; digits past nine are dropped; ',' is accepted.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2026-12-15T10:00:00+00:00")), "2026-12-15T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2026-12-15T10:00:00.1234567891Z")),
            "2026-12-15T10:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2026-12-15T10:00:00,25Z")), "2026-12-15T10:00:00.25Z");
}

// A syntax error quotes the unread rest of the text and the layout element it failed to match; a
// range error gives only the input and the field. A dot without digits is not taken as a fraction,
// so ".Z" is reported against the zone element. The year 3000 has valid fields but lies beyond the
// nanosecond range.
TEST(TimeParse, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-15",
       R"(parsing time "2026-12-15" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2026-12-15t10:00:00Z", R"(parsing time "2026-12-15t10:00:00Z" as )"
                               R"("2006-01-02T15:04:05Z07:00": cannot parse "t10:00:00Z" as "T")"},
      {"2026-12-15T10:00:00z", R"(parsing time "2026-12-15T10:00:00z" as )"
                               R"("2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-12-15T10:00:00", R"(parsing time "2026-12-15T10:00:00" as )"
                              R"("2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-15T1:00:00Z", R"(parsing time "2026-12-15T1:00:00Z" as )"
                              R"("2006-01-02T15:04:05Z07:00": cannot parse "1:00:00Z" as "15")"},
      {"2026-12-15T10:00:00.Z", R"(parsing time "2026-12-15T10:00:00.Z" as )"
                                R"("2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-12-15T10:00:00+0530", R"(parsing time "2026-12-15T10:00:00+0530" as )"
                                   R"("2006-01-02T15:04:05Z07:00": cannot parse "+0530" as )"
                                   R"("Z07:00")"},
      {"2026-13-15T10:00:00Z", R"(parsing time "2026-13-15T10:00:00Z": month out of range)"},
      {"2026-02-29T10:00:00Z", R"(parsing time "2026-02-29T10:00:00Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T10:00:60Z", R"(parsing time "2026-12-15T10:00:60Z": second out of range)"},
      {"2026-12-15T10:00:00+24:00",
       R"(parsing time "2026-12-15T10:00:00+24:00": time zone offset hour out of range)"},
      {"2026-12-15T10:00:00Zjunk",
       R"(parsing time "2026-12-15T10:00:00Zjunk": extra text: "junk")"},
      {"3000-01-01T00:00:00Z", R"(parsing time "3000-01-01T00:00:00Z": time out of range)"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // ASSERT leaves the whole test at the first input that parses, so the error() calls below run
    // only on a failed result.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Text(), c.error);
    EXPECT_TRUE(Is(t.error(), ErrorKind::Invalid));
  }
}

// Below one second a single unit with a fraction is used; from one second up, the smaller units
// stay even when zero, as in "5m0s". The lowest 64-bit count has no positive counterpart, so a
// formatter that simply negated it would overflow.
TEST(Duration, FormatLikeGo) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(2), "2ns"},
      {nanoseconds(1500), "1.5\u00B5s"},
      {milliseconds(850), "850ms"},
      {nanoseconds(1'100'000), "1.1ms"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {nanoseconds(123'004'000'000), "2m3.004s"},
      {hours(1), "1h0m0s"},
      {hours(26) + seconds(1) + nanoseconds(1), "26h0m1.000000001s"},
      {-seconds(90), "-1m30s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
  }
}

// Both micro signs, U+00B5 and U+03BC, must be accepted. The magnitude 9223372036854775808 fits
// only with a minus sign, so the sign has to be taken into account in the overflow check. Digits
// may be missing on one side of the dot, as in ".5s" and "1.s".
TEST(Duration, ParseLikeGo) {
  struct Case {
    const char* text;
    nanoseconds d;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", -seconds(5)},
      {"1.5h", minutes(90)},
      {"1h30m", minutes(90)},
      {"1m30s", seconds(90)},
      {"2m3.004s", nanoseconds(123'004'000'000)},
      {"850ms", milliseconds(850)},
      {"10us", nanoseconds(10'000)},
      {"10\u00B5s", nanoseconds(10'000)},
      {"10\u03BCs", nanoseconds(10'000)},
      {"2ns", nanoseconds(2)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h1m1s1ms1us1ns", nanoseconds(3'661'001'001'001)},
      {"2.5h", minutes(150)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.d.count()) << c.text;
  }
  // Whatever FormatDuration writes reads back.
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{1500}, std::int64_t{123'004'000'000},
                         std::int64_t{-3'661'001'001'001}}) {
    // The negative value is written as "-1h1m1.001001001s", so reading it back covers the sign,
    // several units and a fraction together.
    EXPECT_EQ(ParseDuration(FormatDuration(nanoseconds(n)))->count(), n);
  }
}

// The unit runs up to the next digit or dot, so "1 s" reports " s" with its space. Overflow can
// come from the scaling, as 3000000h is 1.08e19 ns against a limit near 9.22e18, or from the
// digits themselves, as in the twenty nines. Bytes outside ASCII are quoted as hex escapes,
// spelled out literally in the raw string.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5\u00E9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace lumect::base
