// One transcript item of the full-screen interface, its kinds and display levels.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace lumect::tui::markdown {
class streamRenderer;
}

namespace lumect::tui {

enum itemKind : int {
  itemUser = 0,
  itemAssistant = 1,
  itemSystem = 2,
  itemThinking = 3,
  itemToolCall = 4,
  itemToolResult = 5,
  itemError = 6,
  itemTaskGroup = 7,
};

// 0 (least shown) to 4 (all shown).
using DisplayLevel = int;

// What a caller asks of an item's display level.
enum displayChange : int {
  displayKeyToggle = 0,          // the toggle key on the most recent expandable item
  displayClickToggle = 1,        // a click on the item's own line
  displayGroupDeeper = 2,        // a click in a group's body
  displayInlineChildToggle = 3,  // a click on a group shown inline inside its parent
  displayExpandAll = 4,
  displayCollapseAll = 5,
};

using WallTime = std::chrono::system_clock::time_point;

struct conversationItem {
  itemKind Kind = itemUser;
  std::string Text;
  // The tool call id; for a sub-agent group the sub-agent's id, empty for a mode group.
  std::string ToolID;
  // "message_parent" marks a reply to the parent agent.
  std::string ToolName;
  bool Done = false;
  bool IsError = false;
  bool IsRetry = false;
  tui::DisplayLevel DisplayLevel = 0;
  bool Transient = false;
  bool ModeGroup = false;
  // The enclosing task group, which always comes earlier in the list; -1 at top level.
  int ParentIdx = -1;
  int64_t GroupChars = 0;
  WallTime GroupStart{};
  double GroupCostUSD = 0;
  std::string GroupBranch;
  bool GroupCompacting = false;
  bool GroupQueued = false;
  // Placeholder label to the full pasted text.
  std::map<std::string, std::string> PastedTexts;
  WallTime ToolStart{};
  // The decoded arguments of a tool call (an object).
  base::Json ToolArgs;

  // Exempt from the deferred rendering of older turns.
  bool deferExempt = false;
  // Render caches: only the renderers fill them, everyone else only clears them.
  std::string cachedMarkdown;
  int cachedMarkdownLen = 0;
  int cachedMarkdownWidth = 0;
  WallTime cachedMarkdownTime{};
  std::string cachedRender;
  int cachedRenderWidth = 0;
  int cachedRenderLines = 0;
  std::string cachedCompact;
  int cachedCompactWidth = 0;
  // cachedRender cut into lines once, shared with the viewport, and its screen rows at the
  // terminal width cachedRenderRowsWidth. Dropped whenever cachedRender is refilled; valid only
  // while cachedRender is.
  std::shared_ptr<const std::vector<std::string>> cachedRenderPiece;
  int cachedRenderRows = 0;
  int cachedRenderRowsWidth = 0;
  // A reply's markdown drawn block by block while it grows: its finished blocks are kept.
  std::shared_ptr<markdown::streamRenderer> markdownStream;
  // The text drawn from cachedMarkdown and what else it was drawn with (indent, tree prefix,
  // glyphs), so that a pass with nothing new (a spinner or clock tick) copies it; cleared
  // whenever cachedMarkdown is redrawn. With its lines for the viewport and their screen rows
  // at the terminal width cachedDrawnRowsWidth.
  std::string cachedDrawn;
  std::string cachedDrawnKey;
  size_t cachedDrawnTextLen = 0;  // of Text
  int cachedDrawnLines = 0;
  std::shared_ptr<const std::vector<std::string>> cachedDrawnPiece;
  int cachedDrawnRows = 0;
  int cachedDrawnRowsWidth = 0;
};

// A finished item of the kind with this text, at the top level unless a parent is given.
inline conversationItem finishedItem(itemKind kind, std::string text, int parent = -1) {
  conversationItem it;
  it.Kind = kind;
  it.Text = std::move(text);
  it.Done = true;
  it.ParentIdx = parent;
  return it;
}

// The next display level of an item of the kind, and whether the caller should apply it.
std::pair<DisplayLevel, bool> nextDisplayLevel(itemKind kind, DisplayLevel level,
                                               displayChange change);

}  // namespace lumect::tui
