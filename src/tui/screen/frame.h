// What is clickable on the composed screen: per row, half-open cell rectangles stacked by Z,
// each naming what it points at and what a press does. Built from the very text written to the
// terminal, so regions are in terminal cells.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tui/model/model.h"

namespace lumect::tui {

struct Cell {
  int X = 0, Y = 0;
};
struct CellRect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool contains(Cell c) const { return X0 <= c.X && c.X < X1 && Y0 <= c.Y && c.Y < Y1; }
};
struct TargetID {
  int Item = -1;      // transcript item; -1 outside the transcript, -2 a task label line
  std::string Value;  // placeholder, URL or path; empty for the item itself
  bool operator==(const TargetID&) const = default;
};
using UIActionKind = uint8_t;
inline constexpr UIActionKind UIActionNone = 0;
inline constexpr UIActionKind UIActionItem = 1;
inline constexpr UIActionKind UIActionToggle = 2;
inline constexpr UIActionKind UIActionLink = 3;
struct UIAction {
  UIActionKind Kind = UIActionNone;
  TargetID Target;
  int VisualLine = 0;
  int ContentX = 0;
};
struct HitRegion {
  CellRect Rect;
  int Z = 0;
  TargetID Target;
  UIAction Action;
};
struct RenderedFrame {
  std::string Text;
  std::vector<std::string> Lines;  // rows without escape sequences
  std::vector<HitRegion> Regions;  // by descending Z, ties in build order
};

}  // namespace lumect::tui

namespace lumect::tui {

struct RenderedFrameState {
  RenderedFrame frame;
  std::map<int, std::vector<HitRegion>> byRow;
  uint64_t version = 0;
  // The transcript height the last frame was drawn at; 0 before the first frame.
  int viewportRows = 0;
};

// The transcript window as the screen shows it. The view lays out the transcript's height
// itself (the model's stored height is only an estimate) and the offset is clamped to that
// height, so near the bottom the model's own offset can be a row past what is drawn: pointer
// positions map through these instead.
int shownViewportRows(const model& m);
int shownYOffset(const model& m);

RenderedFrame buildRenderedFrame(const model& m, const std::string& text, int viewportRows,
                                 int bottomStart);
// Builds the frame and stores it, indexed by row, into the model's shared state.
void publishFrame(const model& m, const std::string& text, int viewportRows, int bottomStart);
// The action of the topmost region under the cell; transcript links only in link mode.
std::pair<UIAction, bool> DispatchPointer(const model& m, Cell c);

std::vector<HitRegion> regionsForText(int row, std::string_view line, std::string_view needle,
                                      int z, UIActionKind kind, const TargetID& target,
                                      int visualLine, int contentX);
std::vector<HitRegion> regionsForTextAcrossLines(const std::vector<int>& rows,
                                                 const std::vector<std::string>& lines,
                                                 std::string_view needle, int z, UIActionKind kind,
                                                 const TargetID& target, int visualLine,
                                                 int contentX);
bool itemLineIsActionable(const model& m, int item, int line, int first, int last);
bool toolCallHasMultiLineInput(int width, const conversationItem& it);

}  // namespace lumect::tui
