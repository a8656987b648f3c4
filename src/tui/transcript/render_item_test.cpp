/*
 * Builds transcript items by hand, draws them through renderTranscriptItem and checks the
 * resulting rows, either with their styling or stripped to plain text. The shared fixture supplies
 * a dark theme, a width of 80 and a fake clock, so elapsed times and the markdown throttle move
 * only when a test advances that clock. Items are appended with add, whose returned index is what
 * gets rendered, and a tool result is tied to its call by giving both the same id. One test
 * compares a whole transcript with golden files, and the last one plays the rendered bytes into a
 * virtual terminal to see their effect.
 */
#include "tui/transcript/render_item.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tui/model/model.h"
#include "tui/transcript/test_items.h"
#include "tui/transcript/toolfmt.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;
using testitems::add;
using testitems::itemBuilder;

// Splits on "\n" without adding a row for a final newline, so "a\n" gives one row and "a\n\n"
// gives "a" and "". The blank line that closes an item therefore shows up as a last, empty row,
// which the tests count or step over.
std::vector<std::string> rowsOf(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == text.npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class RenderItemTest : public ::testing::Test {
 protected:
  // The colour profile is set outside the model, so it is chosen again before each test rather
  // than left as another test set it.
  void SetUp() override {
    ui::SetColorProfile(ui::ColorProfile::TrueColor);
    m.theme = theme::DarkTheme(theme::BuiltinPalette());
    m.width = 80;
    // The model holds only a pointer to the clock. The clock is declared before the model and so
    // is destroyed after it.
    m.clock = &clock;
  }
  std::string render(int i) { return renderTranscriptItem(m, i); }
  // Each call renders the item again, so even a plain-text check can refresh the markdown cache
  // kept in the item.
  std::string plain(int i) { return ui::Strip(render(i)); }

  base::FakeClock clock;
  model m;
};

// One small transcript drawn item by item; each entry names an item and the level it is shown
// at.
struct itemGoldenCase {
  const char* name;
  int index;
  int level;
};

// The order of the add calls fixes the indices 0 to 14 that kItemGoldenCases refers to. An item
// inserted in the middle shifts the ones after it, and the table must then be changed to match.
void buildItemFixture(model& m, WallTime now) {
  add(m, itemBuilder(itemUser, "/review src/main.c [Pasted text #1]\nand the tests")
             .paste("[Pasted text #1]", "first pasted line\nsecond pasted line"));
  const std::string answer =
      "Here is the **plan**:\n\n1. read the `config`\n2. fix the bug and write a test that "
      "shows it";
  add(m, itemBuilder(itemAssistant, answer));
  add(m, itemBuilder(itemAssistant, answer).done());
  add(m,
      itemBuilder(itemAssistant,
                  "| File | Lines changed |\n|---|---|\n| config.go | 120 |\n| loader.go | 37 |\n\n"
                  "Both are small.")
          .done());
  add(m, itemBuilder(itemSystem, "Compacting conversation"));
  // The start lies a fixed 75 s before the fake clock's time, so an elapsed time drawn from it is
  // the same on every run.
  m.compactStart = now - 75s;
  const std::string thought =
      "The failing test reads the config before the folder exists.\nSo the loader must create "
      "it first, or the test must.\nI will check the loader.\nThen the test.\nThen run both.";
  add(m, itemBuilder(itemThinking, thought));
  add(m, itemBuilder(itemThinking, thought).done());
  add(m, itemBuilder(itemToolCall, "command=ls -la src").tool("shell", "s1").done());
  // This is index 8, which has no golden case of its own. It is here as the result belonging to
  // the call at index 7.
  add(m, itemBuilder(itemToolResult, "Shell ls\nstatus: ok\n\na.go\nb.go\nc.go").id("s1").done());
  add(m, itemBuilder(itemToolCall,
                     "command=find . -name '*.go' -newer go.mod -exec grep -l 'func main' {} + | "
                     "xargs wc -l | sort -n | tail -20")
             .tool("shell", "s2")
             .done());
  add(m, itemBuilder(itemToolCall, "command=go test ./...\n  -run TestConfig")
             .tool("shell", "s3")
             .done());
  add(m,
      itemBuilder(itemToolResult,
                  "ok  \tlumect/src/tui\t0.412s\nFAIL\tlumect/src/ui [build failed]\nExit code: 1")
          .id("s3")
          .done());
  add(m, itemBuilder(itemToolCall, "path=src/a.go old_string=x new_string=y")
             .tool("edit_file", "e1")
             .done());
  add(m, itemBuilder(itemToolResult,
                     "Updated(src/a.go)\n10  func a() int {\n11 -\treturn 1\n11 +\treturn "
                     "computeTheAnswerFromManyInputs(alpha, beta, gamma, delta, epsilon)\n12  }")
             .id("e1")
             .done());
  add(m, itemBuilder(itemError,
                     "request failed: the provider answered 429 Too Many Requests because the "
                     "rate limit was reached; wait a minute and try again, or see "
                     "https://example.com/limits"));
}

// An item may be listed several times at different levels, such as index 6 folded and expanded.
// The order of the entries is also the order of the sections in the golden files, so moving one
// changes all four files.
constexpr itemGoldenCase kItemGoldenCases[] = {
    {"slash command with a pasted text", 0, 3},
    {"slash command with a pasted text", 0, 4},
    {"streaming answer", 1, 0},
    {"finished answer", 2, 0},
    {"answer that starts with a table", 3, 0},
    {"running compaction", 4, 0},
    {"thinking, running", 5, 0},
    {"thinking, finished", 6, 0},
    {"thinking, expanded", 6, 4},
    {"shell call, folded", 7, 3},
    {"shell call, truncated", 9, 3},
    {"shell call, expanded", 10, 4},
    {"shell result, expanded", 11, 4},
    {"edit_file call, expanded", 12, 4},
    {"edit_file result, expanded", 13, 4},
    {"long error", 14, 0},
};

// Two themes and two widths give four golden files. With LUMECT_UPDATE_GOLDENS set, the files are
// rewritten and nothing is compared, so such a run says nothing about whether the output is right;
// the changed files have to be read.
TEST_F(RenderItemTest, GoldensAtEachLevelWidthAndTheme) {
  const bool update = std::getenv("LUMECT_UPDATE_GOLDENS") != nullptr;
  for (bool dark : {true, false}) {
    for (int width : {80, 40}) {
      // Each combination starts from a new model, so nothing cached in the items at one width or
      // theme reaches the next.
      model g;
      g.theme = dark ? theme::DarkTheme(theme::BuiltinPalette())
                     : theme::LightTheme(theme::BuiltinPalette());
      g.width = width;
      g.clock = &clock;
      buildItemFixture(g, clock.WallNow());
      std::string got;
      for (const auto& c : kItemGoldenCases) {
        auto& item = g.items[static_cast<size_t>(c.index)];
        item.DisplayLevel = c.level;
        // Dropping the cached markdown makes each case render from the text itself, independent of
        // the cases before it. A cached length of 0 also keeps the mid-line throttle from vetoing
        // the render.
        item.cachedMarkdown.clear();
        item.cachedMarkdownLen = item.cachedMarkdownWidth = 0;
        got += fmt::format("== {}, level {} ==\n", c.name, c.level);
        got += testitems::visibleEscapes(renderTranscriptItem(g, c.index));
      }
      const std::string path =
          fmt::format("{}/items.{}.{}.txt", LUMECT_TESTDATA, dark ? "dark" : "light", width);
      if (update) {
        // Binary mode keeps "\n" from being translated, so the files have the same bytes on every
        // platform.
        std::ofstream(path, std::ios::binary) << got;
        continue;
      }
      EXPECT_EQ(got, testitems::readGolden(path)) << path;
    }
  }
}

// A slash command is highlighted only where it opens the message; the same word later in the text
// keeps the ordinary style.
TEST_F(RenderItemTest, UserMessages) {
  const int cmd = add(m, itemBuilder(itemUser, "/review src now"));
  const int later = add(m, itemBuilder(itemUser, "please run /review"));
  const ui::Style command = ui::Style()
                                .Bold()
                                .Foreground(m.theme.Palette.Secondary())
                                .Background(m.theme.Palette.UserBlockBG(true));
  // The command and the words after it are styled as two separate runs, so each is searched for
  // with its own escapes.
  EXPECT_NE(render(cmd).find(command.Render("/review")), std::string::npos);
  EXPECT_NE(render(cmd).find(m.theme.UserMessage.Render(" src now")), std::string::npos);
  EXPECT_EQ(render(later).find(command.Render("/review")), std::string::npos);
  // The block fills the row, and a long line wraps inside it without losing a word.
  for (const auto& row : rowsOf(render(cmd))) {
    if (!row.empty()) {
      EXPECT_EQ(ui::Width(row), 80);
    }
  }
  m.width = 20;
  // At 20 columns this text has to wrap. Putting the words of all rows back together shows that
  // none was lost or repeated at a break.
  const int longLine = add(m, itemBuilder(itemUser, "one two three four five six seven eight"));
  const auto rows = rowsOf(plain(longLine));
  ASSERT_GE(rows.size(), 4u);
  EXPECT_TRUE(rows[0].starts_with("❯ one two"));
  std::string words;
  // The bound k + 1 < rows.size() leaves out the last row, the blank line checked on its own
  // below.
  for (size_t k = 0; k + 1 < rows.size(); ++k) {
    EXPECT_EQ(ui::Width(rows[k]), 20) << rows[k];
    EXPECT_TRUE(rows[k].starts_with(k == 0 ? "❯ " : "  ")) << rows[k];
    // The offsets are bytes, not columns: "❯" takes three bytes in UTF-8 and its space one, hence
    // 4 for the first row against 2 for the indent of the others. The trim removes the padding
    // that fills the row.
    words += std::string(base::TrimSpace(rows[k].substr(k == 0 ? 4 : 2))) + " ";
  }
  EXPECT_EQ(words, "one two three four five six seven eight ");
  EXPECT_EQ(rows.back(), "");

  m.width = 80;
  // The pasted body contains its own label, so a replacement that scanned its own output again
  // would nest the text as "body body [P1]". Level 3 keeps the labels and the hint, level 4 puts
  // in the body.
  const int pasted =
      add(m, itemBuilder(itemUser, "see [P1] and [P1]").paste("[P1]", "body [P1]").level(3));
  EXPECT_NE(plain(pasted).find("see [P1] and [P1]"), std::string::npos);
  EXPECT_NE(plain(pasted).find("(click pasted label to expand)"), std::string::npos);
  m.items[static_cast<size_t>(pasted)].DisplayLevel = 4;
  EXPECT_NE(plain(pasted).find("see body [P1] and body [P1]"), std::string::npos)
      << "every label replaced, the pasted text left as pasted";
  EXPECT_EQ(plain(pasted).find("click pasted"), std::string::npos);
}

TEST_F(RenderItemTest, AnswersAndThinking) {
  const int streaming = add(m, itemBuilder(itemAssistant, "Hello **there**"));
  auto out = rowsOf(plain(streaming));
  // The three rows are the text, the cursor on a row of its own and the closing blank line. Once
  // the item is done the cursor row goes, which leaves two.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "⏺ Hello there");
  EXPECT_EQ(out[1], "▍");
  EXPECT_EQ(out[2], "");
  m.items[static_cast<size_t>(streaming)].Done = true;
  EXPECT_EQ(rowsOf(plain(streaming)).size(), 2u) << "no cursor once done";
  // An answer holding nothing but empty task tags counts as blank and is not drawn at all, not
  // even its marker.
  EXPECT_EQ(render(add(m, itemBuilder(itemAssistant, "<task>\n\n</task>").done())), "");

  const int table =
      add(m, itemBuilder(itemAssistant, "| Column | Amount |\n|---|---|\n| apples | 12 |").done());
  // The marker stands alone on the first row, because a top rule drawn beside it would not line up
  // with the rows below.
  out = rowsOf(plain(table));
  EXPECT_EQ(out[0], "⏺");
  // The frame stays square: the top rule keeps the indent of the rows under it.
  EXPECT_TRUE(out[1].starts_with("  ┌")) << out[1];
  EXPECT_TRUE(out[2].starts_with("  │")) << out[2];

  std::string ten;
  for (int i = 0; i < 10; ++i) ten += fmt::format("row {}\n", i);
  const int thinking = add(m, itemBuilder(itemThinking, ten));
  // A running block shows its last three lines: of rows 0 to 9 it keeps 7, 8 and 9 and reports 10
  // - 3 = 7 as hidden. Header, three lines, hint and closing blank make six rows.
  out = rowsOf(plain(thinking));
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "⣾  Thinking");
  EXPECT_EQ(out[1], "  row 7");
  EXPECT_EQ(out[3], "  row 9");
  EXPECT_EQ(out[4], "  (7 more lines — click to expand)");
  // A finished blank thinking block before tool activity is left out.
  const int blank = add(m, itemBuilder(itemThinking, " ").done());
  add(m, itemBuilder(itemToolCall, "command=ls").tool("shell", "x").done());
  EXPECT_EQ(render(blank), "");
}

TEST_F(RenderItemTest, ToolCallsAndResults) {
  const int shortCall = add(m, itemBuilder(itemToolCall, "command=ls").tool("shell", "a").done());
  EXPECT_EQ(plain(shortCall), "⏺ Bash( ls )\n");
  // The call gets no id, so no result is tied to it. Its folded title must fit the content width,
  // 80 - 4 = 76 columns, with the ellipsis and the closing bracket included.
  const int longCall =
      add(m, itemBuilder(itemToolCall, "command=" + std::string(100, 'x')).tool("shell").done());
  const std::string folded = rowsOf(plain(longCall))[0];
  EXPECT_TRUE(folded.starts_with("⏺ Bash(xxx")) << folded;
  EXPECT_TRUE(folded.ends_with("x…)")) << folded;
  EXPECT_LE(ui::Width(folded), 76);

  // Adding the result changes how the earlier call is drawn, since the summary stands under the
  // call. The final newline does not count as a fourth line.
  add(m, itemBuilder(itemToolResult, "one\ntwo\nthree\n").id("a").done());
  EXPECT_NE(plain(shortCall).find("⎿ (3 lines — click to expand)"), std::string::npos);

  const int failedCall =
      add(m, itemBuilder(itemToolCall, "command=make").tool("shell", "b").done());
  // The failed result has three lines: the first is shown in place and the other two are counted
  // in the hint. The summary thus belongs to the result's own row, and the call only has its
  // marker in the error style.
  const int failed =
      add(m, itemBuilder(itemToolResult, "Error: no rule\nline 2\nline 3").id("b").error().done());
  EXPECT_EQ(plain(failedCall), "⏺ Bash( make )\n") << "no summary under a failed call";
  EXPECT_EQ(render(failedCall).find(m.theme.ToolError.Render("⏺")), 0u);
  EXPECT_EQ(plain(failed), " ⎿ Error: no rule (2 more lines — Ctrl+X to expand)\n\n");

  // Running: the spinner and the elapsed time.
  const int running = add(m, itemBuilder(itemToolCall, "command=sleep 9")
                                 .tool("shell", "c")
                                 .started(clock.WallNow() - 65s));
  EXPECT_EQ(plain(running), "⣾  Bash( sleep 9 )\n  ⎿ Running… (1m 5s)\n");

  // Wrapped rows of an added line keep the green band up to 13 columns from the edge.
  m.width = 40;
  add(m, itemBuilder(itemToolCall, "path=a.go").tool("edit_file", "e").level(4).done());
  const int diff =
      add(m, itemBuilder(itemToolResult, "3 +" + std::string(60, 'y')).id("e").level(4).done());
  const auto rows = rowsOf(render(diff));
  ASSERT_EQ(rows.size(), 4u);  // three rows and the blank line
  // Rows 1 and 2 are continuations of the one added line. Each has to set the background again,
  // and 48;2;20;60;20 is the true-colour escape for that green.
  for (int r : {1, 2}) {
    EXPECT_NE(rows[r].find("\x1b[48;2;20;60;20m"), std::string::npos)
        << testitems::visibleEscapes(rows[r]);
  }
  // The sum is 30 columns. The last row has too little text to reach that edge by itself, so its
  // width shows that the band was padded.
  EXPECT_EQ(ui::Width(rows[2]), 3 + 40 - 13) << "the short last row is filled";
  EXPECT_LE(ui::Width(rows[1]), 40);
}

TEST_F(RenderItemTest, NestedItemsAndSpecialCalls) {
  m.theme.Dim = ui::Style();  // the tree line unstyled, to compare plain text
  const int group = add(m, itemBuilder(itemTaskGroup, "scout").id("sub1").level(3));
  // The map leads from the sub-agent's id to its group's index. The report call names only "sub1",
  // and the title "scout" is found through this entry.
  m.subAgentGroups["sub1"] = group;
  // The answer has a sibling after it, the report, and so carries the tree line on its
  // continuation rows.
  const int answer = add(m, itemBuilder(itemAssistant, "one\n\ntwo").parent(group).done());
  const int report = add(m, itemBuilder(itemToolCall, "child_id=sub1")
                                .tool("get_subagent_result", "r")
                                .parent(group)
                                .done());
  // Under a group: indented, the tree line while a sibling follows, no blank line after.
  EXPECT_EQ(plain(answer), "   ⏺ one\n   │  \n   │  two\n");
  EXPECT_EQ(plain(report), "   ⏺ Subagent Report scout\n") << "the id shown as the name";

  // The arguments are given both as flat text and as JSON. The expanded form shows the content on
  // separate lines, while the folded one puts it in a single row with the newline turned into a
  // space.
  base::Json args = {{"path", "notes.md"}, {"content", "# Notes\nfirst"}};
  const int write = add(m, itemBuilder(itemToolCall, formatToolArgs(args))
                               .tool("write_file", "w")
                               .args(args)
                               .level(4)
                               .done());
  EXPECT_EQ(plain(write),
            "⏺ Write file notes.md\n ⎿ # Notes\n    first\n  (click to collapse)\n");
  // Far above the window an expanded edit is drawn folded.
  m.distantFoldEnd = write + 1;
  EXPECT_EQ(plain(write), "⏺ Write file notes.md content=# Notes first\n");
}

TEST_F(RenderItemTest, NotesAndErrors) {
  const int note = add(m, itemBuilder(itemSystem, "Saved to\nsomewhere else").done());
  EXPECT_EQ(plain(note), "⏺ Saved to\n  somewhere else\n\n");

  m.width = 40;
  const int err = add(m, itemBuilder(itemError,
                                     "the request failed because the service said no more than "
                                     "twice in a row"));
  const auto rows = rowsOf(plain(err));
  ASSERT_GE(rows.size(), 3u);
  EXPECT_TRUE(rows[0].starts_with("⏺ Error: the request"));
  // Continuation rows are indented by exactly two columns; the test of the third character rules
  // out a deeper indent. The last row is the closing blank and is left out.
  for (size_t k = 1; k + 1 < rows.size(); ++k) {
    EXPECT_TRUE(rows[k].starts_with("  ") && rows[k][2] != ' ') << rows[k];
    EXPECT_LE(ui::Width(rows[k]), 40);
  }
  EXPECT_TRUE(plain(err).ends_with(" row\n\n"));
}

TEST_F(RenderItemTest, MarkdownRenderThrottle) {
  // Lengths are those of the text without its trailing white space.
  m.width = 84;
  // The text is 101 bytes long but is measured as 100, because its trailing newline is not
  // counted. Once more text follows, that newline is inside the text and counts.
  const int i = add(m, itemBuilder(itemAssistant, std::string(100, 'a') + "\n"));
  auto& item = m.items[static_cast<size_t>(i)];
  // The time stamp of the last rendering serves as a witness that one took place. Two renderings
  // at the same instant cannot be told apart by it, so the clock has to move in between.
  const auto renders = [&] { return item.cachedMarkdownTime; };
  render(i);
  ASSERT_EQ(item.cachedMarkdownLen, 100);
  auto last = renders();

  item.Text += std::string(49, 'b');  // 150 bytes: grown by less than 80
  // 600 ms is past the time limit, so it is the small growth alone, from 100 to 150 bytes, that
  // holds this rendering back.
  clock.Advance(600ms);
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 100);
  EXPECT_EQ(plain(i).find('b'), std::string::npos) << "the screen keeps the last rendering";

  item.Text += std::string(40, 'c');  // 190 bytes: grown by 90
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 190) << "more than 500 ms since the last render";
  EXPECT_NE(plain(i).find('c'), std::string::npos);
  last = renders();

  item.Text += std::string(100, 'd');  // 290 bytes, ending mid-line, 100 ms later
  clock.Advance(100ms);
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 190) << "within 500 ms of the last render";
  clock.Advance(399ms);
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 190);
  // The wait now adds up to 100 + 399 + 1 = 500 ms. The limit itself already allows a rendering;
  // 499 ms did not.
  clock.Advance(1ms);
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 290);
  EXPECT_GT(renders(), last);

  // A shorter text renders too, still no sooner than 500 ms after the last rendering.
  item.Text.resize(200);
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 290);
  clock.Advance(500ms);
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 200);

  // A finished reply is drawn once at its final length, whatever the time.
  item.Text += "e";
  item.Done = true;
  render(i);
  EXPECT_EQ(item.cachedMarkdownLen, 201);
  last = renders();
  clock.Advance(1s);
  render(i);
  EXPECT_EQ(renders(), last) << "not again at the same length";

  // A new width renders at once.
  m.width = 60;
  render(i);
  EXPECT_EQ(item.cachedMarkdownWidth, 56);
}

// The first row is a case that skips, and each later row changes one argument of it. A row that
// stops skipping therefore names the single condition responsible.
TEST(StreamingSkipMidLineTest, Cases) {
  // The base time must differ from WallTime{}, which stands for a reply that was never rendered.
  const WallTime t0 = WallTime{} + 1000h;
  struct {
    bool done, sameWidth;
    int cachedLen, currentLen;
    const char* text;
    WallTime last;
    std::chrono::milliseconds since;
    bool skip;
  } cases[] = {
      {false, true, 10, 20, "mid line", t0, 100ms, true},
      {false, true, 10, 20, "mid line", t0, 499ms, true},
      {false, true, 10, 20, "mid line", t0, 500ms, false},
      {false, true, 10, 20, "line end\n", t0, 100ms, false},
      {true, true, 10, 20, "mid line", t0, 100ms, false},
      {false, false, 10, 20, "mid line", t0, 100ms, false},
      {false, true, 0, 20, "mid line", t0, 100ms, false},
      {false, true, 20, 20, "mid line", t0, 100ms, false},
      {false, true, 10, 20, "", t0, 100ms, false},
      {false, true, 10, 20, "mid line", WallTime{}, 100ms, false},
  };
  for (const auto& c : cases) {
    // For a reply never rendered the present is counted from t0, not from the zero time, which
    // would put the call 100 ms after the zero time.
    const WallTime now = (c.last == WallTime{} ? t0 : c.last) + c.since;
    EXPECT_EQ(
        streamingSkipMidLine(c.done, c.sameWidth, c.cachedLen, c.currentLen, c.text, c.last, now),
        c.skip)
        << c.text << " " << c.since.count();
  }
}

// A virtual terminal that records whether anything set the window title.
class titleWatchingScreen {
 public:
  // The parameters here are columns then rows, while vterm_new takes rows first.
  titleWatchingScreen(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    // Without UTF-8 mode the bytes of characters such as "␛" would be read one by one, and the
    // text searched for would not be found.
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm keeps the pointer to this table and does not copy it, so the table must outlive the
    // screen; static storage sees to that.
    static const VTermScreenCallbacks cbs{.settermprop = onProp};
    vterm_screen_set_callbacks(screen_, &cbs, this);
    vterm_screen_reset(screen_, 1);
  }
  // The screen belongs to the terminal and is released with it, so screen_ is not freed
  // separately.
  ~titleWatchingScreen() { vterm_free(vt_); }
  void feed(std::string_view bytes) {
    std::string crlf;
    // On a terminal a line feed moves down but keeps the column. The added "\r" starts each row at
    // the left edge.
    for (char c : bytes) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    vterm_input_write(vt_, crlf.data(), crlf.size());
  }
  std::string row(int r) const {
    std::string out;
    // 200 is only an upper bound; the loop ends earlier, when the cell lies outside the screen. A
    // wide character moves the column by two, which skips its second cell.
    for (int col = 0; col < 200;) {
      VTermScreenCell cell{};
      if (!vterm_screen_get_cell(screen_, VTermPos{r, col}, &cell)) break;
      if (cell.chars[0] == 0) out += ' ';
      // A cell can hold a base character and combining marks, ended by a 0 when there are fewer
      // than the maximum.
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        base::AppendRune(out, cell.chars[i]);
      }
      col += cell.width > 0 ? cell.width : 1;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  bool titleSet = false;

 private:
  static int onProp(VTermProp prop, VTermValue*, void* user) {
    // Titles and icon names arrive as separate properties, so both are watched. The flag is never
    // cleared, which means one change at any point is remembered.
    if (prop == VTERM_PROP_TITLE || prop == VTERM_PROP_ICONNAME) {
      static_cast<titleWatchingScreen*>(user)->titleSet = true;
    }
    return 1;
  }
  VTerm* vt_;
  VTermScreen* screen_;
};

TEST_F(RenderItemTest, HostileOutputStaysOnScreenAsText) {
  // The text mixes a clipboard sequence (OSC 52), a title change (OSC 2), and a screen clear with
  // a cursor home. Plain words stand between them, so that what is drawn can be recognised.
  const std::string hostile =
      "before \x1b]52;c;cm0gLXJmIH4=\x07 clip \x1b]2;owned\x07 title \x1b[2J\x1b[H cleared";
  add(m, itemBuilder(itemToolCall, "command=cat x").tool("shell", "h").done());
  add(m, itemBuilder(itemToolResult, hostile).id("h").done());
  add(m, itemBuilder(itemToolResult, "1\t" + hostile).id("h2").done());
  add(m, itemBuilder(itemAssistant, hostile).done());
  add(m, itemBuilder(itemThinking, hostile).level(4).done());
  add(m, itemBuilder(itemSystem, hostile).done());
  add(m, itemBuilder(itemError, hostile));
  add(m, itemBuilder(itemToolCall, "command=" + hostile).tool("shell").level(4).done());
  add(m, itemBuilder(itemUser, hostile));
  for (int level : {3, 4}) {
    std::string bytes;
    for (int i = 0; i < static_cast<int>(m.items.size()); ++i) {
      auto& item = m.items[static_cast<size_t>(i)];
      // The larger of the two levels is kept, so items built at level 4 stay expanded in the first
      // pass; in the second pass all items are at least at 4.
      item.DisplayLevel = std::max(level, item.DisplayLevel);
      bytes += render(i);
    }
    EXPECT_EQ(bytes.find("\x1b]52"), std::string::npos) << testitems::visibleEscapes(bytes);
    EXPECT_EQ(bytes.find("\x1b]2;"), std::string::npos);
    EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
    // The 60 rows have to hold everything drawn, because scrolling would also push "first row" off
    // the top and fail the check below.
    titleWatchingScreen screen(80, 60);
    screen.feed("first row\n");
    screen.feed(bytes);
    EXPECT_EQ(screen.row(0), "first row") << "the screen was not cleared";
    EXPECT_FALSE(screen.titleSet);
    int shown = 0;
    for (int r = 0; r < 60; ++r) {
      // Only a row holding the whole text counts, with "␛" and "␇" in place of the control
      // characters. An occurrence split by wrapping is missed, so the check asks for a minimum and
      // not an exact number.
      if (screen.row(r).find("␛]52;c;cm0gLXJmIH4=␇ clip") != std::string::npos) ++shown;
    }
    EXPECT_GE(shown, 5) << "the sequences are shown as text";
  }
}

}  // namespace
}  // namespace lumect::tui
