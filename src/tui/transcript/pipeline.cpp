// The transcript pipeline: which items are drawn in which order, what is served from the caches,
// the line index that maps every screen row to its item, the closing status lines, and where the
// viewport is scrolled afterwards.
//
// A pass runs after every change of the transcript and many times a second while a reply
// streams, so it leans on caches: a settled prefix of finished items reused as one text, each
// finished item's own text, the render order, placeholders for the old items of a resumed session,
// and a fast path that leaves the viewport alone when nothing changed.
#include <algorithm>
#include <unordered_map>

#include "tui/markdown/markdown.h"
#include "tui/model/model.h"
#include "tui/transcript/item_tree.h"
#include "tui/transcript/render_item.h"
#include "tui/transcript/stream_state.h"
#include "tui/transcript/toolfmt.h"
#include "tui/transcript/transcript_text.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using transcript::contentWidth;
using transcript::countLines;
using transcript::firstLine;
using transcript::isTaskTool;
using transcript::joinSpaces;
using transcript::trimmed;

// At most n bytes, n at least 4: a longer text keeps n - 3 bytes (whole characters) and "...".
std::string cutPlaceholderBytes(std::string_view s, int n) {
  n = std::max(n, 4);
  if (static_cast<int>(s.size()) <= n) return std::string(s);
  return truncateBytes(s, static_cast<size_t>(n - 3)) + "...";
}

// The text cut at every line feed; a text ending in one gives a last, empty line.
viewport::LinePiece splitIntoPiece(std::string_view text) {
  auto lines = std::make_shared<std::vector<std::string>>();
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines->emplace_back(text.substr(pos));
      break;
    }
    lines->emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The screen rows of one line at terminal width w (0: no expansion). Only a line longer in
// bytes than the width can take more than one row, so only such lines are measured.
int screenRowsOf(const std::string& line, int w) {
  if (w <= 0 || static_cast<int>(line.size()) <= w) return 1;
  const int d = ui::Width(line);
  return d > w ? (d + w - 1) / w : 1;
}

// Appends the expanded index of a piece's lines, whose raw entries start at raw[k].
void expandPiece(const std::vector<std::string>& piece, const std::vector<int>& raw, size_t& k,
                 int w, std::vector<int>& rows) {
  for (const auto& line : piece) {
    if (k >= raw.size()) return;  // the status line and the end take no entries
    rows.insert(rows.end(), static_cast<size_t>(screenRowsOf(line, w)), raw[k++]);
  }
}

void appendIndexEntries(std::vector<int>& v, int value, int count) {
  v.insert(v.end(), static_cast<size_t>(std::max(count, 0)), value);
}

}  // namespace

std::vector<int> model::buildRenderOrder() const {
  const int n = static_cast<int>(items.size());
  std::vector<std::vector<int>> children(static_cast<size_t>(n));
  std::vector<int> roots;
  for (int i = 0; i < n; ++i) {
    const int p = items[static_cast<size_t>(i)].ParentIdx;
    // A parent index outside the list reads as top level, as the tree queries read it.
    if (p < 0 || p >= n || p == i) {
      roots.push_back(i);
    } else {
      children[static_cast<size_t>(p)].push_back(i);
    }
  }
  std::vector<int> order;
  order.reserve(static_cast<size_t>(n));
  std::vector<char> emitted(static_cast<size_t>(n), 0);
  std::vector<std::pair<int, size_t>> stack;  // (item, next child to visit)
  const auto emitTree = [&](int root) {
    emitted[static_cast<size_t>(root)] = 1;
    order.push_back(root);
    stack.assign(1, {root, 0});
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto& kids = children[static_cast<size_t>(node)];
      if (next >= kids.size()) {
        stack.pop_back();
        continue;
      }
      const int c = kids[next++];
      if (emitted[static_cast<size_t>(c)]) continue;
      emitted[static_cast<size_t>(c)] = 1;
      order.push_back(c);
      stack.emplace_back(c, 0);
    }
  };
  for (int r : roots) emitTree(r);
  // What no root reaches hangs in a parent loop (or below one): drawn from the top level in
  // list order rather than hidden.
  if (static_cast<int>(order.size()) < n) {
    for (int i = 0; i < n; ++i) {
      if (!emitted[static_cast<size_t>(i)]) emitTree(i);
    }
  }
  return order;
}

std::string model::deferredPlaceholder(int index, int W) const {
  if (index < 0 || index >= static_cast<int>(items.size())) return {};
  const conversationItem& it = items[static_cast<size_t>(index)];
  const int d = nestingDepth(*this, index);
  const std::string indent(static_cast<size_t>(3 * d), ' ');
  switch (it.Kind) {
    case itemSystem:
      return indent + theme.SystemMessage.Render("⏺ " + ui::Sanitize(it.Text)) + "\n\n";
    case itemThinking: {
      const bool toParent = it.ToolName == "message_parent";
      const std::string glyph = toParent ? theme.Dim.Render("⏺") : theme.ToolDone.Render("⏺");
      const std::string label =
          toParent ? theme.Dim.Render("Message to parent") : theme.ToolTitle.Render("Thinking");
      const std::string line = cutPlaceholderBytes(ui::Sanitize(firstLine(it.Text)), W - 20);
      if (line.empty()) return indent + glyph + " " + label + "\n";
      return indent + glyph + " " + label + " " + theme.ThinkingMessage.Render("— " + line) + "\n";
    }
    case itemToolCall: {
      if (it.ToolName == "message_parent") {
        std::string msg = extractArgValue(it.Text, {"message"});
        if (msg.empty()) msg = it.Text;
        msg = cutPlaceholderBytes(joinSpaces(firstLine(ui::Sanitize(msg))),
                                  std::max(10, W - 3 * d - 24));
        std::string out = indent + theme.Dim.Render("⏺ Message to parent");
        if (!msg.empty()) out += " " + theme.ThinkingMessage.Render("— " + msg);
        return out + "\n";
      }
      auto [title, detail] = splitToolTitle(it.ToolName, it.Text);
      bool failed = it.IsError;
      if (auto r = toolResultIdx.find(it.ToolID); !failed && r != toolResultIdx.end() &&
                                                  r->second >= 0 &&
                                                  r->second < static_cast<int>(items.size())) {
        failed = items[static_cast<size_t>(r->second)].IsError;
      }
      const std::string glyph =
          failed ? theme.ToolError.Render("⏺") : theme.ToolDone.Render("⏺");
      const std::string head = indent + glyph + " " + theme.ToolTitle.Render(ui::Sanitize(title));
      if (detail.empty()) return head + "\n";
      detail = ui::Sanitize(detail);
      if (detail.find('\n') != std::string::npos) detail = joinSpaces(detail);
      const int limit = std::max(10, W - 3 * d - static_cast<int>(title.size()) - 6);
      if (static_cast<int>(detail.size()) > limit) {
        detail = truncateBytes(detail, static_cast<size_t>(limit - 1)) + "…";
      }
      return head + " " + theme.ToolCommand.Render(detail) + "\n";
    }
    case itemError:
      return indent + theme.ToolError.Render("⏺ Error: ") +
             theme.SystemMessage.Render(ui::Sanitize(it.Text)) + "\n\n";
    default:
      return {};
  }
}

void model::updateViewport() {
  normalizeModeReplies();
  const int W = contentWidth(width);
  const int n = static_cast<int>(items.size());
  const auto valid = [n](int i) { return i >= 0 && i < n; };

  std::unordered_map<int, int> runningGroups;  // parent index -> running groups under it
  for (int i = 0; i < n; ++i) {
    const auto& it = items[static_cast<size_t>(i)];
    if (it.Kind == itemTaskGroup && taskGroupRunning(i)) ++runningGroups[it.ParentIdx];
  }
  const auto runsBesideOthers = [&](int g) {
    if (!valid(g)) return false;
    const auto& it = items[static_cast<size_t>(g)];
    if (it.Kind != itemTaskGroup || it.Done || it.DisplayLevel <= 2) return false;
    auto r = runningGroups.find(it.ParentIdx);
    return r != runningGroups.end() && r->second > 1;
  };

  // Scroll anchor from the previous pass's index: the top row's item and the rows of it above.
  const int y = viewport.YOffset();
  bool hasAnchor = false;
  int anchorItem = 0, anchorOffset = 0;
  if (userScrolled && y >= 0 && y < static_cast<int>(itemLines.size())) {
    anchorItem = itemLines[static_cast<size_t>(y)];
    int k = y;
    while (k > 0 && itemLines[static_cast<size_t>(k - 1)] == anchorItem) --k;
    anchorOffset = y - k;
    hasAnchor = true;
  }

  const int h = viewport.Height() > 0 ? viewport.Height() : 20;
  distantFoldEnd = 0;
  if (!busy && !itemLines.empty()) {
    const int r = y - 10 * h;
    if (r > 0 && r < static_cast<int>(itemLines.size())) {
      distantFoldEnd = std::max(itemLines[static_cast<size_t>(r)], 0);
    }
  }

  const bool usable =
      settledWidth == W && settledIdx > 0 && !settledContent.empty() && settledItemCount == n;
  std::string buf;
  // A full pass (the first after a resume) would grow megabytes of text by doubling, holding the
  // old and the new copy at once. Twice the items' text is a generous guess; pages reserved and
  // never written cost no memory.
  size_t guess = vpContent.size();
  if (!usable) {
    size_t text = 0;
    for (const auto& it : items) text += it.Text.size() + 128;
    guess = std::max(guess, 2 * text);
  }
  buf.reserve(guess + 16384);
  checklistRendered = false;
  int start = 0;
  int prevParent = -1;
  // The text also goes to the viewport as pieces of lines: each finished item's lines are split
  // once and shared from then on, and only the text between them is split in a pass. rows is the
  // line index expanded to screen rows, in step with the pieces.
  std::vector<viewport::LinePiece> pieces;
  std::vector<int> rows;
  size_t flushedBytes = 0, flushedEntries = 0;
  if (usable) {
    buf = settledContent;
    itemLines = settledItemLines;
    start = settledIdx;
    pieces = settledPieces;
    if (settledRowsWidth == width) {
      rows = settledRows;
    } else {
      size_t k = 0;
      for (const auto& p : pieces) expandPiece(*p, itemLines, k, width, rows);
    }
    flushedBytes = buf.size();
    flushedEntries = itemLines.size();
  } else {
    itemLines.clear();
    invalidateSettled();
  }
  // The text after the last piece becomes a piece of its own: lines that end in a line feed,
  // or, at the end, everything with the empty text after the last line feed.
  const auto flush = [&](bool last) {
    std::string_view seg = std::string_view(buf).substr(flushedBytes);
    if (!last) {
      if (seg.empty()) return true;
      if (seg.back() != '\n') return false;
      seg.remove_suffix(1);
    }
    auto piece = splitIntoPiece(seg);
    size_t k = flushedEntries;
    expandPiece(*piece, itemLines, k, width, rows);
    pieces.push_back(std::move(piece));
    flushedBytes = buf.size();
    flushedEntries = itemLines.size();
    return true;
  };
  // An item's lines as they were cut before (drawn, ending in a line feed), handed over whole
  // when they are all its rows; the cut and its count of screen rows at this width stay with the
  // item for the next pass.
  const auto handOver = [&](int Z, const std::string& drawn, int lines,
                            std::shared_ptr<const std::vector<std::string>>& piece, int& rowCount,
                            int& rowsWidth) {
    if (!piece) {
      piece = splitIntoPiece(std::string_view(drawn).substr(0, drawn.size() - 1));
      rowsWidth = -1;
    }
    if (static_cast<int>(piece->size()) != lines) return;
    if (rowsWidth != width) {
      rowCount = 0;
      for (const auto& line : *piece) rowCount += screenRowsOf(line, width);
      rowsWidth = width;
    }
    pieces.push_back(piece);
    appendIndexEntries(rows, Z, rowCount);
    flushedBytes = buf.size();
    flushedEntries = itemLines.size();
  };

  if (n != cachedRenderOrderItemCount) {
    ++renderOrderVersion;
    cachedRenderOrderItemCount = n;
  }
  if (renderOrderVersion != cachedRenderOrderVersion || cachedRenderOrder.empty()) {
    cachedRenderOrder = buildRenderOrder();
    cachedRenderOrderVersion = renderOrderVersion;
  }
  const std::vector<int>& order = cachedRenderOrder;

  // The open task run: its first and last member and whether one lies in a task's range.
  bool runOpen = false, runInRange = false;
  int runFirst = 0, runLast = 0;
  const auto closeRun = [&] {
    if (!runOpen) return;
    renderChecklistForRange(buf, runFirst, runLast + 1, W);
    runOpen = false;
    runInRange = false;
  };
  // The settled run: cache hits one after another from the start position.
  bool settledAlive = true;
  int settledLen = 0;
  size_t settledBytes = 0, settledEntries = 0, settledPieceCount = 0, settledRowCount = 0;

  for (int j = start; j < static_cast<int>(order.size()); ++j) {
    const int Z = order[static_cast<size_t>(j)];
    if (!valid(Z)) continue;
    conversationItem& it = items[static_cast<size_t>(Z)];
    const int P = it.ParentIdx;

    if (valid(prevParent) && prevParent != P && runsBesideOthers(prevParent)) {
      buf += renderGroupRunningLine(prevParent);
      itemLines.push_back(prevParent);
    }
    prevParent = P;

    if (isItemCollapsed(*this, Z)) {
      settledAlive = false;
      continue;
    }

    if (deferredRenderEnd > 0 && Z < deferredRenderEnd && !it.deferExempt &&
        (it.Kind == itemSystem || it.Kind == itemThinking || it.Kind == itemToolCall ||
         it.Kind == itemError)) {
      if (it.cachedCompact.empty() || it.cachedCompactWidth != W) {
        it.cachedCompact = deferredPlaceholder(Z, W);
        it.cachedCompactWidth = W;
      }
      buf += it.cachedCompact;
      appendIndexEntries(itemLines, Z, countLines(it.cachedCompact));
      settledAlive = false;
      continue;
    }

    if (!activeTasks.empty()) {
      bool member = false, inRange = false;
      if (it.Kind != itemUser && itemBelongsToTask(Z) != 0) {
        member = inRange = true;
      } else if (it.Kind == itemToolCall && isTaskTool(it.ToolName)) {
        member = true;
      } else if (it.Kind == itemToolResult) {
        if (auto c = toolCallIndex.find(it.ToolID); c != toolCallIndex.end() && valid(c->second)) {
          member = isTaskTool(items[static_cast<size_t>(c->second)].ToolName);
        }
      } else if (it.Kind == itemAssistant && runOpen) {
        const std::string heading = trimmed(stripTaskTags(it.Text));
        for (const auto& t : activeTasks) {
          if (isRedundantTaskHeading(heading, t.Description)) {
            member = true;
            break;
          }
        }
      }
      if (member) {
        if (!runOpen) {
          runOpen = true;
          runFirst = Z;
        }
        runLast = Z;
        runInRange = runInRange || inRange;
        settledAlive = false;
        continue;
      }
    }
    if (runOpen && (it.Kind != itemAssistant || runInRange)) closeRun();

    if (it.Done && !it.cachedRender.empty() && it.cachedRenderWidth == W) {
      const bool aligned = flush(false);
      buf += it.cachedRender;
      appendIndexEntries(itemLines, Z, it.cachedRenderLines);
      ++renderStats.CacheHits;
      if (aligned && it.cachedRender.back() == '\n') {
        handOver(Z, it.cachedRender, it.cachedRenderLines, it.cachedRenderPiece,
                 it.cachedRenderRows, it.cachedRenderRowsWidth);
      }
      if (settledAlive) {
        settledLen = j - start + 1;
        settledBytes = buf.size();
        settledEntries = itemLines.size();
        settledPieceCount = flushedBytes == buf.size() ? pieces.size() : 0;
        settledRowCount = rows.size();
      }
      continue;
    }

    settledAlive = false;
    ++renderStats.Drawn;
    // A growing reply is drawn into the item itself; when nothing of it changed since the pass
    // before (a spinner or clock tick, a delta the re-render throttle holds back), the viewport
    // gets the lines it was cut into then.
    std::string text;
    const std::string* kept = streamingReplyDrawing(*this, Z);
    if (kept == nullptr) {
      text = it.Kind == itemTaskGroup ? renderTaskGroupItem(Z) : renderTranscriptItem(*this, Z);
    }
    const std::string& drawn = kept != nullptr ? *kept : text;
    const int lines = kept != nullptr ? it.cachedDrawnLines : countLines(drawn);
    const bool redrawn = kept != nullptr && !drawn.empty() && drawn.back() == '\n' && flush(false);
    buf += drawn;
    appendIndexEntries(itemLines, Z, lines);
    if (redrawn) {
      handOver(Z, drawn, lines, it.cachedDrawnPiece, it.cachedDrawnRows, it.cachedDrawnRowsWidth);
    }
    if (it.Done) {
      it.cachedRender = std::move(text);
      it.cachedRenderWidth = W;
      it.cachedRenderLines = lines;
      it.cachedRenderPiece.reset();
    }
  }

  if (start + settledLen > settledIdx) {
    settledIdx = start + settledLen;
    settledContent.assign(buf, 0, settledBytes);
    settledItemLines.assign(itemLines.begin(),
                            itemLines.begin() + static_cast<std::ptrdiff_t>(settledEntries));
    settledLineCount = static_cast<int>(settledEntries);
    settledWidth = W;
    settledItemCount = n;
    if (settledPieceCount > 0) {
      settledPieces.assign(pieces.begin(),
                           pieces.begin() + static_cast<std::ptrdiff_t>(settledPieceCount));
      settledRows.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(settledRowCount));
      settledRowsWidth = width;
    } else {
      // Text that could not be cut at its items' ends: the prefix is not kept.
      invalidateSettled();
    }
  }
  if (runsBesideOthers(prevParent)) {
    buf += renderGroupRunningLine(prevParent);
    itemLines.push_back(prevParent);
  }
  if (runOpen) {
    closeRun();
  } else if (!activeTasks.empty() && taskCreatedAt.empty()) {
    renderTaskChecklistInto(buf, W);
  }

  // The stream status line; it takes no index entry.
  const streamState st = activeStreamState(*this);
  if (st.Busy && st.TurnStart != WallTime{}) {
    const WallTime now = clock->WallNow();
    ui::Style verbStyle;
    verbStyle.Bold().Foreground(theme.Palette.AnimatedColor(now, std::chrono::milliseconds(3500)));
    const std::string verb = theme.Palette.Streaming();
    const std::string elapsed = formatDuration(now - st.TurnStart);
    const std::string cost = costSuffix(st.TurnCostUSD);
    if (st.TurnChars < 1) {
      buf += spinner.View() + " " + verbStyle.Render(verb + "…") + " " +
             theme.Dim.Render("·" + cost + " " + elapsed) + "\n";
    } else {
      const std::string arrow = st.TurnChars > 2 * st.TurnModelChar ? "↓" : "↑";
      buf += spinner.View() + " " + verbStyle.Render(verb) + " " +
             theme.Dim.Render("· " + arrow + " " + formatTokens(st.TurnChars) + cost + " · " +
                              elapsed) +
             "\n";
    }
  }

  flush(true);
  // Install the text and the index; the viewport is left alone when neither changed.
  if (buf == vpContent && vpItemLinesOK && vpItemLinesWidth == width &&
      itemLines == vpRawItemLines) {
    itemLines = vpItemLines;
  } else {
    vpRawItemLines = std::move(itemLines);
    itemLines = width > 0 ? std::move(rows) : vpRawItemLines;
    setViewportContentLines(std::move(buf), std::move(pieces));
    vpItemLines = itemLines;
    vpItemLinesWidth = width;
    vpItemLinesOK = true;
  }

  // Scroll: to the end, or back to the anchor, then the click pin.
  const auto firstRowOf = [this](int item) {
    auto f = std::find(itemLines.begin(), itemLines.end(), item);
    return f == itemLines.end() ? -1 : static_cast<int>(f - itemLines.begin());
  };
  if (needsScroll) {
    viewport.GotoBottom();
    needsScroll = false;
  } else if (!userScrolled) {
    viewport.GotoBottom();
  } else if (hasAnchor) {
    if (const int k = firstRowOf(anchorItem); k >= 0) {
      const int last = std::max(0, static_cast<int>(itemLines.size()) - 1);
      viewport.SetYOffset(std::clamp(k + anchorOffset, 0, last));
    }
  }
  if (screen.clickPinActive) {
    if (const int k = firstRowOf(screen.clickPinItem); k >= 0) {
      viewport.SetYOffset(std::max(0, k - screen.clickPinScreenY));
    }
    userScrolled = true;
  }
}

void model::setViewportContentLines(std::string content, std::vector<viewport::LinePiece> pieces) {
  vpContent = std::move(content);
  vpLines = viewport::LineList(pieces);
  vpLineCount = static_cast<int>(vpLines.size());
  vpItemLinesOK = false;
  viewport.SetContentPieces(std::move(pieces));
}

void model::scrollToItem(int index) {
  auto f = std::find(itemLines.begin(), itemLines.end(), index);
  if (f == itemLines.end()) return;
  viewport.SetYOffset(static_cast<int>(f - itemLines.begin()));
}

int model::firstVisibleItemIdx() const {
  const int y = std::max(0, viewport.YOffset());
  const int n = static_cast<int>(items.size());
  if (y < static_cast<int>(itemLines.size())) {
    const int e = itemLines[static_cast<size_t>(y)];
    if (e >= 0 && e < n) return e;
  }
  const int total = viewport.TotalLineCount();
  if (n > 0 && total > 0) {
    const int a = static_cast<int>(static_cast<double>(y) / total * n);
    return std::min(a, n - 1);
  }
  return 0;
}

void model::applyResizeRender() {
  const int a = firstVisibleItemIdx();
  const bool atBottom = needsScroll || viewport.AtBottom();
  markdown::clearRendererCache();
  invalidateSettled();
  for (auto& it : items) {
    it.cachedCompact.clear();
    it.cachedCompactWidth = 0;
  }
  updateViewport();
  if (needsScroll || atBottom) {
    viewport.GotoBottom();
    needsScroll = false;
  } else {
    scrollToItem(a);
  }
}

}  // namespace lumect::tui
