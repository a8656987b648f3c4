// Building blocks of the synthetic transcripts the interface benchmarks draw.
#pragma once

#include <string>
#include <utility>

#include "tui/model/model.h"
#include "tui/theme/theme.h"

namespace lumect::tui::bench {

inline conversationItem benchItem(itemKind kind, std::string text, int parent = -1) {
  return finishedItem(kind, std::move(text), parent);
}

// Appends an item, registering tool calls and results by id as the event intake does; returns
// its index.
inline int addItem(model& m, conversationItem it) {
  const int i = static_cast<int>(m.items.size());
  if (it.Kind == itemToolCall) m.toolCallIndex[it.ToolID] = i;
  if (it.Kind == itemToolResult) m.toolResultIdx[it.ToolID] = i;
  m.items.push_back(std::move(it));
  return i;
}

// A 120x50 screen in the dark theme, the transcript viewport 40 lines high.
inline void benchScreen(model& m) {
  m.theme = theme::DarkTheme(theme::BuiltinPalette());
  m.width = 120;
  m.height = 50;
  m.viewport.SetWidth(120);
  m.viewport.SetHeight(40);
}

}  // namespace lumect::tui::bench
