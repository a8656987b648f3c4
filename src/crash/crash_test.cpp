/*
 * Follows an escaping exception from throw to report: the throw hook records the stack, Guard or
 * SafeGo catches, and the tests check the log record, the report file and what the handler
 * received. The fixture gives each test a new state folder and an empty memory log, so counts such
 * as one record or one report are exact. Guard runs on the test's own thread, so its results can
 * be read once it returns; SafeGo needs a future or, for DevBuild, a child process.
 */
#include "crash/crash.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "tests/support/log_sink.h"
#include "tests/support/process_threads_at_end.h"

// Outside any namespace and not inlined, so the reported stack must name it.
[[gnu::noinline]] void CrashTestThrowingFunctionXyzzy(const std::string& what) {
  // This throw goes through the program's own __cxa_throw, so this function's frame is in the
  // recorded stack that the tests search by name.
  throw std::runtime_error(what);
}

namespace lumect::crash {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using MemorySink = testsupport::MemoryLogSink;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A temporary XDG_STATE_HOME, the default logger captured, umask 022, DevBuild off.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/crash_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    // hadState_ keeps "unset" apart from "set but empty", so TearDown can restore either.
    const char* old = std::getenv("XDG_STATE_HOME");
    if (old) oldState_ = old;
    hadState_ = old != nullptr;
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    // With mask 022 the modes asked for arrive unchanged: 0644 and 0755 have no bits in common
    // with 022. A stricter mask from the caller's shell would break the mode checks.
    oldMask_ = umask(022);
    oldLogger_ = base::DefaultLogger();
    sink_ = std::make_shared<MemorySink>();
    base::SetDefaultLogger(base::Logger(sink_));
    DevBuild = false;
  }
  void TearDown() override {
    base::SetDefaultLogger(oldLogger_);
    umask(oldMask_);
    if (hadState_) {
      setenv("XDG_STATE_HOME", oldState_.c_str(), 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  std::string Dir() const { return root_ + "/state/lumect/crashes"; }

  // Full paths of the files in the crash folder, sorted because readdir gives no fixed order. The
  // folder is first made when a report is written, so a missing one counts as no reports.
  std::vector<std::string> Reports() const {
    std::vector<std::string> names;
    DIR* d = opendir(Dir().c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(Dir() + "/" + name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string oldState_;
  bool hadState_ = false;
  mode_t oldMask_ = 0;
  base::Logger oldLogger_;
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(CrashTest, CrashDirFollowsXdgStateHomeThenHome) {
  EXPECT_EQ(CrashDir(), root_ + "/state/lumect/crashes");
  // An empty value must count as unset, which sends CrashDir to the home folder. TearDown does not
  // restore HOME, so this test puts it back itself.
  setenv("XDG_STATE_HOME", "", 1);
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(CrashDir(), "/home/someone/.local/state/lumect/crashes");
  if (oldHome) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(CrashTest, PanicInSafeGoIsLoggedReportedAndHandedToHandler) {
  // Recover calls the handler last, after logging and writing the report. Once the future is
  // ready, the record and the file are therefore in place, and the write to taskThread is visible
  // here.
  std::promise<PanicValue> got;
  auto callerThread = std::this_thread::get_id();
  std::thread::id taskThread;
  SafeGo(
      [&] {
        taskThread = std::this_thread::get_id();
        CrashTestThrowingFunctionXyzzy("disk on fire");
      },
      [&](const PanicValue& p) { got.set_value(p); });
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  PanicValue value = future.get();
  EXPECT_NE(taskThread, callerThread);
  EXPECT_EQ(value.text, "disk on fire");
  EXPECT_EQ(fmt::format("agent panic: {}", value), "agent panic: disk on fire");
  ASSERT_TRUE(value.exception);
  EXPECT_THROW(std::rethrow_exception(value.exception), std::runtime_error);

  // One log record with the error and the stack of the throw.
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr(" level=ERROR msg=\"background task panicked\" "
                                    "error=\"disk on fire\" stack=\""));
  EXPECT_THAT(records[0], HasSubstr("CrashTestThrowingFunctionXyzzy"));
  // File names come from the debug information, so this check needs a test binary built with it.
  EXPECT_THAT(records[0], HasSubstr("crash_test.cpp:"));

  // One report, laid out line by line.
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0],
              MatchesRegex(".*/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log"));
  struct stat st {};
  ASSERT_EQ(stat(reports[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto lines = SplitLines(Slurp(reports[0]));
  // Three header lines, the blank line and at least one stack frame make five.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "lumect crash report");
  EXPECT_THAT(lines[1], MatchesRegex("time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                     "(Z|[-+][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(lines[2], "panic: disk on fire");
  EXPECT_EQ(lines[3], "");
  // The innermost frame of the trace is the throw site, not the guard.
  std::string stack = Slurp(reports[0]).substr(Slurp(reports[0]).find("\n\n") + 2);
  auto first = stack.find("CrashTestThrowingFunctionXyzzy");
  ASSERT_NE(first, std::string::npos) << stack;
  // Had the throw not been found, PanicStack would have captured the handler's stack, which starts
  // in Recover. At the time of the throw Recover was not yet running, so its absence shows that
  // the recorded stack was used.
  EXPECT_EQ(stack.find("Recover"), std::string::npos) << stack;
}

TEST_F(CrashTest, NormalReturnDoesNothing) {
  bool ran = false, handled = false;
  Guard([&] { ran = true; }, [&](const PanicValue&) { handled = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(CrashTest, WithoutHandlerThePanicIsStillLoggedAndReported) {
  // The default handler is an empty std::function, which Recover tests before calling. The thrown
  // literal arrives as a const char* and becomes the text as it is.
  Guard([] { throw "plain text panic"; });
  EXPECT_EQ(sink_->Records().size(), 1u);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(Slurp(reports[0]), HasSubstr("\npanic: plain text panic\n\n"));
}

TEST_F(CrashTest, PanicValueTextsForThrownTypes) {
  struct Odd {};
  struct Case {
    std::function<void()> fn;
    std::string want;
  };
  Case cases[] = {
      {[] { throw std::out_of_range("index 9"); }, "index 9"},
      {[] { throw std::string("a string"); }, "a string"},
      {[] { throw base::Error("an error value"); }, "an error value"},
      {[] { throw 42; }, "42"},
      {[] { throw Odd{}; }, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    Guard(c.fn, [&](const PanicValue& p) { got = p.text; });
    // The empty want marks the Odd row: its text holds the demangled type name with its enclosing
    // scopes, so a pattern is matched instead of a fixed string.
    if (c.want.empty()) {
      EXPECT_THAT(got, MatchesRegex("exception of type .*Odd"));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(CrashTest, StackOfAThrowInsideTheStandardLibraryIsRecorded) {
  Guard([] {
    std::vector<int> v;
    (void)v.at(3);  // throws from inside libstdc++
  });
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  // This frame lies between at() and the throw, so finding it shows that the hook also sees throws
  // raised by library code.
  EXPECT_THAT(records[0], HasSubstr("_M_range_check"));
  EXPECT_THAT(records[0], ::testing::Not(HasSubstr("the throw was not recorded")));
}

TEST_F(CrashTest, RethrownAndNestedThrowsKeepTheOriginalStack) {
  std::string record;
  Guard([] {
    try {
      CrashTestThrowingFunctionXyzzy("first");
    } catch (...) {
      // Other exceptions thrown and caught while handling must not hide the first one's stack.
      for (int i = 0; i < 2; i++) {
        // The first throw takes one of the ring's four slots and these two take two more, so its
        // trace survives. The lookup goes from newest to oldest and finds it third; four throws
        // here would overwrite it.
        try {
          throw std::logic_error("internal");
        } catch (const std::logic_error&) {
        }
      }
      // A bare throw goes through __cxa_rethrow, not the hook, so it records nothing. The
      // exception object stays the same, and its address still leads to the first trace.
      throw;
    }
  });
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr("error=first"));
  EXPECT_THAT(records[0], HasSubstr("CrashTestThrowingFunctionXyzzy"));
}

TEST_F(CrashTest, ReportsInTheSameSecondGetDistinctNames) {
  // Occupy the names of this second and the next two, so the report must take a suffix.
  ASSERT_EQ(base::MkdirAll(Dir(), 0755).has_value(), true);
  // WriteCrashReport reads the clock itself, perhaps a second or two later than this. Taking the
  // names for now, now+1 and now+2 makes it collide in any of those cases and move on to "-1".
  std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (int i = 0; i < 3; i++) {
    std::time_t t = now + i;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stem[32];
    std::strftime(stem, sizeof stem, "%Y-%m-%dT%H-%M-%S", &tm);
    taken.push_back(Dir() + "/" + stem + ".log");
    std::ofstream(taken.back()) << "earlier report";
  }
  std::string path = WriteCrashReport("second panic", "stack\n");
  ASSERT_FALSE(path.empty());
  EXPECT_THAT(path, MatchesRegex(".*T[0-9]{2}-[0-9]{2}-[0-9]{2}-1\\.log"));
  // The time line cannot be predicted, so it is taken from the file itself; the rest must match
  // exactly.
  EXPECT_EQ(Slurp(path), fmt::format("lumect crash report\n{}\npanic: second panic\n\nstack\n",
                                     SplitLines(Slurp(path))[1]));
  for (const auto& t : taken) EXPECT_EQ(Slurp(t), "earlier report");

  // And two reports written back to back are two files.
  std::string a = WriteCrashReport("a", "s");
  std::string b = WriteCrashReport("b", "s");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_THAT(Slurp(a), HasSubstr("panic: a\n"));
  EXPECT_THAT(Slurp(b), HasSubstr("panic: b\n"));
}

TEST_F(CrashTest, UncreatableCrashDirGivesEmptyPathAndHandlerStillRuns) {
  std::string file = root_ + "/plain-file";
  std::ofstream(file) << "x";
  setenv("XDG_STATE_HOME", file.c_str(), 1);  // a folder cannot be made under a file
  EXPECT_EQ(WriteCrashReport("v", "s"), "");
  auto records = sink_->Records();
  // Counted before the Guard below, which logs the panic and a second folder failure.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr("level=ERROR msg=\"failed to create crash dir\" error="));

  bool handled = false;
  Guard([] { throw std::runtime_error("boom"); }, [&](const PanicValue&) { handled = true; });
  EXPECT_TRUE(handled);
}

TEST_F(CrashTest, DevBuildLetsThePanicEndTheProgramWithoutReport) {
  // The child gets its own copy of DevBuild, so setting it there leaves the parent's guards
  // unchanged.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DevBuild = true;
    // Recover rethrows before it logs or calls the handler, and the exception leaving the thread
    // ends in std::terminate and SIGABRT. Exit status 3 would mean the handler ran, 0 that nothing
    // ended the child.
    SafeGo([] { CrashTestThrowingFunctionXyzzy("dev panic"); },
           [](const PanicValue&) { _exit(3); });
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(0);  // reached only if the panic was swallowed
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // The child inherited the same state folder, so a report written by it would show up here.
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace lumect::crash
