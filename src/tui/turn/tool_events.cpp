// Tool calls, their previews and results as transcript items: a call item nested under the group
// of the sub-agent or mode that made it, a result item beside it, and the bookkeeping that goes
// with them (character counts, the session's tool log, the plan and explore groups, a folder a
// shell command moved to, sub-agent reports let into the turn).
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/events.h"
#include "base/timefmt.h"
#include "provider/provider.h"
#include "session/session.h"
#include "tui/model/model.h"
#include "tui/transcript/items_store.h"
#include "tui/transcript/toolfmt.h"

namespace lumect::tui {

namespace {

// Tools that other events show (sub-agent groups, the plan and explore groups): no call item.
bool isCoordinationTool(std::string_view name) {
  static constexpr std::array<std::string_view, 11> names{
      "delegate",           "kill_subagent",      "message_child",      "exit_plan_mode",
      "list_subagents",     "enter_plan_mode",    "exit_explore_mode",  "enter_explore_mode",
      "interrupt_subagent", "summarize_subagent", "get_subagent_result"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

void dropItemRender(conversationItem& it) {
  it.cachedRender.clear();
  it.cachedRenderPiece.reset();
  it.cachedCompact.clear();
}

}  // namespace

void model::handleToolCallEvent(const agent::Event& e) {
  const auto* d = e.As<agent::ToolCallData>();
  if (!d) return;
  // Once the root agent has begun a tool, a cancel no longer hands the prompt back.
  if (d->SubAgentID.empty()) composer.softCancelText.clear();
  const WallTime now = clock->WallNow();
  const bool start = e.Type == agent::EventToolCallStart;
  const int count = static_cast<int>(items.size());

  // A file change's previews and its start share one item that follows the growing arguments.
  if (auto known = toolCallIndex.find(d->ID); known != toolCallIndex.end() && known->second >= 0 &&
                                              known->second < count &&
                                              provider::IsFileMutation(d->Name)) {
    conversationItem& it = items[static_cast<size_t>(known->second)];
    if (start) it.ToolStart = now;
    if (!d->Args.is_null()) {
      it.Text = formatToolArgs(d->Args);
      it.ToolArgs = d->Args;
      dropItemRender(it);
    }
    return;
  }

  if (!d->SubAgentID.empty()) {
    if (auto st = subagentStreamState.find(d->SubAgentID);
        st != subagentStreamState.end() && st->second) {
      st->second->Busy = true;
      if (st->second->TurnStart == WallTime{}) st->second->TurnStart = now;
    }
  }
  if (isCoordinationTool(d->Name)) {
    toolCallIndex[d->ID] = -1;
    return;
  }

  auto group = d->SubAgentID.empty() ? subAgentGroups.end() : subAgentGroups.find(d->SubAgentID);
  const int groupOrActive = group != subAgentGroups.end() ? group->second : activeTaskGroup;
  conversationItem it;
  it.ToolID = d->ID;
  if (d->Name == "message_parent") {
    it.Kind = itemThinking;
    it.ToolName = "message_parent";
    if (d->Args.is_object()) {
      if (auto msg = d->Args.find("message"); msg != d->Args.end() && msg->is_string()) {
        it.Text = msg->get<std::string>();
      }
    }
    it.ParentIdx = groupOrActive;
  } else {
    it.Kind = itemToolCall;
    it.ToolName = d->Name;
    it.Text = formatToolArgs(d->Args);
    it.ToolArgs = d->Args;
    it.ParentIdx = isDetachedSubagentConversation() && d->SubAgentID == activeConversation
                       ? -1
                       : groupOrActive;
    // A preview has not started yet: the elapsed time counts from the real start.
    if (start) it.ToolStart = now;
  }
  items.push_back(std::move(it));
  toolCallIndex[d->ID] = count;
}

ui::Cmd model::handleToolResultEvent(const agent::Event& e) {
  const auto* d = e.As<agent::ToolCallData>();
  if (!d) return {};
  const WallTime now = clock->WallNow();
  const auto resultBytes = static_cast<int64_t>(d->Result.size());
  turnChars += resultBytes;
  auto valid = [this](int i) { return i >= 0 && i < static_cast<int>(items.size()); };

  // The mode groups open and close on these results, whatever they say.
  auto openModeGroup = [&](const char* title, int& groupIdx) {
    conversationItem g;
    g.Kind = itemTaskGroup;
    g.Text = title;
    g.DisplayLevel = 1;
    g.ModeGroup = true;
    g.ParentIdx = activeTaskGroup;
    g.GroupStart = now;
    items.push_back(std::move(g));
    groupIdx = activeTaskGroup = static_cast<int>(items.size()) - 1;
  };
  auto closeModeGroup = [&](int& groupIdx) {
    if (valid(groupIdx)) {
      conversationItem& g = items[static_cast<size_t>(groupIdx)];
      g.Done = true;
      activeTaskGroup = g.ParentIdx;
    }
    groupIdx = -1;
  };
  if (d->Name == "enter_plan_mode") openModeGroup("Plan", planGroupIdx);
  if (d->Name == "exit_plan_mode") closeModeGroup(planGroupIdx);
  if (d->Name == "enter_explore_mode") openModeGroup("Explore", exploreGroupIdx);
  if (d->Name == "exit_explore_mode") closeModeGroup(exploreGroupIdx);

  const auto known = toolCallIndex.find(d->ID);
  const int callIdx = known != toolCallIndex.end() ? known->second : -2;
  auto logTool = [&](WallTime at, int64_t durationMs) {
    if (!sess) return;
    // The agent's save hooks write the same record from the turn task.
    if (!saveState) saveState = std::make_shared<sessionSaveState>();
    std::lock_guard lock(saveState->mu);
    sess->ToolLog.push_back({base::Time::InLocal(at), d->Name, durationMs, !d->Error.empty()});
  };

  if (d->Name == "message_parent" && d->Error.empty()) {
    if (valid(callIdx)) items[static_cast<size_t>(callIdx)].Done = true;
    return {};
  }
  if (callIdx == -1) {
    logTool(now, 0);
    return {};
  }

  if (valid(callIdx)) {
    conversationItem& call = items[static_cast<size_t>(callIdx)];
    call.Done = true;
    const bool started = call.ToolStart != WallTime{};
    const int64_t ms =
        started
            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - call.ToolStart).count()
            : 0;
    logTool(started ? call.ToolStart : now, ms);
  }

  int parent = activeTaskGroup;
  if (isDetachedSubagentConversation() && d->SubAgentID == activeConversation) {
    parent = -1;
  } else if (!d->SubAgentID.empty()) {
    if (auto g = subAgentGroups.find(d->SubAgentID); g != subAgentGroups.end()) parent = g->second;
    if (auto st = subagentStreamState.find(d->SubAgentID);
        st != subagentStreamState.end() && st->second) {
      st->second->TurnChars += resultBytes;
    }
  }
  // Every enclosing group counts the output; a parent always comes before its member.
  for (int g = parent, below = static_cast<int>(items.size()); valid(g) && g < below;) {
    conversationItem& grp = items[static_cast<size_t>(g)];
    grp.GroupChars += resultBytes;
    below = g;
    g = grp.ParentIdx;
  }

  conversationItem r;
  r.Kind = itemToolResult;
  r.Done = true;
  r.ToolID = d->ID;
  r.ToolName = d->Name;
  r.Text = d->Error.empty() ? d->Result : "Error: " + d->Error;
  r.IsError = !d->Error.empty() || detectToolError(r.Text);
  r.ParentIdx = parent;
  r.DisplayLevel = 3;
  if (provider::IsFileMutation(d->Name) && parent == -1) {
    // A top-level file change shows its diff.
    r.DisplayLevel = 4;
    if (valid(callIdx)) {
      items[static_cast<size_t>(callIdx)].DisplayLevel = 4;
      dropItemRender(items[static_cast<size_t>(callIdx)]);
    }
  }
  const bool failed = r.IsError;
  items.push_back(std::move(r));
  toolResultIdx[d->ID] = static_cast<int>(items.size()) - 1;

  ui::Cmd lookup;
  if (d->Name == "shell" && !failed && d->Args.is_object()) {
    if (auto cwd = d->Args.find("cwd");
        cwd != d->Args.end() && cwd->is_string() && !cwd->get<std::string>().empty()) {
      lookup = notePendingDirectory(cwd->get<std::string>());
    }
  }
  if (compacting) return lookup;
  return ui::Batch(std::move(lookup), drainPendingCompletions());
}

}  // namespace lumect::tui
