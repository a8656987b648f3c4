// Task-group blocks: the header of a sub-agent's run or a plan or explore phase with its running
// figures, and, by display level, nothing more, a short tree of the direct members, or a flat
// digest of everything inside the group. Also the status line drawn after the members of an
// expanded group while several groups run side by side.
#include <algorithm>
#include <chrono>
#include <set>

#include "agent/cost.h"
#include "fmt/format.h"
#include "tui/highlight/highlight.h"
#include "tui/markdown/markdown.h"
#include "tui/model/model.h"
#include "tui/transcript/item_tree.h"
#include "tui/transcript/render_item.h"
#include "tui/transcript/toolfmt.h"
#include "tui/transcript/transcript_text.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using transcript::contentWidth;
using transcript::firstLine;
using transcript::joinSpaces;
using transcript::trimmed;

// Indents three columns per nesting level. The depth is clamped at zero before the cast, because a
// negative depth turned into size_t would ask for an enormous string.
std::string groupIndent(int depth) {
  return std::string(static_cast<size_t>(3 * std::max(depth, 0)), ' ');
}

// Bounds check shared by the render and hit-test code below, which goes through it before indexing
// items with a number taken from a caller, a lookup table or a member list.
bool groupItemValid(const model& m, int i) {
  return i >= 0 && i < static_cast<int>(m.items.size());
}

// The result item of a tool call, or -1.
int groupResultOf(const model& m, const conversationItem& call) {
  auto r = m.toolResultIdx.find(call.ToolID);
  // An index that no longer falls inside items is treated like a missing entry, so callers have a
  // single "no result" case to handle.
  if (r == m.toolResultIdx.end() || !groupItemValid(m, r->second)) return -1;
  return r->second;
}

// A call whose result has not arrived has no error to show, so it counts as not failed and gets
// the same glyph as a finished call.
bool groupCallFailed(const model& m, const conversationItem& call) {
  const int r = groupResultOf(m, call);
  return r >= 0 && m.items[static_cast<size_t>(r)].IsError;
}

std::string groupDoneGlyph(const model& m, bool failed) {
  return failed ? m.theme.ToolError.Render("⏺") : m.theme.ToolDone.Render("⏺");
}

// The message a reply to the parent agent carries, on one line.
std::string groupParentMessage(const conversationItem& call) {
  // Falls back to the whole argument text when no "message" argument can be extracted, so the line
  // still shows something.
  std::string msg = extractArgValue(call.Text, {"message"});
  if (msg.empty()) msg = call.Text;
  return joinSpaces(firstLine(ui::Sanitize(msg)));
}

// " · N tool uses · T" for a group with tool calls.
std::string groupToolFigures(const model& m, int g) {
  // Returns an empty string for a group without tool calls, which lets the header end right after
  // its title. The count in the nested case includes calls made inside inner groups, so an outer
  // group with one call of its own and one in a nested group reports 2.
  const int tools = taskGroupToolCount(m, g);
  if (tools <= 0) return {};
  // The reported figure wins when there is one. Zero means nothing was reported, and the size is
  // then counted from the group's members.
  int64_t chars = m.items[static_cast<size_t>(g)].GroupChars;
  if (chars == 0) chars = taskGroupCharCount(m, g);
  return fmt::format(" · {} tool uses · {}", tools, formatTokens(chars));
}

std::string groupDimmed(const model& m, std::string_view s) {
  return s.empty() ? std::string() : m.theme.Dim.Render(s);
}

// An answer's markdown through its cache. The time rule holds a streaming answer back to one
// render per 500 ms; without it any change of length re-renders.
const std::string& groupMemberMarkdown(model& m, conversationItem& it, const std::string& text,
                                       int width, bool timeRule) {
  // The cached render is reused while the width and the byte length of the text both stay the
  // same. The text itself is not compared.
  const int n = static_cast<int>(text.size());
  bool render =
      it.cachedMarkdown.empty() || it.cachedMarkdownWidth != width || it.cachedMarkdownLen != n;
  // The hold-back applies to an unfinished answer that has grown at an unchanged width and was
  // rendered before. A finished answer, a new width or shorter text skips this block and renders
  // at once.
  if (render && timeRule && !it.Done && it.cachedMarkdownWidth == width &&
      n > it.cachedMarkdownLen && it.cachedMarkdownTime != WallTime{}) {
    const WallTime now = m.clock->WallNow();
    // Both conditions must hold. If 100 bytes were rendered and 140 are there 200 ms later, the
    // 100-byte render is returned again. Once 500 ms have passed, streamingSkipMidLine can still
    // postpone the render.
    render = now - it.cachedMarkdownTime >= std::chrono::milliseconds(500) &&
             !streamingSkipMidLine(it.Done, true, it.cachedMarkdownLen, n, text,
                                   it.cachedMarkdownTime, now);
  }
  if (render) {
    std::string md = stripLeadingAnsiWhitespace(
        markdown::renderMarkdown(text, width, m.theme.Dark, m.theme.Palette));
    // An empty cachedMarkdown reads as "not rendered yet", so text that renders to nothing is
    // stored in its trimmed form instead. Otherwise it would be rendered again on each draw.
    if (md.empty()) md = trimmed(text);
    it.cachedMarkdown = std::move(md);
    it.cachedMarkdownLen = n;
    it.cachedMarkdownWidth = width;
    // Starts the next 500 ms interval. It is set on a render without the time rule too, as both
    // digest paths share the same cache fields.
    it.cachedMarkdownTime = m.clock->WallNow();
  }
  return it.cachedMarkdown;
}

void writeGroupMarkdownLines(const model& m, std::string& out, std::string_view md,
                             const std::string& prefix) {
  bool first = true;
  // The bound is <= so that the piece after the last newline is written as well: "a\nb" gives two
  // lines, and an empty text still gives one line with the dot. Each line written ends in a
  // newline, which digestMemberAtOffset relies on to count lines.
  for (size_t pos = 0; pos <= md.size();) {
    size_t nl = md.find('\n', pos);
    if (nl == std::string_view::npos) nl = md.size();
    const std::string_view line = md.substr(pos, nl - pos);
    out += prefix;
    // The dot and its space take two columns, so later lines start with two spaces to stay aligned
    // with the first.
    out += first ? m.theme.AssistantDot.Render("⏺") + " " : std::string("  ");
    out += line;
    out += '\n';
    first = false;
    pos = nl + 1;
  }
}

}  // namespace

std::string model::renderGroupRunningLine(int g) const {
  if (!groupItemValid(*this, g)) return {};
  const conversationItem& it = items[static_cast<size_t>(g)];
  const std::string indent = groupIndent(nestingDepth(*this, g));
  const WallTime now = clock->WallNow();
  ui::Style verbStyle;
  // The colour is a function of the clock, with a period argument of 3500 ms, so the verb changes
  // colour from one redraw to the next without any stored animation state.
  verbStyle.Bold().Foreground(theme.Palette.AnimatedColor(now, std::chrono::milliseconds(3500)));
  std::string figures;
  if (it.GroupStart != WallTime{}) {
    const auto elapsed = now - it.GroupStart;
    // A start in the future, or one a day or more ago, gives no usable duration, so the time is
    // left out. The header in renderTaskGroupItem applies the same limits.
    if (elapsed > WallTime::duration::zero() && elapsed < std::chrono::hours(24)) {
      figures = " · " + formatDuration(elapsed);
    }
  }
  // Put in front of the time, so the order is size and then duration, whichever of the two is
  // present.
  if (it.GroupChars > 0) figures = " · " + formatTokens(it.GroupChars) + figures;
  const std::string verb = theme.Palette.Streaming();
  // With figures the verb stands without an ellipsis. The figures bring their own leading space,
  // so two spaces follow the verb, as in "Cooking  · 3s".
  if (!figures.empty()) {
    return indent + "  " + spinner.View() + " " + verbStyle.Render(verb) + " " +
           theme.Dim.Render(figures) + "\n";
  }
  return indent + "  " + spinner.View() + " " + verbStyle.Render(verb + "…") + "\n";
}

// Appends at most one line to out for a member of a level-1 tree. Nothing is written until the
// body is complete, so the early returns for blank answers and for kinds without a tree line leave
// out untouched.
void model::renderChildLine(std::string& out, int x, std::string_view connector, int W,
                            std::string_view memberPrefix) const {
  if (!groupItemValid(*this, x)) return;
  const conversationItem& it = items[static_cast<size_t>(x)];
  const int mw = ui::Width(memberPrefix);
  std::string body;
  switch (it.Kind) {
    case itemAssistant: {
      std::string t = trimmed(firstLine(trimmed(stripTaskTags(ui::Sanitize(it.Text)))));
      if (t.empty()) return;
      // Sixteen columns are set aside for the connector, label and margin, and 20 is the floor in
      // a narrow window. With W = 80 and a prefix of 3 columns, avail is 61, and wider text is
      // truncated to 60.
      const int avail = std::max(20, W - mw - 16);
      if (ui::Width(t) > avail) t = ui::Truncate(t, avail - 1);
      body = "Discourse " + t;
      break;
    }
    case itemThinking: {
      const std::string text = trimmed(ui::Sanitize(it.Text));
      // A thinking item can also carry a message to the parent agent. It is recognised by its
      // ToolName and labelled the same way as the tool call of that name.
      if (it.ToolName == "message_parent") {
        if (text.empty()) {
          body = "Message to parent";
        } else {
          const int room =
              std::max(20, W - ui::Width(std::string(connector) + "Message to parent — ") - mw);
          body = "Message to parent — " + ui::Truncate(firstLine(text), room);
        }
      } else if (text.empty()) {
        body = "Thinking";
      } else {
        std::string t(firstLine(text));
        const int avail = std::max(20, W - mw - 16);
        if (ui::Width(t) > avail) t = ui::Truncate(t, avail - 1);
        body = "Thinking — " + t;
      }
      break;
    }
    case itemToolCall: {
      if (it.ToolName == "message_parent") {
        body = "Message to parent — " +
               ui::Truncate(groupParentMessage(it), std::max(20, W - mw - 24));
        break;
      }
      auto [title, detail] = splitToolTitle(it.ToolName, it.Text);
      title = ui::Sanitize(title);
      detail = std::string(firstLine(ui::Sanitize(detail)));
      if (detail.empty()) {
        body = title;
        break;
      }
      const int room = W - ui::Width(title) - mw;
      // The first test keeps a negative width from reaching Truncate. With W = 80, a prefix of 3
      // and a title of 4 columns, room is 73, so a detail wider than 63 columns is truncated to
      // 62.
      if (room - 10 > 0 && ui::Width(detail) > room - 10) detail = ui::Truncate(detail, room - 11);
      body = title + " " + detail;
      break;
    }
    case itemTaskGroup:
      body = ui::Sanitize(it.Text);
      break;
    default:
      return;
  }
  // The prefix is written outside the dim style, which covers the connector and the body.
  out += memberPrefix;
  out += theme.Dim.Render(std::string(connector) + body);
  out += '\n';
}

// Builds the header first and then picks the body by DisplayLevel: 1 draws the tree, 2 the digest,
// and any other level, or a group without members, stops at the header. It cannot be const,
// because the digest stores rendered markdown in the items.
std::string model::renderTaskGroupItem(int g) {
  if (!groupItemValid(*this, g)) return {};
  const int W = contentWidth(width);
  const int d = nestingDepth(*this, g);
  const std::string I = groupIndent(d);
  const std::string M = I + "   ";
  conversationItem& group = items[static_cast<size_t>(g)];
  // Running is not simply the opposite of Done: a mode group that was never closed can still count
  // as finished while the agent is idle. The spinner and the elapsed time follow this value.
  const bool running = taskGroupRunning(g);

  std::string figures = groupToolFigures(*this, g);
  if (!group.GroupBranch.empty()) figures += " · " + ui::Sanitize(group.GroupBranch);
  // Amounts below half a cent are left out: 0.004 shows nothing, 0.005 is shown.
  if (group.GroupCostUSD >= 0.005) figures += " · " + agent::FormatCost(group.GroupCostUSD);
  if (group.GroupStart != WallTime{} && running) {
    const auto elapsed = clock->WallNow() - group.GroupStart;
    if (elapsed > WallTime::duration::zero() && elapsed < std::chrono::hours(24)) {
      figures += " · " + formatDuration(elapsed);
    }
  }
  const std::string glyph =
      running ? spinner.View() : groupDoneGlyph(*this, taskGroupHasError(*this, g));
  std::string out = I + glyph + " " + theme.ToolTitle.Render(ui::Sanitize(group.Text)) +
                    groupDimmed(*this, figures) + "\n";

  const int level = group.DisplayLevel;
  const bool hasMembers = taskGroupChildCount(*this, g) > 0;
  if (level == 1 && hasMembers) {
    const std::vector<int> members = taskGroupChildren(*this, g);
    const size_t n = members.size();
    // Up to four members are listed in full. Six members give the first, an ellipsis line and
    // numbers 4 and 5 counted from zero. From five members on, n - 2 is at least 3, so the picked
    // members never overlap.
    if (n <= 4) {
      for (size_t k = 0; k < n; ++k) {
        renderChildLine(out, members[k], k + 1 == n ? "└─ " : "├─ ", W, M);
      }
    } else {
      renderChildLine(out, members[0], "├─ ", W, M);
      out += M + theme.Dim.Render("│  ...") + "\n";
      renderChildLine(out, members[n - 2], "├─ ", W, M);
      renderChildLine(out, members[n - 1], "└─ ", W, M);
    }
    out += "\n";
    return out;
  }
  if (level == 2 && hasMembers) {
    renderGroupDigest(out, g, W, M);
    out += "\n";
    return out;
  }
  // Tests Done and not running, so a mode group that is idle but never closed gets the solid glyph
  // and still keeps the blank line below it.
  if (!group.Done) out += "\n";
  return out;
}

void model::renderGroupDigest(std::string& out, int g, int W, const std::string& M) {
  // Shared by the whole walk. A nested group that draws its own members enters them here, and the
  // walk then passes over them when it reaches them. This needs a group to come before its members
  // in the list.
  std::set<int> skip;
  for (const int x : taskGroupDescendants(*this, g)) renderDigestMember(out, g, x, W, M, skip);
}

// Draws one member of the digest of group g and may write no line at all, for example for blank
// text or a hidden result. Both the drawing walk and digestMemberAtOffset go through here, so a
// change in line count carries over to hit testing.
void model::renderDigestMember(std::string& out, int g, int x, int W, const std::string& M,
                               std::set<int>& skip) {
  if (skip.count(x) != 0 || !groupItemValid(*this, x)) return;
  const int D = nestingDepth(*this, g);
  const int mw = ui::Width(M);
  {
    conversationItem& it = items[static_cast<size_t>(x)];
    const int dx = nestingDepth(*this, x);
    // M already covers the indent of direct members, hence the - 1. With the group at depth 0, a
    // member at depth 1 gets no extra columns and one at depth 2 gets three.
    const std::string P = M + std::string(static_cast<size_t>(3 * std::max(dx - D - 1, 0)), ' ');
    const int pw = ui::Width(P);
    switch (it.Kind) {
      case itemAssistant: {
        const std::string t = trimmed(stripTaskTags(ui::Sanitize(it.Text)));
        if (t.empty()) break;
        writeGroupMarkdownLines(*this, out,
                                groupMemberMarkdown(*this, it, t, nestedMdWidth(W, dx), true), P);
        break;
      }
      case itemThinking: {
        std::string t = joinSpaces(firstLine(trimmed(ui::Sanitize(it.Text))));
        if (t.empty()) break;
        const std::string label =
            it.ToolName == "message_parent" ? "Message to parent — " : "Thinking ";
        t = ui::Truncate(t, std::max(20, W - ui::Width("⏺ " + label) - pw));
        out += P + theme.Dim.Render("⏺ " + label + t) + "\n";
        break;
      }
      case itemToolCall: {
        if (it.ToolName == "message_parent") {
          out += P +
                 theme.Dim.Render("⏺ Message to parent — " +
                                  ui::Truncate(groupParentMessage(it), std::max(20, W - pw - 24))) +
                 "\n";
          break;
        }
        auto [title, detail] = splitToolTitle(it.ToolName, it.Text);
        title = ui::Sanitize(title);
        detail = std::string(firstLine(ui::Sanitize(detail)));
        out += P + groupDoneGlyph(*this, groupCallFailed(*this, it)) + " " + title;
        if (!detail.empty()) {
          const int room = W - mw - ui::Width(title);
          // As in renderChildLine, the first test keeps the truncation width from going negative.
          // With W = 80, M of 3 columns and a title of 4, room is 73 and a detail wider than 65
          // columns is truncated to 64.
          if (room - 8 > 0 && ui::Width(detail) > room - 8) detail = ui::Truncate(detail, room - 9);
          out += " ";
          // A shell detail is a command line, so it gets bash colouring; other tools use the plain
          // command style.
          out += it.ToolName == "shell" ? highlight::highlightBash(detail, theme.Dark)
                                        : theme.ToolCommand.Render(detail);
        }
        out += "\n";
        break;
      }
      case itemToolResult:
        renderDigestResult(out, x, W, P);
        break;
      case itemTaskGroup:
        renderNestedGroup(out, x, W, P, skip);
        break;
      default:
        break;
    }
  }
}

// The member of a level-2 group drawn on a line of its digest: each member's digest lines are
// drawn afresh and counted, so counting and drawing cannot disagree.
std::pair<int, bool> model::digestMemberAtOffset(int g, int W, const std::string& M, int offset) {
  std::set<int> skip;
  int o = 0;
  for (const int x : taskGroupDescendants(*this, g)) {
    // Has to pass over the same members as the drawing walk, since counting a skipped one would
    // shift the offsets of those after it.
    if (skip.count(x) != 0 || !groupItemValid(*this, x)) continue;
    const itemKind k = items[static_cast<size_t>(x)].Kind;
    if (k != itemUser && k != itemAssistant && k != itemThinking && k != itemToolCall &&
        k != itemToolResult && k != itemTaskGroup) {
      continue;
    }
    std::string scratch;
    // Draws into a scratch string that is then thrown away. The call matters beyond its text: it
    // also fills skip for nested groups, just as in the real walk.
    renderDigestMember(scratch, g, x, W, M, skip);
    const int n = static_cast<int>(std::count(scratch.begin(), scratch.end(), '\n'));
    if (n == 0) continue;
    // The member covers the half-open range from o to o + n. Members without lines were dropped
    // above, so they can never be the answer.
    if (offset >= o && offset < o + n) {
      const conversationItem& it = items[static_cast<size_t>(x)];
      // Offset o is the nested group's own title line and belongs to the group itself. Lines below
      // it are looked up inside the group by recursion, which applies when the group is a
      // sub-agent's (it has a ToolID) and is expanded to level 2.
      if (it.Kind == itemTaskGroup && !it.ToolID.empty() && it.DisplayLevel == 2 && offset > o) {
        const int dx = nestingDepth(*this, x);
        auto inner = digestMemberAtOffset(
            x, W,
            M + std::string(static_cast<size_t>(3 * std::max(dx - nestingDepth(*this, g), 0)), ' '),
            offset - o - 1);
        // When the inner search finds no member, the hit falls back to the nested group.
        if (inner.second) return inner;
      }
      return {x, true};
    }
    o += n;
  }
  return {-1, false};
}

std::pair<int, bool> model::taskGroupInlineChildAtLine(int g, int line) {
  if (!groupItemValid(*this, g)) return {-1, false};
  const conversationItem& group = items[static_cast<size_t>(g)];
  if (group.Kind != itemTaskGroup || group.DisplayLevel != 2) return {-1, false};
  // itemLines holds the item index of each drawn line, so the first entry equal to g is the
  // group's header line.
  const auto u = std::find(itemLines.begin(), itemLines.end(), g);
  if (u == itemLines.end()) return {-1, false};
  const int first = static_cast<int>(u - itemLines.begin());
  // The header and anything above it are not inline members.
  if (line <= first) return {-1, false};
  const std::string M = groupIndent(nestingDepth(*this, g)) + "   ";
  return digestMemberAtOffset(g, contentWidth(width), M, line - first - 1);
}

// Draws a tool result in one of three ways: nothing for a successful result below level 4, a
// single error line for a failed one below level 4, and the full output at level 4 and up.
void model::renderDigestResult(std::string& out, int x, int W, const std::string& P) const {
  const conversationItem& it = items[static_cast<size_t>(x)];
  int callIdx = -1;
  if (auto c = toolCallIndex.find(it.ToolID);
      c != toolCallIndex.end() && groupItemValid(*this, c->second)) {
    callIdx = c->second;
  }
  // Stays null when the call cannot be found. The output is then drawn without a tool name or a
  // language.
  const conversationItem* call = callIdx >= 0 ? &items[static_cast<size_t>(callIdx)] : nullptr;
  // The message is already shown on the line of its call, so the reply to it is not drawn.
  if (it.ToolName == "message_parent" || (call && call->ToolName == "message_parent")) return;
  if (it.DisplayLevel < 4 && !it.IsError) return;
  const std::string body = stripToolMetadata(it.Text);
  if (trimmed(body).empty()) return;
  const int pw = ui::Width(P);
  if (it.DisplayLevel < 4) {
    const std::string line =
        ui::Truncate(joinSpaces(firstLine(trimmed(ui::Sanitize(body)))), std::max(20, W - pw - 8));
    out += P + theme.ToolConnector.Render("⎿") + " " + theme.ToolError.Render(line) + "\n";
    return;
  }
  const std::string text = transcript::resultDisplayText(body);
  const std::string tool = call ? call->ToolName : std::string();
  const std::string lang =
      call && (tool == "read_file" || tool == "shell") ? detectLangFromArgs(call->Text) : "";
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    // The pieces are views into text, which must therefore stay alive and unchanged until the rows
    // are written.
    lines.push_back(std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // The widest line number sets the column for all lines: with numbers 9 and 10 it is 2, so the
  // code after them lines up.
  int numW = 0;
  for (auto l : lines) {
    if (auto p = splitNumberedLine(l); p.ok)
      numW = std::max(numW, static_cast<int>(p.number.size()));
  }
  const int wrap = std::max(20, W - pw - 8);
  for (size_t k = 0; k < lines.size(); ++k) {
    const auto rows = wrapPlainLine(lines[k], wrap);
    for (size_t r = 0; r < rows.size(); ++r) {
      const std::string row =
          renderToolOutputLineAligned(*this, rows[r], tool, lang, it.IsError, numW);
      // Tested before k == 0 so that the wrapped rows of the first line are indented as
      // continuations and do not repeat the connector.
      if (r > 0) {
        out += P + "    " + row + "\n";
      } else if (k == 0) {
        out += P + theme.ToolConnector.Render("⎿") + " " + row + "\n";
      } else {
        out += P + "   " + row + "\n";
      }
    }
  }
  out += P + "   " + theme.Dim.Render("(click to collapse)") + "\n";
}

// Draws a group met inside another group's digest. An expanded sub-agent group draws its own
// members and enters its descendants in skip; any other group gets a bare title line.
void model::renderNestedGroup(std::string& out, int h, int W, const std::string& P,
                              std::set<int>& skip) {
  const conversationItem& group = items[static_cast<size_t>(h)];
  const std::string glyph =
      group.Done ? groupDoneGlyph(*this, taskGroupHasError(*this, h)) : spinner.View();
  const std::string title = ui::Sanitize(group.Text);
  // Returns without touching skip, so the outer walk goes on to draw the members itself, indented
  // one step further than this title.
  if (group.ToolID.empty() || (group.DisplayLevel != 1 && group.DisplayLevel != 2)) {
    out += P + glyph + " " + title + "\n";
    return;
  }
  out += P + glyph + " " + title + groupDimmed(*this, groupToolFigures(*this, h)) + "\n";
  const std::string Q = P + "   ";
  const int qw = ui::Width(Q);
  if (group.DisplayLevel == 1) {
    const std::vector<int> members = taskGroupChildren(*this, h);
    // The whole list is drawn here, without the four-member limit of a top-level tree.
    for (size_t k = 0; k < members.size(); ++k) {
      const conversationItem& y = items[static_cast<size_t>(members[k])];
      const std::string connector = k + 1 == members.size() ? "└─ " : "├─ ";
      std::string body;
      const int avail = std::max(20, W - qw - 16);
      switch (y.Kind) {
        case itemAssistant:
          body = "Discourse " +
                 ui::Truncate(joinSpaces(firstLine(trimmed(stripTaskTags(ui::Sanitize(y.Text))))),
                              avail);
          break;
        case itemThinking: {
          const std::string t = trimmed(ui::Sanitize(y.Text));
          body = t.empty() ? "Thinking" : "Thinking — " + ui::Truncate(firstLine(t), avail);
          break;
        }
        case itemToolCall: {
          auto [title2, detail] = splitToolTitle(y.ToolName, y.Text);
          detail = std::string(firstLine(detail));
          body = ui::Sanitize(detail.empty() ? title2 : title2 + " " + detail);
          break;
        }
        case itemTaskGroup:
          body = ui::Sanitize(y.Text);
          break;
        default:
          break;
      }
      out += Q + theme.Dim.Render(connector + body) + "\n";
    }
  } else {
    const int Dh = nestingDepth(*this, h);
    for (const int yi : taskGroupDescendants(*this, h)) {
      conversationItem& y = items[static_cast<size_t>(yi)];
      const int dy = nestingDepth(*this, yi);
      const std::string R = Q + std::string(static_cast<size_t>(3 * std::max(dy - Dh - 1, 0)), ' ');
      switch (y.Kind) {
        case itemAssistant: {
          const std::string t = trimmed(stripTaskTags(ui::Sanitize(y.Text)));
          if (t.empty()) break;
          writeGroupMarkdownLines(*this, out,
                                  groupMemberMarkdown(*this, y, t, nestedMdWidth(W, dy), false), R);
          break;
        }
        case itemThinking: {
          const std::string t = trimmed(ui::Sanitize(y.Text));
          if (!t.empty())
            out += R + theme.Dim.Render("⏺ Thinking — " + std::string(firstLine(t))) + "\n";
          break;
        }
        case itemToolCall: {
          auto [title2, detail] = splitToolTitle(y.ToolName, y.Text);
          out += R + groupDoneGlyph(*this, groupCallFailed(*this, y)) + " " + ui::Sanitize(title2);
          detail = std::string(firstLine(ui::Sanitize(detail)));
          if (!detail.empty()) out += " " + theme.ToolCommand.Render(detail);
          out += "\n";
          break;
        }
        case itemToolResult: {
          // Follows the visibility rule of renderDigestResult, but what is shown here is one line
          // even at level 4.
          if (y.DisplayLevel < 4 && !y.IsError) break;
          const std::string t = trimmed(ui::Sanitize(y.Text));
          if (t.empty()) break;
          const std::string line =
              ui::Truncate(joinSpaces(firstLine(t)), std::max(20, W - ui::Width(R) - 8));
          out += R + theme.ToolConnector.Render("⎿") + " " +
                 (y.IsError ? theme.ToolError.Render(line) : theme.Dim.Render(line)) + "\n";
          break;
        }
        // A deeper group gets its title alone. Its members need no call of their own, as they are
        // in the same descendant list and follow with a larger indent.
        case itemTaskGroup: {
          const std::string g2 =
              y.Done ? groupDoneGlyph(*this, taskGroupHasError(*this, yi)) : spinner.View();
          out += R + g2 + " " + ui::Sanitize(y.Text) + "\n";
          break;
        }
        default:
          break;
      }
    }
  }
  // Reached from both levels. At level 1 it also takes out deeper descendants that the tree did
  // not list; without it the outer digest would draw the members a second time.
  for (const int yi : taskGroupDescendants(*this, h)) skip.insert(yi);
}

}  // namespace lumect::tui
