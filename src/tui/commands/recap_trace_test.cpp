/*
 * Checks the recap and trace reports against transcripts built item by item, and the tool ranking
 * on its own. The recap cases run on a fixed clock with TZ set to UTC, so durations and start
 * times can be compared as exact text. The trace cases write runs and sub-agent traces to the
 * stores of a temporary home and expect the command to read them back.
 */
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runlog/runlog.h"
#include "session/session.h"
#include "session/trace.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tui/commands/recap_trace.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;

// Adds tool items to the turn fixture and gives each test its own home directory, so the stores
// written by one test are not seen by another.
struct RecapFixture : testing::TurnFixture {
  testsupport::TempHome home;
  void tool(const std::string& name, int times) {
    for (int i = 0; i < times; ++i) {
      // add returns the index of the new item, through which the fields it does not take are
      // filled in.
      const int at = add(itemToolCall, name + " args");
      m.items[static_cast<size_t>(at)].ToolName = name;
    }
  }
  void failedResult() {
    const int at = add(itemToolResult, "boom");
    m.items[static_cast<size_t>(at)].IsError = true;
  }
};

// The local clock of the test's reports is UTC.
class RecapTest : public ::testing::Test {
 protected:
  // The member below is initialised before this body runs, so tzset already sees UTC.
  RecapTest() { tzset(); }
  ~RecapTest() override {
    // Members are destroyed only after this body, so the variable is released by hand first.
    // Otherwise tzset would read UTC again and the C library would keep it for later tests.
    tz_.reset();
    tzset();
  }
  std::unique_ptr<testsupport::ScopedEnv> tz_ =
      std::make_unique<testsupport::ScopedEnv>("TZ", "UTC");
};

TEST_F(RecapTest, CountsRanksAndTheCostBlock) {
  RecapFixture f;
  f.add(itemUser, "find it");
  f.add(itemAssistant, "looking");
  // Three calls each for two tools and four single ones below make the 10 of the report. Equal
  // counts are listed by name, so "grep" comes before "read_file".
  f.tool("read_file", 3);
  f.tool("grep", 3);
  const int g = f.add(itemTaskGroup, "sub", -1, true);
  // Six tools compete for five rows. "zed" is added first but sorts last among the single calls,
  // so it is the one dropped.
  for (const char* name : {"zed", "bash", "ls", "edit_file"}) {
    const int at = f.add(itemToolCall, "x", g);  // nested calls count too
    f.m.items[static_cast<size_t>(at)].ToolName = name;
  }
  // This item and the failed result after it make the 2 errors of the recap.
  f.add(itemError, "failed");
  f.failedResult();
  // The age is 1h2m3.4s, which rounds down to 1h2m3s, while the start is shown with its fraction
  // dropped.
  f.m.startedAt = f.clock.WallNow() - 3723s - 400ms;  // 2023-12-31 22:57:56.6
  // Less than half a cent, so the total must read "$0.00".
  f.agent->costs.TotalCostUSD = 0.004;
  f.agent->costs.Turns = 3;
  f.agent->costs.InputTokens = 12345;
  f.agent->costs.OutputTokens = 678;
  f.agent->costs.CacheWriteTokens = 1500;
  f.agent->contextUsage = {.used = 50000, .window = 200000};

  (void)f.m.handleRecapCommand();
  EXPECT_EQ(f.m.items.back().Kind, itemSystem);
  EXPECT_EQ(f.m.items.back().Text,
            "Session recap\n"
            "  Duration:   1h2m3s (started 22:57:56)\n"
            "  User msgs:  1\n"
            "  Assistant:  1\n"
            "  Tool calls: 10\n"
            "  Errors:     2\n"
            "\n"
            "Top tools:\n"
            "    3  grep\n"
            "    3  read_file\n"
            "    1  bash\n"
            "    1  edit_file\n"
            "    1  ls\n"
            "\n"
            "Cost & tokens:\n"
            "  Total: $0.00  (3 turns)\n"
            "  Input:  12k tokens\n"
            "  Output: 678 tokens\n"
            "  Cache write: 1.5k tokens\n"
            "  Context: 50k / 200k tokens (25.0%)");

  // Without turns, cache figures or a window those parts are left out.
  f.agent->costs = {};
  // Checks rounding up to "$1.24". The reset above left the turns and the cache writes at zero, so
  // neither may appear.
  f.agent->costs.TotalCostUSD = 1.236;
  f.agent->costs.CacheReadTokens = 20;
  f.agent->contextUsage = {};
  (void)f.m.handleRecapCommand();
  // Taken after the command has run, since adding an item may move the vector's storage.
  const std::string& text = f.m.items.back().Text;
  EXPECT_TRUE(
      text.ends_with("\nCost & tokens:\n  Total: $1.24\n  Input:  0 tokens\n"
                     "  Output: 0 tokens\n  Cache read:  20 tokens"))
      << text;
}

TEST_F(RecapTest, DurationFormsAndTheirStart) {
  struct Case {
    std::chrono::milliseconds ago;
    const char* want;
  };
  // 44.6 s rounds up to 45s and 0.2 s down to 0s. The even hour shows that zero minutes and
  // seconds are still written out.
  for (const Case& c : std::vector<Case>{{3723400ms, "1h2m3s"},
                                         {44600ms, "45s"},
                                         {245000ms, "4m5s"},
                                         {3600000ms, "1h0m0s"},
                                         {200ms, "0s"}}) {
    SCOPED_TRACE(c.want);
    RecapFixture f;
    // Without the cost block the report ends in the error count, which makes the missing line feed
    // easy to check.
    f.m.agentSession.reset();
    f.m.startedAt = f.clock.WallNow() - c.ago;
    (void)f.m.handleRecapCommand();
    const std::string& text = f.m.items.back().Text;
    EXPECT_TRUE(
        text.starts_with(std::string("Session recap\n  Duration:   ") + c.want + " (started "))
        << text;
    // No agent session: no cost block, and no line feed at the end.
    EXPECT_TRUE(text.ends_with("  Errors:     0")) << text;
  }

  // The session record's creation time wins over the interface's start.
  RecapFixture f;
  f.m.startedAt = f.clock.WallNow() - 100s;
  f.m.sess = std::make_shared<session::Session>();
  // The two starts lie 100 s and 10 s back, so the duration tells which one was used.
  f.m.sess->CreatedAt = base::Time::InUTC(f.clock.WallNow() - 10s);
  (void)f.m.handleRecapCommand();
  EXPECT_TRUE(
      f.m.items.back().Text.starts_with("Session recap\n  Duration:   10s (started 23:59:50)\n"))
      << f.m.items.back().Text;

  // Neither known.
  RecapFixture none;
  // A record whose creation time is zero must not count as a known start.
  none.m.sess = std::make_shared<session::Session>();
  (void)none.m.handleRecapCommand();
  EXPECT_TRUE(none.m.items.back().Text.starts_with("Session recap\n  Duration:   unavailable\n"));
}

TEST_F(RecapTest, WaitsForAResumedHistory) {
  RecapFixture f;
  f.add(itemUser, "old");
  f.m.needsResumeLoad = true;
  (void)f.m.handleRecapCommand();
  // The old item and the notice: no recap was added beside them.
  ASSERT_EQ(f.m.items.size(), 2u);
  EXPECT_EQ(f.m.items.back().Text,
            "Session history is still loading. Try /recap again in a moment.");
}

TEST(TraceTest, RemoteSessionShowsCountsOnly) {
  RecapFixture f;
  f.add(itemUser, "q");
  f.add(itemAssistant, "a");
  f.tool("grep", 1);
  f.failedResult();  // not an error here
  f.add(itemError, "e");
  (void)f.m.handleTraceCommand();
  // The fixture has no session record here, so no file, run or trace lines follow. Unlike the
  // recap, this report keeps its last line feed.
  EXPECT_EQ(f.m.items.back().Text,
            "Session ID:   (none)\nMessages:     2\nTool calls:   1\nErrors:       1\n");
}

TEST(TraceTest, ListsTheFileRunsAndTraces) {
  RecapFixture f;
  f.m.sess = std::make_shared<session::Session>(session::New("openai", "m", f.home.WorkDir()));
  const std::string id = f.m.sess->ID;
  const session::Store store = session::Store::Default();

  // Without runs or traces.
  (void)f.m.handleTraceCommand();
  // With nothing stored, the runs section is absent but the traces section still says "(none)".
  EXPECT_EQ(f.m.items.back().Text, "Session ID:   " + id + "\nSession file: " + store.Dir() + "/" +
                                       id + ".json\nMessages:     0\nTool calls:   0\n" +
                                       "Errors:       0\n\nSub-agent traces: (none)\n");

  runlog::Store ledger;
  runlog::Run older = runlog::NewRun(id, "t1", "openai", "m", f.home.WorkDir());
  // Set back an hour so that the order is certain: runs are expected newest first.
  older.CreatedAt = base::Time::InUTC(std::chrono::system_clock::now() - 1h);
  ASSERT_TRUE(ledger.Create(older));
  ASSERT_TRUE(ledger.Terminal(older, runlog::kStatusFailed, "provider said no", "provider"));
  runlog::Run newer = runlog::NewRun(id, "t2", "openai", "m", f.home.WorkDir());
  ASSERT_TRUE(ledger.Create(newer));
  // A run of another session must not be listed, which the "Runs (2)" heading confirms.
  runlog::Run other = runlog::NewRun("someone-else", "t3", "openai", "m", f.home.WorkDir());
  ASSERT_TRUE(ledger.Create(other));

  session::SubAgentTrace a;
  a.ID = "alpha";
  a.Status = "completed";
  // The earlier of the two traces, and expected first; the order is the reverse of that of the
  // runs.
  a.StartedAt = base::Time::InUTC(std::chrono::system_clock::now() - 2h);
  session::SubAgentTrace b;
  // The missing status must come out as "unknown".
  b.ID = "beta";  // no status
  b.StartedAt = base::Time::InUTC(std::chrono::system_clock::now() - 1h);
  ASSERT_TRUE(session::SaveSubAgentTrace(id, a));
  ASSERT_TRUE(session::SaveSubAgentTrace(id, b));

  (void)f.m.handleTraceCommand();
  const std::string& text = f.m.items.back().Text;
  const std::string runs = "\nRuns (2):\n  " + newer.ID +
                           " [running] seq=" + std::to_string(newer.LastSequence) + "\n  " +
                           older.ID + " [failed] seq=" + std::to_string(older.LastSequence) +
                           " — provider said no\n";
  const std::string traces = "\nSub-agent traces (2):\n  alpha [completed] " +
                             session::SubAgentTracePath(store, id, "alpha") +
                             "\n  beta [unknown] " + session::SubAgentTracePath(store, id, "beta") +
                             "\n";
  // Searching for the joined text also proves that the sections follow each other with nothing
  // between them.
  EXPECT_NE(text.find("Errors:       0\n" + runs + traces), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(traces)) << text;
}

TEST(SummarizeItemsTest, RanksAtMostFiveByCountThenName) {
  std::vector<conversationItem> items;
  // Nine calls, one of them unnamed: it counts in the total but not in the ranking. "a" and "c"
  // lead with two each, then "b", "d" and "e" by name, and "f" falls off as the sixth.
  for (const char* name : {"b", "a", "c", "a", "d", "e", "f", "", "c"}) {
    conversationItem it;
    it.Kind = itemToolCall;
    it.ToolName = name;
    items.push_back(it);
  }
  const itemSummary s = summarizeItems(items);
  EXPECT_EQ(s.toolCalls, 9);
  const std::vector<recapToolCount> want = {{"a", 2}, {"c", 2}, {"b", 1}, {"d", 1}, {"e", 1}};
  EXPECT_EQ(s.topTools, want);
}

}  // namespace
}  // namespace lumect::tui
