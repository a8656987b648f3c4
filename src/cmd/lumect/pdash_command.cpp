/*
 * Runs a pipeline of agents over a tasks file, under a dashboard or as printed log lines. The
 * command finds and parses the workflow file, opens the tracker it describes and builds one
 * orchestrator from both; a failure in these steps ends the command before the orchestrator is
 * built. With the dashboard, the calling thread draws while the orchestrator runs on a second one.
 * In headless mode the orchestrator has the calling thread, and a second one prints its events.
 */
#include "cmd/lumect/pdash_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "crash/crash.h"
#include "git/git.h"
#include "pdash/runner.h"
#include "pdash/tui/dashboard.h"

namespace lumect::cli {
namespace {

constexpr std::string_view kPdashLongHelp =
    "Launches the pdash orchestrator: monitors a task file, claims work, runs autonomous agent "
    "sessions in isolated worktrees, and displays live progress.\n\n"
    "Its agents approve every tool call themselves and work in git worktrees of the repository "
    "(under .claude/worktrees, on branches named pdash-<task id>); a run that committed pushes "
    "its branch to origin.";

// A directory counts as existing too, and any failure of stat, a denied folder included, counts as
// missing.
bool statOK(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

RunResult runPdash(const ParsedCommand& cmd) {
  auto workflowPath = findPdashWorkflow(cmd.args);
  if (!workflowPath) return base::Status(base::Fail(std::move(workflowPath).error()));
  auto wf = pdash::ParseConfigFile(*workflowPath);
  if (!wf) return base::Status(base::Fail(base::Wrap(std::move(wf).error(), "parsing config")));
  // The override must come before the runner and the orchestrator are built, since both are given
  // wf->config there. The flag's default of 0 keeps the configured number.
  if (int64_t n = flagInt(cmd, "max-concurrent"); n > 0)
    wf->config.Orchestrator.MaxConcurrent = static_cast<int>(n);
  auto cwd = base::Abs(".");
  std::string here = cwd ? *cwd : std::string(".");
  std::string repoDir = git::RepoRoot(here);
  if (repoDir.empty()) repoDir = here;
  auto tracker = createPdashTracker(wf->config, *workflowPath);
  if (!tracker) return base::Status(base::Fail(std::move(tracker).error()));

  auto runner = std::make_shared<pdash::AgentRunner>(wf->config, repoDir);
  auto orch = pdash::Orchestrator::New(
      {.cfg = wf->config,
       .tracker = *tracker,
       .promptTmpl = wf->prompt,
       .repoDir = repoDir,
       .events = std::make_shared<pdash::EventChannel>(pdash::kEventChannelSize),
       .runner = runner});
  base::InterruptContext interrupt(base::Context::Background());
  const base::Context& ctx = interrupt.Ctx();
  if (flagBool(cmd, "headless")) return runPdashHeadless(ctx, orch, stdout);

  // A child of the interrupt's context, so the loop is told to stop either by an interrupt or by
  // stopLoop once the dashboard returns. That call must precede the join, which would otherwise
  // wait on a loop nobody had stopped.
  auto [loopCtx, stopLoop] = base::WithCancel(ctx);
  std::thread loop([orch, loopCtx = loopCtx] {
    crash::Guard([&] {
      auto st = orch->Run(loopCtx);
      // An error that comes after the context is done belongs to the stop and is not logged.
      if (!st && !loopCtx.IsDone()) base::LogError("orchestrator error", {{"error", st.error()}});
    });
  });
  auto st = pdash::tui::RunDashboard(orch, ctx);
  stopLoop();
  loop.join();
  return st;
}

}  // namespace

base::Result<std::string> findPdashWorkflow(const std::vector<std::string>& args) {
  if (!args.empty()) return args[0];
  for (auto name : pdash::kWorkflowFileNames) {
    if (statOK(std::string(name))) return std::string(name);
  }
  return base::Failf("no config file found (looked for pdash.md, PDASH.md, VANTREL.md)");
}

base::Result<std::shared_ptr<pdash::LocalTracker>> createPdashTracker(
    const pdash::Config& cfg, const std::string& workflowPath) {
  if (cfg.Tracker.Kind != "local")
    return base::Failf("unsupported tracker kind: {} (supported: local)",
                       base::Quote(cfg.Tracker.Kind));
  std::string path =
      cfg.Tracker.Path.empty() ? std::string(pdash::kDefaultTasksFile) : cfg.Tracker.Path;
  if (!path.starts_with("/")) {
    auto slash = workflowPath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : workflowPath.substr(0, slash);
    if (dir.empty()) dir = "/";
    path = base::Join(dir, path);
  }
  if (!statOK(path)) return base::Failf("tasks file not found: {}", path);
  return std::make_shared<pdash::LocalTracker>(path);
}

// A log event without text gives no line, while a failure without text is still printed, with
// "<nil>" as its reason.
std::string pdashHeadlessLine(const pdash::OrchestratorEvent& ev) {
  using enum pdash::OrchestratorEventType;
  switch (ev.Type) {
    case EventTaskClaimed:
      return fmt::format("[CLAIMED] task {}\n", ev.TaskID);
    case EventTaskStarted:
      return fmt::format("[STARTED] task {}\n", ev.TaskID);
    case EventTaskLog:
      if (const auto* line = std::get_if<std::string>(&ev.Data))
        return fmt::format("[{}] {}\n", ev.TaskID, *line);
      return {};
    case EventTaskDone:
      return fmt::format("[DONE] task {}\n", ev.TaskID);
    case EventTaskFailed: {
      const auto* err = std::get_if<std::string>(&ev.Data);
      return fmt::format("[FAILED] task {}: {}\n", ev.TaskID, err ? *err : std::string("<nil>"));
    }
    default:
      return {};
  }
}

base::Status runPdashHeadless(const base::Context& ctx,
                              const std::shared_ptr<pdash::Orchestrator>& orch, std::FILE* out) {
  auto events = orch->EventsPtr();
  std::thread printer([events, out] {
    for (;;) {
      // Waits on the background context, not on ctx, so that an interrupt does not end the
      // printing while cancelled runs still send their last events.
      auto ev = events->Recv(base::Context::Background());
      if (!ev) return;
      std::string line = pdashHeadlessLine(*ev);
      if (line.empty()) continue;
      std::fwrite(line.data(), 1, line.size(), out);
      std::fflush(out);
    }
  });
  auto st = orch->Run(ctx);
  // The runs were cancelled with the context: their ends are printed before the command ends.
  orch->WaitForRuns();
  // Closing the channel is what makes Recv come back empty and the printer return; the join
  // depends on it.
  events->Close();
  printer.join();
  return st;
}

CommandSpec pdashCmd() {
  CommandSpec spec;
  spec.name = "pdash";
  spec.shortHelp = "Parallel agent dashboard";
  spec.longHelp = std::string(kPdashLongHelp);
  spec.run = runPdash;
  spec.argCount = ArgCount{0, 1};
  spec.argsUsage = "[config-file]";
  spec.flags = {
      {"max-concurrent", 0, FlagSpec::Kind::Int, "0", "Override max concurrent agents"},
      {"headless", 0, FlagSpec::Kind::Bool, "false", "Run without TUI (log to stdout)"},
  };
  return spec;
}

}  // namespace lumect::cli
