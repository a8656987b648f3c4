// The slash commands of the composer: a fixed table of built-in commands tried from the top,
// then the command registry's answers ("/help", "/skills"), then installed skills. A text none
// of them takes goes back to the submit and on to the model as a prompt.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/local_controls.h"
#include "base/strings.h"
#include "doctor/doctor.h"
#include "session/session.h"
#include "skills/commands.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/pickers/update_dialogs.h"
#include "tui/screen/layout.h"
#include "tui/transcript/items_store.h"
#include "tui/transcript/toolfmt.h"

namespace lumect::tui {

namespace {

// The command alone.
bool slashExact(std::string_view text, std::string_view command) {
  return text == command;
}

// The command alone or followed by a blank and anything; arg gets what follows the blank.
bool slashWithArg(std::string_view text, std::string_view command, std::string_view& arg) {
  // The bare command gives an empty arg, so a caller that must tell it from a command with a
  // trailing blank has to look at the text itself.
  if (text == command) {
    arg = {};
    return true;
  }
  // The character after the command must be a blank, so "/models" is not taken for "/model" with
  // an argument. arg is a view into text, is not trimmed and must not outlive it.
  if (text.size() > command.size() && text.starts_with(command) && text[command.size()] == ' ') {
    arg = text.substr(command.size() + 1);
    return true;
  }
  return false;
}

std::string slashMoney(double usd) {
  if (usd < 0.005) return "$0.00";
  return fmt::format("${:.2f}", usd);
}

// Appends a finished notice and re-renders where the reader already is.
void slashNoticeInPlace(model& m, itemKind kind, std::string text) {
  // Only the view is refreshed, without a jump to the bottom, so a reader who has scrolled up is
  // not moved.
  m.items.push_back(finishedItem(kind, std::move(text)));
  m.updateViewport();
}

}  // namespace

void model::showDoctorReport(std::string text) {
  slashNoticeInPlace(*this, itemSystem, std::move(text));
}

// Cache lines appear only when tokens were counted, while the input, output and turn lines are
// there even at zero. The text ends without a line feed.
std::string costReportText(const agent::CostBreakdown& c) {
  // An unknown price replaces the total only; the amounts on the lines below are still printed
  // from the breakdown.
  std::string out = fmt::format("Session cost: {}\n",
                                c.PriceKnown ? slashMoney(c.TotalCostUSD) : "price unknown");
  if (!c.ModelID.empty()) out += fmt::format("  Model: {}\n", c.ModelID);
  out += fmt::format("  Input:       {} tokens ({})\n", formatTokenCount(c.InputTokens),
                     slashMoney(c.InputCostUSD));
  out += fmt::format("  Output:      {} tokens ({})\n", formatTokenCount(c.OutputTokens),
                     slashMoney(c.OutputCostUSD));
  if (c.CacheReadTokens != 0) {
    out += fmt::format("  Cache read:  {} tokens ({})\n", formatTokenCount(c.CacheReadTokens),
                       slashMoney(c.CacheReadCost));
  }
  if (c.CacheWriteTokens != 0) {
    out += fmt::format("  Cache write: {} tokens ({})\n", formatTokenCount(c.CacheWriteTokens),
                       slashMoney(c.CacheWriteCost));
  }
  out += fmt::format("  Turns: {}", c.Turns);
  return out;
}

// True means the text was dealt with, even if the command was refused or had nothing to do, so it
// must not go on to the model. The built-in commands are tested first and therefore win over a
// registry command or a skill of the same name. cmd carries work for the loop and stays null when
// there is none.
bool model::handleSlashCommand(const std::string& text, ui::Cmd& cmd) {
  // Cleared first, so that branches which start nothing need not touch it.
  cmd = nullptr;
  std::string_view arg;

  if (slashWithArg(text, "/btw", arg)) {
    const std::string note(base::TrimSpace(arg));
    // The argument was trimmed above, so blanks alone count as no message.
    if (note.empty()) {
      appendNotice(itemSystem, "/btw requires a message. Usage: /btw <context>");
    } else {
      if (agentSession) agentSession->InjectContext(note);
      appendNotice(itemSystem, "btw: " + note);
    }
    return true;
  }
  if (slashExact(text, "/clear")) {
    clearConversation();
    return true;
  }
  if (slashExact(text, "/fork")) {
    forkConversation();
    return true;
  }
  if (slashExact(text, "/plan")) {
    // During a turn the command is taken but changes nothing.
    if (!busy) togglePlanMode();
    return true;
  }
  if (text.starts_with("/cron")) {
    handleCronCommand(base::TrimSpace(std::string_view(text).substr(5)));
    // The handler may change how much room the transcript has, so the height is worked out before
    // the content is drawn and scrolled.
    recalcViewportHeight(*this);
    updateViewport();
    viewport.GotoBottom();
    return true;
  }
  if (slashExact(text, "/cost")) {
    // Without an agent session the report is built from an empty breakdown.
    appendNotice(itemSystem, costReportText(agentSession ? agentSession->CostBreakdownReport()
                                                         : agent::CostBreakdown{}));
    return true;
  }
  if (slashWithArg(text, "/compact", arg)) {
    if (busy) {
      appendNotice(itemError,
                   "Cannot compact while the agent is running. The agent compacts automatically "
                   "when needed.");
      return true;
    }
    // A compaction replaces the main transcript and, with it, the sub-agents' groups: from a
    // sub-agent's view it is refused rather than done behind the user's back.
    if (!activeConversation.empty()) {
      appendNotice(itemError,
                   "Cannot compact from a sub-agent's conversation. Type \"exit\" to return to the "
                   "main conversation, then /compact.");
      return true;
    }
    // The second argument is the label for the focus: "/compact tests" gives "focus: tests", and
    // no focus gives an empty label.
    const std::string focus(arg);
    cmd = beginCompact(focus, focus.empty() ? std::string() : "focus: " + focus);
    updateViewport();
    viewport.GotoBottom();
    return true;
  }
  // The handler gets the whole text and cuts the command off itself; arg only serves the test
  // here.
  if (slashWithArg(text, "/model", arg) || slashWithArg(text, "/models", arg)) {
    cmd = handleModelCommand(text);
    return true;
  }
  if (slashExact(text, "/init")) {
    // A cancelled turn that is still draining counts as active too, as does a compaction.
    if (busy || compacting || drainingCancelled) {
      slashNoticeInPlace(*this, itemError,
                         "Cannot run /init while another turn is active or finishing.");
      return true;
    }
    cmd = handleInit();
    return true;
  }
  if (slashWithArg(text, "/export", arg)) {
    cmd = handleExportCommand(text);
    return true;
  }
  if (slashExact(text, "/vim")) {
    composer.vim.enabled = !composer.vim.enabled;
    // Switching on starts in normal mode, and switching off goes back to insert mode so that keys
    // type text again. The buffer is emptied so that no half-entered command crosses over.
    composer.vim.mode = composer.vim.enabled ? vimMode::Normal : vimMode::Insert;
    composer.vim.buffer.clear();
    appendNotice(itemSystem, composer.vim.enabled ? "Vim mode ON" : "Vim mode OFF");
    return true;
  }
  if (slashExact(text, "/editor")) {
    cmd = openExternalEditor("", workingDir);
    return true;
  }
  if (slashExact(text, "/trace")) {
    cmd = handleTraceCommand();
    return true;
  }
  if (slashExact(text, "/recap")) {
    cmd = handleRecapCommand();
    return true;
  }
  if (slashWithArg(text, "/effort", arg)) {
    cmd = handleEffortCommand(text);
    return true;
  }
  if (slashExact(text, "/history")) {
    openHistoryBrowser();
    return true;
  }
  if (slashExact(text, "/settings") || slashExact(text, "/settings updates")) {
    cmd = openUpdateSettings();
    return true;
  }
  if (slashExact(text, "/update")) {
    // A second "/update" while one check runs starts no other.
    if (!pickers.updateChecking) {
      pickers.updateChecking = true;
      cmd = ui::Batch({spinner.Tick(), terminalUpdateCheck(version, true)});
    }
    return true;
  }
  if (slashExact(text, "/subagents")) {
    // With no sub-agents the command is taken without opening a menu.
    if (!subAgentNumbers.empty()) cmd = openSubagentMenu();
    return true;
  }
  if (slashExact(text, "/bypass-secrets")) {
    composer.secretChecksBypassed = true;
    appendNotice(itemSystem,
                 "Secret detection bypassed for this session. Secrets in your input will no "
                 "longer be blocked.");
    return true;
  }
  if (slashExact(text, "/lumect-secrets")) {
    // The step is set and the old answers cleared before prompt() is called, because the notice
    // shows the prompt of the current step. The composer is emptied for the first answer.
    composer.secWizard.step = 1;
    composer.secWizard.name.clear();
    composer.secWizard.value.clear();
    composer.secWizard.savedInput.clear();
    composer.input.Reset();
    appendNotice(itemSystem, "Secret configuration wizard\n" + composer.secWizard.prompt());
    return true;
  }
  if (slashExact(text, "/login")) {
    cmd = handleLoginCommand();
    return true;
  }
  // The function holds its own copy of the directory, as it runs after this method has returned.
  if (slashExact(text, "/doctor")) {
    // The checks start programs and read the disk: off the loop, the report comes back as a
    // message.
    cmd = [dir = workingDir]() -> ui::Msg { return doctorReportMsg{doctor::RunAll(dir).Format()}; };
    return true;
  }

  if (commands) {
    // The registry says itself whether it knows the text; if it does not, the skills are tried.
    auto [answer, handled] = commands->Handle(text);
    if (handled) {
      slashNoticeInPlace(*this, itemSystem, std::move(answer));
      return true;
    }
  }
  // A skill starts a turn, so it is only looked up when none is running, draining or being
  // compacted. Otherwise the text falls through to the false below.
  if (skillReg && !busy && !compacting && !drainingCancelled) {
    const size_t blank = text.find(' ');
    // For "/deploy prod now" the blank is at 7, so the name is the 6 characters "deploy" and the
    // argument "prod now". Without a blank, npos takes the rest of the text. The text must not be
    // empty, as substr(1) would throw.
    const std::string name = text.substr(1, blank == std::string::npos ? blank : blank - 1);
    const std::string skillArg = blank == std::string::npos ? "" : text.substr(blank + 1);
    if (std::optional<std::string> block = skillBlock(name, skillArg)) {
      cmd = startSkillTurn(name, skillArg, injectFileContents(*block, workingDir));
      return true;
    }
  }
  return false;
}

// Works in a fixed order: refuse if something is running, go back to the main conversation, reset
// the view, start a new session record, then empty the agent's messages. The checks come first so
// that a refusal leaves everything as it was.
void model::clearConversation() {
  if (busy) {
    appendNotice(itemError,
                 "Cannot clear while the agent is running. Cancel first (Ctrl+C) or wait.");
    return;
  }
  // While a sub-agent's conversation is on screen, items holds that one and the main transcript is
  // kept in mainItems. The groups to check are in the main one.
  const std::vector<conversationItem>& main =
      !activeConversation.empty() && !mainItems.empty() ? mainItems : items;
  int running = 0;
  for (int i = 0; i < static_cast<int>(main.size()); ++i) {
    // The plan and explore groups are tracked by their own indexes and do not hold up a clear.
    if (i == planGroupIdx || i == exploreGroupIdx) continue;
    const conversationItem& it = main[static_cast<size_t>(i)];
    if (it.Kind == itemTaskGroup && !it.Done) ++running;
  }
  if (running > 0) {
    appendNotice(itemError,
                 "Cannot clear while sub-agents are running. Wait for them to finish or kill them "
                 "first.");
    return;
  }

  // Has to happen before items is replaced, or the switch would act on the new transcript.
  if (!activeConversation.empty()) switchToConversation("");
  // The maps, indexes and caches reset below refer to positions or entries of the old items, so
  // they have to go with them. In the three group indexes -1 means none.
  items = startupItems();
  deferredRenderEnd = 0;
  toolCallIndex.clear();
  toolResultIdx.clear();
  projection.reset();
  streamItems.clear();
  subAgentGroups.clear();
  subAgentNumbers.clear();
  delegateLaunchLevel.clear();
  subagentStreamState.clear();
  activeTaskGroup = -1;
  planGroupIdx = -1;
  exploreGroupIdx = -1;
  invalidateSettled();
  // The cleared conversation stays a session of its own, to be resumed from the history; what
  // follows is saved as a new one. Clearing the record in place would leave a stored transcript
  // the model no longer has.
  std::string previous;
  // An empty record is kept and used again, so clearing twice does not leave blank sessions in the
  // history.
  if (sess && !sess->IsEmpty()) {
    if (!saveState) saveState = std::make_shared<sessionSaveState>();
    std::lock_guard lock(saveState->mu);
    // The transcript still queued belongs to the record being left.
    if (takeQueuedItems(*saveState, *sess)) (void)sess->SaveWithSuffix("");
    // Remembered before the record is overwritten, for the resume hint further down.
    previous = sess->ID;
    session::Session next = session::New(sess->Provider, sess->Model, sess->Directory);
    // New is given only the provider, model and directory, so the remaining details of the
    // workspace are carried over by hand. The record is then replaced in place, and whoever shares
    // the pointer sees the new session.
    next.Worktree = sess->Worktree;
    next.Sandbox = sess->Sandbox;
    next.OriginalDir = sess->OriginalDir;
    *sess = std::move(next);
    // A save error kept from the old record says nothing about the new one.
    saveState->lastErr.reset();
    // Read after the replacement, so the agent gets the new id.
    if (agentDirect) agentDirect->SetSessionID(sess->ID);
  }
  // Done even when no record was replaced, so the model does not go on from messages the user no
  // longer sees.
  if (agentSession) agentSession->ClearMessages();
  if (!previous.empty()) {
    items.push_back(finishedItem(itemSystem,
                                 "Started a new session. The previous one stays in the history: "
                                 "lumect --resume " +
                                     previous));
  }
  // Nothing has been measured for the new conversation yet, so the zeros are marked as an
  // estimate.
  contextUsedTokens = 0;
  contextPercent = 0;
  contextEstimated = true;
  updateViewport();
  viewport.GotoBottom();
}

// What is forked depends on the view: the main conversation opens a selector for the turn, while a
// sub-agent's conversation is forked at once. The busy check covers only the main one.
void model::forkConversation() {
  if (activeConversation.empty()) {
    if (busy || compacting || drainingCancelled) {
      appendForkStatus(itemError,
                       "Cannot fork while a turn is running, cancelling, or compacting. Wait for "
                       "it to finish.");
    } else if (sess) {
      openForkTurnSelector();
    } else {
      appendForkStatus(itemError, "Forking by turn is unavailable for remote sessions.");
    }
    return;
  }
  // The id on success is that of the fork and goes into the hint for resuming it.
  base::Result<std::string> id = ForkSubagentSession(activeConversation);
  if (!id) {
    appendNotice(itemError, "Fork failed: " + id.error().Text());
  } else {
    appendNotice(itemSystem, "Fork created from sub-agent. To resume:\n  lumect --fork " + *id);
  }
}

// The transcript shows the command as typed, such as "/deploy prod", while the model receives the
// expanded skill text.
ui::Cmd model::startSkillTurn(const std::string& name, const std::string& arg,
                              const std::string& prompt) {
  return startPromptTurn("/" + name + " " + arg, prompt);
}

// Starts a turn whose visible text differs from what is sent.
ui::Cmd model::startPromptTurn(const std::string& shown, const std::string& prompt) {
  // Must come first, so that the user's item lands in the main transcript and not in a sub-agent's
  // view.
  leaveSubagentView();
  items.push_back(finishedItem(itemUser, shown));
  beginTurn();
  // Reset before the view is refreshed, since a new turn should be followed even if the user had
  // scrolled up.
  userScrolled = false;
  if (agentSession) agentSession->Prompt(ctx, promptText(prompt));
  updateViewport();
  // The caller has to run the returned command: it listens for the turn's events and keeps the
  // spinner moving.
  return continueListening({spinner.Tick()});
}

}  // namespace lumect::tui
