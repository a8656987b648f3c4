// A scrolling window over lines of text that may carry escape sequences: a size in cells, a
// vertical offset counted in screen rows, optional soft wrap (horizontal scrolling while it is
// off), a gutter, per-line styles, match highlights, and the keys and wheel that scroll it.
//
// Model is a value type. Copies share the lines (they are replaced as a whole, never edited) and
// one wrap index: a cache of row counts that every copy may rebuild, so a model and its copies
// belong to one thread. With soft wrap on a row query costs one binary search; the index is
// rebuilt only after new content or a new usable width.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/keybinding.h"
#include "ui/msg.h"
#include "ui/program.h"
#include "ui/style.h"

namespace lumect::tui::viewport {

struct GutterContext {
  int Index = 0;       // the line the row belongs to
  int TotalLines = 0;  // total rows with soft wrap, the number of lines without
  bool Soft = false;   // a second or later row of a wrapped line
};
using GutterFunc = std::function<std::string(const GutterContext&)>;

struct KeyMap {
  ui::Binding PageDown;
  ui::Binding PageUp;
  ui::Binding HalfPageUp;
  ui::Binding HalfPageDown;
  ui::Binding Down;
  ui::Binding Up;
  ui::Binding Left;
  ui::Binding Right;
};
KeyMap DefaultKeyMap();

// One match: the cell range [start, end) of each line it covers.
struct highlightInfo {
  int lineStart = 0;
  int lineEnd = 0;
  std::map<int, std::pair<int, int>> lines;
};

// Lines in shared pieces. A caller that keeps most of its text from one update to the next (a
// transcript's settled prefix) hands the same pieces over again instead of copying their lines.
using LinePiece = std::shared_ptr<const std::vector<std::string>>;

// Row counts of the lines for one usable width: cum[k] is the first row of line k, cum[n] the
// total. head names the line list it was built from (0 for none). The pieces it was built from
// are held, so that a new list that starts with the same pieces measures only the rest.
struct wrapIndex {
  int width = 0;
  std::vector<int> cum;
  uint64_t head = 0;
  int n = 0;
  std::vector<LinePiece> pieces;
  std::vector<size_t> pieceEnds;  // the line count at the end of each piece
};

// The lines of a model: its pieces one after the other. The widest line's width is measured on
// first use, since a soft-wrapped view never needs it.
class LineList {
 public:
  LineList() = default;
  explicit LineList(std::vector<LinePiece> pieces);
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const std::string& operator[](size_t i) const;
  // All lines in one list (made on first use when there are several pieces).
  const std::vector<std::string>& flat() const;
  int longestWidth() const;
  const std::vector<LinePiece>& pieces() const { return pieces_; }

 private:
  std::vector<LinePiece> pieces_;
  std::vector<size_t> starts_;  // the first line of each piece
  size_t n_ = 0;
  mutable std::shared_ptr<const std::vector<std::string>> flat_;
  mutable int longest_ = -1;
};

class Model;
using Option = std::function<void(Model&)>;
Option WithWidth(int w);
Option WithHeight(int h);

class Model {
 public:
  // A model that was not made by New: Update gives it the defaults first; other operations expect
  // New.
  Model() = default;

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Only store the size: offsets are not clamped again.
  void SetWidth(int w) { width_ = w; }
  void SetHeight(int h) { height_ = h; }
  ui::Cmd Init() const { return {}; }

  // Content.
  void SetContentLines(std::vector<std::string> lines);
  // Lines that hold no line feed, taken as they are: the pieces are shared, not copied.
  void SetContentPieces(std::vector<LinePiece> pieces);
  // Splits at every LF; a trailing LF gives a last, empty line.
  void SetContent(std::string_view text);
  std::string GetContent() const;

  // Vertical movement.
  void SetYOffset(int n);
  int YOffset() const { return yOffset_; }
  void ScrollDown(int n);
  void ScrollUp(int n);
  void PageDown();
  void PageUp();
  void HalfPageDown();
  void HalfPageUp();
  // Empty, and nothing changes, when already at the top; else the rows now visible.
  std::vector<std::string> GotoTop();
  std::vector<std::string> GotoBottom();

  // Horizontal movement; nothing while SoftWrap is set.
  void SetXOffset(int n);
  int XOffset() const { return xOffset_; }
  void ScrollLeft(int n);
  void ScrollRight(int n);
  void SetHorizontalStep(int n) { horizontalStep_ = n < 0 ? 0 : n; }

  // Queries.
  bool AtTop() const { return yOffset_ <= 0; }
  bool AtBottom() const { return yOffset_ >= maxYOffset(); }
  bool PastBottom() const { return yOffset_ > maxYOffset(); }
  int TotalLineCount() const;
  // (line, row within that line) of a content row.
  std::pair<int, int> VisualToLine(int row) const;
  // The first row of a line.
  int LineToVisual(int line) const;
  int VisibleLineCount() const { return static_cast<int>(visibleLines().size()); }
  double ScrollPercent() const;
  double HorizontalScrollPercent() const;

  std::string View() const;
  // Keys and the wheel scroll; no background command.
  ui::Cmd Update(const ui::Msg& msg);

  // Highlights: byte ranges [start, end) in ascending order, into the lines joined with LF and
  // without escape sequences.
  void SetHighlights(const std::vector<std::pair<int, int>>& matches);
  void ClearHighlights();
  void HighlightNext();
  void HighlightPrevious();
  void EnsureVisible(int line, int colStart, int colEnd);

  int maxYOffset() const;
  int maxXOffset() const;
  // Usable width and height: the size less the gutter and the style's frame.
  int maxWidth() const;
  int maxHeight() const;
  std::vector<std::string> visibleLines() const;
  const std::vector<std::string>& lines() const { return lines_->flat(); }
  size_t LineCount() const { return lines_->size(); }
  const std::string& Line(size_t i) const { return (*lines_)[i]; }
  int longestLineWidth() const { return lines_->longestWidth(); }
  const std::vector<highlightInfo>& highlights() const { return highlights_; }
  int hiIdx() const { return hiIdx_; }
  // The shared index, for tests that check reuse.
  const wrapIndex* wrapCache() const { return wrapCache_.get(); }

  viewport::KeyMap KeyMap;
  bool SoftWrap = false;
  bool FillHeight = false;
  bool MouseWheelEnabled = false;
  int MouseWheelDelta = 0;
  ui::Style Style;
  GutterFunc LeftGutterFunc;
  ui::Style HighlightStyle;
  ui::Style SelectedHighlightStyle;
  std::function<ui::Style(int)> StyleLineFunc;

 private:
  friend Model New(std::vector<Option> options);
  friend Option WithWidth(int w);
  friend Option WithHeight(int h);

  void setInitialValues();
  // (total rows, line, row within that line) of a content row.
  struct LinePos {
    int total = 0;
    int line = 0;
    int rowIn = 0;
  };
  LinePos calculateLine(int row) const;
  const wrapIndex& validIndex() const;
  int gutterWidth() const;
  std::string gutter(int index, int total, bool soft) const;
  std::vector<std::string> softWrap(const std::vector<std::string>& entries, int w, int h,
                                    int total, int line, int rowIn) const;
  void highlightLines(std::vector<std::string>& entries, int first) const;
  int findNearestMatch() const;
  void showHighlight();
  void gotoBottom();

  int width_ = 0;
  int height_ = 0;
  int yOffset_ = 0;
  int xOffset_ = 0;
  int horizontalStep_ = 0;
  bool initialized_ = false;
  void installLines(std::shared_ptr<const LineList> lines);

  std::shared_ptr<const LineList> lines_ = std::make_shared<const LineList>();
  uint64_t linesID_ = 0;
  std::vector<highlightInfo> highlights_;
  int hiIdx_ = 0;
  std::shared_ptr<wrapIndex> wrapCache_ = std::make_shared<wrapIndex>();
};

// A model with the given options applied, then the defaults (which win over the options).
Model New(std::vector<Option> options = {});

}  // namespace lumect::tui::viewport
