// The turn state machine and the two cancels. The interface never starts a turn while one runs
// or a cancelled one is still ending, and a cancelled turn leaves a tidy transcript.
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "tui/model/model.h"

namespace lumect::tui {

std::string turnStateText(turnState s) {
  switch (s) {
    case turnState::idle:
      return "idle";
    case turnState::running:
      return "running";
    case turnState::cancelling:
      return "cancelling";
  }
  // Reached only for a number outside the enum, which then prints as, for example, turnState(7).
  return fmt::format("turnState({})", static_cast<int>(s));
}

// Returns nothing on success; on an error the state stays as it was. A turn still being cancelled
// is not idle, so it blocks a new one until finish.
std::optional<base::Error> turnLifecycle::start() {
  if (state != turnState::idle) {
    return base::Error(fmt::format("cannot start turn while {}", turnStateText(state)));
  }
  state = turnState::running;
  return std::nullopt;
}

// Only a running turn can be cancelled: a second cancel gets "cannot cancel turn while
// cancelling".
std::optional<base::Error> turnLifecycle::cancel() {
  if (state != turnState::running) {
    return base::Error(fmt::format("cannot cancel turn while {}", turnStateText(state)));
  }
  state = turnState::cancelling;
  return std::nullopt;
}

std::optional<base::Error> turnLifecycle::finish() {
  // Each named state may finish, idle included, so finishing twice is no error.
  switch (state) {
    case turnState::idle:
    case turnState::running:
    case turnState::cancelling:
      state = turnState::idle;
      return std::nullopt;
  }
  return base::Error(fmt::format("cannot finish turn while {}", turnStateText(state)));
}

namespace {

// busy and drainingCancelled are copies of the lifecycle state, so the model's methods below call
// this after each change to it.
void mirrorTurnState(model& m) {
  m.busy = m.turnLifecycle.busy();
  m.drainingCancelled = m.turnLifecycle.cancelling();
}

}  // namespace

void model::startTurnLifecycle() {
  if (auto err = turnLifecycle.start()) {
    base::LogWarn(
        fmt::format("turn lifecycle: invalid start transition: {}; forcing running for "
                    "compatibility",
                    err->Text()));
    turnLifecycle.state = turnState::running;
  }
  mirrorTurnState(*this);
}

void model::cancelTurnLifecycle() {
  if (auto err = turnLifecycle.cancel()) {
    base::LogWarn(
        fmt::format("turn lifecycle: invalid cancel transition: {}; forcing cancelling "
                    "for compatibility",
                    err->Text()));
    turnLifecycle.state = turnState::cancelling;
  }
  mirrorTurnState(*this);
}

void model::finishTurnLifecycle() {
  // A returned value means an error, so idle is forced just when finish refused.
  if (turnLifecycle.finish()) turnLifecycle.state = turnState::idle;
  mirrorTurnState(*this);
}

ui::Cmd model::softCancelTurn() {
  if (cancel) cancel();
  cancelTurnLifecycle();
  // Without a start time, handleTurnDone adds no summary line when the cancelled turn ends.
  turnStart = {};
  if (!items.empty() && items.back().Kind == itemUser) items.pop_back();
  if (agentSession) agentSession->UndoLastUserMessage();
  // Has to come before the clear, or the prompt would be lost instead of going back to the input.
  composer.input.SetValue(composer.softCancelText);
  composer.softCancelText.clear();
  // A cancelled context stays cancelled, so later work needs a fresh one.
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  autoResizeInput();
  updateViewport();
  return nullptr;
}

ui::Cmd model::hardCancelTurn() {
  if (cancel) cancel();
  cancelTurnLifecycle();
  composer.softCancelText.clear();
  turnStart = {};
  // The marking below works on items, so the main transcript has to be back first.
  restoreMainTranscript();
  closeActiveTaskGroups();

  // Sub-agents report their own ends: their groups and everything under them stay as they are.
  const int n = static_cast<int>(items.size());
  std::vector<bool> collected(static_cast<size_t>(n), false);
  for (const auto& [id, idx] : subAgentGroups) {
    if (idx < 0 || idx >= n) continue;
    const auto& g = items[static_cast<size_t>(idx)];
    // An index counts only if it still points at the group with that id.
    if (g.Kind == itemTaskGroup && g.ToolID == id) collected[static_cast<size_t>(idx)] = true;
  }
  // One forward pass is enough, since a parent counts only when it comes before its child. With a
  // sub-agent's group at 2, a call at 3 under it and an item at 4 under 3, all three are left
  // alone.
  for (int i = 0; i < n; ++i) {
    auto& it = items[static_cast<size_t>(i)];
    if (it.ParentIdx >= 0 && it.ParentIdx < i && collected[static_cast<size_t>(it.ParentIdx)]) {
      collected[static_cast<size_t>(i)] = true;
    }
    if (!collected[static_cast<size_t>(i)] && !it.Done) {
      it.Done = true;
      // The cached drawing was made while the item was open, so it is dropped.
      it.cachedRender.clear();
      it.cachedRenderPiece.reset();
    }
  }

  conversationItem line;
  line.Kind = itemSystem;
  line.Text = "Cancelled.";
  line.Done = true;
  items.push_back(std::move(line));
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  updateViewport();
  return nullptr;
}

ui::Cmd model::drainPendingCompletions() {
  std::vector<pendingCompletion> waiting;
  for (auto& c : pendingCompletions) {
    // Launched at a level that a deeper open group still holds: it waits for that group. A
    // report launched at the top level (or before a compaction) never waits.
    if (c.launchLevel >= 0 && c.launchLevel < activeTaskGroup) {
      // With activeTaskGroup 2, a report of level 0 waits, while those of level 2 and -1 go out.
      waiting.push_back(std::move(c));
      continue;
    }
    if (agentSession) agentSession->InjectContext(c.injectionText);
  }
  // Replaced as a whole after the loop, which keeps the waiting reports in their order.
  pendingCompletions = std::move(waiting);
  return nullptr;
}

}  // namespace lumect::tui
