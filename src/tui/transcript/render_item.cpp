/*
 * Turns one transcript item into styled terminal text, with colours, tree indent, wrapping and
 * links. renderTranscriptItem checks the index, has passOf gather widths, depth, prefixes and the
 * time into an itemPass, and picks a drawing function by the item's kind. Drawing a streaming
 * reply also writes to the item: its markdown and finished drawing are cached there, and
 * streamingReplyDrawing hands out that cache without copying it. Tool calls and results find each
 * other through the model's index maps, since each one's look depends on the other.
 */
#include "tui/transcript/render_item.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "tui/highlight/highlight.h"
#include "tui/markdown/markdown.h"
#include "tui/markdown/tables.h"
#include "tui/model/model.h"
#include "tui/transcript/item_tree.h"
#include "tui/transcript/toolfmt.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

using namespace std::chrono_literals;

// Compares against fixed ASCII bytes, so the result does not depend on the locale and the bytes of
// a multi-byte UTF-8 character are never taken for white space, even where char is signed.
bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Gives at least one piece: an empty text yields one empty string, and "a\n" yields "a" and "".
// Callers rely on this when they take front() without a check.
std::vector<std::string> splitItemText(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t p = text.find(sep, start);
    out.emplace_back(text.substr(start, p == text.npos ? text.npos : p - start));
    if (p == text.npos) break;
    start = p + 1;
  }
  return out;
}

// Runs of white space as single spaces.
std::string joinSpaceRuns(std::string_view text) {
  std::string out;
  // A run is held back until the next visible byte. Leading runs vanish, but a trailing one leaves
  // a single space: "  a \n b " becomes "a b ".
  bool space = false;
  for (char c : text) {
    if (isSpaceByte(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (space && !out.empty()) out += ' ';
  return out;
}

// Every label of the map in the text replaced by its value, in one pass, so that a pasted text
// that happens to hold another label is left as it was pasted.
std::string expandPastes(std::string_view text, const std::map<std::string, std::string>& pastes) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& [label, value] : pastes) {
      // An empty label would match everywhere without moving i, and the loop would never end.
      // Labels are tried in the map's sorted order and the first match wins.
      if (!label.empty() && text.substr(i).starts_with(label)) {
        out += value;
        i += label.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

std::string padSpaces(int n) {
  // The clamp matters because a negative count cast to size_t would ask for a huge string.
  return std::string(static_cast<size_t>(std::max(0, n)), ' ');
}

// What one call works with: the widths, the item's place in the tree and the clock's time.
struct itemPass {
  model& m;
  int index;
  // A reference into m.items, so the pass must not outlive a change to that vector. It stays
  // writable through a const itemPass, which is how drawAssistant updates the caches.
  conversationItem& item;
  const theme::Theme& th;
  int W;          // content width
  int w;          // terminal width
  int d;          // depth
  std::string I;  // indent
  std::string C;  // continuation prefix
  // Read once per pass, so that throttling, cache stamps and elapsed times all use the same
  // moment.
  WallTime now;
};

std::string drawUserItem(const itemPass& p) {
  const auto& item = p.item;
  std::string text = item.Text;
  // Pastes are put in before sanitizing, so the pasted text is sanitized along with the rest.
  if (item.DisplayLevel >= 4 && !item.PastedTexts.empty()) {
    text = expandPastes(text, item.PastedTexts);
  }
  text = ui::Sanitize(text);
  const auto block = ui::Style(p.th.UserBlock).Width(p.w);
  const ui::Style command = ui::Style()
                                .Bold()
                                .Foreground(p.th.Palette.Secondary())
                                .Background(p.th.Palette.UserBlockBG(p.th.Dark));
  std::string out;
  const auto lines = splitItemText(text, '\n');
  for (size_t k = 0; k < lines.size(); ++k) {
    // A line longer than the terminal wraps inside the block, under the text, not the prefix.
    const auto rows = p.w > 2
                          ? splitItemText(markdown::ansiWordWrapLine(lines[k], p.w - 2, ""), '\n')
                          : std::vector<std::string>{lines[k]};
    for (size_t r = 0; r < rows.size(); ++r) {
      const bool first = k == 0 && r == 0;
      std::string drawn;
      // Just the very first row can be a command. In "/help me" the part "/help" gets the command
      // style and " me" the normal one; without a space, substr takes the whole row.
      if (first && rows[r].starts_with("/")) {
        const size_t sp = rows[r].find(' ');
        drawn = command.Render(rows[r].substr(0, sp));
        if (sp != std::string::npos) drawn += p.th.UserMessage.Render(rows[r].substr(sp));
      } else {
        drawn = p.th.UserMessage.Render(rows[r]);
      }
      out += block.Render(p.th.UserPrefix.Render(first ? "❯ " : "  ") + drawn) + "\n";
    }
  }
  // The hint stands in for the pasted text at the levels where the labels were left unexpanded
  // above.
  if (!item.PastedTexts.empty() && item.DisplayLevel < 4) {
    out +=
        block.Render(p.th.UserPrefix.Render("  ") + p.th.Dim.Render(i18n::T("paste_expand_hint"))) +
        "\n";
  }
  return out + "\n";
}

// What a reply's drawing depends on besides its markdown: indent, tree prefix, glyphs, depth.
std::string drawnReplyKey(const itemPass& p) {
  // The separator byte keeps neighbouring parts from running together. The glyphs go in already
  // styled, so a theme change that alters their escape sequences changes the key too.
  std::string key = p.I;
  (key += '\x1f') += p.C;
  (key += '\x1f') += p.th.AssistantDot.Render("⏺");
  if (!p.item.Done) (key += '\x1f') += p.th.Dim.Render("▍");
  key += '\x1f';
  // Zero or not is enough here: depth itself decides just the closing blank line, and the indent
  // is already in the key.
  key += p.d == 0 ? '0' : '1';
  return key;
}

// The drawing of a reply, in out; a growing reply's is kept in cachedDrawn and returned from
// there, so that a pass that changes nothing of it copies nothing.
const std::string& drawAssistant(const itemPass& p, std::string& out) {
  // The result refers either to the caller's out or to item.cachedDrawn, and callers compare
  // addresses to tell which. Blank text and finished replies come back in out.
  auto& item = p.item;
  const int width = nestedMdWidth(p.W, p.d);
  // Nothing to draw again while the text is as it was at the last drawing (text only grows
  // while streaming, and whoever changes it otherwise clears cachedMarkdown), nor within the
  // throttle's 500 ms of the last markdown render, which holds back any re-render.
  if (!item.Done && !item.cachedDrawn.empty() && item.cachedMarkdownLen > 0 &&
      item.cachedMarkdownWidth == width &&
      (item.cachedDrawnTextLen == item.Text.size() ||
       (item.cachedMarkdownTime != WallTime{} && p.now - item.cachedMarkdownTime < 500ms)) &&
      item.cachedDrawnKey == drawnReplyKey(p))
    return item.cachedDrawn;
  const std::string h = stripTaskTags(item.Text);
  if (base::TrimSpace(h).empty()) return out;
  // Lengths compared with cachedMarkdownLen are those of the text without task tags, while
  // cachedDrawnTextLen holds the raw length. The two must not be mixed.
  const int n = static_cast<int>(h.size());
  const bool sameWidth = width == item.cachedMarkdownWidth;
  const int cachedLen = item.cachedMarkdownLen;
  bool rerender;
  // A new width needs a new layout whatever the text. At the same width an unchanged length keeps
  // the cache, while a finished, shrunken or never rendered reply is rendered again. A growing one
  // waits for 80 more bytes: from 1000 cached bytes, 1079 keeps the old markdown and 1080 renders.
  if (!sameWidth) {
    rerender = true;
  } else if (n == cachedLen) {
    rerender = false;
  } else if (item.Done || cachedLen == 0 || n < cachedLen) {
    rerender = true;
  } else {
    rerender = n - cachedLen >= 80;
  }
  // The time limit overrides the 80-byte rule, but not a finished reply, a changed width or a
  // first render.
  if (rerender && !item.Done && sameWidth && cachedLen > 0 &&
      item.cachedMarkdownTime != WallTime{} && p.now - item.cachedMarkdownTime < 500ms) {
    rerender = false;
  }
  if (streamingSkipMidLine(item.Done, sameWidth, cachedLen, n, h, item.cachedMarkdownTime, p.now)) {
    rerender = false;
  }
  if (rerender) {
    // While the reply grows its finished blocks are kept; once it is done the pipeline keeps
    // the whole drawing, and the blocks go.
    std::string raw;
    if (!item.Done && !item.markdownStream)
      item.markdownStream = std::make_shared<markdown::streamRenderer>();
    // A reply that streamed uses its stream renderer for the last render as well, before it is
    // released below. One that was already done at its first drawing goes straight to
    // renderMarkdown.
    if (item.markdownStream) {
      raw = item.markdownStream->render(h, width, p.th.Dark, p.th.Palette);
    } else {
      raw = markdown::renderMarkdown(h, width, p.th.Dark, p.th.Palette);
    }
    if (item.Done) item.markdownStream.reset();
    std::string md = stripLeadingAnsiWhitespace(raw);
    // Text that renders to nothing visible is shown as plain sanitized text instead of an empty
    // reply.
    if (md.empty()) md = ui::Sanitize(base::TrimSpace(h));
    // A box's top rule keeps the indent its other rows have, or the frame would be skewed.
    if (md.starts_with("┌")) {
      // What was stripped is the front part of raw, found from the difference in length. Just the
      // piece after its last newline goes back: for "\n  ┌" the stripped part is "\n  ", and the
      // two spaces are restored.
      const std::string_view stripped = std::string_view(raw).substr(0, raw.size() - md.size());
      const size_t nl = stripped.rfind('\n');
      md.insert(0, stripped.substr(nl == std::string_view::npos ? 0 : nl + 1));
    }
    item.cachedMarkdown = std::move(md);
    item.cachedMarkdownLen = n;
    item.cachedMarkdownWidth = width;
    item.cachedMarkdownTime = p.now;
    // The old drawing was built from the previous markdown. Clearing it stops the key check below
    // from returning it.
    item.cachedDrawn.clear();
    item.cachedDrawnPiece.reset();
  }
  const std::string dot = p.th.AssistantDot.Render("⏺");
  const std::string cursor = item.Done ? "" : p.th.Dim.Render("▍");
  std::string key = drawnReplyKey(p);
  // The text grew but the markdown was not rendered again, so the kept drawing still matches it.
  // With a changed key the drawing is rebuilt from the cached markdown.
  if (!item.Done && !item.cachedDrawn.empty() && item.cachedDrawnKey == key)
    return item.cachedDrawn;
  // Built in place, line by line: the text of a long reply is large.
  const std::string_view md = item.cachedMarkdown;
  // With no newline, find gives npos and the min turns it into the end of the text. appendLines
  // relies on the same clamp to stop.
  const size_t firstEnd = std::min(md.find('\n'), md.size());
  const size_t lineCount = static_cast<size_t>(std::count(md.begin(), md.end(), '\n')) + 1;
  out.reserve(md.size() + lineCount * (p.C.size() + 1) + p.I.size() + dot.size() + 64);
  const auto appendLines = [&](size_t from) {
    // The test is <= so that markdown ending in a newline still yields its last, empty row:
    // "a\nb\n" gives three prefixed rows.
    while (from <= md.size()) {
      const size_t nl = std::min(md.find('\n', from), md.size());
      out += p.C;
      out.append(md, from, nl - from);
      out += '\n';
      from = nl + 1;
    }
  };
  // A reply that opens with a boxed table keeps its frame aligned: the dot goes on a line alone.
  // A box begins with its top rule, so its corner counts as well as a side.
  const std::string first = ui::Strip(md.substr(0, firstEnd));
  out += p.I;
  out += dot;
  // Colours are stripped first, so that the test sees the border characters themselves. Sharing
  // the row with the dot would push the top rule out of line with the rows below it.
  if (first.find("│") != std::string::npos || first.find("┌") != std::string::npos) {
    out += '\n';
    appendLines(0);
  } else {
    out += ' ';
    out.append(md, 0, firstEnd);
    out += '\n';
    if (firstEnd < md.size()) appendLines(firstEnd + 1);
  }
  if (!item.Done) out += p.C + cursor + "\n";
  if (p.d == 0) out += "\n";
  item.cachedDrawnPiece.reset();
  // A finished reply leaves no drawing on the item, so the text is handed back in out.
  if (item.Done) {
    item.cachedDrawn.clear();
    item.cachedDrawnKey.clear();
    return out;
  }
  // A moved-from string has no specified content, hence the clear. The length and key stored here
  // are what the early return at the top checks on the next pass.
  item.cachedDrawn = std::move(out);
  out.clear();
  item.cachedDrawnKey = std::move(key);
  item.cachedDrawnTextLen = item.Text.size();
  item.cachedDrawnLines =
      static_cast<int>(std::count(item.cachedDrawn.begin(), item.cachedDrawn.end(), '\n'));
  return item.cachedDrawn;
}

std::string drawAssistantItem(const itemPass& p) {
  std::string out;
  // Makes an owned string from whichever place the drawing is in. For a streaming reply that is a
  // full copy, which streamingReplyDrawing avoids.
  const std::string& drawn = drawAssistant(p, out);
  return &drawn == &out ? out : drawn;
}

std::string drawSystemItem(const itemPass& p) {
  const auto& item = p.item;
  // While compaction runs, the stored text serves just as a marker: the row is rebuilt on each
  // pass from the spinner, a colour that moves with the clock, and the time since compactStart.
  if (!item.Done && item.Text.starts_with("Compacting")) {
    const ui::Style verb =
        ui::Style().Bold().Foreground(p.th.Palette.AnimatedColorBetween(p.now, 2s, 1, 2));
    return p.m.spinner.View() + " " + verb.Render("Compacting") + p.th.SystemMessage.Render("...") +
           " " + p.th.Dim.Render("· " + formatDuration(p.now - p.m.compactStart)) + "\n\n";
  }
  std::string out;
  const auto lines = splitItemText(item.Text, '\n');
  for (size_t k = 0; k < lines.size(); ++k) {
    out += p.th.SystemMessage.Render(k == 0 ? "⏺ " : "  ") +
           renderWordsWithLinks(p.m, lines[k], p.th.SystemMessage) + "\n";
  }
  return out + "\n";
}

bool thinkingSkipped(const itemPass& p) {
  const auto& item = p.item;
  // The cheap conditions first: the render order is searched only for blank finished blocks.
  if (!item.Done || item.DisplayLevel >= 4 || item.ToolName == "message_parent" ||
      !base::TrimSpace(item.Text).empty()) {
    return false;
  }
  const auto& order = p.m.cachedRenderOrder;
  // shouldSkipThinking wants the item's position in the render order, which differs from its index
  // in items.
  if (auto it = std::find(order.begin(), order.end(), p.index); it != order.end()) {
    return shouldSkipThinking(static_cast<int>(it - order.begin()), order, p.m.items, p.item);
  }
  // No render order yet: the list order stands in for it.
  const std::vector<int> next{p.index, p.index + 1};
  return shouldSkipThinking(0, next, p.m.items, p.item);
}

// Draws a block in one of three forms: all rows at display level 4 and up, a one-line summary once
// finished, or the last three rows while it streams. A block with no visible text keeps its header
// unless thinkingSkipped drops it.
std::string drawThinkingItem(const itemPass& p) {
  const auto& item = p.item;
  if (thinkingSkipped(p)) return "";
  const bool toParent = item.ToolName == "message_parent";
  const std::string glyph =
      !item.Done ? p.m.spinner.View() : (toParent ? p.th.Dim : p.th.ToolDone).Render("⏺");
  const std::string labelText = toParent ? "Message to parent" : "Thinking";
  const std::string label = (toParent ? p.th.Dim : p.th.ToolTitle).Render(labelText);
  const std::string header = p.I + glyph + " " + label + "\n";

  auto lines = splitItemText(ui::Sanitize(item.Text), '\n');
  // The leading blank lines go at once: one erase per line would cost the square of their count.
  size_t firstShown = 0;
  while (firstShown < lines.size() && base::TrimSpace(lines[firstShown]).empty()) ++firstShown;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(firstShown));
  while (!lines.empty() && base::TrimSpace(lines.back()).empty()) lines.pop_back();
  std::string out;
  if (lines.empty()) {
    out = header;
  } else {
    // Columns taken by the prefix of a nested block: three per level and three more for the tree,
    // so 6 at depth 1. With W at 76 that leaves 68 for text after the two spaces row adds.
    const int e = p.d > 0 ? 3 * (p.d + 1) : 0;
    const int b = std::max(10, p.W - e - 2);
    const auto wrapped = [&] {
      std::vector<std::string> rows;
      for (const auto& l : lines) {
        for (auto& r : markdown::wrapWordLine(l, b)) rows.push_back(std::move(r));
      }
      return rows;
    };
    const auto row = [&](const std::string& r) {
      return p.C + p.th.ThinkingMessage.Render("  " + r) + "\n";
    };
    if (item.DisplayLevel > 3) {
      out = header;
      for (const auto& r : wrapped()) out += row(r);
    } else if (item.Done) {
      // The summary shows just the first non-blank line, cut to what the label and dash leave,
      // with a floor of five columns.
      const int limit = std::max(5, p.W - ui::Width("⏺ " + labelText + " — ") - e);
      const std::string t = ui::Truncate(lines.front(), limit);
      out = t.empty()
                ? header
                : p.I + glyph + " " + label + " " + p.th.ThinkingMessage.Render("— " + t) + "\n";
    } else {
      out = header;
      const auto rows = wrapped();
      // Counts wrapped rows, not source lines. With 10 rows, rows 7 to 9 are drawn and the note
      // says 7 more.
      const size_t from = rows.size() > 3 ? rows.size() - 3 : 0;
      for (size_t k = from; k < rows.size(); ++k) out += row(rows[k]);
      if (rows.size() > 3) {
        out += p.C + "  " +
               p.th.Dim.Render(fmt::format("({} more lines — click to expand)", rows.size() - 3)) +
               "\n";
      }
    }
  }
  if (p.d == 0) out += "\n";
  return out;
}

// Finds the result that belongs to this call. Null means that none is recorded or that the
// recorded index lies outside items; the pointer is good until items changes.
const conversationItem* resultItemOf(const itemPass& p) {
  auto it = p.m.toolResultIdx.find(p.item.ToolID);
  if (it == p.m.toolResultIdx.end() || it->second < 0 ||
      it->second >= static_cast<int>(p.m.items.size())) {
    return nullptr;
  }
  return &p.m.items[static_cast<size_t>(it->second)];
}

std::string drawMessageToParent(const itemPass& p) {
  std::string msg = extractArgValue(p.item.Text, {"message"});
  // Without a message argument the whole text is shown. The first line is taken before white space
  // is joined, because joining would turn the newlines into spaces and pull the later lines in.
  if (msg.empty()) msg = p.item.Text;
  msg = joinSpaceRuns(splitItemText(ui::Sanitize(msg), '\n').front());
  int limit = p.W - ui::Width("⏺ Message to parent — ") - 3 * p.d;
  if (p.item.ParentIdx >= 0) limit -= 3;
  msg = ui::Truncate(msg, std::max(10, limit));
  std::string out = p.I + p.th.Dim.Render("⏺ Message to parent");
  if (!msg.empty()) out += " " + p.th.ThinkingMessage.Render("— " + msg);
  return out + "\n";
}

std::string drawToolCallItem(const itemPass& p) {
  const auto& item = p.item;
  if (item.ToolName == "message_parent") return drawMessageToParent(p);
  const conversationItem* result = resultItemOf(p);
  // A finished call whose result is missing is drawn as a success; just a result marked as an
  // error changes the glyph's style.
  const std::string glyph =
      !item.Done
          ? p.m.spinner.View()
          : (result != nullptr && result->IsError ? p.th.ToolError : p.th.ToolDone).Render("⏺");
  auto [title, detail] = splitToolTitle(item.ToolName, item.Text);
  if ((item.ToolName == "get_subagent_result" || item.ToolName == "summarize_subagent") &&
      !detail.empty()) {
    detail = resolveSubAgentName(p.m, detail);
  }
  const bool fileChange = item.ToolName == "edit_file" || item.ToolName == "write_file";
  // Top-level file edits and writes before distantFoldEnd stay folded even at level 4 and above.
  // Nested calls and other tools follow their display level alone.
  const bool expanded = item.DisplayLevel >= 4 &&
                        !(item.ParentIdx == -1 && fileChange && p.index < p.m.distantFoldEnd);
  // An expanded write shows its path and full content from the structured arguments. Each replaces
  // its part of the split title only when it is a non-empty string, and both are sanitized below
  // with the rest.
  if (expanded && item.ToolName == "write_file" && item.ToolArgs.is_object()) {
    if (auto it = item.ToolArgs.find("path");
        it != item.ToolArgs.end() && it->is_string() && !it->get<std::string>().empty()) {
      title = "Write file " + it->get<std::string>();
    }
    if (auto it = item.ToolArgs.find("content");
        it != item.ToolArgs.end() && it->is_string() && !it->get<std::string>().empty()) {
      detail = it->get<std::string>();
    }
  }
  title = ui::Sanitize(title);
  detail = ui::Sanitize(detail);
  const bool shell = item.ToolName == "shell";
  const bool dark = p.th.Dark;
  std::string out;
  if (detail.empty()) {
    out = p.I + glyph + " " + p.th.ToolTitle.Render(title) + "\n";
  } else if (expanded) {
    out = p.I + glyph + " " + p.th.ToolTitle.Render(title) + "\n";
    // A call with a parent gives up one more level of three columns: W 76 at depth 1 leaves 76 - 6
    // - 4 = 66.
    const int r = std::max(20, p.W - 3 * (item.ParentIdx >= 0 ? p.d + 1 : p.d) - 4);
    bool firstRow = true;
    for (const auto& line : splitItemText(detail, '\n')) {
      for (const auto& row : wrapPlainLine(line, r)) {
        const std::string drawn =
            shell ? highlight::highlightBash(row, dark) : p.th.ToolCommand.Render(row);
        out += firstRow ? p.C + " " + p.th.ToolConnector.Render("⎿") + " " + drawn + "\n"
                        : p.C + "    " + drawn + "\n";
        firstRow = false;
      }
    }
    out += p.C + "  " + p.th.Dim.Render("(click to collapse)") + "\n";
  } else {
    // The folded form is a single row, so newlines inside the detail have to become spaces.
    if (detail.find('\n') != std::string::npos) detail = joinSpaceRuns(detail);
    const int avail = std::max(10, p.W - 3 * p.d - ui::Width("⏺") - ui::Width(title) - 3);
    if (ui::Width(detail) > avail) {
      // The cut goes five columns below the room there is: a detail of 61 columns with 60
      // available is truncated to 55. The floor of 10 on avail keeps this limit positive.
      detail = ui::Truncate(detail, avail - 5);
      out = shell ? p.I + glyph + " " + p.th.ToolTitle.Render(title + "(") +
                        highlight::highlightBash(detail, dark) + p.th.ToolTitle.Render(")") + "\n"
                  : p.I + glyph + " " + p.th.ToolTitle.Render(title) + " " +
                        p.th.ToolCommand.Render(detail) + "\n";
    } else {
      out = shell ? p.I + glyph + " " + p.th.ToolTitle.Render(title + "(") + " " +
                        highlight::highlightBash(detail, dark) + " " + p.th.ToolTitle.Render(")") +
                        "\n"
                  : p.I + glyph + " " + p.th.ToolTitle.Render(title) + " " +
                        p.th.ToolCommand.Render(detail) + "\n";
    }
  }
  if (!item.Done && item.ToolStart != WallTime{}) {
    out += p.C + "  " + p.th.ToolConnector.Render("⎿") + " " +
           p.th.Dim.Render("Running… (" + formatDuration(p.now - item.ToolStart) + ")") + "\n";
  }
  // Announces the hidden output when both call and result are folded. Failed results get no such
  // row.
  if (item.Done && item.DisplayLevel < 4 && result != nullptr && result->DisplayLevel < 4 &&
      !result->IsError) {
    std::string body = stripToolMetadata(result->Text);
    if (!body.empty()) {
      while (!body.empty() && body.back() == '\n') body.pop_back();
      const auto lines = std::count(body.begin(), body.end(), '\n') + 1;
      out += p.C + "  " + p.th.ToolConnector.Render("⎿") + " " +
             p.th.Dim.Render(fmt::format("({} lines — click to expand)", lines)) + "\n";
    }
  }
  return out;
}

std::string drawToolResultItem(const itemPass& p) {
  const auto& item = p.item;
  const conversationItem* call = nullptr;
  if (auto it = p.m.toolCallIndex.find(item.ToolID);
      it != p.m.toolCallIndex.end() && it->second >= 0 &&
      it->second < static_cast<int>(p.m.items.size())) {
    call = &p.m.items[static_cast<size_t>(it->second)];
  }
  // The message is already shown by the call's own row, so its result draws nothing, not even the
  // separating blank line.
  if (item.ToolName == "message_parent" ||
      (call != nullptr && call->ToolName == "message_parent")) {
    return "";
  }
  const std::string blank = p.d == 0 ? "\n" : "";
  std::string out = stripToolMetadata(item.Text);
  if (out.empty()) return blank;
  // A tab is four spaces here whatever its column (numbered lines rely on it); this runs before
  // sanitizing, which would otherwise align it to a tab stop.
  std::string expandedTabs;
  for (char c : out) {
    if (c == '\t') {
      expandedTabs += "    ";
    } else {
      expandedTabs += c;
    }
  }
  // Output from outside: escape sequences other than colours are shown, never obeyed.
  expandedTabs = ui::Sanitize(expandedTabs);
  // Trailing blanks would otherwise become empty rows and inflate the count in the hint. If
  // nothing is left, the split still gives one empty line for front().
  while (!expandedTabs.empty() && (expandedTabs.back() == ' ' || expandedTabs.back() == '\n')) {
    expandedTabs.pop_back();
  }
  const auto lines = splitItemText(expandedTabs, '\n');
  std::string tool, lang;
  if (call != nullptr) {
    tool = call->ToolName;
    if (tool == "read_file" || tool == "shell") lang = detectLangFromArgs(call->Text);
  }
  // The widest line number sets the column for the whole output, so that numbers of different
  // lengths line up.
  int numW = 0;
  for (const auto& l : lines) {
    if (auto n = splitNumberedLine(l); n.ok)
      numW = std::max(numW, static_cast<int>(n.number.size()));
  }
  const int base = p.w - 3 * p.d - 12;
  const std::string connector = p.th.ToolConnector.Render("⎿");
  if (item.DisplayLevel < 4) {
    std::string first = lines.front();
    std::string hint;
    if (lines.size() > 1) {
      hint = fmt::format(" ({} more lines — Ctrl+X to expand)", lines.size() - 1);
    } else if (ui::Width(first) > base) {
      hint = " (Ctrl+X to expand)";
    }
    // The hint's width is taken off first, so it stays visible and the line is cut instead. At
    // width 80 and depth 0 a 34-column hint leaves 34 columns.
    const int avail = std::max(20, p.w - 3 * p.d - ui::Width(hint) - 12);
    if (ui::Width(first) > avail) first = ui::Truncate(first, avail - 1);
    std::string row = p.C + " " + connector + " " +
                      renderToolOutputLineAligned(p.m, first, tool, lang, item.IsError, numW);
    if (!hint.empty()) row += p.th.Dim.Render(hint);
    return row + "\n" + blank;
  }
  const std::string pad = numW > 0 ? padSpaces(numW + 1) : "";
  std::string res;
  for (size_t k = 0; k < lines.size(); ++k) {
    const auto n = splitNumberedLineDiff(lines[k]);
    // Kind 1 gets a green background and kind 2 a red one, each in a dark and a light shade. Other
    // lines have no band.
    const bool band = n.ok && (n.kind == 1 || n.kind == 2);
    const auto rows = wrapPlainLine(lines[k], band ? p.w - 14 : base);
    for (size_t r = 0; r < rows.size(); ++r) {
      if (r == 0) {
        const std::string o =
            renderToolOutputLineAligned(p.m, rows[r], tool, lang, item.IsError, numW);
        res += k == 0 ? p.C + " " + connector + " " + o + "\n" : p.C + "   " + o + "\n";
      } else if (band) {
        // A wrapped row has no number of its own, so spaces stand in for it and keep the code
        // below the code of the first row.
        const std::string t = padSpaces(numW + 3) + rows[r];
        const bool dark = p.th.Dark;
        const char* bg = n.kind == 1 ? (dark ? "48;2;20;60;20" : "48;2;200;245;200")
                                     : (dark ? "48;2;60;20;20" : "48;2;245;200;200");
        // Padding in the band's own colour carries it on past the end of the text. At width 80 a
        // 40-column row gets 27 more spaces.
        const int fill = std::max(0, p.w - ui::Width(t) - 13);
        res += p.C + "   " +
               fmt::format("{}\x1b[{}m{}\x1b[0m", highlight::highlightCodeWithBG(t, lang, dark, bg),
                           bg, padSpaces(fill)) +
               "\n";
      } else {
        res += p.C + "    " + pad +
               renderToolOutputLineContinuation(p.m, rows[r], tool, lang, item.IsError) + "\n";
      }
    }
  }
  return res + blank;
}

std::string drawErrorItem(const itemPass& p) {
  const std::string text = ui::Sanitize(p.item.Text);
  const std::string labelText = "⏺ Error: ";
  const auto& style = p.th.ToolError;
  std::string out = style.Render(labelText);
  // A message that fits keeps its own spacing; the wrapping below squeezes white space.
  if (ui::Width(labelText + text) <= p.w) {
    return out + renderWordsWithLinks(p.m, text, style) + "\n\n";
  }
  int col = ui::Width(labelText);
  bool first = true;
  for (const auto& word : splitItemText(joinSpaceRuns(text), ' ')) {
    // joinSpaceRuns may leave a trailing space, which splits off an empty last word. An empty
    // message gives one as well.
    if (word.empty()) continue;
    const int ww = ui::Width(word);
    col += ww;
    if (first) {
      out += renderWordAsLink(p.m, word, style);
      first = false;
      continue;
    }
    col += 1;
    // col already includes the word and the space before it. At width 40, column 30 and an
    // 8-column word make 39, over the limit of 38, so the word opens a new row and col becomes 10,
    // counting the two-space indent. The first word stays beside the label whatever its width.
    if (col > p.w - 2) {
      out += "\n  " + renderWordAsLink(p.m, word, style);
      col = ww + 2;
    } else {
      out += " " + renderWordAsLink(p.m, word, style);
    }
  }
  return out + "\n\n";
}

}  // namespace

namespace {

// The index must be in range, which both callers check first. Content is four columns narrower
// than the terminal but at least 10, and each level of depth indents by three spaces.
itemPass passOf(model& m, int index) {
  auto& item = m.items[static_cast<size_t>(index)];
  const int d = nestingDepth(m, index);
  itemPass p{m,
             index,
             item,
             m.theme,
             std::max(10, m.width - 4),
             m.width,
             d,
             std::string(static_cast<size_t>(3 * d), ' '),
             {},
             m.clock->WallNow()};
  // Filled in last because it starts with the indent already stored in p.
  p.C = p.I + treeContinuation(m, index, m.theme.Dim);
  return p;
}

}  // namespace

// Lends the cached drawing of a reply that is still growing. Null means a bad index, another kind
// of item, a finished reply or one with no visible text yet. The pointer refers to the item
// itself, so it must be used before the item is drawn again or items changes.
const std::string* streamingReplyDrawing(model& m, int index) {
  if (index < 0 || index >= static_cast<int>(m.items.size())) return nullptr;
  const auto& item = m.items[static_cast<size_t>(index)];
  if (item.Kind != itemAssistant || item.Done) return nullptr;
  std::string out;
  const std::string& drawn = drawAssistant(passOf(m, index), out);
  // When drawAssistant returns out, the reference is to a local string, so its address must not
  // leave this function.
  return &drawn == &item.cachedDrawn ? &drawn : nullptr;
}

// Returns an owned string. A bad index or an unhandled kind gives an empty one, as does an item
// that is hidden on purpose.
std::string renderTranscriptItem(model& m, int index) {
  if (index < 0 || index >= static_cast<int>(m.items.size())) return "";
  const itemPass p = passOf(m, index);
  auto& item = p.item;
  switch (item.Kind) {
    case itemUser:
      return drawUserItem(p);
    case itemAssistant:
      return drawAssistantItem(p);
    case itemSystem:
      return drawSystemItem(p);
    case itemThinking:
      return drawThinkingItem(p);
    case itemToolCall:
      return drawToolCallItem(p);
    case itemToolResult:
      return drawToolResultItem(p);
    case itemError:
      return drawErrorItem(p);
    default:
      return "";
  }
}

// True while a streaming reply has grown but stops in the middle of a line and its last render is
// under 500 ms old. An unset lastRender means nothing was rendered yet, so there is nothing to
// wait for.
bool streamingSkipMidLine(bool done, bool sameWidth, int cachedLen, int currentLen,
                          std::string_view text, WallTime lastRender, WallTime now) {
  return !done && sameWidth && cachedLen > 0 && cachedLen < currentLen && !text.empty() &&
         text.back() != '\n' && lastRender != WallTime{} && now - lastRender < 500ms;
}

}  // namespace lumect::tui
