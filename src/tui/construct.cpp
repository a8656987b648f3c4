/*
 * Builds the full-screen model over a local agent session or a remote one, and holds the methods
 * that configure it, switch its folder, fork its record and record its usage. Both constructors go
 * through initModelCommon first; New then also attaches the session record and installs the save
 * hooks. The hooks and ForkSession work on the same record and take the lock in saveState, so that
 * object must be shared, not recreated, once hooks are installed. NewRemote leaves agentDirect
 * null, which turns the setters that only reach the agent's settings into no-ops.
 */
#include "tui/construct.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/context/usage_totals.h"
#include "agent/local_controls.h"
#include "agent/subagents/subagent_gate.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "provider/provider.h"
#include "runlog/runlog.h"
#include "session/session.h"
#include "tools/registry.h"
#include "tui/composer/prompt_history.h"
#include "tui/composer/slash_suggest.h"
#include "tui/screen/frame.h"
#include "tui/screen/notifications.h"
#include "tui/transcript/items_store.h"
#include "tui/turn/cron.h"

namespace lumect::tui {

namespace {

conversationItem finishedNotice(std::string text) {
  return finishedItem(itemSystem, std::move(text));
}

std::vector<std::string> sortedProfileNames(
    const std::map<std::string, config::SubagentProfile>& m) {
  std::vector<std::string> names;
  names.reserve(m.size());
  for (const auto& [name, profile] : m) names.push_back(name);
  return names;  // a map's keys come sorted
}

// What every model starts with, local or remote.
void initModelCommon(model& m, const std::string& dir) {
  m.theme = theme::DetectTheme();
  m.composer.input = newInputTextarea();
  m.spinner = newBusySpinner();
  m.viewport = newTranscriptViewport();
  // The context hangs off the background context, so it ends through the cancel function kept
  // beside it in the model.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  m.ctx = ctx;
  m.cancel = cancel;
  m.startedAt = std::chrono::system_clock::now();
  m.composer.slashUsage = loadSlashUsage();
  m.composer.promptHist = newPromptHistory(dir);
  m.notifier = newNotifier(dir);
  m.usageTracker = agent::NewUsageTracker();
  // The scheduler, the frame state and the save state are held by shared pointer: the model is
  // copied by value, and its copies must go on using the same objects, above all the same save
  // lock.
  m.cron = std::make_shared<CronScheduler>();
  m.screen.frameState = std::make_shared<RenderedFrameState>();
  m.saveState = std::make_shared<sessionSaveState>();
}

// The newest run of the session that start-up recovery or a damaged ledger closed, as a notice.
std::optional<std::string> recoveredRunNotice(const std::string& sessionID) {
  runlog::Store ledger;
  auto run = ledger.NewestRecovered(sessionID);
  // The outer test covers a failed ledger read and the inner one a session with no recovered run.
  // Both give no notice, so a ledger that can't be read stays silent here.
  if (!run || !*run) return std::nullopt;
  const runlog::Run& r = **run;
  return fmt::format("Recovered run {} as {} ({})", r.ID, r.Status, r.Reason);
}

// The agent saves the history after every change and asks at each checkpoint whether the last
// save held; both go through the lock the loop's own saves take.
void installSaveHooks(agent::LocalControls& s, std::shared_ptr<session::Session> rec,
                      std::shared_ptr<sessionSaveState> st) {
  // The hook captures shared pointers by value, so the record and the save state live as long as
  // the agent can still call it.
  s.SetOnMessagesChanged([rec, st](const std::vector<provider::Message>& msgs) {
    std::lock_guard lock(st->mu);
    rec->SetMessages(msgs);
    (void)takeQueuedItems(*st, *rec);
    // Each save overwrites lastErr. A failed save leaves its error for the checkpoints that
    // follow, and the next save that succeeds resets it to nullopt.
    auto saved = rec->SaveWithSuffix("");
    st->lastErr = saved ? std::nullopt : std::optional<base::Error>(saved.error());
  });
  // The checkpoint ignores the messages it is handed and writes nothing; it only reports lastErr,
  // without clearing it. Two checkpoints after one failed save therefore both fail.
  s.SetOnCheckpoint([st](const std::vector<provider::Message>&) -> base::Status {
    std::lock_guard lock(st->mu);
    if (st->lastErr) return base::Fail(*st->lastErr);
    return base::Ok();
  });
}

}  // namespace

// Building the command does no I/O: the ledger is opened when the command runs. The closure owns
// its copy of the id and touches no model, and "no notice" travels as an empty Text.
ui::Cmd recoveredRunLoader(std::string sessionID) {
  return [id = std::move(sessionID)]() -> ui::Msg {
    return recoveredRunMsg{recoveredRunNotice(id).value_or("")};
  };
}

void applyRecoveredRun(model& m, const recoveredRunMsg& msg) {
  if (msg.Text.empty()) return;
  m.items.push_back(finishedNotice(msg.Text));
  m.updateViewport();
}

ui::TextArea newInputTextarea() {
  ui::TextArea ta;
  ta.Placeholder.clear();
  ta.Focus();
  ta.SetHeight(1);
  ta.SetMaxHeight(0);
  // The width of 2 has to match both strings: the mark and its space on row 0, two spaces on later
  // rows, so wrapped text lines up under the first row.
  ta.SetPromptFunc(2, [](int row) { return std::string(row == 0 ? "❯ " : "  "); });
  ta.Blink = true;
  // "enter" submits (the key dispatch takes it); newlines come from the modified enters.
  auto& k = ta.KeyMap;
  k.InsertNewline = ui::Binding{{"shift+enter", "alt+enter"}};
  // Each assignment replaces the whole key list of its action. Keys left out stop working for it,
  // as ctrl+a does for LineStart, while actions not assigned here, such as CharacterBackward, keep
  // their default keys.
  k.WordForward = ui::Binding{{"alt+right", "ctrl+right", "alt+f"}};
  k.WordBackward = ui::Binding{{"alt+left", "ctrl+left", "alt+b"}};
  k.DeleteWordBackward = ui::Binding{{"alt+backspace", "ctrl+backspace", "ctrl+w"}};
  k.DeleteWordForward = ui::Binding{{"alt+delete", "ctrl+delete", "alt+d"}};
  k.LineStart = ui::Binding{{"home", "super+left"}};
  k.LineEnd = ui::Binding{{"end", "super+right"}};
  k.DeleteBeforeCursor = ui::Binding{{"ctrl+u", "super+backspace"}};
  return ta;
}

model New(provider::Config providerConfig, std::shared_ptr<agent::LocalControls> s,
          std::map<std::string, config::SubagentProfile> profiles, std::string version,
          std::shared_ptr<session::Session> sess, std::shared_ptr<skills::CommandRegistry> commands,
          std::shared_ptr<skills::Registry> skillReg) {
  std::shared_ptr<tools::Registry> registry = s->Registry();
  std::shared_ptr<tools::Environment> env = s->Environment();
  std::shared_ptr<provider::Provider> prov = s->CurrentProvider();
  // Without an environment the folder is the empty string, and that is what the banner, the prompt
  // history and the notifier then get.
  const std::string dir = env ? env->WorkingDir() : std::string();
  model m;
  initModelCommon(m, dir);

  const bool web = registry && (registry->Get("web_search") || registry->Get("web_fetch"));
  // Sessions nobody wrote into are removed in the background; the store works only on files.
  base::StartOwnedThread([store = session::Store::Default()] { store.CleanupEmpty(); });

  s->UpdateSettings([](agent::SessionSettings& set) { set.SteeringEvents = true; });
  // The config and the profiles are passed without a move because the lines below still read them;
  // the config is moved into the model only near the end.
  s->SetProviderConfig(providerConfig);
  s->SetSubagentProfiles(profiles);
  m.composer.mention.Profiles = sortedProfileNames(profiles);

  m.items.push_back(finishedNotice(readyBanner(version, providerConfig.ModelID, dir)));
  if (sess) {
    s->SetSessionID(sess->ID);
    installSaveHooks(*s, sess, m.saveState);
    // A summary counts only when the record also has messages, whereas needsResumeLoad looks at
    // the messages alone.
    m.hasLLMSummary = !sess->Summary.empty() && !sess->Messages.empty();
    m.needsResumeLoad = !sess->Messages.empty();
    m.sessionCostUSD = sess->TotalCostUSD;
    // This is the record's model, which can differ from the configured one that the banner above
    // names.
    m.modelID = sess->Model;
  }
  // The adapter wraps the same scheduler that SetProgram later hands the program to, so m.cron
  // must not be replaced after this.
  s->SetCronScheduler(std::make_shared<cronAdapter>(m.cron));
  m.contextMaxTokens = prov ? prov->MaxContextTokens() : 0;

  // Both pointers name one object. agentSession is the interface shared with remote sessions;
  // agentDirect gives the local-only controls, and its being null is how the setters recognise a
  // remote session.
  m.agentSession = s;
  m.agentDirect = s;
  m.sess = std::move(sess);
  m.providerName =
      providerConfig.DisplayName.empty() ? providerConfig.Type : providerConfig.DisplayName;
  m.version = std::move(version);
  // This move must come after the provider name is chosen, since that reads DisplayName and falls
  // back to Type.
  m.providerConfig = std::move(providerConfig);
  m.workingDir = dir;
  m.toolRegistry = std::move(registry);
  m.commands = std::move(commands);
  m.skillReg = std::move(skillReg);
  m.webEnabled = web;
  return m;
}

model NewRemote(std::shared_ptr<agent::AgentSession> remote, std::string providerName,
                std::string modelID, std::string version, std::string workingDir, bool webEnabled) {
  model m;
  initModelCommon(m, workingDir);
  // The banner is built before the moves below empty its strings.
  m.items.push_back(finishedNotice(readyBanner(version, modelID, workingDir)));
  m.agentSession = std::move(remote);
  m.providerName = std::move(providerName);
  m.modelID = std::move(modelID);
  m.version = std::move(version);
  m.workingDir = std::move(workingDir);
  m.webEnabled = webEnabled;
  return m;
}

std::vector<conversationItem> model::startupItems() const {
  std::vector<conversationItem> out{finishedNotice(readyBanner(version, modelID, workingDir))};
  if (!pickers.updateNotice.empty()) {
    out.push_back(finishedNotice(pickers.updateNotice));
    out.back().Transient = true;
  }
  return out;
}

// Switches to the folder waiting in pendingDirectory and returns the command that fetches its git
// information. When nothing waits, or it is already the working folder, the request is dropped and
// the command is null.
ui::Cmd model::applyPendingDirectory() {
  if (pendingDirectory.empty() || pendingDirectory == workingDir) {
    pendingDirectory.clear();
    return nullptr;
  }
  // The old folder is saved before it is overwritten: going from /srv/app to /srv/other leaves
  // /srv/app at the end of the history.
  directoryHistory.push_back(workingDir);
  workingDir = pendingDirectory;
  directoryGitRoot = pendingDirectory;
  pendingDirectory.clear();
  if (agentSession) agentSession->SetWorkingDir(workingDir);
  items.push_back(finishedNotice("Working directory: " + workingDir));
  updateViewport();
  return fetchGitInfo(workingDir);
}

void model::recordUsage() {
  // Lines added since the last save (a shell command's, a notice) are kept too.
  const auto& main = activeConversation.empty() || mainTranscriptSwapped ? items : mainItems;
  // main is mainItems only while a conversation is active and mainTranscriptSwapped is false.
  // Comparing its size with savedItemCount catches lines that were appended without setting
  // itemsDirty.
  if (itemsDirty || static_cast<int>(main.size()) != savedItemCount) saveItems();
  // Every way out records the usage, and only the first counts.
  if (usageRecorded) return;
  // The flag is set before the cost is checked, so a first call with no cost also uses up the
  // single recording. The item save above stands outside this guard and can happen on each call.
  usageRecorded = true;
  if (!usageTracker || sessionCostUSD <= 0 || !agentSession) return;
  const agent::CostBreakdown costs = agentSession->CostBreakdownReport();
  usageTracker->RecordSession(sessionCostUSD, costs.InputTokens, costs.OutputTokens);
}

std::string model::SessionID() const {
  return sess ? sess->ID : std::string();
}

std::string model::ResumeSessionID() const {
  return resumeSessionID;
}

std::string model::FinalWorkingDir() const {
  return pendingDirectory.empty() ? workingDir : pendingDirectory;
}

std::pair<std::string, base::Status> model::ForkSession() {
  if (!sess) return {std::string(), base::Fail(base::Errorf("no active session"))};
  // A model that did not go through initModelCommon may have no save state, and the lock below
  // needs one.
  if (!saveState) saveState = std::make_shared<sessionSaveState>();
  std::lock_guard lock(saveState->mu);
  (void)takeQueuedItems(*saveState, *sess);
  base::Status saved = sess->SaveFork();
  // The id is returned even when the save failed, so a caller has to check the status before using
  // it.
  return {sess->ID, std::move(saved)};
}

void model::SetPendingInput(std::string text) {
  pendingInput = std::move(text);
}

void model::SetSubagentProfiles(const std::map<std::string, config::SubagentProfile>& profiles) {
  composer.mention.Profiles = sortedProfileNames(profiles);
}

void model::SetSubagentProfileNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  composer.mention.Profiles = std::move(names);
}

void model::SetPalette(const theme::ColorPalette& palette) {
  theme = theme::DetectThemeWithPalette(palette);
}

void model::SetAutoApprove(bool on) {
  if (!agentDirect) return;
  agentDirect->UpdateSettings([on](agent::SessionSettings& set) { set.AutoApprove = on; });
}

void model::SetToolsConfig(const config::ToolsConfig& cfg) {
  if (!agentDirect) return;
  agentDirect->UpdateSettings([&cfg](agent::SessionSettings& set) { set.ToolsConfig = cfg; });
  // A depth of 0 or less leaves the session's present limit alone; 4 sets it to 4.
  if (cfg.MaxDelegateDepth > 0) agentDirect->SetMaxDelegateDepth(cfg.MaxDelegateDepth);
  agent::SetSubAgentConcurrencyLimit(cfg.SubagentLimit);
}

void model::SetHooks(const config::HooksConfig& hooks) {
  if (!agentDirect) return;
  agentDirect->UpdateSettings([&hooks](agent::SessionSettings& set) { set.Hooks = hooks; });
}

void model::SetProgram(ui::ProgramHandle program) {
  if (cron) cron->SetProgram(std::move(program));
}

void model::SetSaveData(bool on) {
  // The model's own flag is set before the guard, so a remote model keeps it too; only the agent's
  // setting is skipped.
  saveData = on;
  if (!agentDirect) return;
  agentDirect->UpdateSettings([on](agent::SessionSettings& set) { set.SaveData = on; });
}

void model::SetNoIncludeThinking(bool on, int staleness) {
  if (!agentDirect) return;
  agentDirect->UpdateSettings([on, staleness](agent::SessionSettings& set) {
    set.NoIncludeThinking = on;
    set.ThinkingStaleness = staleness;
  });
}

void model::SetCompactionConfig(const config::CompactionConfig& cfg) {
  compactionCfg = cfg;
  if (!agentDirect) return;
  agentDirect->UpdateSettings([&cfg](agent::SessionSettings& set) { set.CompactionCfg = cfg; });
}

void model::SetCacheMissConfig(const config::CacheMissConfig& cfg) {
  if (!agentDirect) return;
  agentDirect->UpdateSettings([&cfg](agent::SessionSettings& set) { set.CacheMissCfg = cfg; });
}

void model::SetVimMode(bool on) {
  composer.vim.enabled = on;
  // Switching in either direction starts from a known mode, and clearing the buffer drops a
  // half-typed command.
  composer.vim.mode = on ? vimMode::Normal : vimMode::Insert;
  composer.vim.buffer.clear();
}

void model::SetNotifyMode(NotifyMode mode) {
  if (notifier) notifier->mode = mode;
}

void model::SetNotificationConfig(const config::NotificationConfig& cfg) {
  if (notifier) notifier->config = cfg;
}

}  // namespace lumect::tui
