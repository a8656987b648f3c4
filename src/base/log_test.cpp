/*
 * Pins down the exact text of log records and the way loggers and sinks pass them on. Record tests
 * format with a fixed time text, so whole lines can be compared; logger tests write to an
 * in-memory sink and match the time by pattern. File tests open real files in a fresh temporary
 * folder and read them back. The default logger and the umask belong to the whole process, so the
 * tests that change them put the earlier value back.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "tests/support/log_sink.h"

namespace lumect::base {
namespace {

using ::testing::MatchesRegex;

constexpr std::string_view kTime = "2026-12-15T10:00:00.000Z";

// Goes straight to the formatter, so neither a lowest level nor the clock affects the result.
std::string Record(std::string_view msg, LogAttrs attrs, LogLevel level = LogLevel::Info) {
  return FormatLogRecord(kTime, level, msg, attrs);
}

// Has no LogValue constructor of its own, so it reaches the catch-all one for types {fmt} can
// format.
struct Point {
  int x, y;
};

}  // namespace
}  // namespace lumect::base

// This must come before the first LogValue built from a Point, because that constructor is
// constrained on fmt::is_formattable. A specialization can't sit inside lumect::base, hence the
// namespaces closed above and reopened below. The base class supplies parse().
template <>
struct fmt::formatter<lumect::base::Point> : fmt::formatter<std::string_view> {
  auto format(const lumect::base::Point& p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({},{})", p.x, p.y);
  }
};

namespace lumect::base {
namespace {

TEST(LogRecordTest, FormatsValuesAndQuotesAsSlogDoes) {
  EXPECT_EQ(Record("hello world", {{"key", "value"}, {"n", 3}}),
            "time=2026-12-15T10:00:00.000Z level=INFO msg=\"hello world\" key=value n=3\n");

  // The value is held as a LogValue, so the type of each row's literal picks the constructor: -42
  // goes in as an integer, 'x' as a char, true as a bool.
  struct Case {
    LogValue value;
    std::string_view want;
  };
  // Values view their source (documented), so the table keeps the sources alive.
  std::string owned = "owned text";
  // LogValue holds only the address of a Point, while numbers and durations are copied in, so
  // their temporaries can stand in the table itself.
  Point point{1, 2};
  // The float rows sit on both sides of the switch to exponent form. 123456.0 has exponent 5 and
  // stays fixed, 1e6 has 6 and becomes "1e+06"; 0.0001 has -4 and stays fixed, 0.00001 has -5 and
  // becomes "1e-05".
  Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"nul\x01", R"("nul\x01")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},       // printable non-ASCII stays bare
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // a non-ASCII space is quoted and escaped
      {"bad\xff", R"("bad\xff")"},
      {owned, "\"owned text\""},
      {-42, "-42"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {'x', "x"},
      {2.5, "2.5"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::microseconds(250), "250\xc2\xb5s"},
      {std::chrono::nanoseconds(0), "0s"},
      {std::chrono::hours(1), "1h0m0s"},
      {-std::chrono::milliseconds(2), "-2ms"},
      {point, "(1,2)"},
  };
  for (const Case& c : cases) {
    std::string got = Record("m", {{"k", c.value}});
    std::string want = fmt::format("time={} level=INFO msg=m k={}\n", kTime, c.want);
    EXPECT_EQ(got, want);
  }
}

TEST(LogRecordTest, KeysAreQuotedLikeValuesAndErrorsReadAsText) {
  EXPECT_EQ(Record("m", {{"odd key", 1}, {"", 2}}),
            fmt::format("time={} level=INFO msg=m \"odd key\"=1 \"\"=2\n", kTime));
  // Wrap puts its text in front, giving "loading: open x: ...". The spaces in it are what cause
  // the quotes in the record.
  Error err = Wrap(Error::FromErrno(ENOENT, "open", "x"), "loading");
  EXPECT_EQ(Record("save failed", {{"error", err}}, LogLevel::Error),
            fmt::format("time={} level=ERROR msg=\"save failed\" "
                        "error=\"loading: open x: no such file or directory\"\n",
                        kTime));
  // The separating space is written before each attribute, so an empty list leaves no trailing
  // space after the message.
  EXPECT_EQ(Record("m", {}, LogLevel::Warn), fmt::format("time={} level=WARN msg=m\n", kTime));
}

using MemorySink = testsupport::MemoryLogSink;

TEST(LoggerTest, WritesInfoWarnErrorWithCurrentTimeAndDropsDebug) {
  auto sink = std::make_shared<MemorySink>();
  // The lowest level defaults to Info (0), so the Debug record (-4) is dropped and three of the
  // four calls arrive.
  Logger log(sink);
  log.Debug("hidden", {{"k", 1}});
  log.Info("shown", {{"k", 1}});
  log.Warn("careful");
  log.Error("broken", {{"error", Error("boom")}});
  auto records = sink->Records();
  // A fatal check, since the indexing below needs all three records to exist.
  ASSERT_EQ(records.size(), 3u);
  // Logger writes local time, so the pattern takes either "Z" or a numeric offset, depending on
  // the machine's zone.
  EXPECT_THAT(records[0], MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                       "\\.[0-9]{3}(Z|[-+][0-9]{2}:[0-9]{2}) level=INFO msg=shown "
                                       "k=1\n"));
  EXPECT_THAT(records[1], ::testing::HasSubstr(" level=WARN msg=careful\n"));
  EXPECT_THAT(records[2], ::testing::HasSubstr(" level=ERROR msg=broken error=boom\n"));

  Logger quiet;  // no sink: drops everything without failing
  quiet.Error("nowhere");
  EXPECT_FALSE(quiet.Enabled(LogLevel::Error));
}

TEST(LoggerTest, DefaultLoggerIsReplaceable) {
  // The copy shares the earlier sink, so handing it back below restores the same destination for
  // later tests.
  Logger before = DefaultLogger();
  auto sink = std::make_shared<MemorySink>();
  SetDefaultLogger(Logger(sink));
  LogInfo("via default", {{"n", 1}});
  LogDebug("not written");
  SetDefaultLogger(before);
  LogInfo("after restore goes elsewhere");
  auto records = sink->Records();
  // One record: the debug call is below the level, and the last call goes to the restored logger.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], ::testing::HasSubstr("msg=\"via default\" n=1\n"));
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // With mask 022 the requested modes come through whole: 0644 and 0755 have none of the masked
    // bits. A mask of 077 would turn 0644 into 0600 and break the mode checks.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A file that can't be opened reads as "", which then fails the caller's comparison.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(LogFileTest, CreatesFolderAndFileWithModesAndAppends) {
  std::string path = dir_ + "/logs/sub/lumect.log";
  {
    // The last reference to the sink goes at the end of this block, which closes the descriptor,
    // so the second call below really opens the file anew.
    auto sink = OpenLogFile(path);
    ASSERT_TRUE(sink) << sink.error().Text();
    Logger(*sink).Info("first");
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir_ + "/logs/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  {
    auto sink = OpenLogFile(path);  // reopening appends, never truncates
    ASSERT_TRUE(sink);
    Logger(*sink).Warn("second");
  }
  std::string text = Slurp(path);
  // MatchesRegex has to match the whole text, so a lost first record or stray bytes would fail.
  EXPECT_THAT(text, MatchesRegex("time=[^ ]+ level=INFO msg=first\ntime=[^ ]+ level=WARN "
                                 "msg=second\n"));
}

TEST_F(LogFileTest, ConcurrentRecordsStayWholeLines) {
  std::string path = dir_ + "/lumect.log";
  auto sink = OpenLogFile(path);
  ASSERT_TRUE(sink);
  Logger log(*sink);
  std::string big(3000, 'x');  // larger than one pipe buffer's atomic unit would need
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) log.Info("line", {{"t", t}, {"i", i}, {"pad", big}});
    });
  }
  // The sink writes straight to the descriptor with no buffer of its own, so once the threads are
  // joined the file holds every record, even with the sink still open.
  for (auto& th : threads) th.join();
  std::istringstream in(Slurp(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    count++;
    ASSERT_THAT(line, MatchesRegex("time=[^ ]+ level=INFO msg=line t=[0-9] i=[0-9]+ pad=x+"));
    // The pattern accepts a run of x's of whatever length; this also requires all 3000, so a
    // record cut short is caught.
    ASSERT_EQ(line.size() - line.find("pad=") - 4, big.size());
  }
  // 4 threads with 200 records each.
  EXPECT_EQ(count, 800);
}

TEST_F(LogFileTest, UncreatableFolderIsAnError) {
  std::string file = dir_ + "/plain";
  // The temporary stream closes at the end of this statement, leaving a regular file where the log
  // path needs a folder.
  std::ofstream(file) << "x";
  auto sink = OpenLogFile(file + "/lumect.log");
  ASSERT_FALSE(sink);
  EXPECT_THAT(sink.error().Text(), ::testing::HasSubstr("not a directory"));
}

}  // namespace
}  // namespace lumect::base
