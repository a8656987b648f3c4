// The mouse on the transcript: selecting text (drag, double click for a word, triple click for a
// line) with a copy on release, the hovered link under the link modifier, and opening what a
// click in link mode points at.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "tui/model/model.h"

namespace lumect::tui {

// Modifier bits of a mouse event; ctrl or super turn link mode on.
inline constexpr int kModShift = 1, kModAlt = 2, kModCtrl = 4, kModMeta = 8, kModSuper = 32;
inline constexpr int kLinkModifiers = kModCtrl | kModSuper;
inline constexpr int kMouseLeft = 1;

// (line, column) of the content under a screen cell.
std::pair<int, int> mouseToContent(const model& m, int y, int x);
void handleMouseDown(model& m, int x, int y, int button, int mods);
void handleMouseMotion(model& m, int x, int y, int button, int mods);
ui::Cmd handleMouseUp(model& m, int mods);
// (link text, first column, end column); empty text without a link.
std::tuple<std::string, int, int> linkMatchAtPosition(const model& m, int x, int y);
// The OSC 22 pointer shape for the current hover, through the model's raw writer.
void updatePointerCursor(const model& m);

std::string underlineLink(const model& m, std::string_view viewportText);
std::string highlightScreen(const model& m, std::string_view screen);

std::string extractSelectedText(const model& m);
// (top row, top column, bottom row, bottom column) in screen cells.
std::tuple<int, int, int, int> getNormalizedScreenSelection(const model& m);
void selectWordAt(model& m, int line, int column);
void selectLineAt(model& m, int line);
std::pair<int, int> wordBoundsAt(std::u32string_view text, int index);
std::tuple<std::string, int, int> osc8LinkAtPosition(std::string_view raw, std::string_view plain,
                                                     int column);
std::string insertUnderline(std::string_view line, int start, int end);
std::string insertHighlight(std::string_view line, int start, int end, std::string_view on,
                            std::string_view off);
// The selection colours of the theme.
std::string selectionOnSequence(const model& m);

std::tuple<std::string, int, bool> clickLine(const model& m);
ui::Cmd openURLAtClick(const model& m);
ui::Cmd openPathAtClick(const model& m);

// A plain click: expands or collapses what was clicked, or opens a link (click.cpp).
ui::Cmd handleClick(model& m);
// Pins the item's first line to its current screen row (fallback when it has none) and
// re-renders.
void updateViewportPinned(model& m, int item, int fallbackRow);
// Runs change (which re-renders) and scrolls so the item's first line stays on its screen row.
void anchoredUpdate(model& m, int item, const std::function<void()>& change);
// Drops the rendering of an item whose display level changed; for a result its call's too, since
// a folded result is summarised on its call's line. An index out of range is ignored.
void dropLevelRender(model& m, int index);

}  // namespace lumect::tui
