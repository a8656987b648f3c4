#include "tui/composer/vim.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/space_rune.h"
#include "base/utf8.h"
#include "tui/model/model.h"
#include "ui/textarea.h"

namespace lumect::tui {
namespace {

// Counts beyond any text's size act like the size itself; the cap keeps the arithmetic of
// "2d3w"-style products and long digit runs from overflowing.
constexpr int kVimMaxCount = 1 << 20;

std::u32string vimDecode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(static_cast<size_t>(std::max(1, r.size)));
  }
  return out;
}

std::string vimEncode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) base::AppendRune(out, r);
  return out;
}

std::u32string vimText(const ui::TextArea& input) {
  return vimDecode(input.Value());
}

int vimLineLength(const ui::TextArea& input, int row) {
  return static_cast<int>(base::RuneCount(input.LineText(row)));
}

// An empty result clears the composer; otherwise the text is set and the cursor goes to offset.
void vimReplace(ui::TextArea& input, const std::u32string& text, int offset) {
  if (text.empty()) {
    input.Reset();
    return;
  }
  input.SetValue(vimEncode(text));
  setCursorOffset(input, offset);
}

// Runs step up to n times, stopping once a step changes neither the cursor nor the text: every
// later step would do the same nothing, so a huge count costs no more than the text's size.
template <typename Step>
void vimRepeat(ui::TextArea& input, int n, Step step) {
  for (int i = 0; i < n; ++i) {
    const int offset = cursorOffset(input);
    const int length = input.Length();
    step();
    if (cursorOffset(input) == offset && input.Length() == length) return;
  }
}

void vimLeft(ui::TextArea& input) {
  if (input.Column() > 0) input.SetCursorColumn(input.Column() - 1);
}

void vimEnterInsert(vimState& s) {
  s.mode = vimMode::Insert;
  s.buffer.clear();
}

bool vimDigit(char c, char from) {
  return c >= from && c <= '9';
}

// The count and operator of the pending keys: leading digits are the count, then an operator
// letter whose own digits multiply it ("2d3" is d six times).
struct vimPending {
  int count = 1;
  char op = 0;
};

vimPending vimParse(std::string_view buffer) {
  vimPending p;
  auto readNumber = [&buffer]() {
    int n = 0;
    while (!buffer.empty() && vimDigit(buffer.front(), '0')) {
      n = std::min(n * 10 + (buffer.front() - '0'), kVimMaxCount);
      buffer.remove_prefix(1);
    }
    return n;
  };
  if (!buffer.empty() && vimDigit(buffer.front(), '1')) p.count = readNumber();
  if (!buffer.empty() &&
      (buffer.front() == 'c' || buffer.front() == 'd' || buffer.front() == 'y')) {
    p.op = buffer.front();
    buffer.remove_prefix(1);
    if (!buffer.empty() && vimDigit(buffer.front(), '1')) {
      p.count = static_cast<int>(
          std::min<int64_t>(int64_t{p.count} * readNumber(), int64_t{kVimMaxCount}));
    }
  }
  return p;
}

}  // namespace

int cursorOffset(const ui::TextArea& input) {
  int offset = 0;
  for (int row = 0; row < input.Line(); ++row) offset += vimLineLength(input, row) + 1;
  return offset + input.Column();
}

// Jumps straight to the row: stepping line by line would count wrapped rows, not lines.
void setCursorOffset(ui::TextArea& input, int offset) {
  offset = std::max(offset, 0);
  const int lines = input.LineCount();
  int before = 0;
  int row = lines - 1;
  for (int i = 0; i < lines; ++i) {
    const int len = vimLineLength(input, i);
    if (before + len >= offset) {
      row = i;
      break;
    }
    if (i + 1 < lines) before += len + 1;
  }
  const int len = vimLineLength(input, row);
  input.SetCursor(row, std::clamp(offset - before, 0, len));
}

void moveCursorRight(ui::TextArea& input, int count) {
  if (input.Line() >= input.LineCount()) return;
  const int len = vimLineLength(input, input.Line());
  const int col = input.Column();
  if (col >= len || count <= 0) return;
  input.SetCursorColumn(std::min(len, col + count));
}

void moveWordForward(ui::TextArea& input) {
  const std::u32string t = vimText(input);
  const size_t n = t.size();
  size_t p = static_cast<size_t>(cursorOffset(input));
  if (p >= n) return;
  auto blank = [&t](size_t i) { return base::IsSpaceRune(t[i]) && t[i] != '\n'; };
  while (p < n && !base::IsSpaceRune(t[p])) ++p;
  while (p < n && blank(p)) ++p;
  if (p < n && t[p] == '\n') {
    ++p;
    while (p < n && blank(p)) ++p;
  }
  setCursorOffset(input, static_cast<int>(p));
}

void moveWordBackward(ui::TextArea& input) {
  const std::u32string t = vimText(input);
  int p = std::min(cursorOffset(input), static_cast<int>(t.size()));
  if (p <= 0) return;
  --p;
  while (p > 0 && base::IsSpaceRune(t[static_cast<size_t>(p)])) --p;
  while (p > 0 && !base::IsSpaceRune(t[static_cast<size_t>(p - 1)])) --p;
  setCursorOffset(input, p);
}

void moveWordEnd(ui::TextArea& input) {
  const std::u32string t = vimText(input);
  const size_t n = t.size();
  size_t p = static_cast<size_t>(cursorOffset(input));
  if (p + 1 >= n) return;
  ++p;
  while (p < n && base::IsSpaceRune(t[p])) ++p;
  while (p + 1 < n && !base::IsSpaceRune(t[p + 1])) ++p;
  setCursorOffset(input, static_cast<int>(p));
}

void deleteCharAtCursor(ui::TextArea& input) {
  std::u32string t = vimText(input);
  const int offset = cursorOffset(input);
  if (offset >= static_cast<int>(t.size())) return;
  const int row = input.Line();
  const int col = input.Column();
  t.erase(static_cast<size_t>(offset), 1);
  if (t.empty()) {
    input.Reset();
    return;
  }
  input.SetValue(vimEncode(t));
  input.SetCursor(row, col);  // clamped to the row's new length
}

void deleteLine(ui::TextArea& input) {
  const int row = input.Line();
  const int lines = input.LineCount();
  if (row >= lines) return;
  std::string rest;
  for (int i = 0; i < lines; ++i) {
    if (i == row) continue;
    if (i != (row == 0 ? 1 : 0)) rest += '\n';  // before every kept line but the first
    rest += input.LineText(i);
  }
  if (rest.empty()) {
    input.Reset();
    return;
  }
  input.SetValue(rest);
  input.SetCursor(std::min(row, lines - 2), 0);
}

void deleteToEndOfLine(ui::TextArea& input) {
  const int row = input.Line();
  if (row >= input.LineCount()) return;
  const int col = input.Column();
  std::u32string line = vimDecode(input.LineText(row));
  if (col >= static_cast<int>(line.size())) return;
  std::u32string t = vimText(input);
  const int start = cursorOffset(input);
  t.erase(static_cast<size_t>(start), line.size() - static_cast<size_t>(col));
  if (t.empty()) {
    input.Reset();
    return;
  }
  input.SetValue(vimEncode(t));
  input.SetCursor(row, col);
}

void deleteVisualSelection(const vimState& s, ui::TextArea& input) {
  std::u32string t = vimText(input);
  const int n = static_cast<int>(t.size());
  const int cursor = cursorOffset(input);
  const int lo = std::max(std::min(s.visualStart, cursor), 0);
  const int hi = std::min(std::max(s.visualStart, cursor) + 1, n);
  if (lo >= n) return;
  t.erase(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
  vimReplace(input, t, lo);
}

void applyOperatorMotion(vimState& s, ui::TextArea& input, char op,
                         const std::function<void()>& motion) {
  const int before = cursorOffset(input);
  motion();
  const int after = cursorOffset(input);
  if (before == after) return;
  std::u32string t = vimText(input);
  const int n = static_cast<int>(t.size());
  const int lo = std::min(std::min(before, after), n);
  const int hi = std::min(std::max(before, after), n);
  if (op == 'y') {
    setCursorOffset(input, lo);
    return;
  }
  t.erase(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
  vimReplace(input, t, lo);
  if (op == 'c') vimEnterInsert(s);
}

bool handleVimKey(vimState& s, ui::TextArea& input, std::string_view key) {
  if (!s.enabled) return false;
  switch (s.mode) {
    case vimMode::Normal:
      return handleVimNormal(s, input, key);
    case vimMode::Visual:
      return handleVimVisual(s, input, key);
    case vimMode::Insert:
      break;
  }
  if (key != "esc") return false;
  s.mode = vimMode::Normal;
  s.buffer.clear();
  return true;
}

bool handleVimNormal(vimState& s, ui::TextArea& input, std::string_view key) {
  if (key.size() == 1 && (vimDigit(key[0], '1') || (key[0] == '0' && !s.buffer.empty()))) {
    s.buffer += key;
    return true;
  }
  const vimPending p = vimParse(s.buffer);
  const int n = p.count;
  const bool pending = p.op != 0;
  bool keepBuffer = false;
  // Appends the key to the pending ones unless it completes the same operator ("dd").
  auto operatorKey = [&](char op, auto onDouble) {
    if (p.op == op) {
      onDouble();
    } else {
      s.buffer += op;
      keepBuffer = true;
    }
  };
  auto wordMotion = [&](void (*move)(ui::TextArea&)) {
    if (pending) {
      applyOperatorMotion(s, input, p.op, [&] { vimRepeat(input, n, [&] { move(input); }); });
    } else {
      vimRepeat(input, n, [&] { move(input); });
    }
  };

  if (key == "h" || key == "left") {
    vimRepeat(input, n, [&] { vimLeft(input); });
  } else if (key == "l" || key == "right") {
    vimRepeat(input, n, [&] { moveCursorRight(input, 1); });
  } else if (key == "j" || key == "down") {
    vimRepeat(input, n, [&] { input.CursorDown(); });
  } else if (key == "k" || key == "up") {
    vimRepeat(input, n, [&] { input.CursorUp(); });
  } else if (key == "w") {
    wordMotion(moveWordForward);
  } else if (key == "b") {
    wordMotion(moveWordBackward);
  } else if (key == "e") {
    if (pending) {
      // Through the word's last character: the motion ends one past it.
      applyOperatorMotion(s, input, p.op, [&] {
        vimRepeat(input, n, [&] { moveWordEnd(input); });
        moveCursorRight(input, 1);
      });
    } else {
      vimRepeat(input, n, [&] { moveWordEnd(input); });
    }
  } else if (key == "0") {
    input.SetCursorColumn(0);
  } else if (key == "^") {
    const std::u32string line = vimDecode(input.LineText(input.Line()));
    int indent = 0;
    while (indent < static_cast<int>(line.size()) &&
           base::IsSpaceRune(line[static_cast<size_t>(indent)]))
      ++indent;
    input.SetCursorColumn(indent);
  } else if (key == "$") {
    input.SetCursorColumn(vimLineLength(input, input.Line()));
  } else if (key == "g") {
    if (s.buffer == "g") {
      input.MoveToBegin();
    } else {
      s.buffer = "g";  // a count or operator before it is dropped
      keepBuffer = true;
    }
  } else if (key == "G") {
    input.MoveToEnd();
  } else if (key == "x") {
    vimRepeat(input, n, [&] { deleteCharAtCursor(input); });
  } else if (key == "D") {
    deleteToEndOfLine(input);
  } else if (key == "C") {
    deleteToEndOfLine(input);
    vimEnterInsert(s);
  } else if (key == "d") {
    operatorKey('d', [&] { vimRepeat(input, n, [&] { deleteLine(input); }); });
  } else if (key == "c") {
    operatorKey('c', [&] {
      vimRepeat(input, n, [&] { deleteLine(input); });
      vimEnterInsert(s);
    });
  } else if (key == "y") {
    operatorKey('y', [] {});
  } else if (!pending) {
    if (key == "i") {
      vimEnterInsert(s);
    } else if (key == "a") {
      vimEnterInsert(s);
      moveCursorRight(input, 1);
    } else if (key == "I") {
      vimEnterInsert(s);
      input.SetCursorColumn(0);
    } else if (key == "A") {
      vimEnterInsert(s);
      input.SetCursorColumn(vimLineLength(input, input.Line()));
    } else if (key == "o") {
      vimEnterInsert(s);
      input.SetCursorColumn(vimLineLength(input, input.Line()));
      input.InsertString("\n");
    } else if (key == "O") {
      vimEnterInsert(s);
      input.SetCursorColumn(0);
      input.InsertString("\n");
      input.CursorUp();
    } else if (key == "v") {
      s.mode = vimMode::Visual;
      s.visualStart = cursorOffset(input);
    }
  }
  if (!keepBuffer) s.buffer.clear();
  return true;
}

bool handleVimVisual(vimState& s, ui::TextArea& input, std::string_view key) {
  if (key == "h" || key == "left") {
    vimLeft(input);
  } else if (key == "l" || key == "right") {
    moveCursorRight(input, 1);
  } else if (key == "j" || key == "down") {
    input.CursorDown();
  } else if (key == "k" || key == "up") {
    input.CursorUp();
  } else if (key == "w") {
    moveWordForward(input);
  } else if (key == "b") {
    moveWordBackward(input);
  } else if (key == "e") {
    moveWordEnd(input);
  } else if (key == "0") {
    input.SetCursorColumn(0);
  } else if (key == "$") {
    input.SetCursorColumn(vimLineLength(input, input.Line()));
  } else if (key == "d" || key == "x") {
    deleteVisualSelection(s, input);
    s.mode = vimMode::Normal;
  } else if (key == "c") {
    deleteVisualSelection(s, input);
    vimEnterInsert(s);
  } else if (key == "y") {
    s.mode = vimMode::Normal;
  } else if (key == "esc") {
    s.mode = vimMode::Normal;
    s.buffer.clear();
  }
  return true;
}

}  // namespace lumect::tui
