// The start of the program and the routing of every loop message: the update dialogs first, then
// the full-screen overlays, then the controller's own handlers, and what is left to the composer.
#include "tui/update.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/local_controls.h"
#include "session/session.h"
#include "tui/composer/composer_size.h"
#include "tui/composer/external_editor.h"
#include "tui/composer/images.h"
#include "tui/composer/shell_prefix.h"
#include "tui/construct.h"
#include "tui/model/messages.h"
#include "tui/pickers/fork_turns.h"
#include "tui/pickers/history_browser.h"
#include "tui/pickers/model_picker.h"
#include "tui/pickers/subagent_switcher.h"
#include "tui/pickers/update_dialogs.h"
#include "tui/screen/footer.h"
#include "tui/screen/frame.h"
#include "tui/screen/git_status.h"
#include "tui/screen/layout.h"
#include "tui/screen/notifications.h"
#include "tui/screen/pointer.h"
#include "tui/transcript/items_store.h"
#include "tui/turn/compaction.h"
#include "tui/turn/queued_prompt.h"
#include "tui/view.h"

namespace lumect::tui {

namespace {

// Pastes longer than this become a placeholder in the composer.
constexpr size_t kPastePlaceholderBytes = 512;

// The keys that, pressed on their own, switch link mode.
bool linkModeModifierKey(const ui::Key& k) {
  switch (k.code) {
    case ui::KeyLeftCtrl:
    case ui::KeyRightCtrl:
    case ui::KeyLeftSuper:
    case ui::KeyRightSuper:
    case ui::KeyLeftMeta:
    case ui::KeyRightMeta:
      return true;
    default:
      return false;
  }
}

bool isPointerMsg(const ui::Msg& msg) {
  return msg.Is<ui::MouseClickMsg>() || msg.Is<ui::MouseMotionMsg>() ||
         msg.Is<ui::MouseReleaseMsg>() || msg.Is<ui::MouseWheelMsg>();
}

ui::Cmd pasteIntoComposer(model& m, const ui::PasteMsg& p) {
  if (p.content.empty()) {
    // Terminals send an empty paste when the clipboard holds an image.
    if (m.composer.pendingClipboardImg) return {};
    m.composer.pendingClipboardImg = true;
    return checkClipboardForImage(m.screen.clipboard);
  }
  if (auto [path, isImage] = isImageFilePath(p.content); isImage) return readImageFileCmd(path);
  if (p.content.size() > kPastePlaceholderBytes) {
    insertPastePlaceholder(m.composer, p.content);
  } else {
    m.composer.input.InsertString(p.content);
  }
  m.autoResizeInput();
  m.updateSkillSelector();
  return {};
}

// Keeps a clicked item on the screen row it was clicked at while the transcript moves.
void keepClickPin(model& m) {
  for (size_t line = 0; line < m.itemLines.size(); ++line) {
    if (m.itemLines[line] != m.screen.clickPinItem) continue;
    m.viewport.SetYOffset(std::max(static_cast<int>(line) - m.screen.clickPinScreenY, 0));
    return;
  }
}

// An open overlay takes keys and window sizes; nullopt lets the message go on. Each picker's key
// handler works on its own record; what a chosen row asks of the rest is done here.
std::optional<ui::Cmd> routeToOverlay(model& m, const ui::Msg& msg) {
  const auto* press = msg.As<ui::KeyPressMsg>();
  const auto* size = msg.As<ui::WindowSizeMsg>();
  const bool key = press || msg.Is<ui::KeyReleaseMsg>();
  // The overlay's own window size; true when msg was one.
  auto resize = [&] {
    if (!size) return false;
    m.width = size->width;
    m.height = size->height;
    return true;
  };
  pickerState& p = m.pickers;
  if (p.historyBrowser.Active) {
    if (press && linkModeModifierKey(*press)) return ui::Cmd{};
    if (key) {
      std::optional<std::string> resume = handleHistoryKey(p.historyBrowser, m.height, msg);
      if (!resume) return ui::Cmd{};
      m.resumeSessionID = std::move(*resume);
      // Ends the interface as a quit does: the stored transcript is written first.
      return m.quitProgram(true);
    }
    if (resize()) return ui::Cmd{};
    return std::nullopt;
  }
  if (p.forkTurn.Active) {
    if (press && press->IsModifierKey()) return ui::Cmd{};
    if (key) {
      if (handleForkTurnKey(p.forkTurn, m.height, msg) == forkTurnKeyResult::fork) {
        m.createSelectedFork();
      }
      return ui::Cmd{};
    }
    if (resize()) {
      clampForkTurn(p.forkTurn, m.height);
      return ui::Cmd{};
    }
    return std::nullopt;
  }
  if (p.subagentMenu.Active) {
    if (press && press->IsModifierKey()) return ui::Cmd{};
    if (key) {
      if (auto id = handleSubagentMenuKey(p.subagentMenu, m.height, msg)) {
        m.switchToConversation(*id);
      }
      return ui::Cmd{};
    }
    if (resize()) return ui::Cmd{};
    return std::nullopt;
  }
  if (p.modelSelector.Active) {
    if (press && press->IsModifierKey()) return ui::Cmd{};
    if (key) {
      if (auto pick = handleModelSelectorKey(p.modelSelector, m.height, msg)) {
        return m.takeModelSelectorPick(*pick);
      }
      return ui::Cmd{};
    }
    if (resize()) {
      clampModelSelectorCursor(p.modelSelector, m.height);  // the page size follows the height
      return ui::Cmd{};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The controller's own message kinds; nullopt for a message none of them takes.
std::optional<ui::Cmd> routeOwnMessage(model& m, const ui::Msg& msg) {
  if (const auto* k = msg.As<ui::KeyPressMsg>()) {
    if (linkModeModifierKey(*k)) return handleLinkModeKeyPress(m, *k);
    return m.handleKey(*k);
  }
  if (const auto* k = msg.As<ui::KeyReleaseMsg>()) {
    if (linkModeModifierKey(*k)) handleLinkModeKeyRelease(m, *k);
    return ui::Cmd{};
  }
  if (const auto* p = msg.As<ui::MouseClickMsg>()) return handleMouseClick(m, *p);
  if (const auto* p = msg.As<ui::MouseMotionMsg>()) return handleMouseMotion(m, *p);
  if (const auto* p = msg.As<ui::MouseReleaseMsg>()) return handleMouseRelease(m, *p);
  if (const auto* p = msg.As<ui::MouseWheelMsg>()) return handleMouseWheel(m, *p);
  if (const auto* p = msg.As<ui::PasteMsg>()) return pasteIntoComposer(m, *p);
  if (const auto* w = msg.As<ui::WindowSizeMsg>()) return handleWindowSize(m, *w);
  if (msg.Is<ui::FocusMsg>()) {
    handleFocus(m);
    return ui::Cmd{};
  }
  if (msg.Is<ui::BlurMsg>()) {
    handleBlur(m);
    return ui::Cmd{};
  }
  if (const auto* t = msg.As<ui::SpinnerTickMsg>()) return handleSpinnerTick(m, *t);
  if (const auto* t = msg.As<renderTickMsg>()) {
    handleRenderTick(m, *t);
    return ui::Cmd{};
  }
  if (const auto* r = msg.As<resizeRenderMsg>()) {
    handleResizeRender(m, *r);
    return ui::Cmd{};
  }
  if (msg.Is<scrollbarHideMsg>()) {
    handleScrollbarHide(m);
    return ui::Cmd{};
  }
  if (msg.Is<startAgentEventListenerMsg>()) return m.continueListening();
  if (const auto* e = msg.As<agentEventBatchMsg>()) return m.handleAgentEventMessage(*e);
  if (const auto* e = msg.As<immediateAgentEventMsg>()) return m.handleAgentEventMessage(*e);
  if (const auto* e = msg.As<agentEventMsg>()) return m.handleAgentEventMessage(*e);
  if (const auto* p = msg.As<PendingInputMsg>()) {
    m.pendingInput.clear();
    m.composer.input.SetValue(p->Text);
    return ui::Cmd{};
  }
  if (const auto* p = msg.As<externalEditorFinishedMsg>()) {
    handleExternalEditorFinished(m, *p);
    return ui::Cmd{};
  }
  if (const auto* p = msg.As<clipboardImageMsg>()) {
    handleClipboardImage(m, *p);
    return ui::Cmd{};
  }
  if (const auto* p = msg.As<imageFileMsg>()) {
    handleImageFile(m, *p);
    return ui::Cmd{};
  }
  if (const auto* p = msg.As<CronFireMsg>()) return m.handleCronFire(*p);
  if (const auto* p = msg.As<compactResultMsg>()) return handleCompactResult(m, *p);
  if (const auto* p = msg.As<shellPrefixResultMsg>()) {
    handleShellPrefixResult(m, *p);
    return ui::Cmd{};
  }
  if (const auto* f = msg.As<folderRootMsg>()) return m.handleFolderRoot(*f);
  if (const auto* d = msg.As<doctorReportMsg>()) {
    m.showDoctorReport(d->Text);
    return ui::Cmd{};
  }
  if (const auto* g = msg.As<gitInfoMsg>()) return handleGitInfo(m, *g);
  if (const auto* g = msg.As<gitInfoTickMsg>())
    return handleGitInfoTick(m.screen, m.workingDir, *g);
  if (const auto* r = msg.As<modelListRefreshedMsg>()) {
    applyModelListRefresh(m.pickers.modelSelector, m.modelID, m.height, r->providerRef, r->models,
                          r->err);
    return ui::Cmd{};
  }
  if (const auto* s = msg.As<sessionItemsMsg>()) {
    applySessionItems(m, *s);
    // A prompt typed while the history loaded waited for it.
    if (!m.busy && !m.compacting && !m.drainingCancelled) {
      if (ui::Cmd c = startQueuedPrompt(m)) return m.continueListening({std::move(c)});
    }
    return ui::Cmd{};
  }
  if (const auto* r = msg.As<recoveredRunMsg>()) {
    applyRecoveredRun(m, *r);
    return ui::Cmd{};
  }
  return std::nullopt;
}

}  // namespace

ui::Cmd model::Init() {
  initNotifier(*this);
  // The start-up lines are no change of the record.
  if (savedItemCount < 0) savedItemCount = static_cast<int>(items.size());
  // Focus reporting, unless notifications are off, is a mode of every view (View), so the
  // renderer switches it on with the first frame and the terminal gets it back after a child.
  std::vector<ui::Cmd> cmds;
  cmds.push_back(checkForUpdate(version));
  cmds.push_back(spinner.Tick());
  cmds.push_back(ui::Cmd::Message(startAgentEventListenerMsg{}));
  cmds.push_back(fetchGitInfo(workingDir));
  if (!pendingInput.empty()) cmds.push_back(ui::Cmd::Message(PendingInputMsg{pendingInput}));
  if (needsResumeLoad && sess) {
    if (!saveState) saveState = std::make_shared<sessionSaveState>();
    cmds.push_back(transcriptLoader(agentDirect, sess, saveState));
  }
  if (sess) cmds.push_back(recoveredRunLoader(sess->ID));
  return ui::Batch(std::move(cmds));
}

ui::Cmd model::Update(const ui::Msg& msg) {
  const auto* press = msg.As<ui::KeyPressMsg>();
  if (press) {
    pickers.updateInteracted = true;
    if (pickers.updateSettings) {
      handleUpdateSettingsKey(pickers.updateSettings, *press);
      return {};
    }
    if (pickers.updateDialog) return takeUpdateChoice(*press);
  }
  const bool click = msg.Is<ui::MouseClickMsg>();
  if (click) pickers.updateInteracted = true;
  if ((pickers.updateSettings || pickers.updateDialog) && isPointerMsg(msg)) return {};

  if (const auto* p = msg.As<terminalUpdatePlanMsg>()) {
    return handleTerminalUpdatePlan(*this, p->plan, p->async);
  }
  if (const auto* p = msg.As<terminalUpdateCheckedMsg>()) {
    return takeTerminalUpdateCheck(p->result, p->manual, p->err);
  }
  if (const auto* p = msg.As<terminalUpdateInstalledMsg>()) {
    if (!p->err) return quitAfterUpdate(*this);
    items.push_back({.Kind = itemError, .Text = p->err->Text(), .Done = true});
    updateViewport();
    return {};
  }

  if (!screen.frameState) screen.frameState = std::make_shared<RenderedFrameState>();
  // A click before the first frame needs the pointer regions of one.
  if (click && screen.frameState->frame.Text.empty()) (void)tui::View(*this);
  if (screen.clickPinActive) keepClickPin(*this);

  if (auto c = routeToOverlay(*this, msg)) return std::move(*c);
  if (auto c = routeOwnMessage(*this, msg)) return std::move(*c);

  if (pendingApproval) return {};
  ui::Cmd c = composer.input.Update(msg);
  autoResizeInput();
  return c;
}

ui::View model::View() const {
  return tui::View(*this);
}

sessionItemsMsg loadTranscript(agent::AgentSession* local, const session::Session& record) {
  if (local) {
    local->LoadMessages(record.Messages);
    if (record.TotalCostUSD > 0 || record.TotalTurns > 0) {
      const agent::TurnUsage totals{.ReasoningTokens = record.TotalReasoningTokens,
                                    .InputTokens = record.TotalInputTokens,
                                    .OutputTokens = record.TotalOutputTokens,
                                    .CacheReadTokens = record.TotalCacheReadTokens,
                                    .CacheWriteTokens = record.TotalCacheWriteTokens};
      local->LoadAnalytics(record.TotalCostUSD, totals, record.TotalTurns);
    }
  }
  sessionItemsMsg out;
  out.Items = unmarshalItems(record.RawItems.Text());
  if (out.Items.empty()) out.Items = rebuildItems(record.Messages, record.ID);
  out.HasSummary = !record.Summary.empty() && !record.Messages.empty();
  return out;
}

ui::Cmd transcriptLoader(std::shared_ptr<agent::AgentSession> local,
                         std::shared_ptr<session::Session> record,
                         std::shared_ptr<sessionSaveState> saveState) {
  return [local = std::move(local), record = std::move(record),
          saveState = std::move(saveState)]() -> ui::Msg {
    if (!saveState) return loadTranscript(local.get(), *record);
    // The record as it stands under the save lock; the copy is read without it.
    session::Session copy;
    {
      std::lock_guard lock(saveState->mu);
      copy = *record;
    }
    return loadTranscript(local.get(), copy);
  };
}

void applySessionItems(model& m, sessionItemsMsg msg) {
  m.needsResumeLoad = false;
  if (msg.HasSummary) m.hasLLMSummary = true;

  // What the transcript already held moves down behind the loaded history, and so do the
  // indexes that point at it.
  const int shift = static_cast<int>(msg.Items.size());
  auto moved = [shift](int i) { return i >= 0 ? i + shift : i; };
  std::vector<conversationItem> all = std::move(msg.Items);
  all.reserve(all.size() + m.items.size());
  for (auto& it : m.items) {
    it.ParentIdx = moved(it.ParentIdx);
    all.push_back(std::move(it));
  }
  m.items = std::move(all);
  for (auto& [id, idx] : m.streamItems) idx = moved(idx);
  m.activeTaskGroup = moved(m.activeTaskGroup);
  m.planGroupIdx = moved(m.planGroupIdx);
  m.exploreGroupIdx = moved(m.exploreGroupIdx);

  // The record holds what was read; the start-up lines shown before it are no change either.
  m.savedItemCount = static_cast<int>(m.items.size());
  m.rebuildToolIndices();
  rebuildSubagentState(m);
  m.needsScroll = true;
  const int n = static_cast<int>(m.items.size());
  if (n > kResumeRenderedItems) m.deferredRenderEnd = n - kResumeRenderedItems;
  m.invalidateSettled();
  m.updateViewport();
}

}  // namespace lumect::tui
