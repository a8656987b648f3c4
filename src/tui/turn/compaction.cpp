// Compactions of the conversation: the one the interface starts (its progress line and the
// background step calling the agent), its result with the work that waited for it, and the
// agent's own compaction events; also the model change and retry countdown lines.
#include "tui/turn/compaction.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/local_controls.h"
#include "base/context.h"
#include "base/utf8.h"
#include "session/session.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "tui/transcript/items_store.h"
#include "tui/transcript/toolfmt.h"
#include "tui/turn/compaction.h"
#include "tui/turn/queued_prompt.h"

namespace lumect::tui {

namespace {

constexpr auto kCompactTimeLimit = std::chrono::seconds(300);
constexpr size_t kSummaryLineBytes = 200;

// Written by the session's summary callback, read by the step after Compact returns. The
// callback keeps it alive: the session holds the callback until another one replaces it.
struct compactSummaryHolder {
  std::mutex mu;
  std::string text;
};

void dropCompactionRenderCache(conversationItem& it) {
  it.cachedRender.clear();
  it.cachedRenderWidth = 0;
  it.cachedRenderPiece.reset();
  it.cachedMarkdown.clear();
  it.cachedMarkdownLen = 0;
  it.cachedCompact.clear();
}

void appendCompactionLine(model& m, itemKind kind, std::string text, bool done) {
  conversationItem it = finishedItem(kind, std::move(text));
  it.Done = done;
  m.items.push_back(std::move(it));
}

// The line that began the running compaction: the last system line starting with "Compacting".
int findCompactionLine(const std::vector<conversationItem>& items) {
  for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {
    const auto& it = items[static_cast<size_t>(i)];
    if (it.Kind == itemSystem && it.Text.starts_with("Compacting")) return i;
  }
  return -1;
}

void markCompactionFailed(model& m, int line, const std::string& error) {
  if (line < 0) return;
  auto& it = m.items[static_cast<size_t>(line)];
  it.Text = "Compaction failed: " + error;
  it.IsError = true;
  it.Done = true;
  dropCompactionRenderCache(it);
}

// The items after the compaction line, none without one.
std::vector<conversationItem> itemsAfterCompactionLine(const std::vector<conversationItem>& items,
                                                       int line) {
  if (line < 0) return {};
  return {items.begin() + line + 1, items.end()};
}

// Puts the items that followed the compaction back at the top level, then rebuilds the indexes.
void finishCompactedTranscript(model& m, std::vector<conversationItem> tail) {
  for (auto& it : tail) {
    it.ParentIdx = -1;
    dropCompactionRenderCache(it);
    m.items.push_back(std::move(it));
  }
  m.resetCompactedTranscript();
}

// The agent's save hooks write the same record from the turn task.
void countCompaction(model& m) {
  if (!m.sess) return;
  if (!m.saveState) m.saveState = std::make_shared<sessionSaveState>();
  std::lock_guard lock(m.saveState->mu);
  ++m.sess->CompactionCount;
}

void refreshContextAfterCompaction(model& m) {
  if (!m.agentSession) return;
  m.contextPercent = m.agentSession->ContextPercent();
  if (const auto used = m.agentSession->ContextUsage().used; used > 0) m.contextUsedTokens = used;
}

void scrollCompactionToBottom(model& m) {
  m.updateViewport();
  m.viewport.GotoBottom();
}

}  // namespace

std::string compactionProgressText(const std::string& reason) {
  if (reason.empty()) return "Compacting conversation...";
  return "Compacting conversation (" + reason + ")...";
}

ui::Msg runCompactionStep(agent::AgentSession* session, const compactedInstaller& install,
                          const std::string& focus) {
  auto holder = std::make_shared<compactSummaryHolder>();
  if (install) {
    install([holder](const std::string& summary) {
      std::lock_guard lock(holder->mu);
      holder->text = summary;
    });
  }
  compactResultMsg out;
  if (session) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCompactTimeLimit);
    std::vector<std::string> focusArgs;
    if (!focus.empty()) focusArgs.push_back(focus);
    out.err = session->Compact(ctx, focusArgs);
    cancel();
  } else {
    out.err = base::Error("no agent session to compact");
  }
  std::lock_guard lock(holder->mu);
  out.summary = holder->text;
  return out;
}

ui::Cmd model::beginCompact(const std::string& focus, const std::string& reason) {
  std::string why = reason;
  if (why.empty() && contextPercent > 0) why = fmt::format("context at {}%", contextPercent);
  appendCompactionLine(*this, itemSystem, compactionProgressText(why), false);
  compacting = true;
  compactStart = clock->WallNow();
  compactFocus = focus;
  return ui::Batch(spinner.Tick(), runCompact(focus));
}

ui::Cmd model::runCompact(const std::string& focus) {
  compactedInstaller install;
  if (agentDirect) {
    install = [direct = agentDirect](std::function<void(const std::string&)> fn) {
      direct->SetOnCompacted(std::move(fn));
    };
  }
  return [session = agentSession, install = std::move(install), focus]() -> ui::Msg {
    return runCompactionStep(session.get(), install, focus);
  };
}

namespace {

ui::Cmd applyCompactResult(model& m, const compactResultMsg& msg) {
  m.compacting = false;
  const int line = findCompactionLine(m.items);
  if (msg.err) {
    markCompactionFailed(m, line, msg.err->Text());
  } else {
    countCompaction(m);
    refreshContextAfterCompaction(m);
    auto tail = itemsAfterCompactionLine(m.items, line);
    m.items.clear();
    appendCompactionLine(m, itemAssistant, msg.summary, true);
    appendCompactionLine(m, itemSystem,
                         fmt::format("Compacted. Context now at {}%.", m.contextPercent), true);
    finishCompactedTranscript(m, std::move(tail));
  }
  m.deferredRenderEnd = 0;
  scrollCompactionToBottom(m);

  if (m.drainingCancelled) return {};
  if (!m.pendingCompletions.empty()) {
    for (const auto& c : m.pendingCompletions) {
      if (m.agentSession) m.agentSession->InjectContext(c.injectionText);
    }
    m.pendingCompletions.clear();
    m.beginTurn();
    if (m.agentSession) m.agentSession->Resume(m.ctx);
    m.updateViewport();
    return m.continueListening({m.spinner.Tick()});
  }
  auto queued = takeQueuedPrompt(m);
  if (!queued) return {};
  const std::string& text = *queued;
  if (isSingleShellPrefix(text)) {
    m.updateViewport();
    return m.fireShellPrefix(text);
  }
  auto [send, show] = resolveQueuedText(m, text);
  appendCompactionLine(m, itemUser, std::move(show), true);
  m.userScrolled = false;
  m.beginTurn();
  if (m.agentSession) m.agentSession->Prompt(m.ctx, m.promptText(send));
  m.updateViewport();
  return m.continueListening({m.spinner.Tick()});
}

}  // namespace

ui::Cmd handleCompactResult(model& m, const compactResultMsg& msg) {
  // As with agent events, a live sub-agent's conversation on screen leaves the compaction to the
  // main transcript, where its progress line is.
  const bool swapped =
      !m.activeConversation.empty() && !m.mainItems.empty() && !m.isDetachedSubagentConversation();
  if (swapped) m.swapMainTranscript();
  ui::Cmd cmd = applyCompactResult(m, msg);
  if (swapped) {
    m.swapMainTranscript();
    m.refreshSubagentView();
  }
  return cmd;
}

ui::Cmd model::handleCompactionEvent(const agent::Event& e) {
  const auto* d = e.As<agent::CompactData>();
  const agent::CompactData data = d ? *d : agent::CompactData{};
  if (e.Type == agent::EventCompactionStart) {
    compacting = true;
    compactStart = clock->WallNow();
    appendCompactionLine(*this, itemSystem, compactionProgressText(data.Reason), false);
    updateViewport();
    return spinner.Tick();
  }

  compacting = false;
  const int line = findCompactionLine(items);
  if (!data.Error.empty()) {
    markCompactionFailed(*this, line, data.Error);
  } else {
    countCompaction(*this);
    const auto took = clock->WallNow() - compactStart;
    refreshContextAfterCompaction(*this);
    auto tail = itemsAfterCompactionLine(items, line);
    items.clear();
    appendCompactionLine(
        *this, itemSystem,
        fmt::format("Compacted in {}. Context now at {}%.", formatDuration(took), contextPercent),
        true);
    if (!data.Summary.empty()) {
      std::string shown(base::TruncateUTF8(data.Summary, kSummaryLineBytes));
      if (shown.size() < data.Summary.size()) shown += "...";
      appendCompactionLine(*this, itemSystem, "Summary: " + shown, true);
    }
    finishCompactedTranscript(*this, std::move(tail));
  }
  scrollCompactionToBottom(*this);
  return {};
}

ui::Cmd model::handleModelChanged(const agent::Event& e) {
  const auto* d = e.As<agent::ModelChangedData>();
  if (!d) return {};
  providerName = d->ProviderName;
  modelID = d->ModelID;
  if (d->MaxContextTokens > 0) contextMaxTokens = d->MaxContextTokens;
  appendCompactionLine(*this, itemSystem, fmt::format("Switched to {} · {}", providerName, modelID),
                       true);
  if (!pickers.promptDefaultRef.empty()) {
    const std::string ref = std::move(pickers.promptDefaultRef);
    pickers.promptDefaultRef.clear();
    beginPostModelPrompts(ref);
  }
  scrollCompactionToBottom(*this);
  return {};
}

ui::Cmd model::handleRetryCountdown(const agent::Event& e) {
  const auto* d = e.As<agent::RetryData>();
  if (!d) return {};
  std::string text = fmt::format("{}/{} retries… {}s", d->Attempt, d->MaxRetries, d->SecondsLeft);
  // Without the cause a retry looks like a slow service; the user may be able to mend it.
  if (!d->Error.empty()) text += " — " + d->Error;
  // One line while a retry waits; it is not done, so nothing of it is cached.
  for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {
    auto& it = items[static_cast<size_t>(i)];
    if (it.Kind == itemSystem && it.IsRetry) {
      it.Text = std::move(text);
      updateViewport();
      return {};
    }
  }
  conversationItem line;
  line.Kind = itemSystem;
  line.Text = std::move(text);
  line.IsRetry = true;
  line.ParentIdx = -1;
  items.push_back(std::move(line));
  updateViewport();
  return {};
}

}  // namespace lumect::tui
