/*
 * Keeps a scrollable window over a list of lines and renders the rows inside it. The content
 * setters end in installLines, which gives the list a new identity, drops the highlights and pulls
 * back an offset past the end. Row questions go through calculateLine and, with soft wrap, the
 * index kept by validIndex. visibleLines styles and highlights whole lines, then wraps or cuts
 * them and adds the gutter; View pads and frames the result. Highlights must be set after the
 * content they refer to.
 */
#include "tui/viewport/viewport.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "ui/key.h"
#include "ui/text.h"

namespace lumect::tui::viewport {
namespace {

// Every line list gets its own identity, so an index built for an earlier list is never taken
// for the current one, whichever model copy installed it.
std::atomic<uint64_t> nextLinesID{1};

std::string emptyGutter(const GutterContext&) {
  return {};
}

// Gives at least one row, even for an empty line: 25 cells at width 10 give ceil(2.5) = 3. The
// byte test comes first, on the ground that a line has no more cells than bytes, to spare
// measuring short lines. softWrap must cut in the same steps, or offsets and drawn rows drift
// apart.
int rowsOf(const std::string& line, int w) {
  if (w <= 0 || static_cast<int64_t>(line.size()) <= w) return 1;
  const int cells = ui::Width(line);
  return std::max(1, static_cast<int>(std::ceil(static_cast<double>(cells) / w)));
}

// Restyles the cell ranges [start, end) of a line (cells of the line without escape sequences);
// the line's own escape sequences stay around the pieces.
std::string styleRanges(const std::string& line, std::vector<std::pair<int, int>> ranges,
                        const ui::Style& style) {
  // Sorting lets one pass from left to right do the work. An overlapping range is trimmed to start
  // at pos, so no cell is written twice: {2,5} and {4,8} are drawn as 2 to 5 and 5 to 8.
  std::sort(ranges.begin(), ranges.end());
  const int lineWidth = ui::Width(line);
  std::string out;
  int pos = 0;
  for (auto [start, end] : ranges) {
    start = std::max(start, pos);
    end = std::min(end, lineWidth);
    if (end <= start) continue;
    if (start > pos) out += ui::Cut(line, pos, start);
    out += style.Render(ui::Strip(ui::Cut(line, start, end)));
    pos = end;
  }
  if (pos == 0) return line;
  if (pos < lineWidth) out += ui::Cut(line, pos, lineWidth);
  return out;
}

}  // namespace

KeyMap DefaultKeyMap() {
  auto bind = [](std::vector<std::string> keys, std::string label, std::string desc) {
    return ui::Binding{std::move(keys), ui::Help{std::move(label), std::move(desc)}, true};
  };
  KeyMap k;
  k.PageDown = bind({"pgdown", "space", "f"}, "f/pgdn", "page down");
  k.PageUp = bind({"pgup", "b"}, "b/pgup", "page up");
  k.HalfPageUp = bind({"u", "ctrl+u"}, "u", "½ page up");
  k.HalfPageDown = bind({"d", "ctrl+d"}, "d", "½ page down");
  k.Down = bind({"down", "j"}, "↓/j", "down");
  k.Up = bind({"up", "k"}, "↑/k", "up");
  k.Left = bind({"left", "h"}, "←/h", "move left");
  k.Right = bind({"right", "l"}, "→/l", "move right");
  return k;
}

Option WithWidth(int w) {
  return [w](Model& m) { m.width_ = w; };
}
Option WithHeight(int h) {
  return [h](Model& m) { m.height_ = h; };
}

Model New(std::vector<Option> options) {
  Model m;
  for (auto& opt : options) {
    if (opt) opt(m);
  }
  m.setInitialValues();
  return m;
}

void Model::setInitialValues() {
  KeyMap = DefaultKeyMap();
  MouseWheelEnabled = true;
  MouseWheelDelta = 3;
  horizontalStep_ = 6;
  LeftGutterFunc = emptyGutter;
  wrapCache_ = std::make_shared<wrapIndex>();
  initialized_ = true;
}

// Measures one sample row, so a gutter function has to return the same width for every row; a
// wider one would push text past the width the lines were wrapped or cut for.
int Model::gutterWidth() const {
  if (!LeftGutterFunc) return 0;
  return ui::Width(LeftGutterFunc(GutterContext{0, 0, false}));
}

std::string Model::gutter(int index, int total, bool soft) const {
  if (!LeftGutterFunc) return {};
  return LeftGutterFunc(GutterContext{index, total, soft});
}

int Model::maxWidth() const {
  return std::max(0, width_ - gutterWidth() - Style.HorizontalFrameSize());
}

int Model::maxHeight() const {
  return std::max(0, height_ - Style.VerticalFrameSize());
}

// Null and empty pieces are left out, so the values in starts_ strictly increase and operator[]
// finds exactly one piece for each line.
LineList::LineList(std::vector<LinePiece> pieces) {
  for (auto& p : pieces) {
    if (!p || p->empty()) continue;
    starts_.push_back(n_);
    n_ += p->size();
    pieces_.push_back(std::move(p));
  }
}

const std::string& LineList::operator[](size_t i) const {
  if (pieces_.size() == 1) return (*pieces_[0])[i];
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  const size_t k = static_cast<size_t>(it - starts_.begin()) - 1;
  return (*pieces_[k])[i - starts_[k]];
}

// Several pieces are joined once and kept, which stays right because pieces never change. Callers
// must not hold the reference past new content, which may free the list.
const std::vector<std::string>& LineList::flat() const {
  static const std::vector<std::string> none;
  if (pieces_.empty()) return none;
  if (pieces_.size() == 1) return *pieces_[0];
  if (!flat_) {
    auto all = std::make_shared<std::vector<std::string>>();
    all->reserve(n_);
    for (const auto& p : pieces_) all->insert(all->end(), p->begin(), p->end());
    flat_ = std::move(all);
  }
  return *flat_;
}

int LineList::longestWidth() const {
  if (longest_ < 0) {
    int longest = 0;
    for (const auto& p : pieces_) {
      for (const auto& l : *p) longest = std::max(longest, ui::Width(l));
    }
    longest_ = longest;
  }
  return longest_;
}

const wrapIndex& Model::validIndex() const {
  wrapIndex& idx = *wrapCache_;
  const auto& ls = *lines_;
  const int n = static_cast<int>(ls.size());
  const int w = maxWidth();
  const uint64_t head = n == 0 ? 0 : linesID_;
  // A fresh index has width 0 and n 0, just like an empty list in a view without usable width;
  // only the size of cum tells that it was never built.
  if (idx.width == w && idx.n == n && static_cast<int>(idx.cum.size()) == n + 1 &&
      idx.head == head) {
    return idx;
  }
  // The pieces both lists start with keep their rows (a piece never changes).
  size_t same = 0;
  // Row counts depend on the width, so a new width keeps nothing. Pieces are compared by address,
  // which works because the index holds its pieces, so no new piece can take over the address of
  // one.
  if (idx.width == w) {
    const auto& ps = ls.pieces();
    while (same < ps.size() && same < idx.pieces.size() && ps[same] == idx.pieces[same]) ++same;
  }
  idx.width = w;
  idx.n = n;
  idx.head = head;
  // cum has one entry more than there are lines, so keeping a first piece of 2 lines keeps 3
  // entries. This has to read pieceEnds before the resize below shortens it.
  idx.cum.resize(same == 0 ? 1 : idx.pieceEnds[same - 1] + 1);
  idx.cum[0] = 0;
  idx.pieces.resize(same);
  idx.pieceEnds.resize(same);
  idx.cum.reserve(static_cast<size_t>(n) + 1);
  for (size_t k = same; k < ls.pieces().size(); ++k) {
    const auto& piece = ls.pieces()[k];
    for (const auto& line : *piece) idx.cum.push_back(idx.cum.back() + rowsOf(line, w));
    idx.pieces.push_back(piece);
    idx.pieceEnds.push_back(idx.cum.size() - 1);
  }
  return idx;
}

Model::LinePos Model::calculateLine(int row) const {
  const int n = static_cast<int>(lines_->size());
  if (!SoftWrap) return LinePos{n, std::min(row, n), 0};
  const wrapIndex& idx = validIndex();
  const int total = idx.cum[static_cast<size_t>(n)];
  if (row >= total) return LinePos{total, n, 0};
  const int r = std::max(row, 0);
  // The first position whose value exceeds r is one past the line holding row r.
  const auto it = std::upper_bound(idx.cum.begin(), idx.cum.end(), r);
  const int line = static_cast<int>(it - idx.cum.begin()) - 1;
  return LinePos{total, line, r - idx.cum[static_cast<size_t>(line)]};
}

int Model::TotalLineCount() const {
  return calculateLine(0).total;
}

std::pair<int, int> Model::VisualToLine(int row) const {
  const LinePos p = calculateLine(row);
  return {p.line, p.rowIn};
}

int Model::LineToVisual(int line) const {
  const int n = static_cast<int>(lines_->size());
  if (SoftWrap && n > 0 && line > 0)
    return validIndex().cum[static_cast<size_t>(std::min(line, n))];
  return std::max(line, 0);
}

// The offset that puts the last row at the bottom of the usable height: 5 rows at height 2 without
// a frame give 3. Content that fits gives 0.
int Model::maxYOffset() const {
  return std::max(0, TotalLineCount() - height_ + Style.VerticalFrameSize());
}

int Model::maxXOffset() const {
  return std::max(0, longestLineWidth() - width_);
}

// An empty text yields one empty line, which SetContentLines then takes as no content.
void Model::SetContent(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  SetContentLines(std::move(out));
}

void Model::SetContentLines(std::vector<std::string> list) {
  if (list.size() == 1 && ui::Width(list[0]) == 0) list.clear();
  // From the last line to the first, so inserted pieces are never looked at again.
  for (size_t i = list.size(); i-- > 0;) {
    std::string& line = list[i];
    if (line.find_first_of("\r\n") == std::string::npos) continue;
    std::string joined;
    joined.reserve(line.size());
    for (size_t k = 0; k < line.size(); ++k) {
      if (line[k] == '\r' && k + 1 < line.size() && line[k + 1] == '\n') continue;
      joined.push_back(line[k]);
    }
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
      const size_t nl = joined.find('\n', start);
      pieces.push_back(joined.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (pieces.size() == 1) {
      line = std::move(pieces[0]);
      continue;
    }
    // The first piece takes the old slot before the insert, because insert may move the storage
    // and leave the reference dangling.
    line = std::move(pieces[0]);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  }
  installLines(std::make_shared<const LineList>(
      std::vector<LinePiece>{std::make_shared<const std::vector<std::string>>(std::move(list))}));
}

void Model::SetContentPieces(std::vector<LinePiece> pieces) {
  auto list = std::make_shared<const LineList>(std::move(pieces));
  // One empty line is no content, as with SetContentLines.
  if (list->size() == 1 && ui::Width((*list)[0]) == 0) list = std::make_shared<const LineList>();
  installLines(std::move(list));
}

// The lines and their identity go in first, as maxYOffset counts rows from them. Highlights name
// lines of the old list, so they go before gotoBottom looks for a match. An offset that still fits
// is kept, so appending text does not move the view.
void Model::installLines(std::shared_ptr<const LineList> lines) {
  lines_ = std::move(lines);
  // Relaxed order is enough, since the number only has to be unique and guards no other data.
  linesID_ = nextLinesID.fetch_add(1, std::memory_order_relaxed);
  highlights_.clear();
  hiIdx_ = -1;
  if (maxYOffset() < yOffset_) gotoBottom();
}

std::string Model::GetContent() const {
  std::string out;
  for (size_t i = 0; i < lines_->size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += (*lines_)[i];
  }
  return out;
}

void Model::SetYOffset(int n) {
  yOffset_ = std::clamp(n, 0, maxYOffset());
}

// A move chooses the current match anew, so that HighlightNext goes on from the new position.
void Model::ScrollDown(int n) {
  if (AtBottom() || n == 0 || lines_->empty()) return;
  SetYOffset(yOffset_ + n);
  hiIdx_ = findNearestMatch();
}

void Model::ScrollUp(int n) {
  if (yOffset_ <= 0 || n == 0 || lines_->empty()) return;
  SetYOffset(yOffset_ - n);
  hiIdx_ = findNearestMatch();
}

void Model::PageDown() {
  if (!AtBottom()) ScrollDown(height_);
}
void Model::PageUp() {
  if (yOffset_ > 0) ScrollUp(height_);
}
void Model::HalfPageDown() {
  if (!AtBottom()) ScrollDown(height_ / 2);
}
void Model::HalfPageUp() {
  if (yOffset_ > 0) ScrollUp(height_ / 2);
}

std::vector<std::string> Model::GotoTop() {
  if (yOffset_ <= 0) return {};
  SetYOffset(0);
  hiIdx_ = findNearestMatch();
  return visibleLines();
}

void Model::gotoBottom() {
  SetYOffset(maxYOffset());
  hiIdx_ = findNearestMatch();
}

std::vector<std::string> Model::GotoBottom() {
  gotoBottom();
  return visibleLines();
}

void Model::SetXOffset(int n) {
  if (SoftWrap) return;
  xOffset_ = std::clamp(n, 0, maxXOffset());
}
void Model::ScrollLeft(int n) {
  SetXOffset(xOffset_ - n);
}
void Model::ScrollRight(int n) {
  SetXOffset(xOffset_ + n);
}

// Content no taller than the view counts as fully scrolled, which also avoids dividing by 0. A
// frame makes the clamp necessary: 20 rows, height 5 and a frame of 2 allow offset 17, and 17 / 15
// exceeds 1.
double Model::ScrollPercent() const {
  const int total = TotalLineCount();
  if (total <= height_) return 1.0;
  return std::clamp(static_cast<double>(yOffset_) / (total - height_), 0.0, 1.0);
}

// xOffset_ is never negative, so the first test also catches content that fits the width, and the
// divisor after it is positive.
double Model::HorizontalScrollPercent() const {
  const int longest = longestLineWidth();
  if (xOffset_ >= longest - width_) return 1.0;
  return std::clamp(static_cast<double>(xOffset_) / (longest - width_), 0.0, 1.0);
}

// Works on copies of the stored lines. Highlights go on while lines are whole, because their
// ranges count cells from the start of the line; the gutter comes last, so it neither scrolls
// sideways nor shifts a range.
std::vector<std::string> Model::visibleLines() const {
  const int w = maxWidth();
  const int h = maxHeight();
  if (h == 0 || w == 0) return {};
  const LinePos pos = calculateLine(yOffset_);
  std::vector<std::string> entries;
  if (pos.total > 0) {
    const int n = static_cast<int>(lines_->size());
    // At most h lines are needed, because each gives at least one row, the first one too when the
    // view starts inside it.
    const int end = std::min(pos.line + h, n);
    if (end > pos.line) {
      entries.reserve(static_cast<size_t>(end - pos.line));
      for (int i = pos.line; i < end; ++i) entries.push_back((*lines_)[static_cast<size_t>(i)]);
    }
    if (StyleLineFunc) {
      for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = StyleLineFunc(pos.line + static_cast<int>(i)).Render(entries[i]);
      }
    }
    highlightLines(entries, pos.line);
  }
  if (FillHeight) {
    while (static_cast<int>(entries.size()) < h) entries.emplace_back();
  }
  // Soft wrap cuts only the lines wider than the view, so it needs no widest width.
  if (xOffset_ != 0 || SoftWrap || w < longestLineWidth()) {
    if (SoftWrap) return softWrap(entries, w, h, pos.total, pos.line, pos.rowIn);
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = gutter(pos.line + static_cast<int>(i), pos.total, false) +
                   ui::Cut(entries[i], xOffset_, xOffset_ + w);
    }
    return entries;
  }
  if (LeftGutterFunc) {
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = gutter(pos.line + static_cast<int>(i), pos.total, false) + entries[i];
    }
  }
  return entries;
}

// Wraps from the start of the first line, then drops the rowIn rows above the view. For abcdefghij
// at width 4, height 2 and rowIn 1 it makes abcd, efgh and ij, and returns the last two.
std::vector<std::string> Model::softWrap(const std::vector<std::string>& entries, int w, int h,
                                         int total, int line, int rowIn) const {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(h) + static_cast<size_t>(rowIn));
  const size_t want = static_cast<size_t>(rowIn) + static_cast<size_t>(h);
  for (size_t i = 0; i < entries.size() && out.size() < want; ++i) {
    const int index = line + static_cast<int>(i);
    const int lw = ui::Width(entries[i]);
    if (lw > w) {
      for (int x = 0; x < lw && out.size() < want; x += w) {
        out.push_back(gutter(index, total, x > 0) + ui::Cut(entries[i], x, x + w));
      }
    } else {
      out.push_back(gutter(index, total, false) + entries[i]);
    }
  }
  if (static_cast<int>(out.size()) <= rowIn) return {};
  out.erase(out.begin(), out.begin() + rowIn);
  return out;
}

// The ranges of all matches on a line are drawn in one call, so styleRanges can trim overlaps. The
// current match is drawn afterwards and replaces their style, since styleRanges strips the cells
// it restyles.
void Model::highlightLines(std::vector<std::string>& entries, int first) const {
  if (highlights_.empty()) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    const int line = first + static_cast<int>(i);
    std::vector<std::pair<int, int>> ranges;
    for (const auto& hl : highlights_) {
      auto it = hl.lines.find(line);
      if (it != hl.lines.end() && it->second != std::pair<int, int>{0, 0}) {
        ranges.push_back(it->second);
      }
    }
    if (!ranges.empty()) entries[i] = styleRanges(entries[i], ranges, HighlightStyle);
    if (hiIdx_ >= 0 && hiIdx_ < static_cast<int>(highlights_.size())) {
      const auto& cur = highlights_[static_cast<size_t>(hiIdx_)];
      if (auto it = cur.lines.find(line); it != cur.lines.end()) {
        entries[i] = styleRanges(entries[i], {it->second}, SelectedHighlightStyle);
      }
    }
  }
}

std::string Model::View() const {
  const int cw = Style.GetWidth() != 0 && Style.GetWidth() < width_ ? Style.GetWidth() : width_;
  const int ch =
      Style.GetHeight() != 0 && Style.GetHeight() < height_ ? Style.GetHeight() : height_;
  if (cw == 0 || ch == 0) return {};
  std::string content;
  const auto rows = visibleLines();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) content.push_back('\n');
    content += rows[i];
  }
  const std::string block = ui::Style()
                                .Width(cw - Style.HorizontalFrameSize())
                                .Height(ch - Style.VerticalFrameSize())
                                .Render(content);
  // The block already has its inner size, so the frame is rendered from a copy without one; Style
  // keeps its own values.
  ui::Style frame = Style;
  frame.Width(0).Height(0);
  return frame.Render(block);
}

// Bindings are tested in the order written and the first match wins. Sideways moves need no check
// for soft wrap here, as SetXOffset ignores them while it is on.
ui::Cmd Model::Update(const ui::Msg& msg) {
  if (!initialized_) setInitialValues();
  if (const auto* k = msg.As<ui::KeyPressMsg>()) {
    const std::string name = k->String();
    if (KeyMap.PageDown.Matches(name)) {
      PageDown();
    } else if (KeyMap.PageUp.Matches(name)) {
      PageUp();
    } else if (KeyMap.HalfPageDown.Matches(name)) {
      HalfPageDown();
    } else if (KeyMap.HalfPageUp.Matches(name)) {
      HalfPageUp();
    } else if (KeyMap.Down.Matches(name)) {
      ScrollDown(1);
    } else if (KeyMap.Up.Matches(name)) {
      ScrollUp(1);
    } else if (KeyMap.Left.Matches(name)) {
      ScrollLeft(horizontalStep_);
    } else if (KeyMap.Right.Matches(name)) {
      ScrollRight(horizontalStep_);
    }
    return {};
  }
  if (const auto* w = msg.As<ui::MouseWheelMsg>(); w && MouseWheelEnabled) {
    const bool shift = (w->mod & ui::ModShift) != 0;
    switch (w->button) {
      case ui::MouseButton::WheelUp:
        if (shift) {
          ScrollLeft(horizontalStep_);
        } else {
          ScrollUp(MouseWheelDelta);
        }
        break;
      case ui::MouseButton::WheelDown:
        if (shift) {
          ScrollRight(horizontalStep_);
        } else {
          ScrollDown(MouseWheelDelta);
        }
        break;
      case ui::MouseButton::WheelLeft:
        ScrollLeft(horizontalStep_);
        break;
      case ui::MouseButton::WheelRight:
        ScrollRight(horizontalStep_);
        break;
      default:
        break;
    }
  }
  return {};
}

// Turns byte ranges into cell ranges per line by splitting the stripped text into grapheme
// clusters. An empty list of matches leaves the present highlights alone; ClearHighlights removes
// them.
void Model::SetHighlights(const std::vector<std::pair<int, int>>& matches) {
  if (matches.empty() || lines_->empty()) return;
  const std::string text = ui::Strip(GetContent());
  // Each grapheme: its byte offset, line, first cell and cells (at least one).
  struct Grapheme {
    size_t start;
    int line;
    int col;
    int cells;
  };
  std::vector<Grapheme> gs;
  {
    int line = 0, col = 0;
    size_t pos = 0;
    utf8proc_int32_t state = 0;
    while (pos < text.size()) {
      const size_t start = pos;
      utf8proc_int32_t prev = -1;
      // One cluster: code points up to the next grapheme break.
      while (pos < text.size()) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                  static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        if (n <= 0) {
          // A byte that cannot be decoded counts as one U+FFFD, so the scan still moves past it.
          n = 1;
          cp = 0xFFFD;
        }
        // pos has not advanced yet, so the code point after the break is read again as the first
        // of the next cluster.
        if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
        prev = cp;
        pos += static_cast<size_t>(n);
        if (cp == '\n') break;
      }
      state = 0;
      const std::string_view g(text.data() + start, pos - start);
      const int cells = std::max(1, ui::Width(g));
      gs.push_back(Grapheme{start, line, col, cells});
      if (g == "\n") {
        ++line;
        col = 0;
      } else {
        col += cells;
      }
    }
  }
  highlights_.clear();
  for (const auto& [mStart, mEnd] : matches) {
    highlightInfo hi;
    bool started = false;
    for (const auto& g : gs) {
      if (static_cast<int64_t>(g.start) < mStart) continue;
      if (static_cast<int64_t>(g.start) >= mEnd) break;
      if (!started) {
        hi.lineStart = hi.lineEnd = g.line;
        started = true;
      }
      // The first cluster on a line sets the range and later ones move its end. In "ab\ncd" the
      // range [1,4) gives {1,2} for b, {1,3} with the line feed, and {0,1} on the next line.
      auto [it, fresh] = hi.lines.try_emplace(g.line, g.col, g.col + g.cells);
      if (!fresh) it->second.second = g.col + g.cells;
      hi.lineEnd = g.line;
    }
    if (!started) {
      // A match past the end of the text: it names the line after the last.
      hi.lineStart = hi.lineEnd = gs.empty() ? 0 : gs.back().line;
    }
    // A range only where it is non-empty.
    std::erase_if(hi.lines, [](const auto& e) { return e.second.second <= e.second.first; });
    if (hi.lines.empty()) hi.lineEnd = hi.lineStart;
    highlights_.push_back(std::move(hi));
  }
  hiIdx_ = findNearestMatch();
  showHighlight();
}

void Model::ClearHighlights() {
  highlights_.clear();
  hiIdx_ = -1;
}

void Model::HighlightNext() {
  if (highlights_.empty()) return;
  const int n = static_cast<int>(highlights_.size());
  hiIdx_ = (hiIdx_ + 1) % n;
  showHighlight();
}

void Model::HighlightPrevious() {
  if (highlights_.empty()) return;
  const int n = static_cast<int>(highlights_.size());
  // Adding n keeps the remainder from going negative: from 0 with 2 matches, (0 - 1 + 2) % 2 = 1.
  hiIdx_ = (hiIdx_ - 1 + n) % n;
  showHighlight();
}

// Takes the first match whose lineStart is at least yOffset_, which relies on the ascending order
// SetHighlights asks for. With none it gives -1, and showHighlight then leaves the view where it
// is.
int Model::findNearestMatch() const {
  for (size_t i = 0; i < highlights_.size(); ++i) {
    if (highlights_[i].lineStart >= yOffset_) return static_cast<int>(i);
  }
  return -1;
}

// Goes to the first line of the match that has a range, or to its start line if none has. It moves
// through SetYOffset, because ScrollDown and ScrollUp would choose the current match anew.
void Model::showHighlight() {
  if (hiIdx_ < 0 || hiIdx_ >= static_cast<int>(highlights_.size())) return;
  const auto& hi = highlights_[static_cast<size_t>(hiIdx_)];
  for (int line = hi.lineStart; line <= hi.lineEnd; ++line) {
    if (auto it = hi.lines.find(line); it != hi.lines.end()) {
      EnsureVisible(line, it->second.first, it->second.second);
      return;
    }
  }
  EnsureVisible(hi.lineStart, 0, 0);
}

// Without soft wrap, a range that ends past the usable width is brought in with horizontalStep_
// cells before it, so colStart 50 and step 6 ask for offset 44; otherwise the view returns to
// column 0, and a line outside the rows in view becomes the top one as far as the clamp in
// SetYOffset allows.
void Model::EnsureVisible(int line, int colStart, int colEnd) {
  if (!SoftWrap) {
    if (colEnd > maxWidth()) {
      xOffset_ = std::clamp(colStart - horizontalStep_, 0, maxXOffset());
    } else {
      xOffset_ = 0;
    }
  }
  if (line < yOffset_ || line >= yOffset_ + maxHeight()) SetYOffset(line);
}

}  // namespace lumect::tui::viewport
