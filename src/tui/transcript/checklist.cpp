// The task checklist: the agent's task list drawn once per rebuild in place of the task tools'
// own items, one line per task, and under an expanded task its answers and tool calls with their
// output.
#include "fmt/format.h"
#include "tui/highlight/highlight.h"
#include "tui/markdown/markdown.h"
#include "tui/model/model.h"
#include "tui/transcript/render_item.h"
#include "tui/transcript/toolfmt.h"
#include "tui/transcript/transcript_text.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using transcript::firstLine;
using transcript::joinSpaces;
using transcript::trimmed;

// Row owner of a task's label line. It is negative so that it cannot be mistaken for an index into
// items; the task behind such a row is found through taskLabelLines.
constexpr int kLabelRow = -2;

// Appends the text and its owner together, which keeps itemLines at one entry per drawn row. The
// row must not contain a line break, or the rows after it would be matched to the wrong items.
// That is why callers split, wrap or join their text first.
void writeChecklistRow(model& m, std::string& out, std::string_view row, int item) {
  out += row;
  out += '\n';
  m.itemLines.push_back(item);
}

// Index of the result that belongs to a tool call, or -1 when none is recorded or the recorded
// index lies outside items. Callers can therefore index items with any value that is not negative.
int checklistResultOf(const model& m, const conversationItem& call) {
  auto r = m.toolResultIdx.find(call.ToolID);
  if (r == m.toolResultIdx.end() || r->second < 0 ||
      r->second >= static_cast<int>(m.items.size())) {
    return -1;
  }
  return r->second;
}

}  // namespace

// Draws the checklist unless a task group within the range already carries the description of an
// active task. In that case it returns without setting checklistRendered, so a later call in the
// same rebuild may still draw it. The range is clamped to the items that exist.
void model::renderChecklistForRange(std::string& out, int from, int to, int width) {
  if (checklistRendered) return;
  const int n = static_cast<int>(items.size());
  for (int i = std::max(from, 0); i < std::min(to, n); ++i) {
    const conversationItem& it = items[static_cast<size_t>(i)];
    if (it.Kind != itemTaskGroup) continue;
    for (const auto& t : activeTasks) {
      // The tasks already show as groups of their own.
      if (it.Text == t.Description) return;
    }
  }
  if (activeTasks.empty()) return;
  checklistRendered = true;
  renderTaskChecklistForTasks(out, activeTasks, width);
}

void model::renderTaskChecklistInto(std::string& out, int width) {
  // At most once per rebuild, whichever way it is asked for.
  if (checklistRendered || activeTasks.empty()) return;
  checklistRendered = true;
  renderTaskChecklistForTasks(out, activeTasks, width);
}

// Writes one label row per task and, below an expanded one, the items of its range. Completed and
// running tasks share the filled box and differ in dim or bold text; any other status counts as
// open.
void model::renderTaskChecklistForTasks(std::string& out, const std::vector<agent::Task>& tasks,
                                        int width) {
  for (const auto& t : tasks) {
    std::string glyph, desc;
    const std::string text = ui::Sanitize(t.Description);
    if (t.Status == "completed") {
      glyph = theme.ToolDone.Render("■");
      desc = theme.Dim.Render(text);
    } else if (t.Status == "in_progress") {
      glyph = theme.ToolDone.Render("■");
      desc = theme.Bold.Render(text);
    } else {
      glyph = theme.Dim.Render("□");
      desc = theme.Dim.Render(text);
    }
    // Must come before the row is written: the size of itemLines is then the index the label is
    // about to get. With 12 rows already present the label is row 12.
    taskLabelLines[static_cast<int>(itemLines.size())] = t.ID;
    writeChecklistRow(*this, out, "    " + glyph + " " + desc, kLabelRow);
    auto e = expandedTaskIDs.find(t.ID);
    // An entry can exist and be false, so finding the task is not enough to treat it as expanded.
    if (e == expandedTaskIDs.end() || !e->second) continue;
    auto r = taskItemRanges.find(t.ID);
    if (r == taskItemRanges.end()) continue;
    // An end of 0 marks a range that is still open, which runs to the last item. A range of 5 and
    // 0 with 9 items covers items 5 to 8.
    const int end = r->second.second == 0 ? static_cast<int>(items.size()) : r->second.second;
    renderTaskChildItems(out, r->second.first, end, width);
  }
}

// Draws the answers and tool calls of a range and skips other kinds; a result appears only with
// its call. Items are taken by non-const reference because the markdown cache is updated on the
// way.
void model::renderTaskChildItems(std::string& out, int from, int to, int width) {
  const int n = static_cast<int>(items.size());
  for (int i = std::max(from, 0); i < std::min(to, n); ++i) {
    conversationItem& it = items[static_cast<size_t>(i)];
    if (it.Kind == itemAssistant) {
      const std::string text = stripTaskTags(ui::Sanitize(it.Text));
      if (trimmed(text).empty()) continue;
      // Leaves room for the eight columns of the row lead and one more, with a floor of 10 on very
      // narrow screens.
      const int w = std::max(width - 9, 10);
      const int len = static_cast<int>(text.size());
      // The cache is keyed by width and by the byte length of the stripped text, not by the text
      // itself. Code that changes an answer without changing its length has to clear
      // cachedMarkdown.
      bool render =
          it.cachedMarkdown.empty() || it.cachedMarkdownWidth != w || it.cachedMarkdownLen != len;
      // While an answer is still streaming at an unchanged width, it is rendered anew at most
      // every 500 ms. If 100 bytes were cached and 140 are there 200 ms later, the old rendering
      // is drawn again. A finished answer or a new width skips this wait.
      if (render && !it.Done && it.cachedMarkdownWidth == w && it.cachedMarkdownLen >= 1 &&
          len >= it.cachedMarkdownLen && it.cachedMarkdownTime != WallTime{}) {
        render = clock->WallNow() - it.cachedMarkdownTime >= std::chrono::milliseconds(500);
      }
      // A second gate that can only cancel a render, never cause one.
      if (render && streamingSkipMidLine(it.Done, it.cachedMarkdownWidth == w, it.cachedMarkdownLen,
                                         len, text, it.cachedMarkdownTime, clock->WallNow())) {
        render = false;
      }
      if (render) {
        std::string md = stripLeadingAnsiWhitespace(
            markdown::renderMarkdown(text, w, theme.Dark, theme.Palette));
        // Falls back to the plain text, which is known not to be blank here. An empty cache would
        // count as missing and be rendered again on each rebuild.
        if (md.empty()) md = trimmed(text);
        it.cachedMarkdown = std::move(md);
        it.cachedMarkdownLen = len;
        it.cachedMarkdownWidth = w;
        it.cachedMarkdownTime = clock->WallNow();
      }
      // Taken only after the cache is up to date, since assigning the cached string would leave an
      // earlier view dangling.
      const std::string_view md = it.cachedMarkdown;
      bool first = true;
      // The <= makes the loop write at least one row, and a text ending in a line break gets a
      // final empty row.
      for (size_t pos = 0; pos <= md.size();) {
        size_t nl = md.find('\n', pos);
        if (nl == std::string_view::npos) nl = md.size();
        const std::string_view line = md.substr(pos, nl - pos);
        writeChecklistRow(
            *this, out,
            first ? "      " + theme.AssistantDot.Render("⏺") + " " + std::string(line)
                  : "        " + std::string(line),
            i);
        first = false;
        pos = nl + 1;
      }
      continue;
    }
    if (it.Kind != itemToolCall) continue;

    const int r = checklistResultOf(*this, it);
    const conversationItem* result = r >= 0 ? &items[static_cast<size_t>(r)] : nullptr;
    std::string icon;
    if (it.Done) {
      // A finished call without a recorded result is shown as done, not as failed.
      icon =
          result && result->IsError ? theme.ToolError.Render("⏺") : theme.ToolDone.Render("⏺");
    } else {
      icon = spinner.View();
    }
    auto [name, detail] = splitToolTitle(it.ToolName, it.Text);
    name = ui::Sanitize(name);
    detail = ui::Sanitize(detail);
    const bool shell = it.ToolName == "shell";
    const std::string head = "      " + icon + " ";
    // The expanded form needs a detail to show. A call without one takes the one-line form below
    // at any display level.
    if (!detail.empty() && it.DisplayLevel > 3) {
      writeChecklistRow(*this, out, head + theme.ToolTitle.Render(name), i);
      const int wrap = std::max(width - 12, 20);
      bool firstPiece = true;
      for (size_t pos = 0; pos <= detail.size();) {
        size_t nl = detail.find('\n', pos);
        if (nl == std::string::npos) nl = detail.size();
        auto pieces = wrapPlainLine(std::string_view(detail).substr(pos, nl - pos), wrap);
        // An empty line must still take up a row, so a missing piece is replaced by an empty one.
        if (pieces.empty()) pieces.emplace_back();
        for (const auto& piece : pieces) {
          // Colours are added after wrapping, so the width is measured on plain text and no colour
          // sequence is cut in two.
          const std::string drawn = shell ? highlight::highlightCode(piece, "bash", theme.Dark)
                                          : theme.ToolCommand.Render(piece);
          writeChecklistRow(*this, out,
                            firstPiece ? "       " + theme.ToolConnector.Render("⎿") + " " + drawn
                                       : "          " + drawn,
                            i);
          firstPiece = false;
        }
        pos = nl + 1;
      }
      writeChecklistRow(*this, out, "        " + theme.Dim.Render("(click to collapse)"), i);
      // The expanded form draws the result itself, and the continue below keeps the folded summary
      // from being added as well.
      if (r >= 0) renderTaskChildResult(out, r, width);
      continue;
    }
    if (!detail.empty()) {
      // The folded form is a single row, so line breaks are joined away before the text is cut to
      // the room left. At width 80 the detail gets 60 columns.
      if (detail.find('\n') != std::string::npos) detail = joinSpaces(detail);
      const int room = std::max(width - 20, 10);
      if (ui::Width(detail) > room) detail = ui::Truncate(detail, room);
      if (shell) {
        writeChecklistRow(*this, out,
                          head + theme.ToolTitle.Render(name + "(") + " " +
                              highlight::highlightCode(detail, "bash", theme.Dark) + " " +
                              theme.ToolTitle.Render(")"),
                          i);
      } else {
        writeChecklistRow(
            *this, out,
            head + theme.ToolTitle.Render(name) + " " + theme.ToolCommand.Render(detail), i);
      }
    } else {
      writeChecklistRow(*this, out, head + theme.ToolTitle.Render(name), i);
    }
    if (it.Done && result) {
      std::string output = stripToolMetadata(result->Text);
      if (!output.empty()) {
        // Ending line breaks are removed so that they do not add to the count: "a\nb\n\n" is
        // counted as "a\nb". Emptiness is tested before this, so output made of line breaks alone
        // still gets a summary.
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
          output.pop_back();
        }
        const std::string summary =
            result->IsError
                ? std::string("(error — click to expand)")
                : fmt::format("({} lines — click to expand)", transcript::countLines(output) + 1);
        writeChecklistRow(
            *this, out,
            "        " + theme.ToolConnector.Render("⎿") + " " + theme.Dim.Render(summary), i);
      }
    }
  }
}

// Draws a result below its call: wrapped in full above display level 3, otherwise the first line
// with a hint. Its rows belong to the result's index r, not to the call's.
void model::renderTaskChildResult(std::string& out, int r, int width) {
  if (r < 0 || r >= static_cast<int>(items.size())) return;
  const conversationItem& res = items[static_cast<size_t>(r)];
  const std::string body = stripToolMetadata(res.Text);
  if (body.empty()) return;
  const std::string text = transcript::resultDisplayText(body);
  std::vector<std::string_view> lines;
  // Splits into views of text, which must stay unchanged while they are used. At least one line is
  // always added, so lines[0] below is valid even for an empty text.
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }

  std::string tool, lang;
  if (auto c = toolCallIndex.find(res.ToolID);
      c != toolCallIndex.end() && c->second >= 0 && c->second < static_cast<int>(items.size())) {
    const conversationItem& call = items[static_cast<size_t>(c->second)];
    tool = call.ToolName;
    // The language is taken from the call's arguments, for these two tools only. For other tools,
    // or when the call is not found, it stays empty.
    if (tool == "read_file" || tool == "shell") lang = detectLangFromArgs(call.Text);
  }
  int numW = 0;
  for (auto l : lines) {
    if (auto p = splitNumberedLineDiff(l); p.ok) {
      numW = std::max(numW, static_cast<int>(p.number.size()));
    }
  }
  const int w = std::max(width - 16, 20);
  const std::string connector = theme.ToolConnector.Render("⎿");

  if (res.DisplayLevel > 3) {
    for (size_t k = 0; k < lines.size(); ++k) {
      auto pieces = wrapPlainLine(lines[k], w);
      if (pieces.empty()) pieces.emplace_back();
      for (size_t p = 0; p < pieces.size(); ++p) {
        const std::string drawn =
            renderToolOutputLineAligned(*this, pieces[p], tool, lang, res.IsError, numW);
        std::string lead;
        // Wrapped continuations are indented one column deeper than the start of a real line,
        // which keeps the two apart.
        if (p > 0) {
          lead = "          ";
        } else if (k == 0) {
          lead = "       " + connector + " ";
        } else {
          lead = "         ";
        }
        writeChecklistRow(*this, out, lead + drawn, r);
      }
    }
    return;
  }
  std::string hint;
  if (lines.size() > 1) {
    hint = fmt::format(" ({} more lines — Ctrl+X to expand)", lines.size() - 1);
  } else if (ui::Width(lines[0]) > w) {
    hint = " (Ctrl+X to expand)";
  }
  // The hint is paid for out of the row's width. At width 100, w is 84; with 12 lines the hint
  // reads "11 more lines" and takes 35 columns, leaving 49 for the text. The floor of 20 takes
  // precedence on narrow screens.
  const int room = std::max(w - ui::Width(hint), 20);
  std::string line(lines[0]);
  if (ui::Width(line) > room) line = ui::Truncate(line, room);
  writeChecklistRow(*this, out,
                    "       " + connector + " " +
                        renderToolOutputLineAligned(*this, line, tool, lang, res.IsError, numW) +
                        (hint.empty() ? std::string() : theme.Dim.Render(hint)),
                    r);
}

}  // namespace lumect::tui
