/*
 * Checks the history browser from formatting helpers up to whole key sequences, reading results
 * from browser state, the drawn screen and the saved session files. The layout tests hand the
 * model a fixed list through FixedLoader, so every field on screen is known. The filtering and
 * archiving tests use HistoryStore, which writes real sessions to a temporary home and opens the
 * browser on them. Keys go through pressHistory and therefore through the model's own Update, and
 * each step starts from the state the step before it left, so their order matters.
 */
#include "tui/pickers/history_browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/paths.h"
#include "session/session.h"
#include "session/trajectory.h"
#include "tests/support/temp_home.h"
#include "tui/model/model.h"
#include "tui/pickers/history_browser.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;
using testkeys::key;

// Styling is stripped before the split, so tests compare plain text. The piece after the last
// newline is kept even when empty, which lets lines.size() be compared with the screen height.
std::vector<std::string> historyScreenLines(const model& m) {
  std::vector<std::string> out;
  const std::string text =
      ui::Strip(renderHistoryView(m.pickers.historyBrowser, m.width, m.height, m.theme, *m.clock));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The returned command is what a test looks at to see whether a key ended the interface: Enter on
// a resumable session gives one, Enter on a view-only session does not.
ui::Cmd pressHistory(model& m, std::string_view name) {
  return m.Update(ui::Msg(key(name)));
}

// A list handed over as it is.
struct FixedLoader : session::Loader {
  // Holds a list or an error, so the same loader also plays a failing one.
  base::Result<std::vector<session::Trajectory>> answer;
  base::Result<std::vector<session::Trajectory>> List() const override { return answer; }
};

TEST(HistoryBrowserTest, RelativeDates) {
  base::FakeClock clock;
  const auto now = clock.WallNow();
  struct Case {
    std::chrono::seconds ago;
    const char* text;
  } cases[] = {
      {-10s, "just now"}, {30s, "just now"},  {61s, "1m ago"},
      {59min, "59m ago"}, {119min, "1h ago"}, {23h + 59min, "23h ago"},
      {30h, "yesterday"}, {48h, "2d ago"},    {167h, "6d ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRelativeDate(base::Time::InUTC(now - c.ago), clock), c.text) << c.ago.count();
  }
  // A week on: the month and the day without a leading zero, in the time's zone.
  const WallTime march5 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 10h;
  // The clock stands 30 days after March 5, so the last case below, 23 days after March 5, is
  // exactly seven days old and already shows a date.
  base::FakeClock later(march5 + 24h * 30);
  EXPECT_EQ(formatRelativeDate(base::Time::InUTC(march5), later), "Mar 5");
  // 10:00 UTC seen 15 hours further east is 01:00 on the next day, hence Mar 6.
  EXPECT_EQ(formatRelativeDate(base::Time::InOffset(march5, 15 * 3600), later), "Mar 6");
  EXPECT_EQ(formatRelativeDate(base::Time::InUTC(march5 + 24h * 23), later), "Mar 28");
}

// Rows start out resumable because rename, archive and Enter do nothing on a row that is not.
// Fields left alone keep their defaults, which is why undated rows show "Jan 1" below.
session::Trajectory historyRow(std::string id, std::string title) {
  session::Trajectory t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Resumable = true;
  return t;
}

TEST(HistoryBrowserTest, WindowTitlesAndFooter) {
  EXPECT_EQ(historyMaxVisible(25), 10);
  EXPECT_EQ(historyMaxVisible(8), 1);
  EXPECT_EQ(historyMaxVisible(3), 1);

  testing::TurnFixture f;
  FixedLoader loader;
  std::vector<session::Trajectory> rows;
  // The four rows walk through the choice of heading: the title, then the summary, then the first
  // user message, then "(empty session)".
  rows.push_back(historyRow("aaaa1111", std::string(100, 't')));
  rows.back().UpdatedAt = base::Time::InUTC(f.clock.WallNow() - 5min);
  rows.back().Model = "gpt-x";
  rows.back().MessageCount = 4;
  rows.back().TotalCostUSD = 1.5;
  rows.back().CompactionCount = 2;
  rows.push_back(historyRow("bbbb2222", ""));
  rows.back().Summary = "the summary";
  rows.back().Provider = "openai";
  rows.back().ArchivedAt = base::Time::InUTC(f.clock.WallNow());
  // Less than half a cent: the expected line for this session carries no cost at all, while 1.5
  // above prints as $1.50.
  rows.back().TotalCostUSD = 0.004;
  rows.push_back(historyRow("cccc3333", ""));
  // The escape byte must come out as a visible symbol, so that text from a session cannot clear
  // the terminal.
  rows.back().FirstUserMessage = "first \x1b[2Jwords";
  rows.push_back(historyRow("dddd4444", ""));
  loader.answer = rows;
  f.m.openTrajectoryBrowser(loader);
  ASSERT_TRUE(f.m.pickers.historyBrowser.Active);

  f.m.width = 80;
  f.m.height = 14;
  auto lines = historyScreenLines(f.m);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[1], "  search: █");
  EXPECT_EQ(lines[3], "❯ " + std::string(69, 't') + "…");
  EXPECT_EQ(lines[4], "    5m ago  aaaa1111  4 msgs  $1.50  2x compacted  gpt-x");
  EXPECT_EQ(lines[5], "  the summary");
  EXPECT_EQ(lines[6], "    Jan 1  bbbb2222  archived  0 msgs  openai");
  EXPECT_EQ(lines[7], "  first ␛[2Jwords");
  EXPECT_EQ(lines[9], "  (empty session)");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[13],
            " 4 trajectories · Esc exit · Enter resume · Ctrl+R rename · Ctrl+X archive · "
            "Ctrl+L archives:off");
  pressHistory(f.m, "down");
  // The cursor is now on the archived row, so the footer offers the opposite action.
  EXPECT_NE(historyScreenLines(f.m)[13].find("Ctrl+X unarchive"), std::string::npos);

  // On 40 columns the floor of 40 holds: titles of more than 36 characters are cut.
  f.m.width = 40;
  EXPECT_EQ(historyScreenLines(f.m)[3], "  " + std::string(35, 't') + "…");

  // A window of 1 at a height of 8: the cursor's entry with both more-lines.
  f.m.width = 80;
  f.m.height = 8;
  // This moves the cursor from the second row to the third, leaving two rows above the one-row
  // window.
  pressHistory(f.m, "down");
  lines = historyScreenLines(f.m);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "  ↑ 2 more");
  EXPECT_EQ(lines[4], "❯ first ␛[2Jwords");
  // With neither model nor provider set, the separator after the message count stays at the end of
  // the line.
  EXPECT_EQ(lines[5], "    Jan 1  cccc3333  0 msgs  ");
}

TEST(HistoryBrowserTest, ViewOnlyEntriesAndFailedLoads) {
  testing::TurnFixture f;
  f.m.width = 80;
  f.m.height = 10;
  FixedLoader loader;
  session::Trajectory row = historyRow("eeee5555", "old one");
  row.Resumable = false;
  loader.answer = std::vector<session::Trajectory>{row};
  f.m.openTrajectoryBrowser(loader);
  EXPECT_EQ(historyScreenLines(f.m)[9], " 1 trajectories · Esc to exit · view-only");
  // On a view-only session Enter, rename and archive must all leave the browser open, with no
  // status and no id to resume.
  EXPECT_FALSE(pressHistory(f.m, "enter"));
  pressHistory(f.m, "ctrl+r");
  pressHistory(f.m, "ctrl+x");
  EXPECT_TRUE(f.m.pickers.historyBrowser.Active);
  EXPECT_FALSE(f.m.pickers.historyBrowser.Renaming);
  EXPECT_TRUE(f.m.pickers.historyBrowser.Status.empty());
  EXPECT_TRUE(f.m.resumeSessionID.empty());
  pressHistory(f.m, "esc");
  EXPECT_FALSE(f.m.pickers.historyBrowser.Active);

  loader.answer = base::Fail(base::Error("disk gone"));
  f.m.openTrajectoryBrowser(loader);
  // A failed load does not open the browser; the error goes to the transcript instead.
  EXPECT_FALSE(f.m.pickers.historyBrowser.Active);
  ASSERT_FALSE(f.m.items.empty());
  EXPECT_EQ(f.m.items.back().Text, "Failed to load trajectories: disk gone");
  EXPECT_EQ(f.m.items.back().Kind, itemError);

  // A session folder that does not exist lists nothing.
  testsupport::TempHome home;
  f.m.openHistoryBrowser();
  ASSERT_TRUE(f.m.pickers.historyBrowser.Active);
  const auto lines = historyScreenLines(f.m);
  EXPECT_EQ(lines[3], "  No trajectories found.");
  // rfind with position 0 can match just at the start, so this tests a prefix and leaves the rest
  // of the footer open.
  EXPECT_EQ(lines[9].rfind(" 0 trajectories · Esc exit", 0), 0u) << lines[9];
}

// Three saved sessions of a temporary state folder, newest first: gamma, beta, alpha.
struct HistoryStore {
  // Members are built in this order, so the temporary home is in place before Store::Default()
  // runs, and it outlives the store.
  testsupport::TempHome home;
  session::Store store = session::Store::Default();
  std::string alpha, beta, gamma;
  testing::TurnFixture f;
  HistoryStore() {
    // Whole hours between the sessions fix the newest-first order, however quickly the three saves
    // follow one another.
    alpha = save("alpha notes", 3h);
    beta = save("beta plan", 2h);
    gamma = save("gamma fix", 1h);
    f.m.width = 100;
    f.m.height = 30;
    f.m.openHistoryBrowser();
  }
  std::string save(const std::string& title, std::chrono::hours age) {
    // Provider, model and folder hold none of the letters the searches below type.
    session::Session s = store.New("q", "q", "/q");
    s.Title = title;
    EXPECT_TRUE(store.Save(s));
    // The store stamps the save time; the age is written into the file afterwards.
    auto updated = store.UpdateMetadata(s.ID, [&](session::Session& r) {
      r.UpdatedAt = base::Time::InUTC(std::chrono::system_clock::now() - age);
      return base::Ok();
    });
    EXPECT_TRUE(updated);
    return s.ID;
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& t : f.m.pickers.historyBrowser.Filtered) out.push_back(t.Title);
    return out;
  }
  // An empty list gives an empty id, so a comparison fails cleanly instead of indexing past the
  // end.
  std::string underCursor() const {
    const auto& h = f.m.pickers.historyBrowser;
    return h.Filtered.empty() ? "" : h.Filtered[static_cast<size_t>(h.Cursor)].ID;
  }
};

TEST(HistoryBrowserTest, TypingFiltersAndRenaming) {
  HistoryStore s;
  // A reference into the model, so it shows the state after each later key without being fetched
  // again.
  auto& h = s.f.m.pickers.historyBrowser;
  ASSERT_EQ(s.listed(), (std::vector<std::string>{"gamma fix", "beta plan", "alpha notes"}));
  pressHistory(s.f.m, "down");
  EXPECT_EQ(s.underCursor(), s.beta);

  // Typing filters at each key and puts the cursor first; j and k move instead, and
  // combinations type nothing.
  pressHistory(s.f.m, "l");
  pressHistory(s.f.m, "ctrl+p");
  EXPECT_EQ(h.Search, "l");
  EXPECT_EQ(h.Cursor, 0);
  EXPECT_EQ(s.listed(), (std::vector<std::string>{"beta plan", "alpha notes"}));
  // "lp" occurs in "alpha" but not in "plan", which has the letters the other way round.
  pressHistory(s.f.m, "p");
  EXPECT_EQ(s.listed(), (std::vector<std::string>{"alpha notes"}));
  pressHistory(s.f.m, "backspace");
  pressHistory(s.f.m, "backspace");
  pressHistory(s.f.m, "backspace");  // on the empty search: nothing
  EXPECT_EQ(h.Search, "");
  EXPECT_EQ(s.listed().size(), 3u);
  // The space bar types a space, so a search can hold several words.
  for (const char* k : {"a", "space", "n"}) pressHistory(s.f.m, k);
  EXPECT_EQ(h.Search, "a n");
  EXPECT_EQ(s.listed(), (std::vector<std::string>{"alpha notes"}));
  for (int i = 0; i < 3; ++i) pressHistory(s.f.m, "backspace");
  EXPECT_EQ(s.listed().size(), 3u);
  pressHistory(s.f.m, "p");
  pressHistory(s.f.m, "j");
  EXPECT_EQ(s.underCursor(), s.alpha);
  pressHistory(s.f.m, "k");
  EXPECT_EQ(h.Search, "p");
  EXPECT_EQ(s.underCursor(), s.beta);

  // Renaming: the title is edited in place; Esc leaves it alone.
  pressHistory(s.f.m, "ctrl+r");
  ASSERT_TRUE(h.Renaming);
  EXPECT_EQ(h.RenameInput, "beta plan");
  EXPECT_EQ(historyScreenLines(s.f.m)[1], "  rename: beta plan█");
  pressHistory(s.f.m, "esc");
  EXPECT_FALSE(h.Renaming);
  EXPECT_TRUE(h.RenameInput.empty());

  pressHistory(s.f.m, "ctrl+r");
  // "beta plan" has nine characters, so nine backspaces empty the field.
  for (int i = 0; i < 9; ++i) pressHistory(s.f.m, "backspace");
  EXPECT_EQ(historyScreenLines(s.f.m)[1], "  rename: █");
  pressHistory(s.f.m, "ctrl+c");  // ignored while renaming
  EXPECT_TRUE(h.Renaming);
  pressHistory(s.f.m, "enter");
  EXPECT_FALSE(h.Renaming);
  // An empty title ends the rename with a message, and the cursor is still on beta, since one "j"
  // below reaches alpha.
  EXPECT_EQ(h.Status, "title cannot be empty");

  // A new title that still matches keeps the cursor on the session.
  pressHistory(s.f.m, "j");
  ASSERT_EQ(s.underCursor(), s.alpha);
  pressHistory(s.f.m, "ctrl+r");
  for (const char* k : {"x", "space", "é"}) pressHistory(s.f.m, k);
  pressHistory(s.f.m, "enter");
  EXPECT_EQ(h.Status, "Renamed " + s.alpha);
  EXPECT_EQ(s.underCursor(), s.alpha);
  EXPECT_EQ(s.listed(), (std::vector<std::string>{"beta plan", "alpha notesx é"}));
  EXPECT_EQ(s.store.Load(s.alpha)->Title, "alpha notesx é");

  // One that no longer matches puts the cursor on the first entry.
  pressHistory(s.f.m, "ctrl+r");
  // "alpha notesx é" is 14 characters but 15 bytes in UTF-8. Fourteen backspaces empty it only if
  // each removes a whole character; removing bytes would leave "a" in front of "zed".
  for (int i = 0; i < 14; ++i) pressHistory(s.f.m, "backspace");
  for (const char* k : {"z", "e", "d"}) pressHistory(s.f.m, k);
  pressHistory(s.f.m, "enter");
  EXPECT_EQ(h.Status, "Renamed " + s.alpha);
  // The search "p" is still in force after the rename, and "zed" does not match it.
  EXPECT_EQ(s.listed(), (std::vector<std::string>{"beta plan"}));
  EXPECT_EQ(h.Cursor, 0);
  EXPECT_EQ(s.store.Load(s.alpha)->Title, "zed");
}

TEST(HistoryBrowserTest, ArchivingAndResuming) {
  HistoryStore s;
  auto& h = s.f.m.pickers.historyBrowser;
  pressHistory(s.f.m, "down");
  ASSERT_EQ(s.underCursor(), s.beta);

  // Archived while archived sessions are hidden: gone, cursor first.
  pressHistory(s.f.m, "ctrl+x");
  EXPECT_EQ(h.Status, "Updated " + s.beta);
  EXPECT_EQ(s.listed(), (std::vector<std::string>{"gamma fix", "alpha notes"}));
  EXPECT_EQ(h.Cursor, 0);
  EXPECT_TRUE(s.store.Load(s.beta)->ArchivedAt.has_value());

  // Shown again with Ctrl+L; unarchived in place, the cursor stays on it.
  pressHistory(s.f.m, "ctrl+l");
  EXPECT_TRUE(h.IncludeArchived);
  EXPECT_EQ(s.listed().size(), 3u);
  // One step down reaches beta, so showing the archived sessions left the cursor on gamma.
  pressHistory(s.f.m, "down");
  ASSERT_EQ(s.underCursor(), s.beta);
  EXPECT_NE(historyScreenLines(s.f.m)[29].find("Ctrl+X unarchive · Ctrl+L archives:on"),
            std::string::npos);
  pressHistory(s.f.m, "ctrl+x");
  EXPECT_EQ(s.underCursor(), s.beta);
  EXPECT_FALSE(s.store.Load(s.beta)->ArchivedAt.has_value());
  pressHistory(s.f.m, "ctrl+l");
  EXPECT_FALSE(h.IncludeArchived);
  EXPECT_EQ(h.Cursor, 0);

  // Enter resumes: the browser closes and the interface ends with the session's id.
  pressHistory(s.f.m, "pgdown");
  // A page is longer than this list, so paging stops at the last entry, and back up at the first.
  EXPECT_EQ(s.underCursor(), s.alpha);
  pressHistory(s.f.m, "pgup");
  EXPECT_EQ(s.underCursor(), s.gamma);
  ui::Cmd quit = pressHistory(s.f.m, "enter");
  EXPECT_TRUE(quit);
  EXPECT_FALSE(s.f.m.pickers.historyBrowser.Active);
  // The id is left on the model, where it can still be read once the interface has quit.
  EXPECT_EQ(s.f.m.resumeSessionID, s.gamma);
  EXPECT_EQ(s.f.m.ResumeSessionID(), s.gamma);
  EXPECT_TRUE(s.f.m.quitting);
}

}  // namespace
}  // namespace lumect::tui
