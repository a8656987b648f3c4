#include "cmd/lumect/fullscreen_mode.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/local_controls.h"
#include "app/agent.h"
#include "base/log.h"
#include "cmd/lumect/fault_handler.h"
#include "cmd/lumect/isolation.h"
#include "cmd/lumect/language.h"
#include "cmd/lumect/mode_log.h"
#include "cmd/lumect/mode_settings.h"
#include "cmd/lumect/resume_exec.h"
#include "cmd/lumect/startup.h"
#include "cmd/lumect/web_tools.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/secrets.h"
#include "environment/runtime.h"
#include "environment/sources.h"
#include "guide/guide.h"
#include "prompts/prompts.h"
#include "provider/registry.h"
#include "session/session.h"
#include "skills/commands.h"
#include "skills/skills.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"
#include "tui/composer/prompt_history.h"
#include "tui/composer/slash_suggest.h"
#include "tui/construct.h"
#include "tui/screen/notifications.h"
#include "tui/screen/stdin_capture.h"
#include "tui/theme/theme.h"
#include "tui/turn/cron.h"
#include "ui/program.h"

namespace lumect::cli {
namespace {

// Runs a clean-up once when the mode returns, unless it already ran.
class OnReturn {
 public:
  explicit OnReturn(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnReturn() { Run(); }
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;
  void Run() {
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

// The settings the configuration and the command line give the model, in the order they apply.
void applySettings(tui::model& m, const ParsedCommand& cmd, const config::Config& cfg,
                   const std::string& pending) {
  if (!pending.empty()) m.SetPendingInput(pending);
  m.SetToolsConfig(cfg.Tools);
  m.SetHooks(cfg.Hooks);
  if (cfg.Tools.DangerousAutoApproveAll) {
    fmt::print(
        stderr,
        "\x1b[33mWARNING: dangerous_auto_approve_all is enabled — all tool approvals will be "
        "bypassed!\x1b[0m\n");
    std::fflush(stderr);
    m.SetAutoApprove(true);
  }
  if (flagBool(cmd, "unsafe-auto-allow")) m.SetAutoApprove(true);
  if (flagBool(cmd, "save-data")) m.SetSaveData(true);
  m.SetCompactionConfig(cfg.Compaction);
  m.SetCacheMissConfig(cfg.CacheMiss);
  if (cfg.NoIncludeThinking) m.SetNoIncludeThinking(true, cfg.ThinkingStaleness);
  if (cfg.VimMode) m.SetVimMode(true);
  m.SetNotificationConfig(cfg.Notifications);
  applyPaletteAndNotifyMode(m, cfg, flagChanged(cmd, "notify") ? flagStr(cmd, "notify") : "");
}

}  // namespace

RunResult runFullScreen(const ParsedCommand& cmd) {
  ModeLog log;
  if (auto st = config::LoadSecrets(); !st) {
    base::LogWarn("failed to load secrets", {{"error", st.error()}});
  }
  auto cfg = config::Load();
  if (!cfg) return base::Status(base::Fail(base::Wrap(cfg.error(), "loading config")));
  initLanguage(*cfg);

  auto prov = app::ApplyInteractiveOverrides(*cfg, {.Model = flagStr(cmd, "model"),
                                                    .Type = flagStr(cmd, "provider"),
                                                    .APIKey = flagStr(cmd, "api-key"),
                                                    .BaseURL = flagStr(cmd, "base-url")});
  if (!prov) return base::Status(base::Fail(std::move(prov.error())));
  auto model = provider::New(*prov);
  if (!model) return base::Status(base::Fail(base::Wrap(model.error(), "creating provider")));

  auto shell = std::make_shared<tools::ShellTool>();
  OnReturn closeShell([shell] { (void)shell->Close(); });
  auto registry = tools::NewRegistry(app::StaticTools(app::ToolSet::FullScreen, shell));
  configureWebTools(cmd, *registry);

  auto workDir = app::ResolveWorkingDir(flagStr(cmd, "cwd"));
  if (!workDir) return base::Status(base::Fail(std::move(workDir.error())));

  // Held until the mode returns: no other lumect writes this session meanwhile.
  session::SessionLock lock;
  std::string announce;
  auto rec = app::OpenPersistedSession(flagStr(cmd, "resume"), flagStr(cmd, "fork"), *prov,
                                       *workDir, lock, announce);
  if (!rec) return base::Status(base::Fail(std::move(rec.error())));
  if (!announce.empty()) {
    fmt::print(stdout, "{}\n", announce);
    std::fflush(stdout);
  }
  auto sess = std::make_shared<session::Session>(std::move(*rec));

  const bool resumed = !flagStr(cmd, "resume").empty();
  const auto worktreeBefore = sess->Worktree;
  const auto sandboxBefore = sess->Sandbox;
  const std::string originalBefore = sess->OriginalDir;
  auto iso = prepareIsolation(cmd, *sess, cfg->Sandbox, *workDir);
  if (!iso) return base::Status(base::Fail(std::move(iso.error())));
  // A resumed record is written again only when its isolation changed: its file holds the rest.
  // A new one without messages does not wait for the disk (the saves after it do).
  const bool changed = sess->Worktree != worktreeBefore || sess->Sandbox != sandboxBefore ||
                       sess->OriginalDir != originalBefore;
  if (!resumed || changed) {
    auto store = session::Store::Default();
    if (auto st = resumed ? store.Save(*sess) : store.SaveFirst(*sess); !st) {
      return base::Status(base::Fail(base::Wrap(st.error(), "saving initial session")));
    }
  }

  auto env = app::NewToolEnvironment(*cfg, iso->AgentDir);
  if (iso->Sandbox) env->Sandbox = std::make_shared<const sandbox::Sandbox>(*iso->Sandbox);
  // The agent works in its worktree: a shell that looked into the user's own checkout does not
  // take it there.
  if (sess->Worktree && !sess->Worktree->Path.empty()) env->ShellFence = iso->AgentDir;
  std::shared_ptr<skills::Registry> skillReg = skills::NewRegistry(iso->AgentDir);
  registry->Add(guide::NewGuideSectionTool());
  config::Config live = *cfg;
  live.Provider = *prov;
  std::vector<std::string> startNotices;
  auto runtime =
      app::StartEnvironmentRuntime(iso->AgentDir, registry, skillReg, live, &startNotices);
  OnReturn closeRuntime([runtime] {
    if (runtime) runtime->Close();
  });
  std::shared_ptr<skills::CommandRegistry> commands = skills::NewCommandRegistry(skillReg);
  std::string systemPrompt = prompts::DefaultSystemForRegistry(iso->AgentDir, registry.get());

  OnReturn restoreTerminal([] { tui::RestoreTerminal(); });
  std::string pending = tui::StopStdinCapture();

  auto agentSession = app::NewLocalAgentSession({.Provider = *model,
                                                 .Registry = registry,
                                                 .Env = env,
                                                 .SystemPrompt = systemPrompt,
                                                 .Delegate = true});
  tui::model m = tui::New(*prov, agentSession, cfg->SubagentProfiles, std::string(kVersion), sess,
                          commands, skillReg);
  applySettings(m, cmd, *cfg, pending);
  for (auto& notice : startNotices) m.appendNotice(tui::itemSystem, std::move(notice));

  auto closeShellNow = [&closeShell] { closeShell.Run(); };
  // The fault handler covers the run and the end of the mode.
  try {
    ui::Program program(m);
    m.SetProgram(program.Handle());
    // Sequences written between frames: the pointer shape over links, the clipboard fallback.
    m.screen.writeRaw = [handle = program.Handle()](std::string bytes) {
      handle.WriteRaw(std::move(bytes));
    };
    base::Status ran = runProgramGuarded(program, closeShellNow);
    // Every way out of the interface, a stop signal's too, ends the repeating prompts: their
    // tasks would otherwise wait on their tickers while the process ends.
    if (m.cron) m.cron->StopAll();
    // A turn left running stops here and hands over its last history, so the session record is
    // complete and no longer written once it is read below.
    if (m.agentDirect) m.agentDirect->Close();
    // Whatever ended the interface (a quit, Esc, an exit word, a stop signal), the usage is
    // recorded and the transcript saved, once.
    m.recordUsage();
    // A stop signal ends the interface the way a quit does; every other failure is the mode's.
    if (!ran && !base::Is(ran.error(), base::ErrorKind::Cancelled)) return ran;

    const std::string resumeID = m.ResumeSessionID();
    if (!resumeID.empty()) {
      // The chosen session runs in its own folder: the checkout it was started in, which an
      // isolated session enters again on its own.
      std::string resumeDir;
      if (auto chosen = session::Store::Default().Load(resumeID)) {
        resumeDir = chosen->OriginalDir.empty() ? chosen->Directory : chosen->OriginalDir;
      }
      if (sess->Worktree) cleanupSessionWorktree(*sess);
      closeShell.Run();
      closeRuntime.Run();
      restoreTerminal.Run();
      // The new process takes this session's lock when it resumes the same session.
      lock.Release();
      return RunResult::Exit(1, execResume(cmd, resumeID, resumeDir).error());
    }
    settleIsolation(cmd, *sess, *iso, m.FinalWorkingDir());
  } catch (...) {
    endOnFault(std::current_exception(), closeShellNow);
  }
  return {};
}

}  // namespace lumect::cli
