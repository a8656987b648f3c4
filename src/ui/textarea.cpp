/*
 * Holds editable text as lines of characters with one cursor, and turns them into a fixed number
 * of terminal rows. Keys and pastes enter through Update, which edits the lines and cursor and
 * then calls settle to bring the scroll position in line; View and CursorPosition read the result.
 * Wrapped rows are not stored: wrap works them out from the text and width on each call, and
 * moves, clicks and drawing share it, so they agree on where a row starts. The private editing and
 * movement helpers do not call settle, so their callers must.
 */
#include "ui/textarea.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"
#include "ui/key.h"
#include "ui/text.h"

namespace lumect::ui {
namespace {

// Reserves one byte per character, which is enough for ASCII; other characters make the string
// grow.
std::string toUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) base::AppendRune(out, r);
  return out;
}

// Adds the widths of the characters from "from" up to but not including "to". A combining mark
// adds 0, so e followed by U+0301 counts as 1. The range is not checked, so callers must keep it
// within the line.
int cells(const std::u32string& line, int from, int to) {
  int w = 0;
  for (int i = from; i < to; ++i) w += RuneWidth(line[static_cast<size_t>(i)]);
  return w;
}

// Decides both where a row may break and where a word ends. Other Unicode spaces, such as the
// ideographic space, count as part of a word.
bool isSpace(char32_t r) {
  return r == ' ' || r == '\t';
}

// A mode other than 1 or 2 gives lower case. One character maps to one character, so a line keeps
// its length and the columns in it stay valid.
char32_t mapCase(char32_t r, int mode) {
  const auto cp = static_cast<utf8proc_int32_t>(r);
  if (mode == 1) return static_cast<char32_t>(utf8proc_toupper(cp));
  if (mode == 2) return static_cast<char32_t>(utf8proc_totitle(cp));
  return static_cast<char32_t>(utf8proc_tolower(cp));
}

}  // namespace

// Starts with one empty line. lines_ must never become empty, because lines_[row_] is read without
// a check throughout.
TextArea::TextArea() : lines_(1) {}

void TextArea::SetPrompt(std::string prompt) {
  prompt_ = std::move(prompt);
  // The function takes precedence over the string in PromptWidth and promptFor, so the new prompt
  // would not show while one is set.
  promptFunc_ = nullptr;
  settle();
}

void TextArea::SetPromptFunc(int width, std::function<std::string(int)> fn) {
  promptFunc_ = std::move(fn);
  // The width is taken as given and not measured, so fn has to return strings of that many cells,
  // or the text and the cursor drift apart. An empty fn brings back the string prompt.
  promptFuncWidth_ = std::max(width, 0);
  settle();
}

int TextArea::PromptWidth() const {
  return promptFunc_ ? promptFuncWidth_ : ui::Width(prompt_);
}

std::string TextArea::promptFor(int row) const {
  return promptFunc_ ? promptFunc_(row) : prompt_;
}

int TextArea::textWidth() const {
  // Stays at 1 even when the prompt fills the whole area, so wrap has a positive width to work
  // with.
  return std::max(1, width_ - PromptWidth());
}

void TextArea::SetWidth(int w) {
  width_ = std::max(w, 0);
  settle();
}

void TextArea::SetHeight(int h) {
  h = std::max(h, 1);
  if (maxHeight_ > 0) h = std::min(h, maxHeight_);
  height_ = h;
  settle();
}

void TextArea::SetMaxHeight(int h) {
  maxHeight_ = std::max(h, 0);
  // Runs the current height through the new limit. The height asked for earlier is not kept: 10
  // cut to 4 stays 4 when the limit is raised again.
  SetHeight(height_);
}

// ---- text

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += toUtf8(lines_[i]);
  }
  return out;
}

std::string TextArea::LineText(int row) const {
  if (row < 0 || row >= LineCount()) return {};
  return toUtf8(lines_[static_cast<size_t>(row)]);
}

int TextArea::Length() const {
  // Starts from the number of line breaks, one fewer than the lines: "a\nbc" gives 1 + 1 + 2 = 4.
  int n = LineCount() - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::Reset() {
  // Leaves one empty line, not none. That makes a single row, for which scroll position 0 is
  // right, so settle is not needed.
  lines_.assign(1, {});
  row_ = col_ = 0;
  scroll_ = 0;
  remembered_.reset();
}

void TextArea::SetValue(std::string_view text) {
  Reset();
  // Goes through the same filter as typed text, so Value may differ from what was passed in, for
  // example where tabs became spaces.
  InsertString(text);
}

void TextArea::InsertString(std::string_view text) {
  std::u32string chunk;
  // Puts the collected characters in at the cursor and moves it past them. The line is looked up
  // on each call, because a line break changes row_ and may move the vector's storage.
  auto flush = [&] {
    auto& line = lines_[static_cast<size_t>(row_)];
    line.insert(static_cast<size_t>(col_), chunk);
    col_ += static_cast<int>(chunk.size());
    chunk.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const auto d = base::DecodeRune(text.substr(i));
    i += static_cast<size_t>(d.size);
    const char32_t r = d.rune;
    if (r == '\n') {
      // The pending characters belong before the break, so they go in first; col_ then marks where
      // the line splits. What follows the cursor becomes the next line: "ab|cd" turns into "ab"
      // and "cd", with the cursor before "cd".
      flush();
      auto& line = lines_[static_cast<size_t>(row_)];
      std::u32string rest = line.substr(static_cast<size_t>(col_));
      line.erase(static_cast<size_t>(col_));
      lines_.insert(lines_.begin() + row_ + 1, std::move(rest));
      ++row_;
      col_ = 0;
    } else if (r == '\t') {
      chunk += U"    ";
    } else if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) {
      continue;  // a control character would move the terminal's cursor
    } else {
      chunk.push_back(r);
    }
  }
  flush();
  remembered_.reset();
  settle();
}

void TextArea::InsertRune(char32_t r) {
  std::string s;
  base::AppendRune(s, r);
  InsertString(s);
}

// ---- wrapping

std::vector<std::pair<int, int>> TextArea::wrap(int li) const {
  // Walks the line once, adding up cells, and closes a row when the next character would not fit.
  // The rows cover the line without gaps, and a space at a break stays at the end of its row.
  // "hello world foo" at 10 cells gives [0,6) and [6,15); "abcdefghij" gives [0,10) and the empty
  // [10,10). An empty line gives one empty row.
  const auto& line = lines_[static_cast<size_t>(li)];
  const int n = static_cast<int>(line.size());
  const int w = textWidth();
  std::vector<std::pair<int, int>> out;
  int start = 0;
  int rowWidth = 0;
  int lastBreak = -1;  // just after the last space of the row
  for (int i = 0; i < n; ++i) {
    const int cw = RuneWidth(line[static_cast<size_t>(i)]);
    // The i > start test lets a character wider than the whole row stand in a row by itself;
    // without it an empty row would come out first.
    if (rowWidth + cw > w && i > start) {
      if (lastBreak > start) {
        // Break after the row's last space; the word begun since moves down.
        out.emplace_back(start, lastBreak);
        // The characters already walked past the break count towards the new row: in "hello world"
        // at 10 cells the "d" does not fit, so "worl" moves down and the count restarts at 4.
        rowWidth = cells(line, lastBreak, i);
        start = lastBreak;
      }
      // Tested again because the moved word may still leave too little room: nine cells of it and
      // a two-cell character make 11 in a row of 10.
      if (rowWidth + cw > w && i > start) {
        // A word wider than the row is broken where it reaches the edge.
        out.emplace_back(start, i);
        start = i;
        rowWidth = 0;
      }
      // The old break now lies at or before the new row's start and must not be used again.
      lastBreak = -1;
    }
    rowWidth += cw;
    if (isSpace(line[static_cast<size_t>(i)])) lastBreak = i + 1;
  }
  out.emplace_back(start, n);
  if (n > 0 && rowWidth >= w) out.emplace_back(n, n);  // a full row leaves the cursor a row
  return out;
}

std::vector<TextArea::Row> TextArea::rows() const {
  std::vector<Row> out;
  for (int li = 0; li < LineCount(); ++li) {
    for (auto [s, e] : wrap(li)) out.push_back({li, s, e});
  }
  return out;
}

int TextArea::cursorRow(const std::vector<Row>& rs) const {
  // Takes the last row of the cursor's line that starts at or before the column, so a column on
  // the boundary between two rows belongs to the later one.
  int found = 0;
  for (int i = 0; i < static_cast<int>(rs.size()); ++i) {
    if (rs[static_cast<size_t>(i)].line == row_ && rs[static_cast<size_t>(i)].start <= col_) {
      found = i;
    }
    if (rs[static_cast<size_t>(i)].line > row_) break;
  }
  return found;
}

int TextArea::scrollFor(int cursor) const {
  // Moves the stored position just far enough to show the given row. With a height of 2 and
  // position 0, row 4 gives 4 - 2 + 1 = 3. It does not store the result; settle does.
  int s = scroll_;
  if (cursor < s) s = cursor;
  if (cursor >= s + height_) s = cursor - height_ + 1;
  return std::max(s, 0);
}

void TextArea::settle() {
  const auto rs = rows();
  int s = scrollFor(cursorRow(rs));
  // No blank rows below the text while earlier rows are scrolled away.
  s = std::min(s, std::max(0, static_cast<int>(rs.size()) - height_));
  scroll_ = std::max(s, 0);
}

// ---- cursor

void TextArea::SetCursorColumn(int col) {
  col_ = std::clamp(col, 0, static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
  remembered_.reset();
  settle();
}

void TextArea::SetCursor(int line, int col) {
  // The row is set first, because the column is clamped to the length of the line the cursor is
  // then on.
  row_ = std::clamp(line, 0, LineCount() - 1);
  SetCursorColumn(col);
}

void TextArea::CursorStart() {
  SetCursorColumn(0);
}

void TextArea::CursorEnd() {
  SetCursorColumn(static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
}

void TextArea::MoveToBegin() {
  row_ = 0;
  SetCursorColumn(0);
}

void TextArea::MoveToEnd() {
  row_ = LineCount() - 1;
  CursorEnd();
}

LineInfo TextArea::GetLineInfo() const {
  // Uses the same boundary rule as cursorRow: in "hello world foo" at 10 cells, column 6 has
  // RowOffset 1 and CharOffset 0.
  const auto wraps = wrap(row_);
  LineInfo info;
  info.Height = static_cast<int>(wraps.size());
  for (int k = 0; k < info.Height; ++k) {
    if (wraps[static_cast<size_t>(k)].first <= col_) info.RowOffset = k;
  }
  const auto [s, e] = wraps[static_cast<size_t>(info.RowOffset)];
  const auto& line = lines_[static_cast<size_t>(row_)];
  info.Width = e - s;
  info.CharWidth = cells(line, s, e);
  info.StartColumn = s;
  info.ColumnOffset = col_ - s;
  info.CharOffset = cells(line, s, col_);
  return info;
}

void TextArea::setColumnByCells(int line, int start, int end, int target) {
  // Steps over characters while they fit in target cells. Inside a two-cell character it stops
  // before it: target 3 in "日本" gives column 1. Combining marks add nothing, so they are passed
  // together with their base. A target beyond the row stops at the row's end.
  const auto& l = lines_[static_cast<size_t>(line)];
  int col = start;
  int acc = 0;
  while (col < end) {
    const int cw = RuneWidth(l[static_cast<size_t>(col)]);
    if (acc + cw > target) break;
    acc += cw;
    ++col;
  }
  // Only the line's last row may hold the cursor at its end; elsewhere that is the next row.
  if (col == end && end > start && end < static_cast<int>(l.size())) col = end - 1;
  row_ = line;
  col_ = col;
}

void TextArea::moveVertical(int delta) {
  // Moves by one wrapped row; delta must be 1 or -1, since a step past the line's rows enters just
  // the neighbouring line. The cell offset is remembered on the first move and reused until
  // something resets it, so passing a short row does not lose the column. At the first or last row
  // the cursor stays put.
  const LineInfo info = GetLineInfo();
  if (!remembered_) remembered_ = info.CharOffset;
  int line = row_;
  int k = info.RowOffset + delta;
  if (k < 0) {
    if (row_ == 0) return;
    line = row_ - 1;
    // Going up enters the previous line at its last wrapped row; going down enters the next line
    // at its first.
    k = static_cast<int>(wrap(line).size()) - 1;
  } else if (k >= info.Height) {
    if (row_ + 1 >= LineCount()) return;
    line = row_ + 1;
    k = 0;
  }
  const auto wraps = wrap(line);
  const auto [s, e] = wraps[static_cast<size_t>(k)];
  setColumnByCells(line, s, e, *remembered_);
}

void TextArea::CursorDown() {
  moveVertical(1);
  settle();
}

void TextArea::CursorUp() {
  moveVertical(-1);
  settle();
}

void TextArea::ClickAt(int x, int y) {
  const auto rs = rows();
  const int s = scrollFor(cursorRow(rs));
  // Rows above or below the text are clamped to the nearest one. rows() gives at least one row, so
  // the upper bound is not negative.
  const int d = std::clamp(s + std::max(y, 0), 0, static_cast<int>(rs.size()) - 1);
  const Row& r = rs[static_cast<size_t>(d)];
  setColumnByCells(r.line, r.start, r.end, std::max(0, x - PromptWidth()));
  remembered_.reset();
  settle();
}

// ---- editing

bool TextArea::isSpaceAt(int line, int col) const {
  return isSpace(lines_[static_cast<size_t>(line)][static_cast<size_t>(col)]);
}

void TextArea::wordForward() {
  // Skips spaces and line ends first, then stops after the next word, so the cursor may pass
  // several empty lines in one call.
  for (;;) {
    const int len = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    if (col_ < len && isSpaceAt(row_, col_)) {
      ++col_;
    } else if (col_ == len && row_ + 1 < LineCount()) {
      ++row_;
      col_ = 0;
    } else {
      break;
    }
  }
  const int len = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  while (col_ < len && !isSpaceAt(row_, col_)) ++col_;
}

void TextArea::wordBackward() {
  // The mirror of wordForward: it looks at the character before the cursor and stops at the start
  // of a word.
  for (;;) {
    if (col_ > 0 && isSpaceAt(row_, col_ - 1)) {
      --col_;
    } else if (col_ == 0 && row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    } else {
      break;
    }
  }
  while (col_ > 0 && !isSpaceAt(row_, col_ - 1)) --col_;
}

void TextArea::deleteWordBackward() {
  auto& line = lines_[static_cast<size_t>(row_)];
  // At the start of a line just the line break goes, and no word. The text is appended to the
  // previous line before the erase, which ends the life of what "line" refers to.
  if (col_ == 0) {
    if (row_ == 0) return;
    auto& prev = lines_[static_cast<size_t>(row_ - 1)];
    col_ = static_cast<int>(prev.size());
    prev += line;
    lines_.erase(lines_.begin() + row_);
    --row_;
    return;
  }
  // Goes back over spaces, then over the word: "one two" from column 7 gives c = 4 and leaves "one
  // ".
  int c = col_;
  while (c > 0 && isSpace(line[static_cast<size_t>(c - 1)])) --c;
  while (c > 0 && !isSpace(line[static_cast<size_t>(c - 1)])) --c;
  line.erase(static_cast<size_t>(c), static_cast<size_t>(col_ - c));
  col_ = c;
}

void TextArea::deleteWordForward() {
  auto& line = lines_[static_cast<size_t>(row_)];
  const int len = static_cast<int>(line.size());
  // At the end of a line this joins the next line and deletes no word.
  if (col_ == len) {
    if (row_ + 1 >= LineCount()) return;
    line += lines_[static_cast<size_t>(row_ + 1)];
    lines_.erase(lines_.begin() + row_ + 1);
    return;
  }
  int c = col_;
  while (c < len && isSpace(line[static_cast<size_t>(c)])) ++c;
  while (c < len && !isSpace(line[static_cast<size_t>(c)])) ++c;
  line.erase(static_cast<size_t>(col_), static_cast<size_t>(c - col_));
}

void TextArea::transformWordForward(int mode) {
  for (;;) {
    const int len = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    if (col_ < len && isSpaceAt(row_, col_)) {
      ++col_;
    } else if (col_ == len && row_ + 1 < LineCount()) {
      ++row_;
      col_ = 0;
    } else {
      break;
    }
  }
  auto& line = lines_[static_cast<size_t>(row_)];
  bool first = true;
  while (col_ < static_cast<int>(line.size()) && !isSpace(line[static_cast<size_t>(col_)])) {
    char32_t& r = line[static_cast<size_t>(col_)];
    // Capitalizing puts the first character in title case and the rest in lower case, so "THREE"
    // becomes "Three".
    r = mapCase(r, mode == 2 ? (first ? 2 : 0) : mode);
    first = false;
    ++col_;
  }
}

Cmd TextArea::Update(const Msg& msg) {
  if (const auto* p = msg.As<PasteMsg>()) {
    if (focus_) InsertString(p->content);
    return {};
  }
  const auto* k = msg.As<KeyPressMsg>();
  if (!k || !focus_) return {};
  const std::string name = k->String();
  const auto& km = KeyMap;
  // This reference is good until a line is added or removed; the branches below that do so do not
  // use it afterwards.
  auto& line = lines_[static_cast<size_t>(row_)];
  const int len = static_cast<int>(line.size());
  bool vertical = false;
  Cmd cmd;

  // The first binding that matches wins, so a key listed under two actions runs the earlier one
  // here.
  if (km.DeleteAfterCursor.Matches(name)) {
    line.erase(static_cast<size_t>(col_));
  } else if (km.DeleteBeforeCursor.Matches(name)) {
    line.erase(0, static_cast<size_t>(col_));
    col_ = 0;
  } else if (km.DeleteCharacterBackward.Matches(name)) {
    if (col_ > 0) {
      line.erase(static_cast<size_t>(col_ - 1), 1);
      --col_;
    } else if (row_ > 0) {
      auto& prev = lines_[static_cast<size_t>(row_ - 1)];
      col_ = static_cast<int>(prev.size());
      prev += line;
      lines_.erase(lines_.begin() + row_);
      --row_;
    }
  } else if (km.DeleteCharacterForward.Matches(name)) {
    if (col_ < len) {
      line.erase(static_cast<size_t>(col_), 1);
    } else if (row_ + 1 < LineCount()) {
      line += lines_[static_cast<size_t>(row_ + 1)];
      lines_.erase(lines_.begin() + row_ + 1);
    }
  } else if (km.DeleteWordBackward.Matches(name)) {
    deleteWordBackward();
  } else if (km.DeleteWordForward.Matches(name)) {
    deleteWordForward();
  } else if (km.InsertNewline.Matches(name)) {
    InsertString("\n");
  } else if (km.LineEnd.Matches(name)) {
    col_ = len;
  } else if (km.LineStart.Matches(name)) {
    col_ = 0;
  } else if (km.CharacterForward.Matches(name)) {
    if (col_ < len) {
      ++col_;
    } else if (row_ + 1 < LineCount()) {
      ++row_;
      col_ = 0;
    }
  } else if (km.CharacterBackward.Matches(name)) {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    }
  } else if (km.WordForward.Matches(name)) {
    wordForward();
  } else if (km.WordBackward.Matches(name)) {
    wordBackward();
  } else if (km.LineNext.Matches(name)) {
    moveVertical(1);
    vertical = true;
  } else if (km.LinePrevious.Matches(name)) {
    moveVertical(-1);
    vertical = true;
  } else if (km.PageDown.Matches(name)) {
    // Moves row by row, so wrapped rows count and the remembered column holds; settle runs once
    // after the loop.
    for (int i = 0; i < height_; ++i) moveVertical(1);
    vertical = true;
  } else if (km.PageUp.Matches(name)) {
    for (int i = 0; i < height_; ++i) moveVertical(-1);
    vertical = true;
  } else if (km.Paste.Matches(name)) {
    if (ClipboardReader) {
      // The command holds its own copy of the reader, so it does not depend on this object when it
      // runs. Its text comes back as a PasteMsg, handled at the top of Update.
      cmd = [read = ClipboardReader]() -> Msg { return PasteMsg{read()}; };
    }
  } else if (km.InputBegin.Matches(name)) {
    row_ = 0;
    col_ = 0;
  } else if (km.InputEnd.Matches(name)) {
    row_ = LineCount() - 1;
    col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  } else if (km.CapitalizeWordForward.Matches(name)) {
    transformWordForward(2);
  } else if (km.LowercaseWordForward.Matches(name)) {
    transformWordForward(0);
  } else if (km.UppercaseWordForward.Matches(name)) {
    transformWordForward(1);
  } else if (km.TransposeCharacterBackward.Matches(name)) {
    if (col_ > 0 && len >= 2) {
      // At the end of the line the last two characters swap: "ab" at column 2 steps back to 1 and
      // becomes "ba". Elsewhere the characters on both sides of the cursor swap, and the cursor
      // moves past them.
      if (col_ >= len) --col_;
      std::swap(line[static_cast<size_t>(col_ - 1)], line[static_cast<size_t>(col_)]);
      if (col_ < len) ++col_;
    }
  } else if (!k->text.empty()) {
    InsertString(k->text);
  } else {
    return {};
  }
  // Vertical moves alone keep the remembered column; after other handled keys the next one starts
  // from the cursor's new place.
  if (!vertical) remembered_.reset();
  settle();
  return cmd;
}

std::string TextArea::View() const {
  const auto rs = rows();
  const int s =
      std::min(scrollFor(cursorRow(rs)), std::max(0, static_cast<int>(rs.size()) - height_));
  const int w = textWidth();
  std::string out;
  for (int i = 0; i < height_; ++i) {
    // Counts from the top of the text, not of the screen, so a prompt function sees the same
    // number for a row however far the view is scrolled.
    const int d = s + i;
    if (i > 0) out.push_back('\n');
    out += PromptStyle.Render(promptFor(d));
    std::string text;
    int tw = 0;
    if (i == 0 && Empty() && !Placeholder.empty()) {
      text = PlaceholderStyle.Render(Truncate(Placeholder, w));
      tw = ui::Width(text);
    } else if (d < static_cast<int>(rs.size())) {
      const Row& r = rs[static_cast<size_t>(d)];
      const auto& line = lines_[static_cast<size_t>(r.line)];
      text = TextStyle.Render(toUtf8(std::u32string_view(line).substr(
          static_cast<size_t>(r.start), static_cast<size_t>(r.end - r.start))));
      tw = cells(line, r.start, r.end);
    }
    out += text;
    // The test also avoids a negative count when a two-cell character stands in a one-cell row.
    if (tw < w) out += std::string(static_cast<size_t>(w - tw), ' ');
  }
  return out;
}

std::optional<Cursor> TextArea::CursorPosition() const {
  if (!focus_) return std::nullopt;
  const auto rs = rows();
  const int cr = cursorRow(rs);
  // The same calculation as in View; if the two differed, the cursor would show on the wrong row.
  const int s = std::min(scrollFor(cr), std::max(0, static_cast<int>(rs.size()) - height_));
  const LineInfo info = GetLineInfo();
  return Cursor{PromptWidth() + info.CharOffset, cr - s, Shape, Blink};
}

}  // namespace lumect::ui
