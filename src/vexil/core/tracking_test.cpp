#include "vexil/core/tracking.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "base/path.h"
#include "vexil/test_env.h"

namespace vexil::core {
namespace {

namespace base = lumect::base;
using std::chrono::hours;
using std::chrono::sys_days;

// 2026-03-04T09:15:02Z, a Wednesday.
const base::WallTime kNow = sys_days{std::chrono::year{2026} / 3 / 4} + hours(9) +
                            std::chrono::minutes(15) + std::chrono::seconds(2);

std::string Stamp(base::WallTime t) {
  return base::FormatRFC3339(base::Time::InUTC(t));
}

using vexil::testing::Rec;

void WriteDB(const std::string& path, const trackingDB& db) {
  testing::Env::Write(path, base::Marshal(base::ToJson(db)));
}

// The history as stored: the file and the journal not yet folded into it.
trackingDB ReadDB(const std::string& path) {
  auto db = ReadHistory(path);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? *db : trackingDB();
}

class TrackingTest : public ::testing::Test {
 protected:
  std::unique_ptr<Tracker> Make() {
    auto t = NewTracker(clock_);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }
  testing::Env env_;
  base::FakeClock clock_{kNow};
};

TEST_F(TrackingTest, FirstRecordWritesTheFileByteForByte) {
  auto t = Make();
  EXPECT_EQ(t->Path(), env_.History());
  auto empty = t->GetSummaryFiltered("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalCommands, 0);
  EXPECT_TRUE(empty->ByCommand.empty() && empty->ByDay.empty());
  EXPECT_FALSE(std::filesystem::exists(env_.History()));

  ASSERT_TRUE(t->Record("make <x> && make \"y\"", "vexil make", 103, 10, 12));
  // The run is in the journal until the journal is folded in.
  EXPECT_FALSE(std::filesystem::exists(env_.History()));
  EXPECT_EQ(ReadDB(env_.History()).Commands.size(), 1u);
  ASSERT_TRUE(t->Compact());
  const std::string want =
      R"({"commands":[{"timestamp":"2026-03-04T09:15:02Z","original_cmd":"make \u003cx\u003e )"
      R"(\u0026\u0026 make \"y\"","plov_cmd":"vexil make","project_path":")" +
      env_.Work() +
      R"(","input_tokens":103,"output_tokens":10,"saved_tokens":93,)"
      R"("savings_pct":90.29126213592234,"exec_time_ms":12}],"parse_failures":null})";
  EXPECT_EQ(env_.Read(env_.History()), want);
  struct stat st {};
  ASSERT_EQ(::stat(env_.History().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadDB(env_.History()).Commands.size(), 1u);  // not twice
}

// A recording appends to the journal, which is folded into the file once it is long; the
// journal is private, a torn last line is skipped, and a journal left over by a fold that
// stopped before emptying it (its file replaced since) adds nothing twice.
TEST_F(TrackingTest, JournalAppendsFoldsAndNeverCountsTwice) {
  auto t = Make();
  const std::string journal = env_.History() + ".journal";
  ASSERT_TRUE(t->Record("a", "a", 10, 1, 1));
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A writer that died mid-line.
  {
    std::ofstream f(journal, std::ios::app);
    f << R"({"timestamp":"2026-03-04T09:15:02Z","original_cmd":"to)";
  }
  EXPECT_EQ(ReadDB(env_.History()).Commands.size(), 1u);
  ASSERT_TRUE(t->Record("b", "b", 10, 1, 1));
  EXPECT_EQ(ReadDB(env_.History()).Commands.size(), 2u);

  // Enough recordings fold the journal in: the file holds them all and the journal starts over.
  const std::string longCmd(300, 'x');
  size_t n = 2;
  while (!std::filesystem::exists(env_.History())) {
    ASSERT_TRUE(t->Record(longCmd, "long", 10, 1, 1));
    ++n;
    ASSERT_LT(n, 5000u);
  }
  EXPECT_EQ(std::filesystem::file_size(journal), 0u);
  EXPECT_EQ(ReadDB(env_.History()).Commands.size(), n);
  ASSERT_TRUE(t->Record("c", "c", 10, 1, 1));
  EXPECT_EQ(t->GetSummaryFiltered("").value().TotalCommands, static_cast<int64_t>(n + 1));

  // The file written anew behind the journal's back: the journal is ignored, then restarted.
  const std::string folded = env_.Read(env_.History());
  std::filesystem::remove(env_.History());
  env_.Write(env_.History(), folded + "\n");
  EXPECT_EQ(ReadDB(env_.History()).Commands.size(), n);
  ASSERT_TRUE(t->Record("d", "d", 10, 1, 1));
  EXPECT_EQ(ReadDB(env_.History()).Commands.size(), n + 1);
}

// A recording removes what a recording killed mid-write left beside the history.
TEST_F(TrackingTest, RecordSweepsTemporaryFilesOfGoneWriters) {
  const std::string dir = base::Dir(env_.History());
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  const std::string dead =
      base::Join(dir, "." + base::Base(env_.History()) + ".tmp-4194305-0123456789abcdef");
  testing::Env::Write(dead, "half");
  auto t = Make();
  ASSERT_TRUE(t->Record("ls", "ls", 8, 2, 1));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_EQ(t->GetSummaryFiltered("").value().TotalCommands, 1);
}

TEST_F(TrackingTest, SavedNeverBelowZero) {
  auto t = Make();
  ASSERT_TRUE(t->Record("a", "a", 0, 0, 1));
  ASSERT_TRUE(t->Record("b", "b", 10, 40, 1));
  const auto db = ReadDB(env_.History());
  ASSERT_EQ(db.Commands.size(), 2u);
  for (const auto& r : db.Commands) {
    EXPECT_EQ(r.SavedTokens, 0);
    EXPECT_EQ(r.SavingsPct, 0);
  }
}

TEST(TrackingEstimate, EstimateTokens) {
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_EQ(EstimateTokens("x"), 1);
  EXPECT_EQ(EstimateTokens("0123456789"), 3);
  EXPECT_EQ(EstimateTokens("01234567"), 2);
}

// Records older than 90 days go when the journal is folded in; the comparison is of instants, so a
// local zone far from UTC neither keeps old records nor drops recent ones.
TEST(TrackingPrune, KeepsNinetyDays) {
  for (const char* tz : {"UTC0", "JST-9", "EST5"}) {
    SCOPED_TRACE(tz);
    testing::Env env(tz);
    base::FakeClock clock(kNow);
    trackingDB db;
    db.Commands = {Rec(Stamp(kNow - hours(24 * 91)), "old", 10, 1),
                   Rec(Stamp(kNow - hours(24 * 90 + 1)), "just-old", 10, 1),
                   Rec(Stamp(kNow - hours(24 * 90 - 4)), "just-kept", 10, 1),
                   Rec(Stamp(kNow - hours(24 * 89)), "kept", 10, 1),
                   // Another writer's offset: 2025-12-04T09:15:03Z, a second inside the window.
                   Rec("2025-12-04T18:15:03+09:00", "offset-kept", 10, 1),
                   Rec("2025-12-04T04:15:01-05:00", "offset-old", 10, 1)};
    db.ParseFailures = {{Stamp(kNow - hours(24 * 91)), "x", "e", false},
                        {Stamp(kNow - hours(24 * 89)), "y", "e", true}};
    WriteDB(env.History(), db);
    auto t = NewTracker(clock);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Record("new", "new", 10, 1, 1));
    ASSERT_TRUE((*t)->Compact());
    std::vector<std::string> kept;
    const auto after = ReadDB(env.History());
    for (const auto& r : after.Commands) kept.push_back(r.PLOVCmd);
    EXPECT_EQ(kept, (std::vector<std::string>{"just-kept", "kept", "offset-kept", "new"}));
    ASSERT_EQ(after.ParseFailures.size(), 1u);
    EXPECT_EQ(after.ParseFailures[0].RawCommand, "y");
  }
}

// A file that does not parse reads as an empty history, and the next fold keeps it aside instead
// of overwriting it.
TEST_F(TrackingTest, UnreadableFileIsKeptAside) {
  for (const char* bad : {"{not json", "[1,2]", R"({"commands":"many"})",
                          R"({"commands":[{"input_tokens":"ten"}]})"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove_all(env_.Data() + "/plov");
    env_.Write(env_.History(), bad);
    auto t = Make();
    auto s = t->GetSummaryFiltered("");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->TotalCommands, 0);
    EXPECT_TRUE(t->GetAllDaysFiltered("").value().empty());
    ASSERT_TRUE(t->Record("ls", "ls", 8, 2, 1));
    ASSERT_TRUE(t->Compact());
    EXPECT_EQ(ReadDB(env_.History()).Commands.size(), 1u);
    const std::string aside = env_.History() + ".unreadable-20260304T091502Z";
    EXPECT_EQ(env_.Read(aside), bad);
  }
  // A second bad file in the same second gets a name of its own.
  env_.Write(env_.History(), "{again");
  ASSERT_TRUE(Make()->Compact());
  EXPECT_EQ(env_.Read(env_.History() + ".unreadable-20260304T091502Z-2"), "{again");
  // An empty file is an empty history, nothing to keep.
  env_.Write(env_.History(), "");
  ASSERT_TRUE(Make()->Compact());
  EXPECT_FALSE(std::filesystem::exists(env_.History() + ".unreadable-20260304T091502Z-3"));
}

TEST_F(TrackingTest, ReadErrorFailsEverything) {
  std::filesystem::create_directories(env_.History());  // a folder where the file should be
  auto t = Make();
  EXPECT_FALSE(t->Compact());
  EXPECT_FALSE(t->GetSummaryFiltered(""));
  EXPECT_FALSE(t->GetParseFailureSummary());
}

TEST_F(TrackingTest, SummaryTotalsAndGroups) {
  trackingDB db;
  // Twelve labels on dates across 40 days; "l00" saves least, "l11" most.
  for (int i = 0; i < 40; ++i) {
    const std::string ts = Stamp(kNow - hours(24 * (39 - i)));
    const int label = i % 12;
    db.Commands.push_back(Rec(ts, fmt::format("l{:02}", label), 100 + label * 10, 50, "/p", 7));
  }
  db.Commands.push_back(Rec(Stamp(kNow), "pass", 0, 0, "/p", 3));
  WriteDB(env_.History(), db);
  auto t = Make();
  auto s = t->GetSummaryFiltered("");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalCommands, 41);
  int64_t in = 0, saved = 0;
  for (const auto& r : db.Commands) {
    in += r.InputTokens;
    saved += r.SavedTokens;
  }
  EXPECT_EQ(s->TotalInput, in);
  EXPECT_EQ(s->TotalSaved, saved);
  EXPECT_EQ(s->TotalOutput, 2000);
  EXPECT_DOUBLE_EQ(s->AvgSavingsPct, static_cast<double>(saved) / static_cast<double>(in) * 100);
  EXPECT_EQ(s->TotalTimeMs, 283u);
  EXPECT_EQ(s->AvgTimeMs, 6u);

  ASSERT_EQ(s->ByCommand.size(), 10u);
  EXPECT_EQ(s->ByCommand[0].Cmd, "l11");
  EXPECT_EQ(s->ByCommand[0].Count, 3);
  EXPECT_EQ(s->ByCommand[0].Saved, 3 * 160);
  EXPECT_EQ(s->ByCommand[0].AvgTimeMs, 7u);
  for (size_t i = 1; i < s->ByCommand.size(); ++i) {
    EXPECT_GE(s->ByCommand[i - 1].Saved, s->ByCommand[i].Saved);
    EXPECT_NE(s->ByCommand[i].Cmd, "pass");
  }

  // 40 dates: the summary keeps the 30 latest, the day list all of them, both ascending.
  ASSERT_EQ(s->ByDay.size(), 30u);
  EXPECT_EQ(s->ByDay.front().Date, Stamp(kNow - hours(24 * 29)).substr(0, 10));
  EXPECT_EQ(s->ByDay.back().Date, "2026-03-04");
  EXPECT_EQ(s->ByDay.back().Saved, db.Commands[39].SavedTokens);
  auto days = t->GetAllDaysFiltered("");
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 40u);
  EXPECT_EQ(days->back().Date, "2026-03-04");
  EXPECT_EQ(days->back().Cmds, 2);
  EXPECT_EQ(days->back().TotTimeMs, 10u);
  EXPECT_EQ(days->back().AvTimeMs, 5u);
  for (size_t i = 1; i < days->size(); ++i) EXPECT_LT((*days)[i - 1].Date, (*days)[i].Date);

  auto months = t->GetByMonthFiltered("");
  ASSERT_TRUE(months);
  std::vector<std::string> names;
  int64_t cmds = 0;
  for (const auto& m : *months) {
    names.push_back(m.Month);
    cmds += m.Cmds;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"2026-01", "2026-02", "2026-03"}));
  EXPECT_EQ(cmds, 41);
}

// Weeks run Sunday to Saturday in the timestamp's own offset.
TEST_F(TrackingTest, WeeksStartOnSunday) {
  trackingDB db;
  db.Commands = {Rec("2026-03-04T10:00:00Z", "wed", 100, 10),
                 Rec("2026-03-01T00:00:00Z", "sun", 100, 10),
                 Rec("2026-03-07T23:59:59Z", "sat", 100, 10),
                 Rec("2026-03-08T00:00:00Z", "next-sun", 100, 40),
                 Rec("2026-03-14T20:30:00-05:00", "sat-in-its-offset", 100, 40),
                 Rec("2026-12-30T12:00:00Z", "across-year", 10, 1),
                 Rec("garbage", "skipped", 100, 10)};
  WriteDB(env_.History(), db);
  auto weeks = Make()->GetByWeekFiltered("");
  ASSERT_TRUE(weeks);
  ASSERT_EQ(weeks->size(), 3u);
  EXPECT_EQ((*weeks)[0].WeekStart, "2026-03-01");
  EXPECT_EQ((*weeks)[0].WeekEnd, "2026-03-07");
  EXPECT_EQ((*weeks)[0].Cmds, 3);
  EXPECT_EQ((*weeks)[0].SvdTokens, 270);
  EXPECT_DOUBLE_EQ((*weeks)[0].SvPct, 90);
  EXPECT_EQ((*weeks)[1].WeekStart, "2026-03-08");
  EXPECT_EQ((*weeks)[1].WeekEnd, "2026-03-14");
  EXPECT_EQ((*weeks)[1].Cmds, 2);
  EXPECT_EQ((*weeks)[2].WeekStart, "2026-12-27");
  EXPECT_EQ((*weeks)[2].WeekEnd, "2027-01-02");
}

TEST_F(TrackingTest, ProjectFilterAndRecent) {
  trackingDB db;
  db.Commands = {Rec("2026-03-01T10:00:00Z", "ab", 100, 10, "/a/b"),
                 Rec("2026-03-02T10:00:00Z", "abc", 100, 10, "/a/b/c"),
                 Rec("2026-03-03T10:00:00Z", "a-bc", 100, 10, "/a/bc"),
                 Rec("bad time", "ab-bad", 100, 60, "/a/b")};
  WriteDB(env_.History(), db);
  auto t = Make();
  EXPECT_EQ(t->GetSummaryFiltered("/a/b").value().TotalCommands, 3);
  EXPECT_EQ(t->GetSummaryFiltered("/a/bc").value().TotalCommands, 1);
  EXPECT_EQ(t->GetSummaryFiltered("").value().TotalCommands, 4);
  EXPECT_EQ(t->GetAllDaysFiltered("/a/b/c").value().size(), 1u);

  auto recent = t->GetRecentFiltered(2, "/a/b");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].PLOVCmd, "ab-bad");
  EXPECT_TRUE((*recent)[0].Timestamp.IsZero());
  EXPECT_EQ((*recent)[0].SavedTokens, 40);
  EXPECT_EQ((*recent)[1].PLOVCmd, "abc");
  EXPECT_EQ(base::FormatRFC3339((*recent)[1].Timestamp), "2026-03-02T10:00:00Z");
  EXPECT_EQ(t->GetRecentFiltered(10, "").value().size(), 4u);
}

TEST_F(TrackingTest, ParseFailureSummary) {
  trackingDB db;
  for (int i = 0; i < 12; ++i) {
    db.ParseFailures.push_back(
        {Stamp(kNow - hours(12 - i)), i < 6 ? "pytest" : fmt::format("cmd{}", i), "bad", i < 3});
  }
  WriteDB(env_.History(), db);
  auto s = Make()->GetParseFailureSummary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Total, 12);
  EXPECT_DOUBLE_EQ(s->RecoveryRate, 25);
  ASSERT_EQ(s->TopCommands.size(), 7u);
  EXPECT_EQ(s->TopCommands[0].Command, "pytest");
  EXPECT_EQ(s->TopCommands[0].Count, 6);
  ASSERT_EQ(s->Recent.size(), 10u);
  EXPECT_EQ(s->Recent[0].RawCommand, "cmd11");
  EXPECT_EQ(s->Recent[9].RawCommand, "pytest");
}

TEST(TrackingPath, WhereTheHistoryLives) {
  testing::Env env;
  EXPECT_EQ(getDBPath(), env.History());
  env.Write(env.ConfigToml(), "[tracking]\ndatabase_path = \"/cfg/h.json\"\n");
  EXPECT_EQ(getDBPath(), "/cfg/h.json");
  {
    lumect::testsupport::ScopedEnv db("PLOV_DB_PATH", env.Work() + "/mine.json");
    EXPECT_EQ(getDBPath(), env.Work() + "/mine.json");
    auto t = NewTracker();
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->Path(), env.Work() + "/mine.json");
  }
  env.Write(env.ConfigToml(), "[tracking\n");  // a bad file falls back silently
  EXPECT_EQ(getDBPath(), env.History());
  lumect::testsupport::ScopedEnv data("XDG_DATA_HOME", nullptr), home("HOME", nullptr);
  EXPECT_EQ(getDBPath(), "plov/history.json");

  // A folder that cannot be made fails the tracker.
  lumect::testsupport::ScopedEnv db("PLOV_DB_PATH", env.Work() + "/file/h.json");
  env.Write(env.Work() + "/file", "x");
  EXPECT_FALSE(NewTracker());
}

TEST(TrackingTimer, TrackAndPassthrough) {
  testing::Env env;
  auto timer = StartTimer();
  timer.Track("git status", "git status", std::string(400, 'x'), std::string(40, 'y'));
  timer.TrackPassthrough("cat a", "vexil cat a (passthrough)");
  const auto db = ReadDB(env.History());
  ASSERT_EQ(db.Commands.size(), 2u);
  EXPECT_EQ(db.Commands[0].InputTokens, 100);
  EXPECT_EQ(db.Commands[0].OutputTokens, 10);
  EXPECT_EQ(db.Commands[0].SavedTokens, 90);
  EXPECT_EQ(db.Commands[1].PLOVCmd, "vexil cat a (passthrough)");
  EXPECT_EQ(db.Commands[1].InputTokens, 0);

  // Recording never fails the run: a history that cannot be written is simply not written.
  lumect::testsupport::ScopedEnv bad("PLOV_DB_PATH", env.History() + "/under-a-file.json");
  timer.Track("ls", "ls", "abc", "a");
}

// Processes that record into one history at the same moment lose no record.
TEST(TrackingConcurrency, TwoProcessesLoseNothing) {
  testing::Env env;
  constexpr int kProcesses = 2, kEach = 40;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // both start when the parent closes the gate
      auto t = NewTracker();
      int failed = t ? 0 : 1;
      for (int i = 0; t && i < kEach; ++i) {
        if (!(*t)->Record(fmt::format("p{} #{}", p, i), "concurrent", 100, 10, 1)) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto db = ReadDB(env.History());
  std::set<std::string> seen;
  for (const auto& r : db.Commands) seen.insert(r.OriginalCmd);
  EXPECT_EQ(db.Commands.size(), static_cast<size_t>(kProcesses * kEach));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kEach));
}

}  // namespace
}  // namespace vexil::core
