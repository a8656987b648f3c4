#include "tui/composer/composer_size.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_agent_session.h"
#include "tui/composer/prompt_history.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"

namespace lumect::tui {
namespace {

std::string composerLinesOf(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "x" : "\nx";
  return out;
}

TEST(ComposerSizeTest, CountWrappedLines) {
  const struct {
    std::string line;
    int width;
    int want;
  } cases[] = {
      {"", 5, 1},
      {"hello world", 11, 2},  // 5 + 1 + 5 does not fit strictly
      {"hello world", 12, 1},
      {"    ", 3, 2},                 // trailing blanks wrap cell by cell
      {std::string(30, 'w'), 10, 1},  // words are never split
      {std::string(12, 'w') + " ab", 10, 2},
      {"ab\tcd ef", 6, 2},            // a tab separates words like a space
      {"\x1b[1mab\x1b[0m cd", 6, 1},  // escape sequences take no room
      {"中中 中中", 9, 2},            // wide characters count two cells
      {"a b c d e f", 4, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countWrappedLines(c.line, c.width), c.want) << c.line << " @" << c.width;
  }
}

TEST(ComposerSizeTest, HeightFollowsTheTextUpToTheWindowLessNine) {
  testing::Transcript t;
  model& m = t.m;
  m.width = 80;
  m.composer.input.SetWidth(78);
  const struct {
    int height;
    std::string queued;
    std::string text;
    int want;
  } cases[] = {
      {40, "", composerLinesOf(100), 31},
      {40, "a\nb\nc", composerLinesOf(100), 27},  // the queue panel takes 4 rows
      {9, "", composerLinesOf(5), 1},
      {40, "", composerLinesOf(5), 5},
      {40, "", std::string(100, 'w') + " " + std::string(100, 'w'), 2},
      {40, "", "", 1},
  };
  for (const auto& c : cases) {
    m.height = c.height;
    m.composer.queuedPrompt = c.queued;
    m.composer.input.SetValue(c.text);
    m.autoResizeInput();
    EXPECT_EQ(m.composer.input.Height(), c.want) << c.height << " " << c.queued;
  }
  m.height = 9;
  EXPECT_EQ(maxInputHeight(m.composer, m.width, m.height), 1);
}

TEST(ComposerSizeTest, GrowingKeepsTheCursorWhereItWas) {
  testing::Transcript t;
  model& m = t.m;
  m.width = 80;
  m.height = 40;
  m.composer.input.SetWidth(78);
  m.composer.input.SetHeight(1);
  m.composer.input.SetValue("first\nsecond line\nthird");
  m.composer.input.SetCursor(1, 4);
  m.autoResizeInput();
  EXPECT_EQ(m.composer.input.Height(), 3);
  EXPECT_EQ(m.composer.input.Line(), 1);
  EXPECT_EQ(m.composer.input.Column(), 4);
}

TEST(ComposerSizeTest, LongPastesBecomeNumberedPlaceholders) {
  testing::Transcript t;
  model& m = t.m;
  m.width = 80;
  m.height = 40;
  m.composer.input.SetWidth(78);
  m.composer.input.Focus();
  const auto paste = [&m](std::string text) { m.Update(ui::Msg(ui::PasteMsg{std::move(text)})); };

  const std::string exact(512, 'a');
  paste(exact);
  EXPECT_EQ(m.composer.input.Value(), exact);
  EXPECT_TRUE(m.composer.pastedTexts.empty());

  m.composer.input.Reset();
  const std::string long1(513, 'b');
  paste(long1);
  EXPECT_EQ(m.composer.input.Value(), "[Pasted #1]");
  const std::string long2 = std::string(300, 'c') + "\n" + std::string(300, 'd') + "\nend";
  paste(" ");  // a short paste goes in as it is
  paste(long2);
  EXPECT_EQ(m.composer.input.Value(), "[Pasted #1] [Pasted #2 +2 lines]");
  EXPECT_EQ(m.composer.pasteCount, 2);
  EXPECT_EQ(m.composer.pastedTexts, (std::map<std::string, std::string>{
                                        {"[Pasted #1]", long1}, {"[Pasted #2 +2 lines]", long2}}));
  EXPECT_EQ(m.composer.input.Height(), 1);  // the placeholders, not the pasted text, are sized
}

// Submitting sends every placeholder expanded, as often as it occurs, and records that text.
TEST(ComposerSizeTest, SubmitExpandsPlaceholdersForTheAgentAndTheHistory) {
  testing::Transcript t;
  model& m = t.m;
  auto fake = std::make_shared<testsupport::FakeAgentSession>();
  m.agentSession = fake;
  m.composer.input.SetWidth(40);
  m.composer.input.Focus();
  m.composer.promptHist = std::make_shared<promptHistory>();  // no path: kept in memory only
  m.composer.pastedTexts = {{"[Pasted #1]", "AAA"}, {"[Pasted #2 +1 lines]", "B\nB"}};
  m.composer.input.SetValue("x [Pasted #1] [Pasted #2 +1 lines] [Pasted #1]");
  m.handleKey(testkeys::key("enter"));
  const std::string sent = "x AAA B\nB AAA";
  ASSERT_EQ(fake->CallsNamed("Prompt").size(), 1u);
  EXPECT_EQ(fake->CallsNamed("Prompt")[0].Text, sent);
  ASSERT_EQ(m.composer.promptHist->entries.size(), 1u);
  EXPECT_EQ(m.composer.promptHist->entries[0].Text, sent);
  EXPECT_TRUE(m.composer.pastedTexts.empty());
}

// A press that put the cursor on any character of a placeholder expands it; just after its
// closing bracket, or before it, it does not.
TEST(ComposerSizeTest, ClickInsideAPlaceholderExpandsIt) {
  const std::string ph = "[Pasted #1 +1 lines]";
  const std::string line = "é " + ph + " z";  // columns count characters, not bytes
  const int start = 2;
  const int end = start + static_cast<int>(ph.size());
  const struct {
    int col;
    bool expands;
  } cases[] = {{start, true}, {start + 5, true},  {end - 1, true},
               {end, false},  {start - 1, false}, {0, false}};
  for (const auto& c : cases) {
    testing::Transcript t;
    model& m = t.m;
    m.height = 40;
    m.composer.input.SetWidth(60);
    m.composer.pastedTexts = {{ph, "one\ntwo"}};
    m.composer.input.SetValue("top\n" + line);
    m.composer.input.SetCursor(1, c.col);
    EXPECT_EQ(m.expandComposerPasteAtCursor(), c.expands) << c.col;
    if (c.expands) {
      EXPECT_EQ(m.composer.input.Value(), "top\né one\ntwo z");
      EXPECT_TRUE(m.composer.pastedTexts.empty());
      EXPECT_EQ(m.composer.input.Height(), 3);
    } else {
      EXPECT_EQ(m.composer.input.Value(), "top\n" + line);
      EXPECT_EQ(m.composer.pastedTexts.size(), 1u);
    }
  }

  testing::Transcript t;
  model& m = t.m;
  m.composer.input.SetValue(ph);
  EXPECT_FALSE(m.expandComposerPasteAtCursor());  // nothing pasted
  m.composer.pastedTexts = {{ph, "x"}};
  m.expandComposerPaste("[Pasted #9]");
  EXPECT_EQ(m.composer.input.Value(), ph);  // an unknown placeholder stays text
  EXPECT_EQ(m.composer.pastedTexts.size(), 1u);
}

}  // namespace
}  // namespace lumect::tui
