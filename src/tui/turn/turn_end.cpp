// The end of a turn (bookkeeping, summary line, save, notification, what runs next),
// error events and the agent's request to end the session.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/context/cost.h"
#include "agent/local_controls.h"
#include "tui/model/model.h"
#include "tui/screen/footer.h"
#include "tui/screen/layout.h"
#include "tui/transcript/toolfmt.h"
#include "tui/turn/queued_prompt.h"

namespace lumect::tui {

namespace {

void appendTurnEndLine(model& m, itemKind kind, std::string text) {
  m.items.push_back(finishedItem(kind, std::move(text)));
}

}  // namespace

void model::beginTurn() {
  startTurnLifecycle();
  turnStart = clock->WallNow();
  turnChars = 0;
  turnModelChar = 0;
  turnCostUSD = 0;
  turnCacheReadTokens = 0;
  turnCacheWriteTokens = 0;
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
}

bool model::shouldNotifyOnTurnDone(bool wasBusy, int mode, bool promptQueued) {
  return wasBusy && (mode == 1 || !promptQueued);
}

int model::compactThreshold() const {
  return compactionCfg.EffectiveSoft(saveData, contextUsedTokens);
}

void model::killAllSubagents() {
  if (agentDirect) agentDirect->KillAllChildren();
}

ui::Cmd model::handleTurnDone(const agent::Event&) {
  std::vector<ui::Cmd> cmds;
  composer.softCancelText.clear();
  for (auto& it : items) {
    if ((it.Kind == itemAssistant || it.Kind == itemThinking) && it.ToolID.empty() && !it.Done) {
      it.Done = true;
    }
  }
  // The root agent's streams cut off by the end start again at number 1 next turn.
  projection.resetRoot();
  std::erase_if(streamItems, [](const auto& kv) { return kv.first.Source.SessionID.empty(); });
  closeActiveTaskGroups();

  const bool wasBusy = busy;
  if (turnStart != WallTime{}) {
    std::string line =
        fmt::format("{} for {} · {}", theme.Palette.Done(),
                    formatDuration(clock->WallNow() - turnStart), formatTokens(turnChars));
    if (turnCostUSD >= 0.005) line += " · " + agent::FormatCost(turnCostUSD);
    line += formatCacheSuffix(turnCacheReadTokens, turnCacheWriteTokens);
    appendTurnEndLine(*this, itemSystem, std::move(line));
  }

  finishTurnLifecycle();
  itemsDirty = true;
  // The record's lock may be held by a slow write of the agent's: the loop does not wait for it.
  cmds.push_back(saveItemsInBackground());

  if (notifier &&
      shouldNotifyOnTurnDone(wasBusy, notifierMode(*notifier), !composer.queuedPrompt.empty())) {
    cmds.push_back(notifyTurnComplete(*notifier, turnSummary(*this)));
  }
  // A folder still being looked up moves the session once its answer is in.
  folderMoveHeld = folderLookupsOut > 0;
  if (ui::Cmd dir = folderMoveHeld ? nullptr : applyPendingDirectory()) {
    cmds.push_back(std::move(dir));
  } else {
    cmds.push_back(fetchGitInfo(workingDir));
  }

  if (contextPercent >= compactThreshold() && !compacting) {
    cmds.push_back(beginCompact("", fmt::format("context at {}%", contextPercent)));
    updateViewport();
  }

  // Finished sub-agents' reports go before a queued prompt, which then waits for the next
  // steering point or turn end.
  if (!pendingCompletions.empty() && !compacting) {
    for (const auto& c : pendingCompletions) {
      if (agentSession) agentSession->InjectContext(c.injectionText);
    }
    pendingCompletions.clear();
    beginTurn();
    if (agentSession) agentSession->Resume(ctx);
    cmds.push_back(spinner.Tick());
  }
  if (busy) return ui::Batch(std::move(cmds));

  if (!compacting) {
    if (ui::Cmd c = startQueuedPrompt(*this)) cmds.push_back(std::move(c));
  }
  return ui::Batch(std::move(cmds));
}

ui::Cmd startQueuedPrompt(model& m) {
  auto queued = takeQueuedPrompt(m);
  if (!queued) return nullptr;
  const std::string& text = *queued;
  if (isSingleShellPrefix(text)) return m.fireShellPrefix(text);
  auto [send, show] = resolveQueuedText(m, text);
  appendTurnEndLine(m, itemUser, std::move(show));
  m.userScrolled = false;
  m.beginTurn();
  if (m.agentSession) m.agentSession->Prompt(m.ctx, m.promptText(send));
  return m.spinner.Tick();
}

// An error is shown, but the turn stays running until its own turn-done: ending it here would
// let that late turn-done end whatever turn starts next, and would leave it unread.
ui::Cmd model::handleAgentError(const agent::Event& e) {
  std::string text = "Unknown error";
  if (const auto* s = e.As<std::string>()) {
    text = *s;
  } else if (const auto* err = e.As<base::Error>()) {
    text = err->Text();
  }
  appendTurnEndLine(*this, itemError, std::move(text));
  return nullptr;
}

ui::Cmd model::handleExitSession(const agent::Event& e) {
  if (const auto* exit = e.As<agent::ExitSessionData>()) {
    appendTurnEndLine(*this, itemSystem, "Session ended: " + exit->Reason);
  }
  stopCronScheduler();
  killAllSubagents();
  recordUsage();
  quitting = true;
  return ui::Quit();
}

std::optional<std::string> takeQueuedPrompt(model& m) {
  if (m.composer.queuedPrompt.empty()) return std::nullopt;
  std::string text = std::move(m.composer.queuedPrompt);
  m.composer.queuedPrompt.clear();
  m.composer.queuedCount = 0;
  recalcViewportHeight(m);
  return text;
}

std::pair<std::string, std::string> resolveQueuedText(model& m, const std::string& text) {
  auto [send, show] = m.resolveSkill(text);
  return {m.injectFileContents(send, m.workingDir), std::move(show)};
}

}  // namespace lumect::tui
