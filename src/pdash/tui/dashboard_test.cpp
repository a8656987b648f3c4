/*
 * Drives the list view, the log view and the root model without a terminal. Keys and messages go
 * straight to Update, RunCmd runs a returned command on the spot, and rendered text is compared
 * after ui::Strip has removed the styling. Times come from a fake clock, so durations are exactly
 * those a test sets. The root model sits on a real Orchestrator with a tracker that does nothing,
 * and its Init is not called, so neither listener nor tick is running.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "pdash/tui/dashboard.h"
#include "pdash/tui/detail.h"
#include "pdash/tui/messages.h"
#include "pdash/tui/pipeline.h"
#include "ui/key.h"
#include "ui/text.h"

namespace lumect::pdash::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Built once and shared by the tests, since the views take the theme as a shared pointer.
std::shared_ptr<const VantrelTheme> Theme() {
  static auto theme = std::make_shared<const VantrelTheme>(NewVantrelThemeFrom({}));
  return theme;
}

// Named keys set only a code; other names are taken as one character, which gives both code and
// text. The check on String() matters because that is the form the root model compares, as with
// "q".
ui::KeyPressMsg Key(std::string_view name) {
  ui::KeyPressMsg k;
  if (name == "pgdown") {
    k.code = ui::KeyPgDown;
  } else if (name == "pgup") {
    k.code = ui::KeyPgUp;
  } else if (name == "enter") {
    k.code = ui::KeyEnter;
  } else if (name == "esc") {
    k.code = ui::KeyEscape;
  } else {
    auto r = base::DecodeRune(name);
    k.code = r.rune;
    k.text = std::string(name);
  }
  EXPECT_EQ(k.String(), name);
  return k;
}

// The message a command hands over, run on this thread.
ui::Msg RunCmd(const ui::Cmd& c) {
  // Update returns an empty command when there is nothing to do. Turning that into an empty
  // message makes a test fail on its Is check instead of calling an empty command.
  return c ? c() : ui::Msg();
}

// With ran left at zero FinishedAt stays unset, as for a task still running; otherwise the finish
// lies exactly ran after the start.
RunSlot Slot(const std::string& id, const std::string& title, const char* state,
             base::FakeClock& clock, std::chrono::seconds ran = 0s) {
  RunSlot s;
  s.Task = Task{.ID = id, .Title = title, .State = state};
  s.StartedAt = clock.Now();
  if (ran > 0s) s.FinishedAt = s.StartedAt + ran;
  return s;
}

// Reads the rows after the tab's filter and the sort, so the IDs are in display order.
std::vector<std::string> Ids(const PipelineModel& m) {
  std::vector<std::string> out;
  for (const auto& r : m.Filtered()) out.push_back(r.task.ID);
  return out;
}

// Parts of a second are cut, not rounded: 59900ms is 59s. From one hour on the seconds are
// dropped, and hours are not folded into days: 90061s is 25 hours and 61 seconds, shown as 25h1m.
TEST(PipelineView, FormatDuration) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},      {59900ms, "59s"}, {60s, "1m0s"},     {3599s, "59m59s"},
      {3600s, "1h0m"}, {3660s, "1h1m"},  {90061s, "25h1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

// A title that is too long keeps at most 9 cells of text, leaving one for the ellipsis. Six wide
// characters need 12 cells, so four stay (8 cells), the ellipsis makes 9 and one space pads the
// column to 10.
TEST(PipelineView, RowsCutTitlesByDisplayWidth) {
  base::FakeClock clock;
  PipelineModel m(Theme(), &clock);
  m.SetSize(50, 20);  // the title gets 10 cells
  struct {
    std::string title;
    std::string shown;
  } cases[] = {
      {"exactly 10", "exactly 10"},
      {"exactly 11!", "exactly 1\u2026"},
      {"short", "short     "},
      // Five wide characters fill the width; the sixth makes it 12 cells, cut on a character.
      {"\u65e5\u672c\u8a9e\u30bf\u30a4", "\u65e5\u672c\u8a9e\u30bf\u30a4"},
      {"\u65e5\u672c\u8a9e\u30bf\u30a4\u30c8", "\u65e5\u672c\u8a9e\u30bf\u2026 "},
  };
  for (const auto& c : cases) {
    taskRow row{.task = Task{.ID = "T", .Title = c.title, .State = "todo"}, .duration = 75s};
    std::string line = ui::Strip(m.renderRow(1, row));
    // Row 1 is not under the cursor, which starts at 0, so it has no reverse video.
    EXPECT_EQ(line, "  todo          " + c.shown + "     1m15s") << c.title;
  }
  // The cursor's row is in reverse video, the state's colour reset or not.
  taskRow row{.task = Task{.ID = "T", .Title = "x", .State = "done"}};
  std::string selected = m.renderRow(0, row);
  EXPECT_TRUE(selected.starts_with("\x1b[7m"));
  // The 19 spaces are 9 that pad "x" to the title's ten cells and 10 for the duration column,
  // which stays blank for a row without a duration.
  EXPECT_EQ(ui::Strip(selected), "  done          x" + std::string(19, ' '));
}

// State rank comes before each sort mode: claimed, done, failed, cancelled, then a state the view
// does not know. In the first set of slots A precedes B in all three modes, so the order must not
// change as "s" is pressed.
TEST(PipelineView, SortsByStateRankThenTheSortMode) {
  base::FakeClock clock;
  PipelineModel m(Theme(), &clock);
  m.SetSize(80, 30);
  m.UpdateSlots({
      {"B", Slot("B", "zeta", "done", clock, 10s)},
      {"A", Slot("A", "alpha", "done", clock, 30s)},
      {"C", Slot("C", "mid", "claimed", clock)},
      {"D", Slot("D", "beta", "failed", clock, 5s)},
      {"E", Slot("E", "odd", "cancelled", clock, 1s)},
      {"F", Slot("F", "huh", "whatever", clock, 1s)},
  });
  EXPECT_THAT(Ids(m), ElementsAre("C", "A", "B", "D", "E", "F"));
  (void)m.Update(Key("s"));  // duration, longest first within a rank
  EXPECT_THAT(Ids(m), ElementsAre("C", "A", "B", "D", "E", "F"));
  (void)m.Update(Key("s"));  // title
  EXPECT_THAT(Ids(m), ElementsAre("C", "A", "B", "D", "E", "F"));
  // Titles and durations now disagree: B has the earlier title and A the longer run, so B coming
  // first shows that the title mode is in force.
  m.UpdateSlots({{"B", Slot("B", "alpha", "done", clock, 10s)},
                 {"A", Slot("A", "beta", "done", clock, 30s)}});
  EXPECT_THAT(Ids(m), ElementsAre("B", "A"));

  // Tabs: in progress holds claimed and in_progress; cancelled only shows under ALL.
  m.UpdateSlots({{"C", Slot("C", "c", "claimed", clock)},
                 {"I", Slot("I", "i", "in_progress", clock)},
                 {"X", Slot("X", "x", "cancelled", clock)}});
  EXPECT_EQ(m.tabCount(0), 3);
  EXPECT_EQ(m.tabCount(2), 2);
  (void)m.Update(Key("l"));
  (void)m.Update(Key("l"));
  EXPECT_EQ(m.ActiveTab(), 2);
  EXPECT_THAT(Ids(m), ElementsAre("I", "C"));
  (void)m.Update(Key("h"));
  (void)m.Update(Key("h"));
  (void)m.Update(Key("h"));
  // Three steps left from tab 2 pass 1 and 0 and wrap round to the last tab. None of the three
  // tasks belongs there, and the sort mode is kept across tabs.
  EXPECT_EQ(m.ActiveTab(), 4);
  EXPECT_TRUE(m.Filtered().empty());
  EXPECT_THAT(ui::Strip(m.View()), HasSubstr("  No tasks"));
  EXPECT_THAT(ui::Strip(m.View()), HasSubstr("[Sort: title]  0 shown"));
}

// The states place T1, the running task, at the top and T0, the failed one, at the bottom, so the
// cursor can reach a row for cancel and a row for retry at the two ends.
TEST(PipelineView, PagesAndKeysOnTheCursorRow) {
  base::FakeClock clock;
  PipelineModel m(Theme(), &clock);
  m.SetSize(80, 10);  // two body rows; a page moves one row
  std::map<std::string, RunSlot> slots;
  for (int i = 0; i < 5; ++i) {
    std::string id = fmt::format("T{}", i);
    slots[id] = Slot(id, id, i == 0 ? "failed" : i == 1 ? "in_progress" : "done", clock, 1s);
  }
  m.UpdateSlots(slots);
  EXPECT_THAT(Ids(m), ElementsAre("T1", "T2", "T3", "T4", "T0"));
  (void)m.Update(Key("pgdown"));
  EXPECT_EQ(m.Cursor(), 1);
  (void)m.Update(Key("pgdown"));
  (void)m.Update(Key("pgdown"));
  EXPECT_EQ(m.Cursor(), 3);
  // Two rows fit, so with the cursor on row 3 the window begins at row 2.
  EXPECT_EQ(m.ScrollOffset(), 2);
  // Five steps from row 3 are more than the list has; the cursor stops on the last row, 4, which
  // is T0.
  for (int i = 0; i < 5; ++i) (void)m.Update(Key("j"));
  EXPECT_EQ(m.Cursor(), 4);
  // "c" on a finished row does nothing; "r" on the failed one asks for a retry.
  EXPECT_FALSE(m.Update(Key("c")));
  auto retry = RunCmd(m.Update(Key("r")));
  ASSERT_TRUE(retry.Is<PipelineRetryMsg>());
  EXPECT_EQ(retry.As<PipelineRetryMsg>()->TaskID, "T0");
  (void)m.Update(Key("pgup"));
  (void)m.Update(Key("pgup"));
  (void)m.Update(Key("pgup"));
  (void)m.Update(Key("k"));
  // Three pages up of one row each lead from 4 to 1, and "k" takes the last step.
  EXPECT_EQ(m.Cursor(), 0);
  EXPECT_EQ(m.ScrollOffset(), 0);
  EXPECT_FALSE(m.Update(Key("r")));  // running
  auto cancel = RunCmd(m.Update(Key("c")));
  ASSERT_TRUE(cancel.Is<PipelineCancelMsg>());
  // Changing the sort keeps the cursor's index; changing the tab resets it.
  (void)m.Update(Key("j"));
  (void)m.Update(Key("s"));
  EXPECT_EQ(m.Cursor(), 1);
  (void)m.Update(Key("l"));
  EXPECT_EQ(m.Cursor(), 0);
}

// A height of 24 leaves 20 body lines, so 100 lines scroll to offset 80 at most. "d" and pgdown
// each move 10. The title counts the first visible line, offset plus one, hence 81/100 at the end
// and 1/0 for an empty log.
TEST(DetailView, ScrollsWithinTheLog) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 100; ++i) lines.push_back(fmt::format("line {}", i));
  DetailModel d("T1", "Title", lines, Theme());
  d.SetSize(40, 24);
  EXPECT_THAT(ui::Strip(d.View()), HasSubstr("Task T1: Title (1/100 lines)"));
  (void)d.Update(Key("k"));
  (void)d.Update(Key("u"));
  EXPECT_EQ(d.ScrollOffset(), 0);
  (void)d.Update(Key("d"));
  EXPECT_EQ(d.ScrollOffset(), 10);
  (void)d.Update(Key("pgdown"));
  EXPECT_EQ(d.ScrollOffset(), 20);
  (void)d.Update(Key("G"));
  EXPECT_EQ(d.ScrollOffset(), 80);
  (void)d.Update(Key("j"));
  EXPECT_EQ(d.ScrollOffset(), 80);
  std::string view = ui::Strip(d.View());
  EXPECT_THAT(view, HasSubstr("(81/100 lines)"));
  EXPECT_THAT(view, HasSubstr("line 81\n"));
  EXPECT_THAT(view, HasSubstr("line 100\n"));
  d.AppendLine("line 101");  // not followed
  EXPECT_EQ(d.ScrollOffset(), 80);
  (void)d.Update(Key("g"));
  EXPECT_EQ(d.ScrollOffset(), 0);
  EXPECT_TRUE(RunCmd(d.Update(Key("esc"))).Is<DetailClosedMsg>());

  DetailModel empty("T2", "None", {}, Theme());
  empty.SetSize(40, 10);
  std::string text = ui::Strip(empty.View());
  EXPECT_THAT(text, HasSubstr("Task T2: None (1/0 lines)"));
  // Title, rule, six empty body lines, help.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
}

// Accepts each claim and update and lists no tasks, so an Orchestrator can be built while the
// board stays at "0 tasks".
class NullTracker final : public Tracker {
 public:
  base::Status ClaimTask(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Result<std::vector<Task>> ListTasks(const base::Context&,
                                            const std::vector<TaskState>*) override {
    return std::vector<Task>{};
  }
  base::Status UpdateTask(const base::Context&, const std::string&, const TaskState&) override {
    return base::Ok();
  }
};

// Commands returned for events and ticks are thrown away on purpose: the listener's would wait on
// the orchestrator's queue, which this test does not feed. Events are handed to Update directly
// instead.
TEST(DashboardModel, ScreensLogsAndQuit) {
  // Declared first so that it outlives the orchestrator and the model, which use it through a
  // pointer.
  base::FakeClock clock;
  auto wf = ParseConfig("---\n\n---\n");
  ASSERT_TRUE(wf);
  auto orch = Orchestrator::New({.cfg = wf->config,
                                 .tracker = std::make_shared<NullTracker>(),
                                 .promptTmpl = wf->prompt,
                                 .clock = &clock});
  Model m(orch, NewVantrelThemeFrom({}));
  (void)m.Update(ui::WindowSizeMsg{80, 24});
  (void)m.Update(tickMsg{clock.Now()});
  EXPECT_THAT(ui::Strip(m.View().content), HasSubstr("VANTREL PIPELINE | 0 tasks | slots 0/5"));
  EXPECT_TRUE(m.View().altScreen);

  (void)m.Update(orchestratorEventMsg{OrchestratorEventType::EventTaskLog, "T1", std::string("a")});
  (void)m.Update(PipelineOpenDetailMsg{"T1", "One", {}});
  ASSERT_EQ(m.Screen(), 1);
  // The open message carries an empty log, so "a" can only come from the lines stored before the
  // view was opened.
  EXPECT_THAT(m.Detail()->Lines(), ElementsAre("a"));
  (void)m.Update(orchestratorEventMsg{OrchestratorEventType::EventTaskLog, "T1", std::string("b")});
  (void)m.Update(orchestratorEventMsg{OrchestratorEventType::EventTaskLog, "T2", std::string("c")});
  // T2's line is stored but must not show up in T1's open view; the retry below then relies on T2
  // having an entry to lose.
  EXPECT_THAT(m.Detail()->Lines(), ElementsAre("a", "b"));
  EXPECT_THAT(ui::Strip(m.View().content), HasSubstr("Task T1: One (1/2 lines)"));

  // "q" on the detail view closes it; a second "q" quits.
  auto closed = RunCmd(m.Update(Key("q")));
  // Closing takes two passes: the detail view answers the key with a command, and the screen
  // changes only when its message comes back through Update.
  ASSERT_TRUE(closed.Is<DetailClosedMsg>());
  (void)m.Update(closed);
  EXPECT_EQ(m.Screen(), 0);
  EXPECT_FALSE(m.Quitting());

  // A retry forgets the task's lines, so its next run's view starts empty.
  (void)m.Update(PipelineRetryMsg{"T2"});
  EXPECT_FALSE(m.TaskLogs().contains("T2"));
  EXPECT_TRUE(m.TaskLogs().contains("T1"));

  EXPECT_TRUE(m.Update(Key("q")));
  EXPECT_TRUE(m.Quitting());
  EXPECT_EQ(m.View().content, "Shutting down...\n");
  EXPECT_FALSE(m.View().altScreen);
}

// With nothing supplied, the claimed state and the active tab share the fallback colour. An
// unknown state gets no foreground at all, shown as an empty text, rather than the fallback.
TEST(DashboardTheme, PrimaryColourFallsBack) {
  auto t = NewVantrelThemeFrom({});
  EXPECT_EQ(t.Claimed.GetForeground(), "#B0B0B0");
  EXPECT_EQ(t.TabActive.GetForeground(), "#B0B0B0");
  EXPECT_EQ(t.StateStyle(TaskState("odd")).GetForeground(), "");
  EXPECT_EQ(t.StateStyle(TaskState("failed")).GetForeground(), "#f38ba8");
}

}  // namespace
}  // namespace lumect::pdash::tui
