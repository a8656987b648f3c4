/*
 * Drives the text area as a program would: key names become key presses, go through Update, and
 * the text, cursor and drawn rows are compared with what is expected. Small helpers build a
 * focused area, send keys in order and read back the visible rows. The cases cover the default and
 * replaced keys, wrapping, vertical moves, clicks, scrolling and pasting.
 */
#include "ui/textarea.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "ui/text.h"

namespace lumect::ui {
namespace {

// A key press from its name: modifiers joined by "+", then a named key or one character.
KeyPressMsg key(std::string_view name) {
  // Only an unmodified character carries text, as Update inserts the text of a press that matches
  // no binding. Named keys carry none, except the space key.
  KeyPressMsg k;
  std::string_view rest = name;
  const std::pair<std::string_view, uint16_t> mods[] = {
      {"ctrl+", ModCtrl}, {"alt+", ModAlt}, {"shift+", ModShift}, {"super+", ModSuper}};
  // Repeats until no prefix matches, so modifiers may come in any order. It stops at one remaining
  // character, which is then the key itself.
  for (bool found = true; found && rest.size() > 1;) {
    found = false;
    for (auto [prefix, bit] : mods) {
      if (rest.starts_with(prefix)) {
        k.mod |= bit;
        rest.remove_prefix(prefix.size());
        found = true;
      }
    }
  }
  const std::pair<std::string_view, char32_t> named[] = {
      {"enter", KeyEnter}, {"backspace", KeyBackspace}, {"delete", KeyDelete},
      {"left", KeyLeft},   {"right", KeyRight},         {"up", KeyUp},
      {"down", KeyDown},   {"home", KeyHome},           {"end", KeyEnd},
      {"pgup", KeyPgUp},   {"pgdown", KeyPgDown},       {"space", KeySpace}};
  for (auto [n, code] : named) {
    if (rest == n) k.code = code;
  }
  if (k.code == KeyNone) {
    // No named key matched, so the rest is read as one character: "alt+<" gives the alt modifier
    // and "<", with no text.
    k.code = base::DecodeRune(rest).rune;
    if (k.mod == 0) k.text = std::string(rest);
  }
  if (k.code == KeySpace && k.mod == 0) k.text = " ";
  return k;
}

TextArea area(int width = 40) {
  TextArea t;
  t.SetWidth(width);
  // Ten rows hold the texts of most cases without scrolling; focus is needed because Update
  // ignores keys and pastes without it.
  t.SetHeight(10);
  t.Focus();
  return t;
}

void press(TextArea& t, const std::vector<std::string>& keys) {
  // Drops the commands that Update returns, so a key whose effect comes through a command needs a
  // direct call.
  for (const auto& k : keys) t.Update(key(k));
}

TEST(TextAreaTest, DefaultKeys) {
  const struct {
    std::string name;
    std::string start;  // cursor at its end
    std::vector<std::string> keys;
    std::string want;
    int line, col;
  } cases[] = {
      {"typing", "", {"h", "i", "space", "!"}, "hi !", 0, 4},
      {"insert in the middle", "hello", {"left", "left", "X"}, "helXlo", 0, 4},
      {"backspace joins lines", "ab\ncd", {"home", "backspace"}, "abcd", 0, 2},
      {"ctrl+h is backspace", "abc", {"ctrl+h"}, "ab", 0, 2},
      {"delete joins the next line", "a\nb", {"alt+<", "delete"}, "\nb", 0, 0},
      {"delete at line end", "a\nb", {"alt+<", "end", "delete"}, "ab", 0, 1},
      {"word backward delete", "one two", {"ctrl+w"}, "one ", 0, 4},
      {"word forward delete", "one two", {"home", "alt+d"}, " two", 0, 0},
      {"after cursor", "one two", {"home", "right", "ctrl+k"}, "o", 0, 1},
      {"before cursor", "one two", {"left", "left", "left", "ctrl+u"}, "two", 0, 0},
      {"word moves",
       "one two three",
       {"alt+b", "alt+b", "X", "alt+f", "Y"},
       "one XtwoY three",
       0,
       9},
      {"word moves cross lines", "one\ntwo", {"alt+<", "alt+f", "alt+f", "Z"}, "one\ntwoZ", 1, 4},
      {"upper, capitalize, lower",
       "one two THREE",
       {"home", "alt+u", "alt+c", "alt+l"},
       "ONE Two three",
       0,
       13},
      {"transpose at the end", "ab", {"ctrl+t"}, "ba", 0, 2},
      {"transpose in the middle", "abc", {"left", "ctrl+t"}, "acb", 0, 3},
      {"enter is a newline by default", "a", {"enter", "b"}, "a\nb", 1, 1},
      {"input begin and end", "a\nbc", {"ctrl+home", "X", "ctrl+end", "Y"}, "Xa\nbcY", 1, 3},
      {"right wraps to the next line", "a\nb", {"alt+<", "right", "right"}, "a\nb", 1, 0},
      {"left wraps to the previous line", "a\nb", {"home", "left"}, "a\nb", 0, 1},
      {"ctrl+a and ctrl+e", "abc", {"ctrl+a", "X", "ctrl+e", "Y"}, "XabcY", 0, 5},
  };
  for (const auto& c : cases) {
    TextArea t = area();
    // SetValue leaves the cursor at the end, which is where the keys of each case begin. For "one
    // two three", two alt+b go from 13 to 8 and 4, X makes it 5, alt+f reaches 8 and Y ends at 9.
    t.SetValue(c.start);
    press(t, c.keys);
    EXPECT_EQ(t.Value(), c.want) << c.name;
    EXPECT_EQ(t.Line(), c.line) << c.name;
    EXPECT_EQ(t.Column(), c.col) << c.name;
  }
}

TEST(TextAreaTest, ReplacedKeyMap) {
  TextArea t = area();
  // The list is replaced as a whole, so "enter" and "ctrl+m" stop working for this action.
  t.KeyMap.InsertNewline.keys = {"shift+enter", "alt+enter"};
  t.KeyMap.LineStart.keys = {"home", "super+left"};
  t.KeyMap.DeleteBeforeCursor.keys = {"ctrl+u", "super+backspace"};
  t.KeyMap.WordForward.keys = {"alt+right", "ctrl+right", "alt+f"};
  t.SetValue("one two");
  press(t, {"enter"});  // no longer a newline: nothing happens
  EXPECT_EQ(t.Value(), "one two");
  press(t, {"shift+enter", "x", "alt+enter", "y"});
  EXPECT_EQ(t.Value(), "one two\nx\ny");
  // Goes to the start of "y", then past it, and deletes back to the line's start, which leaves the
  // third line empty.
  press(t, {"super+left", "ctrl+right", "super+backspace"});
  EXPECT_EQ(t.Value(), "one two\nx\n");
  t.Blur();
  press(t, {"z"});
  EXPECT_EQ(t.Value(), "one two\nx\n") << "a blurred area takes no keys";
}

// The visible rows of an area without prompt, trailing blanks dropped.
std::vector<std::string> rowsOf(const TextArea& t) {
  // Reads what View draws, so the space that wrapping keeps at the end of a row is trimmed with
  // the padding. Blank rows between others stay; those at the end go.
  std::vector<std::string> out;
  const std::string v = t.View();
  for (size_t start = 0;;) {
    const size_t nl = v.find('\n', start);
    std::string row = v.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(TextAreaTest, SoftWrapByWords) {
  const struct {
    std::string text;
    int width;
    std::vector<std::string> rows;
  } cases[] = {
      {"hello world foo", 10, {"hello", "world foo"}},
      {"abcdefghijklmno", 10, {"abcdefghij", "klmno"}},
      {"日本語日本語", 10, {"日本語日本", "語"}},
      {"a b c d e f g h i j k", 10, {"a b c d e", "f g h i j", "k"}},
      {"short\n\nlines", 10, {"short", "", "lines"}},
  };
  for (const auto& c : cases) {
    TextArea t = area(c.width);
    t.SetValue(c.text);
    // In the wide-character case five characters of two cells fill the ten, and the sixth starts a
    // new row.
    EXPECT_EQ(rowsOf(t), c.rows) << c.text;
    for (const auto& row : rowsOf(t)) EXPECT_LE(Width(row), c.width) << c.text;
  }

  // A full row leaves the cursor a row of its own.
  TextArea t = area(10);
  t.SetValue("abcdefghij");
  // Asks for the line info because rowsOf would drop the extra empty row. The rows are [0,10) and
  // [10,10), and column 10 falls in the second.
  const LineInfo info = t.GetLineInfo();
  EXPECT_EQ(info.Height, 2);
  EXPECT_EQ(info.RowOffset, 1);
  EXPECT_EQ(info.CharOffset, 0);
  ASSERT_TRUE(t.CursorPosition());
  EXPECT_EQ(t.CursorPosition()->y, 1);
  EXPECT_EQ(t.CursorPosition()->x, 0);
}

TEST(TextAreaTest, VerticalMovesKeepTheRememberedColumn) {
  TextArea t = area(20);
  t.SetValue("a long first line\nab\nanother long line");
  // At 20 cells none of the three lines wraps, so each down or up changes the line.
  press(t, {"ctrl+home", "right", "right", "right", "right", "right", "right", "right"});
  ASSERT_EQ(t.Column(), 7);
  // The first vertical move remembers offset 7; "ab" has just two cells, so the cursor stops at
  // its end while the 7 is kept.
  press(t, {"down"});
  EXPECT_EQ(t.Line(), 1);
  EXPECT_EQ(t.Column(), 2);  // the short line's end
  press(t, {"down"});
  EXPECT_EQ(t.Line(), 2);
  EXPECT_EQ(t.Column(), 7);  // back at the remembered column
  press(t, {"left", "up"});
  EXPECT_EQ(t.Column(), 2) << "a horizontal move forgets the old column";
  t.SetCursor(0, 99);
  // The column is clamped to the 17 characters of the first line.
  EXPECT_EQ(t.Column(), 17);
  press(t, {"down", "down"});
  EXPECT_EQ(t.Column(), 17);
  // Setting the cursor drops the remembered 17, so moving up lands in column 1.
  t.SetCursor(1, 1);
  press(t, {"up"});
  EXPECT_EQ(t.Column(), 1);

  // Wrapped rows count as rows.
  TextArea w = area(10);
  w.SetValue("hello world foo");
  w.MoveToBegin();
  // Offset 2 in the first row becomes column 6 + 2 = 8 in the second row of the same line.
  press(w, {"right", "right", "down"});
  EXPECT_EQ(w.Line(), 0);
  EXPECT_EQ(w.Column(), 8);  // "world foo" starts at 6
  press(w, {"up"});
  EXPECT_EQ(w.Column(), 2);
}

TEST(TextAreaTest, PromptClicksAndScrolling) {
  TextArea t = area(12);
  // The prompt takes 2 of the 12 cells, which leaves 10 for the text.
  t.SetPromptFunc(2, [](int row) { return row == 0 ? std::string("❯ ") : std::string("  "); });
  t.SetHeight(2);
  t.SetValue("one two three fou");  // rows: "one two ", "three fou"
  EXPECT_EQ(rowsOf(t), (std::vector<std::string>{"❯ one two", "  three fou"}));
  ASSERT_TRUE(t.CursorPosition());
  // The second row starts at column 8 and the cursor is at 17, so it stands 9 cells into the text,
  // after the prompt's 2.
  EXPECT_EQ(t.CursorPosition()->x, 2 + 9);
  EXPECT_EQ(t.CursorPosition()->y, 1);

  // Cell 4 less the prompt's 2 gives offset 2 in the first row.
  t.ClickAt(4, 0);  // on "e" of "one"
  EXPECT_EQ(t.Line(), 0);
  EXPECT_EQ(t.Column(), 2);
  t.ClickAt(40, 1);  // past the end of the second row
  EXPECT_EQ(t.Column(), 17);
  // Cell 0 lies in the prompt, so the offset is held at 0, and row 9 is held at the last row,
  // which starts at column 8.
  t.ClickAt(0, 9);  // below the text: the last row
  EXPECT_EQ(t.Column(), 8);

  // More lines than rows: the view follows the cursor; the prompt goes by the row's number.
  t.SetValue("1\n2\n3\n4\n5");
  // The cursor is on row 4 of 0 to 4, so with two rows shown the view starts at row 3; neither row
  // is number 0, so both get the blank prompt.
  EXPECT_EQ(rowsOf(t), (std::vector<std::string>{"  4", "  5"}));
  EXPECT_EQ(t.CursorPosition()->y, 1);
  press(t, {"ctrl+home"});
  EXPECT_EQ(rowsOf(t), (std::vector<std::string>{"❯ 1", "  2"}));
  EXPECT_EQ(t.CursorPosition()->y, 0);
  t.Blur();
  EXPECT_FALSE(t.CursorPosition());
}

TEST(TextAreaTest, PasteAndClipboard) {
  TextArea t = area();
  t.Update(PasteMsg{"a\tb\x07\nc"});
  EXPECT_EQ(t.Value(), "a    b\nc") << "tabs widened, other controls dropped";
  EXPECT_FALSE(t.Update(key("ctrl+v"))) << "no clipboard reader: nothing";
  t.ClipboardReader = [] { return std::string("from clipboard"); };
  Cmd cmd = t.Update(key("ctrl+v"));
  ASSERT_TRUE(cmd);
  // Runs the command by hand, as the program's loop would. The text area changes only when the
  // resulting message is passed to Update.
  const Msg m = cmd();
  ASSERT_TRUE(m.Is<PasteMsg>());
  EXPECT_EQ(m.As<PasteMsg>()->content, "from clipboard");
}

}  // namespace
}  // namespace lumect::ui
