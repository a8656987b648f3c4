#include "tui/composer/vim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_agent_session.h"
#include "tui/model/model.h"
#include "tui/screen/test_keys.h"
#include "ui/textarea.h"

namespace lumect::tui {
namespace {

// A composer as the interface has it, holding text with the cursor at a character offset.
struct VimComposer {
  vimState s{.enabled = true, .mode = vimMode::Normal};
  ui::TextArea input;

  VimComposer(const std::string& text, int offset) {
    input.SetWidth(60);
    input.SetHeight(6);
    input.Focus();
    input.SetValue(text);
    setCursorOffset(input, offset);
  }
  // Keys one character each; "<name>" is a named key such as "<esc>".
  void keys(std::string_view seq) {
    while (!seq.empty()) {
      size_t n = 1;
      if (seq.front() == '<' && seq.find('>') != std::string_view::npos) n = seq.find('>') + 1;
      const std::string_view k = n > 1 ? seq.substr(1, n - 2) : seq.substr(0, 1);
      EXPECT_TRUE(handleVimKey(s, input, k)) << k;
      seq.remove_prefix(n);
    }
  }
};

std::string vimModeName(vimMode m) {
  return m == vimMode::Normal ? "NORMAL" : m == vimMode::Visual ? "VISUAL" : "INSERT";
}

TEST(VimEditing, NormalAndVisualSequences) {
  const std::string twelve = "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11";
  const struct {
    const char* what;
    std::string text;
    int offset;
    const char* keys;
    std::string want;
    int wantRow, wantCol;
    vimMode wantMode = vimMode::Normal;
  } cases[] = {
      {"count before the operator", "one two three four five", 0, "3dw", "four five", 0, 0},
      {"count after the operator", "one two three four five", 0, "d3w", "four five", 0, 0},
      {"both counts multiply", "a b c d e f g h", 0, "2d3w", "g h", 0, 0},
      {"dw on the last word runs to the end", "one two", 4, "dw", "one ", 0, 4},
      {"dw at the very end changes nothing", "one two", 7, "dw", "one two", 0, 7},
      {"de takes the word's last character", "hello world", 0, "de", " world", 0, 0},
      {"cw deletes and inserts", "hello world", 0, "cw", "world", 0, 0, vimMode::Insert},
      {"gg goes to the beginning", "ab\ncd\nef", 7, "gg", "ab\ncd\nef", 0, 0},
      {"a count before gg is dropped", "ab\ncd\nef", 7, "5gg", "ab\ncd\nef", 0, 0},
      {"dgg deletes nothing", "ab\ncd\nef", 7, "dgg", "ab\ncd\nef", 0, 0},
      {"G goes to the end", "ab\ncd", 0, "G", "ab\ncd", 1, 2},
      {"x at the end of a line joins the next", "ab\ncd", 0, "$x", "abcd", 0, 2},
      {"x with a count", "abcdef", 1, "3x", "aef", 0, 1},
      {"a count beyond the text stops at its end", "abc", 0, "99999999999x", "", 0, 0},
      {"dd on the only line clears it", "hello", 2, "dd", "", 0, 0},
      {"dd on the last line moves up", "a\nb\nc", 5, "dd", "a\nb", 1, 0},
      {"dd in the middle keeps the row", "a\nb\nc", 2, "dd", "a\nc", 1, 0},
      {"2dd and d2d", "a\nb\nc\nd", 0, "2ddd2d", "", 0, 0},
      {"o opens a line below", "ab\ncd", 1, "o", "ab\n\ncd", 1, 0, vimMode::Insert},
      {"O opens a line above", "ab\ncd", 4, "O", "ab\n\ncd", 1, 0, vimMode::Insert},
      {"visual forwards, both ends included", "abcdef", 1, "vlld", "aef", 0, 1},
      {"visual backwards deletes the same", "abcdef", 3, "vhhd", "aef", 0, 1},
      {"visual x across a line break", "ab\ncd", 1, "vjx", "a", 0, 1},
      {"visual c inserts", "abcdef", 0, "vc", "bcdef", 0, 0, vimMode::Insert},
      {"yy copies and changes nothing", "ab\ncd", 4, "yy", "ab\ncd", 1, 1},
      {"visual y changes nothing", "abcdef", 1, "vly", "abcdef", 0, 2},
      {"yw only moves to the range's start", "one two", 5, "yb", "one two", 0, 4},
      {"D cuts the line at the cursor", "abc\ndef", 1, "D", "a\ndef", 0, 1},
      {"C cuts and inserts", "abc", 1, "C", "a", 0, 1, vimMode::Insert},
      {"0 with an empty buffer", "abc", 2, "0", "abc", 0, 0},
      {"10j moves ten lines", twelve, 0, "10j", twelve, 10, 0},
      {"^ skips the indent", "   ab", 5, "^", "   ab", 0, 3},
      {"A and I", "ab", 1, "A", "ab", 0, 2, vimMode::Insert},
      {"w stops at a blank line", "a\n\nb", 0, "w", "a\n\nb", 1, 0},
      {"b and e", "one two", 7, "bbe", "one two", 0, 2},
      {"enter does nothing", "ab\ncd", 0, "<enter>", "ab\ncd", 0, 0},
      {"an operator before i is dropped", "ab", 0, "di", "ab", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VimComposer v(c.text, c.offset);
    v.keys(c.keys);
    EXPECT_EQ(v.input.Value(), c.want);
    EXPECT_EQ(v.input.Line(), c.wantRow);
    EXPECT_EQ(v.input.Column(), c.wantCol);
    EXPECT_EQ(vimModeName(v.s.mode), vimModeName(c.wantMode));
    if (c.wantMode == vimMode::Normal) {
      EXPECT_EQ(v.s.buffer, "");
    }
  }
}

TEST(VimEditing, InsertTakesOnlyEscAndDisabledTakesNothing) {
  VimComposer v("ab", 2);
  v.s.mode = vimMode::Insert;
  EXPECT_FALSE(handleVimKey(v.s, v.input, "x"));
  EXPECT_FALSE(handleVimKey(v.s, v.input, "enter"));
  EXPECT_TRUE(handleVimKey(v.s, v.input, "esc"));
  EXPECT_EQ(v.s.mode, vimMode::Normal);

  v.s.enabled = false;
  EXPECT_FALSE(handleVimKey(v.s, v.input, "x"));
  EXPECT_EQ(v.input.Value(), "ab");
}

TEST(VimEditing, PendingKeysWaitInTheBuffer) {
  VimComposer v("one two three", 0);
  v.keys("2d");
  EXPECT_EQ(v.s.buffer, "2d");
  v.keys("3");
  EXPECT_EQ(v.s.buffer, "2d3");
  v.keys("<esc>");
  EXPECT_EQ(v.s.buffer, "");
  EXPECT_EQ(v.input.Value(), "one two three");
}

TEST(VimEditing, OffsetsCountCharactersNotBytes) {
  VimComposer v("äö ü\nß", 0);
  v.keys("w");
  EXPECT_EQ(cursorOffset(v.input), 3);
  v.keys("j0x");
  EXPECT_EQ(v.input.Value(), "äö ü\n");
}

// The controller side: in NORMAL mode Enter submits nothing, ctrl+ chords still reach the main
// screen, and "/vim" switches the layer.
TEST(VimEditing, ControllerRoutesKeysThroughTheLayer) {
  model m;
  m.width = 80;
  m.height = 24;
  m.composer.input.SetWidth(60);
  m.composer.input.Focus();
  auto fake = std::make_shared<testsupport::FakeAgentSession>();
  m.agentSession = fake;
  m.SetVimMode(true);
  m.composer.input.SetValue("hello world");
  (void)m.handleKey(testkeys::key("enter"));
  EXPECT_EQ(m.composer.input.Value(), "hello world");
  (void)m.handleKey(testkeys::key("0"));
  (void)m.handleKey(testkeys::key("d"));
  (void)m.handleKey(testkeys::key("w"));
  EXPECT_EQ(m.composer.input.Value(), "world");
  (void)m.handleKey(testkeys::key("ctrl+c"));
  EXPECT_EQ(m.composer.input.Value(), "");

  m.SetVimMode(false);
  m.composer.input.SetValue("/vim");
  (void)m.handleKey(testkeys::key("enter"));
  EXPECT_TRUE(m.composer.vim.enabled);
  EXPECT_EQ(m.composer.vim.mode, vimMode::Normal);
  ASSERT_FALSE(m.items.empty());
  EXPECT_EQ(m.items.back().Text, "Vim mode ON");
}

}  // namespace
}  // namespace lumect::tui
