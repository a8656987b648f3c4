/*
 * Tests the start-up helpers, mostly through tables of inputs and expected results. The running
 * name, the development switch and the default logger are global to the process, so the tests that
 * change them hold guard objects that put the old value back on scope exit. The recorded memory
 * limit has no such reset: it can be set once per process, and a single test here does so.
 */
#include "cmd/lumect/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "crash/crash.h"
#include "tests/support/log_sink.h"
#include "tests/support/scoped_env.h"

namespace lumect::cli {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

using MemorySink = testsupport::MemoryLogSink;

// Routes the default logger into memory for the life of the object.
class CapturedLog {
 public:
  // The old logger has to be saved before the body replaces it; the initializer list runs first,
  // which ensures that.
  CapturedLog() : old_(base::DefaultLogger()), sink_(std::make_shared<MemorySink>()) {
    base::SetDefaultLogger(base::Logger(sink_));
  }
  ~CapturedLog() { base::SetDefaultLogger(old_); }
  // Returns what the sink has gathered so far, so an empty string means nothing was logged since
  // construction.
  std::string Text() { return sink_->Text(); }

 private:
  base::Logger old_;
  std::shared_ptr<MemorySink> sink_;
};

// Restores the running name a test changed.
class RunningNameGuard {
 public:
  // Keeps its own string, because RunningName returns a reference to the very value the test is
  // about to overwrite.
  RunningNameGuard() : saved_(RunningName()) {}
  // Going through SetRunningName also restores the development switch, which is derived from the
  // name.
  ~RunningNameGuard() { SetRunningName(saved_); }

 private:
  std::string saved_;
};

// The table shows that the match is exact and case-sensitive: "lmdev-old" and "LMDEV" both fall
// back to "lumect".
TEST(StartupTest, RunningNameAndDevelopmentSwitch) {
  const struct {
    const char* argv0;
    const char* want;
  } cases[] = {
      {"lumect", "lumect"},          {"lmdev", "lmdev"},
      {"/usr/bin/lumect", "lumect"}, {"/home/me/go/bin/lmdev", "lmdev"},
      {"lumect-cli", "lumect"},      {"./lmdev-old", "lumect"},
      {"LMDEV", "lumect"},           {"", "lumect"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunningNameFor(c.argv0), c.want) << c.argv0;

  // Declared before the first change, so the name is restored even if a later statement throws.
  RunningNameGuard guard;
  SetRunningName(RunningNameFor("/opt/lmdev"));
  EXPECT_TRUE(DevBuild());
  // The switch reaches the crash guard: a development build's panic is not caught.
  EXPECT_TRUE(crash::DevBuild.load());
  EXPECT_THROW(crash::Guard([] { throw std::runtime_error("dev panic"); }), std::runtime_error);
  // Switching back within the same test shows that the flag is cleared as well as set.
  SetRunningName(RunningNameFor("lumect-cli"));
  EXPECT_FALSE(DevBuild());
  EXPECT_FALSE(crash::DevBuild.load());
  EXPECT_EQ(RunningName(), "lumect");
}

// Only argv[1] counts, and it must match in full: "__complete" in second place after "config" is
// an ordinary argument, and "__completeX" is no request.
TEST(StartupTest, CompletionRequestIsTheFirstArgumentOnly) {
  const struct {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"lumect", "__complete", "--provider", ""}, true},
      {{"lumect", "__completeNoDesc"}, true},
      {{"lumect"}, false},
      {{"lumect", "config", "__complete"}, false},
      {{"lumect", "__completeX"}, false},
      {{"lumect", "completion", "zsh"}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // The cast only satisfies the char** signature; IsCompletionRequest reads the strings and
    // never writes them. The pointers stay valid because the table outlives the call.
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // Mirrors the null entry that ends main's argv. It is not counted in the argc passed below.
    argv.push_back(nullptr);
    EXPECT_EQ(IsCompletionRequest(static_cast<int>(c.args.size()), argv.data()), c.want)
        << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

// Runs writePanicNotice against a temporary file and returns exactly the bytes it wrote, or an
// empty string if it wrote none.
std::string panicNotice(std::string_view reportPath) {
  std::FILE* f = std::tmpfile();
  writePanicNotice(f, reportPath);
  // The stream was just written to, so it must be repositioned before it can be read.
  std::rewind(f);
  std::string out;
  // The variable is an int so that EOF stays distinct from every byte value; the dash in the
  // notice is several bytes long and comes back one byte at a time.
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
}

TEST(StartupTest, PanicNoticeOnlyInDevelopmentBuilds) {
  RunningNameGuard guard;
  SetRunningName("lmdev");
  EXPECT_EQ(panicNotice("/state/crashes/crash-1.txt"),
            "\nUnexpected error — crash report saved to /state/crashes/crash-1.txt\n"
            "Please report this at https://github.com/lumect/lumect/issues\n");
  // Without a report path the first line goes, along with its leading newline, and the tracker
  // line remains.
  EXPECT_EQ(panicNotice(""), "Please report this at https://github.com/lumect/lumect/issues\n");
  writePanicNotice(nullptr, "/x");  // no writer: nothing happens

  SetRunningName("lumect");
  EXPECT_EQ(panicNotice("/state/crashes/crash-1.txt"), "");
}

// The result is not monotonic: at 2 GiB the full 10 GiB default applies, while one byte more drops
// to the 512 MiB floor, and from 12 GiB upwards the cap holds.
TEST(StartupTest, SoftMemoryLimitForTotalMemory) {
  const struct {
    std::uint64_t total;
    std::uint64_t want;
  } cases[] = {
      {0, 10 * GiB},             // unreadable
      {1 * GiB, 10 * GiB},       // small machines keep the default
      {2 * GiB, 10 * GiB},       // at the boundary
      {2 * GiB + 1, 512 * MiB},  // just above: the floor
      {2 * GiB + GiB / 4, 512 * MiB},
      {3 * GiB, 1 * GiB},
      {8 * GiB, 6 * GiB},
      {12 * GiB, 10 * GiB},
      {16 * GiB, 10 * GiB},
      {1024 * GiB, 10 * GiB},
  };
  for (const auto& c : cases) EXPECT_EQ(SoftMemoryLimitFor(c.total), c.want) << c.total;
}

// Suffixes are binary units with exact case, and no sign, space or fraction is accepted. The upper
// edge is exact: 16777216 TiB is 2^24 times 2^40, or 2^64, one more than 64 bits can hold.
TEST(StartupTest, ParseByteCount) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"512B", 512},
      {"64KiB", 64 << 10},
      {"512MiB", 512 * MiB},
      {"6GiB", 6 * GiB},
      {"2TiB", 2048 * GiB},
      {"16777215TiB", 16777215ull << 40},
      {"16777216TiB", std::nullopt},           // beyond 64 bits
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
      {"GiB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1 GiB", std::nullopt},
      {"1GB", std::nullopt},
      {"1gib", std::nullopt},
      {"1K", std::nullopt},
      {"off", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseByteCount(c.text), c.want) << c.text;
}

TEST(StartupTest, MemoryLimitEnvironmentOverride) {
  {
    CapturedLog log;
    const MemoryLimitChoice set = ChooseMemoryLimit("3GiB", 16 * GiB);
    EXPECT_EQ(set.bytes, 3 * GiB);
    EXPECT_EQ(set.source, "LUMECT_MEMORY_LIMIT");
    // The cast gives both list elements the type const char*; a bare nullptr would stop the list's
    // type from being deduced.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
      const MemoryLimitChoice computed = ChooseMemoryLimit(unset, 8 * GiB);
      EXPECT_EQ(computed.bytes, 6 * GiB);
      EXPECT_EQ(computed.source, "physical memory");
    }
    // Neither a valid value nor an absent one may cause a warning.
    EXPECT_EQ(log.Text(), "");
  }
  {
    CapturedLog log;
    // A malformed value gives the same limit as an unset one, and differs only in the warning
    // checked below.
    const MemoryLimitChoice bad = ChooseMemoryLimit("lots", 8 * GiB);
    EXPECT_EQ(bad.bytes, 6 * GiB);
    EXPECT_EQ(bad.source, "physical memory");
    EXPECT_NE(log.Text().find("level=WARN"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("value=lots"), std::string::npos) << log.Text();
  }
}

// Depends on this being the first call of setMemoryLimit in the process, since a once flag guards
// the work; another test that called it earlier would fix a different limit.
TEST(StartupTest, SetMemoryLimitRecordsTheLimit) {
  testsupport::ScopedEnv env("LUMECT_MEMORY_LIMIT", "768MiB");
  setMemoryLimit();
  EXPECT_EQ(MemoryLimit(), 768 * MiB);
  EXPECT_EQ(MemoryLimitSource(), "LUMECT_MEMORY_LIMIT");
  // Set once: a later call with another value changes nothing.
  testsupport::ScopedEnv other("LUMECT_MEMORY_LIMIT", "1GiB");
  setMemoryLimit();
  EXPECT_EQ(MemoryLimit(), 768 * MiB);
}

}  // namespace
}  // namespace lumect::cli
