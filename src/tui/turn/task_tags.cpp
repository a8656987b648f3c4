// Task tags in the root agent's answer become task groups of the transcript; the session summary
// block is taken out of the answer.
#include <string>
#include <string_view>

#include "tui/model/model.h"

namespace lumect::tui {

namespace {

constexpr std::string_view kSummaryOpen = "<session_summary>";
constexpr std::string_view kSummaryClose = "</session_summary>";

bool summarySpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view summaryTrim(std::string_view s) {
  while (!s.empty() && summarySpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && summarySpace(s.back())) s.remove_suffix(1);
  return s;
}

// The title of an opening tag (from "<task" through its ">"): the name attribute's value, or
// "Task" when it is missing, unterminated or empty.
std::string tagTitle(std::string_view tag) {
  constexpr std::string_view attr = "name=\"";
  const size_t at = tag.find(attr);
  if (at == std::string_view::npos) return "Task";
  const size_t from = at + attr.size();
  const size_t end = tag.find('"', from);
  if (end == std::string_view::npos || end == from) return "Task";
  return std::string(tag.substr(from, end - from));
}

void dropTagRenderCache(conversationItem& it) {
  it.cachedRender.clear();
  it.cachedRenderPiece.reset();
  it.cachedMarkdown.clear();
  it.cachedMarkdownLen = 0;
  it.cachedCompact.clear();
}

// The answer text streaming on after a group's end is not part of the group: its open assistant
// item moves up to the group's parent.
void moveOpenReplyOut(std::vector<conversationItem>& items, int group, int parent) {
  for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {
    auto& it = items[static_cast<size_t>(i)];
    if (it.Kind == itemAssistant && !it.Done && it.ParentIdx == group) {
      it.ParentIdx = parent;
      dropTagRenderCache(it);
      return;
    }
  }
}

}  // namespace

std::string model::parseTaskTags(std::string_view text) {
  std::string cleaned = stripTaskTags(text);

  int opens = 0;
  for (size_t pos = 0; (pos = text.find("<task ", pos)) != std::string_view::npos;) {
    const size_t close = text.find('>', pos);
    if (close == std::string_view::npos) break;
    if (opens >= tagOpensSeen) {
      if (tagOpensSeen == 0) {
        // The message's first tag: groups an earlier message left open end here.
        for (int before = activeTaskGroup + 1; before != activeTaskGroup;) {
          before = activeTaskGroup;
          closeTransientTaskGroup();
        }
      }
      ++tagOpensSeen;
      conversationItem g;
      g.Kind = itemTaskGroup;
      g.Text = tagTitle(text.substr(pos, close - pos + 1));
      g.GroupStart = clock->WallNow();
      g.ParentIdx = activeTaskGroup;
      g.DisplayLevel = 1;
      items.push_back(std::move(g));
      activeTaskGroup = static_cast<int>(items.size()) - 1;
      ++renderOrderVersion;
    }
    ++opens;
    pos = close + 1;
  }

  int closes = 0;
  for (size_t pos = 0; (pos = text.find("</task>", pos)) != std::string_view::npos; pos += 7) {
    ++closes;
  }
  for (; tagClosesSeen < closes; ++tagClosesSeen) {
    if (activeTaskGroup < 0 || activeTaskGroup >= static_cast<int>(items.size())) continue;
    const int closed = activeTaskGroup;
    auto& g = items[static_cast<size_t>(closed)];
    g.Done = true;
    activeTaskGroup = g.ParentIdx;
    moveOpenReplyOut(items, closed, g.ParentIdx);
    ++renderOrderVersion;
  }
  return cleaned;
}

void model::closeTransientTaskGroup() {
  const int g = activeTaskGroup;
  if (g < 0 || g >= static_cast<int>(items.size()) || g == planGroupIdx || g == exploreGroupIdx) {
    return;
  }
  for (const auto& [id, idx] : subAgentGroups) {
    if (idx == g) return;
  }
  auto& group = items[static_cast<size_t>(g)];
  if (group.Kind != itemTaskGroup) return;
  group.Done = true;
  group.DisplayLevel = 1;
  activeTaskGroup = group.ParentIdx;
  ++renderOrderVersion;
  moveOpenReplyOut(items, g, group.ParentIdx);
}

void model::closeActiveTaskGroups() {
  const auto isProtected = [this](int g) {
    if (g == planGroupIdx || g == exploreGroupIdx) return true;
    for (const auto& [id, idx] : subAgentGroups) {
      if (idx == g) return true;
    }
    return false;
  };
  const int n = static_cast<int>(items.size());
  while (activeTaskGroup >= 0 && activeTaskGroup < n && !isProtected(activeTaskGroup)) {
    const int g = activeTaskGroup;
    auto& group = items[static_cast<size_t>(g)];
    group.Done = true;
    int last = -1;
    for (int i = n - 1; i > g; --i) {
      if (items[static_cast<size_t>(i)].ParentIdx == g) {
        last = i;
        break;
      }
    }
    // A group that ends with the answer stays fully open so the answer inside stays visible.
    group.DisplayLevel =
        last >= 0 && items[static_cast<size_t>(last)].Kind == itemAssistant ? 3 : 1;
    dropTagRenderCache(group);
    // A parent always comes earlier; anything else would loop.
    activeTaskGroup = group.ParentIdx < g ? group.ParentIdx : -1;
    ++renderOrderVersion;
  }
}

std::string extractSessionSummary(std::string_view text) {
  const size_t open = text.find(kSummaryOpen);
  if (open == std::string_view::npos) return {};
  const size_t from = open + kSummaryOpen.size();
  const size_t close = text.find(kSummaryClose, from);
  if (close == std::string_view::npos) return {};
  return std::string(summaryTrim(text.substr(from, close - from)));
}

std::string stripSessionSummary(std::string_view text) {
  const size_t open = text.find(kSummaryOpen);
  if (open == std::string_view::npos) return std::string(text);
  const size_t close = text.find(kSummaryClose, open + kSummaryOpen.size());
  if (close == std::string_view::npos) return std::string(text);
  std::string_view before = text.substr(0, open);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t' ||
                             before.back() == '\r' || before.back() == '\n')) {
    before.remove_suffix(1);
  }
  std::string out(before);
  out.append(text.substr(close + kSummaryClose.size()));
  return out;
}

}  // namespace lumect::tui
