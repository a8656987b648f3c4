/*
 * Holds the parts of the transcript model that need no drawing: start-up values, the rules for
 * folding items, repairs to the item tree, and lookups by item index. Items live in one vector and
 * point to their parent by index, with -1 for none, so the tree walks rely on parents standing
 * before their children. Whatever changes the tree must also drop the cached renders and the
 * settled prefix, as normalizeModeReplies does. The last part removes task tags from streamed text
 * while leaving fenced code untouched.
 */
#include "tui/model/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tui/transcript/links.h"
#include "ui/text.h"

namespace lumect::tui {

viewport::Model newTranscriptViewport() {
  auto v = viewport::New({viewport::WithWidth(80), viewport::WithHeight(20)});
  v.SoftWrap = true;
  return v;
}

// Eight frames of 100 ms make a full turn in 0.8 seconds. The blank in each frame keeps the text
// that follows apart from the glyph.
ui::Spinner newBusySpinner() {
  return ui::Spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "},
                     std::chrono::milliseconds(100));
}

std::string readyBanner(std::string_view version, std::string_view modelID, std::string_view dir) {
  std::string name = base::Base(base::Clean(dir));
  // A root or current directory has no useful last component, so the path is shown as it was
  // given.
  if (name.empty() || name == "." || name == "/") name = std::string(dir);
  return fmt::format("Lumect v-{} ready. Serving {} at directory {}", version, modelID, name);
}

// Computes the new level without touching the item; the flag tells the caller whether to apply it.
// A kind or change with no rule returns the old level and false.
std::pair<DisplayLevel, bool> nextDisplayLevel(itemKind kind, DisplayLevel level,
                                               displayChange change) {
  const std::pair<DisplayLevel, bool> same{level, false};
  // A fixed target, applied only when it changes something.
  auto to = [level](DisplayLevel target) { return std::pair{target, target != level}; };
  switch (kind) {
    case itemUser:
      if (change == displayClickToggle) return {level < 4 ? 4 : 0, true};
      return same;
    case itemThinking:
      switch (change) {
        case displayKeyToggle:
          return {level >= 4 ? 0 : 4, true};
        case displayClickToggle:
          // A click folds thinking to 3, whereas the key above folds it all the way to 0.
          return {level >= 4 ? 3 : 4, true};
        case displayExpandAll:
          return to(4);
        case displayCollapseAll:
          return to(0);
        default:
          return same;
      }
    case itemToolCall:
    case itemToolResult:
      switch (change) {
        case displayKeyToggle:
        case displayClickToggle:
          return {level >= 4 ? 3 : 4, true};
        case displayExpandAll:
          return to(4);
        case displayCollapseAll:
          // Collapsing tools aims at 3 rather than 0, so a tool item at level 0 is raised by it.
          return to(3);
        default:
          return same;
      }
    case itemTaskGroup:
      switch (change) {
        case displayKeyToggle:
        case displayClickToggle:
          // Level 1 alone closes the group; from 2 or 3 a toggle leads back to 1 first.
          return {level == 1 ? 0 : 1, true};
        case displayGroupDeeper:
          if (level < 2) return {2, true};
          if (level == 2) return {3, true};
          return same;
        case displayInlineChildToggle:
          return {level <= 1 ? 2 : 1, true};
        case displayExpandAll:
          return to(1);
        case displayCollapseAll:
          return to(0);
        default:
          return same;
      }
    default:
      return same;
  }
}

bool model::isModeGroup(int i) const {
  if (i < 0 || i >= static_cast<int>(items.size())) return false;
  const auto& it = items[static_cast<size_t>(i)];
  // The missing tool id tells a mode group from a sub-agent's group. Requiring the parent to stand
  // before i makes every climb through mode groups go down in index, so it must end.
  return it.Kind == itemTaskGroup && it.ModeGroup && it.ToolID.empty() && it.ParentIdx < i;
}

// These fields are reset together so that no count or index outlives the content it describes.
void model::invalidateSettled() {
  settledIdx = 0;
  settledContent.clear();
  settledItemLines.clear();
  settledLineCount = 0;
  settledItemCount = 0;
  settledPieces.clear();
  settledRows.clear();
}

// Lifts prompts and answers out of mode groups, while items with a tool id stay where they are.
void model::normalizeModeReplies() {
  bool moved = false;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    auto& item = items[static_cast<size_t>(i)];
    if ((item.Kind != itemUser && item.Kind != itemAssistant) || !item.ToolID.empty()) continue;
    // Climbs one group per step until the parent is no mode group. A reply in group 1, itself
    // inside group 0, goes from parent 1 to 0 to -1.
    for (int q = item.ParentIdx; q >= 0 && q < i && isModeGroup(q); q = item.ParentIdx) {
      auto& group = items[static_cast<size_t>(q)];
      item.ParentIdx = group.ParentIdx;
      item.cachedRender.clear();
      // The group loses its cached text too, because it was drawn with the reply inside.
      group.cachedRender.clear();
      moved = true;
    }
  }
  // The version rises once per pass and only after a move, so repeated calls keep the settled
  // content.
  if (moved) {
    ++renderOrderVersion;
    invalidateSettled();
  }
}

bool model::taskGroupRunning(int i) const {
  if (i < 0 || i >= static_cast<int>(items.size())) return false;
  if (items[static_cast<size_t>(i)].Done) return false;
  // While the model is idle, an open mode group counts as running just when some sub-agent's
  // stream is busy. Other unfinished items count as running whatever their kind.
  if (isModeGroup(i) && !busy) {
    for (const auto& [id, st] : subagentStreamState) {
      if (st && st->Busy) return true;
    }
    return false;
  }
  return true;
}

int64_t model::itemBelongsToTask(int i) const {
  for (const auto& [id, range] : taskItemRanges) {
    // Ranges exclude their end, and an end of 0 marks one still open: {10, 0} with 15 items covers
    // 10 to 14.
    const int end = range.second == 0 ? static_cast<int>(items.size()) : range.second;
    if (range.first <= i && i < end) return id;
  }
  return 0;
}

std::string model::resolvePath(std::string_view text) const {
  // The tui:: prefix is needed, since plain lookup would stop at this member function.
  return tui::resolvePath(workingDir, text);
}

bool model::isValidPath(std::string_view text) const {
  return tui::isValidPath(workingDir, text);
}

namespace {

// The task tags of prose: "<task>" or "<task …>" opening, "</task>" closing. Other tags that begin
// alike ("<tasks>", a type such as Vec<tasks>) are text. A tag still being streamed at the very
// end cuts the text there.
std::string stripTaskTagsOfProse(std::string s) {
  for (size_t pos = 0; (pos = s.find("<task", pos)) != std::string::npos;) {
    const size_t after = pos + 5;
    // At the very end of the text there is no next character to judge, so "<task" falls through
    // and is cut as unfinished.
    if (after < s.size() && s[after] != '>' && s[after] != ' ') {
      pos = after;
      continue;
    }
    const size_t close = s.find('>', pos);
    if (close == std::string::npos) {
      s.resize(pos);
      break;
    }
    // pos stays put because the text after the tag has moved up to it.
    s.erase(pos, close - pos + 1);
  }
  // Each search starts from the front again, so a tag formed by joining the two sides of a removed
  // one is found too.
  for (size_t pos; (pos = s.find("</task>")) != std::string::npos;) s.erase(pos, 7);
  // The start of a tag still being streamed.
  for (std::string_view tag : {std::string_view("</task>"), std::string_view("<task")}) {
    // Tries the longest piece first, so "done</tas" loses all of "</tas". The minimum of 2 keeps a
    // lone "<", which may be ordinary text.
    for (size_t n = std::min(tag.size() - 1, s.size()); n >= 2; --n) {
      if (std::string_view(s).substr(s.size() - n) == tag.substr(0, n)) {
        s.resize(s.size() - n);
        break;
      }
    }
  }
  // One pass turns each three newlines into two, so longer runs need several: 5 become 4, then 3,
  // then 2.
  while (s.find("\n\n\n") != std::string::npos) {
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0;;) {
      const size_t run = s.find("\n\n\n", pos);
      if (run == std::string::npos) {
        out.append(s, pos);
        break;
      }
      out.append(s, pos, run - pos);
      out += "\n\n";
      pos = run + 3;
    }
    s = std::move(out);
  }
  return s;
}

// The fence a line opens or closes ("```", "~~~" after at most three spaces), else empty.
std::string_view fenceOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {};
  size_t j = i;
  while (j < line.size() && line[j] == line[i]) ++j;
  // The view holds the fence characters without a language name, so its size can be compared when
  // looking for the closing fence.
  return j - i >= 3 ? line.substr(i, j - i) : std::string_view();
}

}  // namespace

std::string stripTaskTags(std::string_view text) {
  // Code blocks are kept as they are: their blank lines and anything that looks like a tag.
  std::string s;
  // Prose is collected over many lines because a tag or a run of blank lines can span them.
  std::string prose;
  std::string fence;
  for (size_t start = 0; start <= text.size();) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(start, end - start);
    const std::string_view f = fenceOf(line);
    if (fence.empty()) {
      if (!f.empty()) {
        // Prose goes out before the fence line to keep the order. The clear that follows is needed
        // because a moved-from string has no specified content.
        s += stripTaskTagsOfProse(std::move(prose));
        prose.clear();
        fence = std::string(f);
        s.append(line);
      } else {
        prose.append(line);
      }
    } else {
      s.append(line);
      // A closing fence holds nothing but the fence's character, at least as many of them.
      const std::string_view t = base::TrimSpace(line);
      // A block opened with four backticks is not closed by three, and "```cpp" inside a block
      // closes nothing because of its letters.
      if (!f.empty() && t.size() >= fence.size() &&
          t.find_first_not_of(fence[0]) == std::string_view::npos) {
        fence.clear();
      }
    }
    if (nl == std::string_view::npos) break;
    start = end;
  }
  s += stripTaskTagsOfProse(std::move(prose));
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace lumect::tui
