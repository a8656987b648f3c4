/*
 * Turns mouse events on the terminal screen into text selections, copied text, hovered links and
 * click targets. A press records an anchor, motion extends it or updates the hovered link, and
 * release copies the range or passes a plain click on to handleClick. Positions in the transcript
 * are kept as a logical line plus a cell column, so they stay on their text while the view
 * scrolls; getNormalizedScreenSelection maps them back to screen rows for drawing. The state
 * shared between these steps sits in m.screen, chiefly its selection. Columns are terminal cells,
 * whereas strings are cut by runes or bytes, so much of the code converts between them.
 */
#include "tui/screen/selection.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/screen/clipboard.h"
#include "tui/screen/frame.h"
#include "tui/screen/layout.h"
#include "tui/transcript/links.h"
#include "tui/transcript/transcript_text.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;

constexpr auto kMultiClick = 400ms;

std::u32string selRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);
    // At least one byte is dropped per pass, so a decode that reports size 0 cannot loop forever.
    s.remove_prefix(static_cast<size_t>(std::max(1, d.size)));
    out.push_back(d.rune);
  }
  return out;
}

// How many of the runes lie wholly before the cell column: mouse columns are cells, and a wide
// character takes two.
int selRunesBeforeCell(std::u32string_view runes, int column) {
  int cells = 0;
  int i = 0;
  for (; i < static_cast<int>(runes.size()); ++i) {
    const int w = std::max(0, ui::RuneWidth(runes[static_cast<size_t>(i)]));
    // A column inside a wide character yields that character's own index. With "a世b", column 2
    // gives 1 because 1 + 2 > 2, and column 3 gives 2. Zero-width runes pass this test, so a
    // combining mark stays with the rune before it.
    if (cells + w > column) break;
    cells += w;
  }
  return i;
}

std::string selUtf8(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) base::AppendRune(out, c);
  return out;
}

// Every match of a pattern with its byte span.
std::vector<std::pair<size_t, size_t>> selMatches(const re2::RE2& re, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece sm;
  size_t pos = 0;
  while (pos < text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &sm, 1)) {
    // The match points into the same buffer as text, so the pointer difference is a byte offset
    // from the start of text, not from pos.
    const size_t at = static_cast<size_t>(sm.data() - text.data());
    // An empty match is dropped, and stepping one byte past it keeps the loop moving.
    if (sm.empty()) {
      pos = at + 1;
      continue;
    }
    out.emplace_back(at, sm.size());
    pos = at + sm.size();
  }
  return out;
}

// Wraps the cells [start, end) of an already styled line in on and off. Escape sequences are
// copied through without advancing the cell count, so the columns are those of the stripped text.
// For "abcd" with 1 and 3 the result is a, on, bc, off, d.
std::string selInsert(std::string_view line, int start, int end, std::string_view on,
                      std::string_view off, bool reemit) {
  if (start >= end) return std::string(line);
  std::string out;
  int visible = 0;
  bool lit = false;
  for (size_t i = 0; i < line.size();) {
    // A CSI sequence runs up to its first ASCII letter; one that is cut short takes the rest of
    // the line.
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() &&
             !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z')))
        ++j;
      j = std::min(j + 1, line.size());
      out.append(line.substr(i, j - i));
      // Styling inside the range may change the colours that on has set, so on is written again
      // after it.
      if (lit && reemit) out.append(on);
      i = j;
      continue;
    }
    // An OSC sequence, such as a hyperlink, ends at BEL or at ESC backslash. Its payload must not
    // be counted as visible text, or the columns after it would shift.
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == ']') {
      size_t j = i + 2;
      while (j < line.size()) {
        if (line[j] == '\x07') {
          ++j;
          break;
        }
        if (line[j] == '\x1b' && j + 1 < line.size() && line[j + 1] == '\\') {
          j += 2;
          break;
        }
        ++j;
      }
      out.append(line.substr(i, j - i));
      i = j;
      continue;
    }
    // Columns are cells: a wide character counts two.
    if (!lit && visible >= start && visible < end) {
      out.append(on);
      lit = true;
    }
    if (visible >= end && lit) {
      out.append(off);
      lit = false;
    }
    const auto d = base::DecodeRune(line.substr(i));
    const size_t n = static_cast<size_t>(std::max(1, d.size));
    out.append(line.substr(i, n));
    i += n;
    visible += std::max(0, ui::RuneWidth(d.rune));
  }
  // A range that reaches the end of the line has no later character to trigger off, so it is
  // closed here and the style does not run into the next row.
  if (lit) out.append(off);
  return out;
}

// Sorts runes into blanks (1), word characters (0) and other ASCII (2); a word is a run of one
// class. The wide and non-breaking spaces are tested first because the rule below takes in
// everything from 128 up. That same rule keeps large values away from std::isalnum, which is
// defined just for unsigned char values and EOF.
int selWordClass(char32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0xa0 ||
      c == 0x3000) {
    return 1;
  }
  if (c == '_' || c >= 128 || std::isalnum(static_cast<int>(c))) return 0;
  return 2;
}

// The line must be in range, since it indexes vpLines directly; callers compare it with selLines
// first.
std::string selPlainLine(const model& m, int line) {
  return stripAnsi(m.vpLines[static_cast<size_t>(line)]);
}

int selLines(const model& m) {
  return static_cast<int>(m.vpLines.size());
}

}  // namespace

// Screen row 1 is the first viewport row, hence the - 1; rows above it are clamped to the top of
// the content. The result is {logical line, cell column}.
std::pair<int, int> mouseToContent(const model& m, int y, int x) {
  const int v = std::max(0, shownYOffset(m) + y - 1);
  if (m.vpContent.empty()) return {v, x};
  const auto [line, wrap] = m.viewport.VisualToLine(v);
  // A position below the last line lands on the last line, or on 0 when there are no lines, so
  // callers still have to check the index against selLines.
  if (line >= selLines(m)) return {std::max(selLines(m) - 1, 0), x};
  // The column counts from the start of the unwrapped line: at width 80, x = 5 on the second
  // visual row (wrap 1) becomes 85.
  return {line, x + wrap * m.width};
}

void handleMouseDown(model& m, int x, int y, int button, int mods) {
  if (button != kMouseLeft) return;
  const auto [line, col] = mouseToContent(m, y, x);
  selectionState& s = m.screen.selection;
  const selectionState keep = s;
  // Everything but the click history is reset, which discards the previous selection; the history
  // has to survive for double and triple clicks to be recognised.
  s = {};
  s.lastClickTime = keep.lastClickTime;
  s.lastClickX = keep.lastClickX;
  s.lastClickY = keep.lastClickY;
  s.clickCount = keep.clickCount;
  m.screen.linkMode = (mods & kLinkModifiers) != 0;
  const WallTime now = m.clock->WallNow();
  // Clicks are compared by content position, not screen position. A default lastClickTime means
  // there was no earlier click.
  if (col == s.lastClickX && line == s.lastClickY && s.lastClickTime != WallTime{} &&
      now - s.lastClickTime < kMultiClick) {
    // The count cycles 1, 2, 3, 1, so a fourth quick click starts a plain selection again.
    s.clickCount = s.clickCount >= 3 ? 1 : s.clickCount + 1;
  } else {
    s.clickCount = 1;
  }
  s.lastClickTime = now;
  s.lastClickX = col;
  s.lastClickY = line;
  if (s.clickCount == 2) {
    selectWordAt(m, line, col);
  } else if (s.clickCount == 3) {
    selectLineAt(m, line);
  } else {
    s.active = true;
    // Both content and screen positions are stored: content serves a selection begun in the
    // viewport, screen rows one begun below it.
    s.startY = s.currentY = line;
    s.startX = s.currentX = col;
    s.startScreen = s.currentScreen = y;
    s.inViewport = y <= shownViewportRows(m);
  }
}

void handleMouseMotion(model& m, int x, int y, int, int) {
  selectionState& s = m.screen.selection;
  // Without a press in progress, motion is just hovering. The view is refreshed when the hovered
  // link changes, not on every move.
  if (!s.active) {
    const int line = mouseToContent(m, y, x).first;
    if (x == m.screen.lastHoverX && line == m.screen.lastHoverY) return;
    m.screen.lastHoverX = x;
    m.screen.lastHoverY = line;
    std::string url = m.screen.linkMode ? std::get<0>(linkMatchAtPosition(m, x, y)) : std::string();
    if (url != m.screen.hoveredURL) {
      m.screen.hoveredURL = std::move(url);
      updatePointerCursor(m);
      m.updateViewport();
    }
    return;
  }
  const int vh = shownViewportRows(m);
  // A drag that began in the viewport scrolls it at the edges. Above the top it moves at least 3
  // rows and more with distance: y = 0 gives -3, y = -4 gives -5. Below the bottom it moves by the
  // overshoot, and on an edge row by 3, provided the pointer is heading outwards.
  if (s.startScreen <= vh) {
    int delta = 0;
    if (y <= 0) {
      delta = -std::max(3, 1 - y);
    } else if (y > vh) {
      delta = y - vh;
    } else if (y == 1 && y < s.currentScreen) {
      delta = -3;
    } else if (y == vh && y > s.currentScreen) {
      delta = 3;
    }
    if (delta != 0) {
      m.viewport.SetYOffset(shownYOffset(m) + delta);
      m.userScrolled = true;
    }
  }
  // This must follow the scrolling, so that the end of the range is looked up after the view has
  // moved.
  std::tie(s.currentY, s.currentX) = mouseToContent(m, y, x);
  s.currentScreen = y;
  // Once set, hasRange stays set even if the pointer returns to its start, so such a drag still
  // ends as a copy and not as a click.
  if (s.currentY != s.startY || s.currentX != s.startX) s.hasRange = true;
}

ui::Cmd handleMouseUp(model& m, int mods) {
  selectionState& s = m.screen.selection;
  if (!s.active && !s.hasRange) return {};
  // hasRange is left alone, so the highlight remains after release until the next press resets it.
  s.active = false;
  m.screen.linkMode = (mods & kLinkModifiers) != 0;
  if (!s.hasRange) return handleClick(m);
  // A drag begun in the bottom two rows copies from the single footer line, using the columns
  // alone. They are turned into rune indexes and swapped if the drag went leftwards.
  if (s.startScreen >= m.height - 2 && !m.screen.footerPlain.empty()) {
    const std::u32string chars = selRunes(m.screen.footerPlain);
    int a = selRunesBeforeCell(chars, std::max(0, s.startX));
    int b = selRunesBeforeCell(chars, std::max(0, s.currentX));
    if (a > b) std::swap(a, b);
    std::string text(
        base::TrimSpace(selUtf8(chars.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)))));
    return copyCmd(m.screen, std::move(text));
  }
  return copyCmd(m.screen, extractSelectedText(m));
}

std::string selectionOnSequence(const model& m) {
  return m.theme.Dark ? "\x1b[48;5;238m\x1b[38;5;255m" : "\x1b[48;5;153m\x1b[38;5;16m";
}

// Selects the URL under the column if there is one, otherwise the run of same-class runes around
// it. URLs go first because their punctuation would split them into several words. A column past
// the end of the line gives empty bounds and selects nothing.
void selectWordAt(model& m, int line, int column) {
  if (line < 0 || line >= selLines(m)) return;
  const std::string plain = selPlainLine(m, line);
  const std::u32string runes = selRunes(plain);
  // The column is a cell; the bounds are found in runes and kept as cells again.
  auto cellsBefore = [&](int runeIndex) {
    int cells = 0;
    for (int i = 0; i < runeIndex && i < static_cast<int>(runes.size()); ++i) {
      cells += std::max(0, ui::RuneWidth(runes[static_cast<size_t>(i)]));
    }
    return cells;
  };
  int a = -1, b = -1;
  for (const auto& [at, len] : selMatches(urlPattern(), plain)) {
    const int s0 = ui::Width(plain.substr(0, at));
    const int s1 = s0 + ui::Width(plain.substr(at, len));
    if (s0 <= column && column < s1) {
      a = s0;
      b = s1;
      break;
    }
  }
  if (a < 0) {
    const auto [ra, rb] = wordBoundsAt(runes, selRunesBeforeCell(runes, std::max(0, column)));
    a = cellsBefore(ra);
    b = cellsBefore(rb);
  }
  if (a >= b) return;
  selectionState& s = m.screen.selection;
  // Setting hasRange here makes the following release copy the word without any motion.
  s.active = s.hasRange = s.inViewport = true;
  s.startY = s.currentY = line;
  s.startX = a;
  s.currentX = b;
}

void selectLineAt(model& m, int line) {
  if (line < 0 || line >= selLines(m)) return;
  selectionState& s = m.screen.selection;
  s.active = s.hasRange = s.inViewport = true;
  s.startY = s.currentY = line;
  s.startX = 0;
  s.currentX = ui::Width(selPlainLine(m, line));
}

// Returns the half-open rune range [a, b) around index. In "foo  bar", index 3 gives {3, 5}, the
// two blanks; an index outside the text gives an empty range.
std::pair<int, int> wordBoundsAt(std::u32string_view text, int index) {
  if (index < 0 || index >= static_cast<int>(text.size())) return {index, index};
  const int cls = selWordClass(text[static_cast<size_t>(index)]);
  int a = index, b = index + 1;
  while (a > 0 && selWordClass(text[static_cast<size_t>(a - 1)]) == cls) --a;
  while (b < static_cast<int>(text.size()) && selWordClass(text[static_cast<size_t>(b)]) == cls)
    ++b;
  return {a, b};
}

// Gives the selection in screen rows and columns with the earlier end first, whichever way the
// drag went. Rows may be negative or lie past the screen when the text has scrolled away, so
// callers must bound them.
std::tuple<int, int, int, int> getNormalizedScreenSelection(const model& m) {
  const selectionState& s = m.screen.selection;
  int r1, c1, r2, c2;
  if (!s.inViewport) {
    r1 = s.startScreen, c1 = s.startX, r2 = s.currentScreen, c2 = s.currentX;
  } else {
    auto conv = [&](int line, int col) -> std::pair<int, int> {
      const int y = shownYOffset(m);
      if (m.vpContent.empty() || m.vpLines.empty()) return {line - y + 1, col};
      const int r = m.viewport.LineToVisual(line);
      // Reverses mouseToContent. At width 80 and offset 4, column 85 of a line whose first visual
      // row is 10 gives row 10 + 1 - 4 + 1 = 8, column 5. The width test also avoids a division by
      // zero.
      if (m.width > 0) return {r + col / m.width - y + 1, col % m.width};
      return {r - y + 1, col};
    };
    std::tie(r1, c1) = conv(s.startY, s.startX);
    std::tie(r2, c2) = conv(s.currentY, s.currentX);
  }
  if (r2 < r1 || (r2 == r1 && c2 < c1)) {
    std::swap(r1, r2);
    std::swap(c1, c2);
  }
  return {r1, c1, r2, c2};
}

std::string insertHighlight(std::string_view line, int start, int end, std::string_view on,
                            std::string_view off) {
  return selInsert(line, start, end, on, off, true);
}

std::string insertUnderline(std::string_view line, int start, int end) {
  return selInsert(line, start, end, "\x1b[4m", "\x1b[24m", false);
}

// Paints the selection over the finished screen text. Rows between the first and last are lit over
// their full width, and the end columns are clamped to the row's visible cells. If the top has
// scrolled off, no visible row equals it, so row 0 is lit from column 0.
std::string highlightScreen(const model& m, std::string_view screen) {
  if (!m.screen.selection.hasRange) return std::string(screen);
  const auto [top, topCol, bottom, bottomCol] = getNormalizedScreenSelection(m);
  std::vector<std::string> rows = transcript::splitLines(screen);
  const std::string on = selectionOnSequence(m);
  for (int r = std::max(top, 0); r <= bottom && r < static_cast<int>(rows.size()); ++r) {
    std::string& row = rows[static_cast<size_t>(r)];
    const int count = ui::Width(stripAnsi(row));  // cells, as the selection's columns are
    const int a = r == top ? std::clamp(topCol, 0, count) : 0;
    const int b = r == bottom ? std::clamp(bottomCol, 0, count) : count;
    row = insertHighlight(row, a, b, on, "\x1b[49m\x1b[39m");
  }
  return transcript::joinLines(rows);
}

// Viewport selections are read from the logical lines, so text that has scrolled out of view is
// included and soft wraps add no line breaks. Other selections are read from a rebuilt picture of
// the screen.
std::string extractSelectedText(const model& m) {
  const selectionState& s = m.screen.selection;
  if (!s.hasRange) return {};
  auto collect = [](const std::vector<std::string>& lines, int top, int topCol, int bottom,
                    int bottomCol) {
    std::string out;
    const int last = static_cast<int>(lines.size()) - 1;
    // Both bounds are clamped to at least 0, so lines must hold at least one entry or this would
    // read past its end.
    for (int l = std::max(0, std::min(top, last)); l <= std::max(0, std::min(bottom, last)); ++l) {
      const std::u32string r = selRunes(stripAnsi(lines[static_cast<size_t>(l)]));
      const int n = static_cast<int>(r.size());
      const int a = l == top ? selRunesBeforeCell(r, std::max(0, topCol)) : 0;
      const int b = l == bottom ? selRunesBeforeCell(r, std::max(0, bottomCol)) : n;
      if (b > a) out += selUtf8(r.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
      if (l < bottom) out += '\n';
    }
    return std::string(base::TrimSpace(out));
  };
  if (s.inViewport) {
    int tl = s.startY, tc = s.startX, bl = s.currentY, bc = s.currentX;
    if (bl < tl || (bl == tl && bc < tc)) {
      std::swap(tl, bl);
      std::swap(tc, bc);
    }
    if (bl < selLines(m)) return collect(m.vpLines.flat(), tl, tc, bl, bc);
  }
  // The entries must line up with screen rows: an empty row 0, the viewport from row 1, two empty
  // rows, then the composer. Changing the screen layout means changing this too.
  std::vector<std::string> screen{""};
  for (auto& r : transcript::splitLines(m.viewport.View())) screen.push_back(std::move(r));
  screen.emplace_back();
  screen.emplace_back();
  for (auto& r : transcript::splitLines(shownComposerView(m))) screen.push_back(std::move(r));
  const auto [top, topCol, bottom, bottomCol] = getNormalizedScreenSelection(m);
  return collect(screen, top, topCol, bottom, bottomCol);
}

// Looks for an OSC 8 hyperlink under the column and returns its target with the half-open cell
// span of its visible text. An empty target with a zero span means no link.
std::tuple<std::string, int, int> osc8LinkAtPosition(std::string_view raw, std::string_view plain,
                                                     int column) {
  re2::StringPiece in(raw.data(), raw.size());
  std::string target, visible;
  while (RE2::FindAndConsume(&in, osc8Pattern(), &target, &visible)) {
    if (target.empty() || visible.empty()) continue;
    const std::string vis = stripAnsi(visible);
    const size_t at = plain.find(vis);
    if (at == std::string_view::npos || vis.empty()) continue;
    const int first = ui::Width(plain.substr(0, at));
    const int end = first + ui::Width(vis);
    if (first <= column && column < end) return {target, first, end};
  }
  return {"", 0, 0};
}

// Tries explicit hyperlinks first, then URLs, paths and bare names, and returns the first that
// covers the position. Paths and bare names must also pass isValidPath, since ordinary words can
// look like them; that check runs after the span test, just for text under the pointer.
std::tuple<std::string, int, int> linkMatchAtPosition(const model& m, int x, int y) {
  const auto [line, col] = mouseToContent(m, y, x);
  if (line < 0 || line >= selLines(m)) return {"", 0, 0};
  const std::string& raw = m.vpLines[static_cast<size_t>(line)];
  const std::string plain = stripAnsi(raw);
  if (auto hit = osc8LinkAtPosition(raw, plain, col); !std::get<0>(hit).empty()) return hit;
  auto scan = [&](const re2::RE2& re, bool checkPath) -> std::tuple<std::string, int, int> {
    for (const auto& [at, len] : selMatches(re, plain)) {
      const int first = ui::Width(std::string_view(plain).substr(0, at));
      const int end = ui::Width(std::string_view(plain).substr(0, at + len));
      std::string text = plain.substr(at, len);
      if (first <= col && col < end && (!checkPath || m.isValidPath(text)))
        return {text, first, end};
    }
    return {"", 0, 0};
  };
  for (auto [re, check] :
       {std::pair{&urlPattern(), false}, {&pathPattern(), true}, {&bareNamePattern(), true}}) {
    if (auto hit = scan(*re, check); !std::get<0>(hit).empty()) return hit;
  }
  return {"", 0, 0};
}

void updatePointerCursor(const model& m) {
  // OSC 22 sets the mouse pointer's shape: a named one over a link, an empty name otherwise.
  std::string seq = m.screen.hoveredURL.empty() ? "\x1b]22;\x07" : "\x1b]22;pointer\x07";
  if (m.screen.writeRaw) m.screen.writeRaw(std::move(seq));
}

std::string underlineLink(const model& m, std::string_view text) {
  if (m.screen.hoveredURL.empty()) return std::string(text);
  const int row = m.viewport.LineToVisual(m.screen.lastHoverY) - shownYOffset(m);
  // row counts from 0 within the viewport, while linkMatchAtPosition expects screen rows starting
  // at 1. With offset 4 and visual row 10, row is 6 and 7 is passed, which mouseToContent turns
  // back into 4 + 7 - 1 = 10.
  const auto [link, first, end] = linkMatchAtPosition(m, m.screen.lastHoverX, row + 1);
  if (first == end) return std::string(text);
  std::vector<std::string> rows = transcript::splitLines(text);
  // The hovered line may have scrolled out of view since the last motion, so the row is checked
  // before it is used as an index.
  if (row < 0 || row >= static_cast<int>(rows.size())) return std::string(text);
  rows[static_cast<size_t>(row)] = insertUnderline(rows[static_cast<size_t>(row)], first, end);
  return transcript::joinLines(rows);
}

// Supplies the stripped line and cell column where the button went down. The flag is false when
// that line does not exist, for example with an empty transcript.
std::tuple<std::string, int, bool> clickLine(const model& m) {
  const int y = m.screen.selection.startY;
  if (y < 0 || y >= selLines(m)) return {"", 0, false};
  return {selPlainLine(m, y), m.screen.selection.startX, true};
}

// Opens the first valid path or bare name that covers the press position, trying full paths first.
// With no hit, the returned command is empty.
ui::Cmd openPathAtClick(const model& m) {
  const auto [plain, col, ok] = clickLine(m);
  if (!ok) return {};
  for (const re2::RE2* re : {&pathPattern(), &bareNamePattern()}) {
    for (const auto& [at, len] : selMatches(*re, plain)) {
      const int first = ui::Width(std::string_view(plain).substr(0, at));
      const int end = ui::Width(std::string_view(plain).substr(0, at + len));
      const std::string text = plain.substr(at, len);
      if (first <= col && col < end && m.isValidPath(text))
        return openCmd(m.screen, m.workingDir, text, false);
    }
  }
  return {};
}

ui::Cmd openURLAtClick(const model& m) {
  const auto [plain, col, ok] = clickLine(m);
  if (!ok) return {};
  for (const auto& [at, len] : selMatches(urlPattern(), plain)) {
    const int first = ui::Width(std::string_view(plain).substr(0, at));
    const int end = ui::Width(std::string_view(plain).substr(0, at + len));
    // The end is exclusive: a URL over cells 4 to 9 has first 4 and end 10, so a press on cell 10
    // misses it.
    if (first <= col && col < end)
      return openCmd(m.screen, m.workingDir, plain.substr(at, len), true);
  }
  return {};
}

}  // namespace lumect::tui
