// Sub-agents in the transcript: a numbered group per sub-agent under which its streams and calls
// nest, its compaction and its wait for a concurrency slot as lines inside the group, the group
// closed with the sub-agent's final text, and its report fed back to the parent agent, at once
// when nothing runs or later from the pending list.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "base/strings.h"
#include "tui/model/model.h"

namespace lumect::tui {

namespace {

bool subagentIndexValid(const std::vector<conversationItem>& items, int i) {
  return i >= 0 && i < static_cast<int>(items.size());
}

void dropSubagentRender(conversationItem& it) {
  it.cachedRender.clear();
  it.cachedRenderPiece.reset();
  it.cachedCompact.clear();
}

// A state line inside a group (compacting, queued): appended when the flag turns on, finished
// (trailing ellipsis removed, done) when it turns off.
void applySubagentFlag(std::vector<conversationItem>& items, int g, bool& flag, bool now,
                       const std::string& openText, std::string_view prefix) {
  const bool was = flag;
  flag = now;
  dropSubagentRender(items[static_cast<size_t>(g)]);
  if (now && !was) {
    conversationItem line;
    line.Kind = itemSystem;
    line.Text = openText;
    line.ParentIdx = g;
    items.push_back(std::move(line));
  } else if (!now && was) {
    for (int i = static_cast<int>(items.size()) - 1; i > g; --i) {
      conversationItem& it = items[static_cast<size_t>(i)];
      if (it.ParentIdx != g || it.Kind != itemSystem || !it.Text.starts_with(prefix)) continue;
      static constexpr std::string_view ellipsis = "…";
      if (it.Text.ends_with(ellipsis)) it.Text.resize(it.Text.size() - ellipsis.size());
      it.Done = true;
      dropSubagentRender(it);
      break;
    }
  }
}

conversationItem subagentTextItem(std::string text, int parent) {
  return finishedItem(itemAssistant, std::move(text), parent);
}

// The sub-agent's closing words: its summary, else its result.
std::string subagentFinalText(const agent::SubAgentData& d) {
  std::string text(base::TrimSpace(d.Summary));
  if (!text.empty() || d.Result.empty()) return text;
  std::string_view result = base::TrimSpace(d.Result);
  // A report that opens with a heading: what follows the first blank line is the answer.
  if (auto blank = result.find("\n\n"); blank != std::string_view::npos) {
    result = base::TrimSpace(result.substr(blank + 2));
  }
  return std::string(result);
}

}  // namespace

std::string model::assignSubagentNumber(const std::string& id, const std::string& parentID) {
  std::string number;
  if (parentID.empty()) {
    number = std::to_string(++subagentCounter);
  } else {
    auto p = subAgentNumbers.find(parentID);
    const std::string parent = p != subAgentNumbers.end() ? p->second : "?";
    const std::string prefix = parent + ".";
    const auto depth = std::count(parent.begin(), parent.end(), '.');
    int children = 0;
    for (const auto& [other, n] : subAgentNumbers) {
      if (n.starts_with(prefix) && std::count(n.begin(), n.end(), '.') == depth + 1) ++children;
    }
    number = prefix + std::to_string(children + 1);
  }
  subAgentNumbers[id] = number;
  return number;
}

namespace {

// Whether the group's last member holds this text, surrounding white space aside.
bool lastGroupMemberSays(const std::vector<conversationItem>& items, int g,
                         const std::string& text) {
  for (int i = static_cast<int>(items.size()) - 1; i > g; --i) {
    if (items[static_cast<size_t>(i)].ParentIdx == g) {
      return base::TrimSpace(items[static_cast<size_t>(i)].Text) == text;
    }
  }
  return false;
}

}  // namespace

bool model::taskGroupEndsWithDiscourse(int g) const {
  for (int i = static_cast<int>(items.size()) - 1; i > g; --i) {
    if (items[static_cast<size_t>(i)].ParentIdx == g) {
      return items[static_cast<size_t>(i)].Kind == itemAssistant;
    }
  }
  return false;
}

ui::Cmd model::handleSubAgentEvent(const agent::Event& e) {
  const auto* d = e.As<agent::SubAgentData>();
  if (!d) return {};
  const bool continuedOnScreen =
      !d->ID.empty() && isDetachedSubagentConversation() && activeConversation == d->ID;

  if (e.Type == agent::EventSubAgentStart) {
    const auto slash = d->ID.rfind('/');
    const std::string parentID =
        slash == std::string::npos ? std::string() : d->ID.substr(0, slash);
    conversationItem g;
    g.Kind = itemTaskGroup;
    g.DisplayLevel = 1;
    g.Text = assignSubagentNumber(d->ID, parentID) + ". " + d->Task;
    g.ToolID = d->ID;
    g.ParentIdx = activeTaskGroup;
    if (!parentID.empty()) {
      if (auto p = subAgentGroups.find(parentID); p != subAgentGroups.end()) {
        g.ParentIdx = p->second;
      }
    }
    g.GroupStart = clock->WallNow();
    const int parent = g.ParentIdx;
    items.push_back(std::move(g));
    const int idx = static_cast<int>(items.size()) - 1;
    if (d->ID.empty()) {
      activeTaskGroup = idx;
    } else {
      subAgentGroups[d->ID] = idx;
      delegateLaunchLevel[d->ID] = parent;
      auto st = std::make_shared<streamState>();
      st->Busy = true;
      st->TurnStart = clock->WallNow();
      subagentStreamState[d->ID] = std::move(st);
    }
    return {};
  }

  if (e.Type == agent::EventSubAgentUpdate) {
    if (d->ID.empty()) return {};
    const bool queueNews = d->Queued || !d->QueuedReason.empty();
    if (continuedOnScreen && !queueNews) return {};
    auto found = subAgentGroups.find(d->ID);
    if (found == subAgentGroups.end() || !subagentIndexValid(items, found->second)) return {};
    const int g = found->second;
    if (d->CostUSD > 0) {
      items[static_cast<size_t>(g)].GroupCostUSD = d->CostUSD;
      if (auto st = subagentStreamState.find(d->ID);
          st != subagentStreamState.end() && st->second) {
        st->second->TurnCostUSD = d->CostUSD;
      }
    }
    if (!d->Branch.empty()) items[static_cast<size_t>(g)].GroupBranch = d->Branch;
    if (d->Compacting || !d->CompactReason.empty()) {
      const std::string reason = d->CompactReason.empty() ? "context limit" : d->CompactReason;
      bool flag = items[static_cast<size_t>(g)].GroupCompacting;
      applySubagentFlag(items, g, flag, d->Compacting, "Compacting (" + reason + ")…",
                        "Compacting");
      items[static_cast<size_t>(g)].GroupCompacting = flag;
    }
    if (queueNews) {
      // Waiting for a slot of the process-wide limit on running sub-agents.
      const std::string reason = d->QueuedReason.empty() ? "waiting for capacity" : d->QueuedReason;
      bool flag = items[static_cast<size_t>(g)].GroupQueued;
      applySubagentFlag(items, g, flag, d->Queued, "⏳ Queued (" + reason + ")…", "⏳ Queued");
      items[static_cast<size_t>(g)].GroupQueued = flag;
    }
    return {};
  }

  if (e.Type != agent::EventSubAgentEnd) return {};
  if (!d->ID.empty()) {
    if (auto st = subagentStreamState.find(d->ID); st != subagentStreamState.end() && st->second) {
      st->second->Busy = false;
    }
  }
  std::string text = subagentFinalText(*d);

  if (continuedOnScreen) {
    // The user talks to this sub-agent directly: its answer stays in its view, not fed back, and
    // shows once: the answer it streamed into the view is usually this very text.
    if (!text.empty() &&
        !(taskGroupEndsWithDiscourse(-1) && lastGroupMemberSays(items, -1, text))) {
      items.push_back(subagentTextItem(std::move(text), -1));
    }
    return {};
  }
  if (!d->ID.empty()) {
    auto found = subAgentGroups.find(d->ID);
    if (found != subAgentGroups.end() && subagentIndexValid(items, found->second)) {
      const int g = found->second;
      const bool endsWithDiscourse = taskGroupEndsWithDiscourse(g);
      // The answer the sub-agent streamed into its group is usually this very text: shown once.
      if (!text.empty() && !(endsWithDiscourse && lastGroupMemberSays(items, g, text))) {
        items.push_back(subagentTextItem(std::move(text), g));
      }
      conversationItem& grp = items[static_cast<size_t>(g)];
      grp.Done = true;
      // A group whose own words end it opens fully; otherwise it folds to its header.
      grp.DisplayLevel = endsWithDiscourse ? 3 : 1;
      if (d->CostUSD > 0) grp.GroupCostUSD = d->CostUSD;
      dropSubagentRender(grp);
    } else if (!text.empty()) {
      items.push_back(subagentTextItem(std::move(text), -1));
    }
  } else if (subagentIndexValid(items, activeTaskGroup)) {
    conversationItem& grp = items[static_cast<size_t>(activeTaskGroup)];
    grp.Done = true;
    dropSubagentRender(grp);
    activeTaskGroup = grp.ParentIdx;
  }

  if (d->InjectionText.empty()) return {};
  int launchLevel = 0;
  if (auto l = delegateLaunchLevel.find(d->ID); l != delegateLaunchLevel.end()) {
    launchLevel = l->second;
  }
  if (!busy && !compacting && !drainingCancelled && activeTaskGroup <= launchLevel) {
    // Nothing runs: the parent reads the report in a turn of its own.
    if (agentSession) agentSession->InjectContext(d->InjectionText);
    beginTurn();
    if (agentSession) agentSession->Resume(ctx);
    return spinner.Tick();
  }
  pendingCompletions.push_back({d->InjectionText, launchLevel});
  return {};
}

}  // namespace lumect::tui
