#include "pdash/runner.h"

#include <optional>

#include "agent/events.h"
#include "agent/local_controls.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/load.h"
#include "git/git.h"
#include "git/worktree.h"
#include "prompts/prompts.h"
#include "provider/registry.h"
#include "tools/environment.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/lsp_tool.h"
#include "tools/read_file.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"
#include "tools/think_tool.h"
#include "tools/write_file.h"

namespace lumect::pdash {

namespace {

using namespace std::chrono_literals;

// How long a run waits for a cancelled turn to end before it tidies up anyway.
constexpr auto kTurnEndWait = 30s;

std::string errorText(const agent::Event& ev) {
  if (const auto* s = ev.As<std::string>()) return *s;
  if (const auto* e = ev.As<base::Error>()) return e->Text();
  return {};
}

// The commit a worktree starts from, so that "has new commits" does not depend on the name of
// the repository's main branch.
std::string HeadCommit(const std::string& dir) {
  base::Command cmd{.argv = {"git", "rev-parse", "HEAD"}, .dir = dir};
  auto out = base::Output(base::Context::Background(), std::move(cmd));
  if (!out || !out->Check()) return {};
  return std::string(base::TrimSpace(out->stdOut));
}

}  // namespace

base::Status pushBranch(const base::Context& ctx, const std::string& worktree,
                        const std::string& branch) {
  base::Command cmd{.argv = {"git", "push", "-u", "origin", branch}, .dir = worktree};
  cmd.Unsetenv("GIT_DIR").Unsetenv("GIT_WORK_TREE").Unsetenv("GIT_INDEX_FILE");
  auto out = base::CombinedOutput(ctx, std::move(cmd));
  if (!out) return base::Fail(std::move(out).error());
  if (auto st = out->Check(); !st)
    return base::Fail(base::Wrap(std::move(st).error(), std::string(base::TrimSpace(out->stdOut))));
  return base::Ok();
}

base::Status AgentRunner::Run(const base::Context& ctx, const Task& task, const std::string& prompt,
                              EventChannel& events) {
  const std::string name = "pdash-" + task.ID;
  auto created = git::CreateWorktree(repoDir_, name);
  if (!created) return base::Fail(base::Wrap(std::move(created).error(), "creating worktree"));
  const std::string wt = *created;
  const std::string start = HeadCommit(wt);

  auto log = [&](std::string line) {
    // Waits for room: the front end sees every line of a run.
    (void)events.Send(
        ctx, OrchestratorEvent{OrchestratorEventType::EventTaskLog, task.ID, std::move(line)});
  };
  auto noteLater = [&](std::string line) {
    // The run context may have ended by now; a clean-up note waits a little, not for ever.
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    (void)events.Send(
        c, OrchestratorEvent{OrchestratorEventType::EventTaskLog, task.ID, std::move(line)});
    cancel();
  };
  // Whether the worktree's branch went past its start; nullopt when git cannot say.
  auto newCommits = [&]() -> std::optional<bool> {
    if (start.empty()) return std::nullopt;
    return git::NewCommits(wt, start);
  };

  std::shared_ptr<agent::LocalControls> session;
  auto shell = std::make_shared<tools::ShellTool>();
  bool turnRunning = false;
  auto [turnCtx, cancelTurn] = base::WithCancel(ctx);

  // Runs last, however the run ends. Work is never thrown away: uncommitted changes keep the
  // worktree, and commits (or a check that failed) keep the branch.
  auto cleanUp = [&] {
    if (session) {
      if (turnRunning) {
        cancelTurn();
        auto [waitCtx, cancelWait] = base::WithTimeout(base::Context::Background(), kTurnEndWait);
        for (;;) {
          auto ev = session->Events().Recv(waitCtx);
          if (!ev || (ev->Type == agent::EventTurnDone && !ev->IsSubAgent())) break;
        }
        cancelWait();
      }
      session->Close();
    }
    // The run's shells end with it, before git looks at what they left.
    (void)shell->Close();
    cancelTurn();
    auto dirty = git::UncommittedChanges(wt);
    if (dirty.value_or(true)) {
      noteLater(fmt::format("[pdash] worktree kept at {}: {}", wt,
                            dirty ? "it has uncommitted changes" : "its state could not be read"));
      return;
    }
    if (newCommits().value_or(true)) {
      (void)git::RemoveWorktreeKeepBranch(repoDir_, wt);
    } else {
      (void)git::RemoveWorktree(repoDir_, wt);
    }
  };

  auto result = [&]() -> base::Status {
    auto cfg = config::Load();
    provider::Config prov;
    prov.Type = cfg_.Agent.Provider;
    prov.ModelID = cfg_.Agent.Model;
    if (cfg) {
      if (prov.APIKey.empty()) prov.APIKey = cfg->Provider.APIKey;
      if (prov.BaseURL.empty()) prov.BaseURL = cfg->Provider.BaseURL;
      if (prov.Region.empty()) prov.Region = cfg->Provider.Region;
    }
    auto model = provider::New(prov);
    if (!model) return base::Fail(base::Wrap(std::move(model).error(), "creating provider"));

    auto registry = tools::NewRegistry(
        {std::make_shared<tools::ShellTool>(), std::make_shared<tools::ReadTool>(),
         std::make_shared<tools::WriteTool>(), std::make_shared<tools::EditTool>(),
         std::make_shared<tools::GlobTool>(), std::make_shared<tools::GrepTool>(),
         tools::NewLSPTool(), std::make_shared<tools::ThinkTool>()});
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->Dir = wt;
    if (cfg) {
      env->AllowedPaths = cfg->Tools.AllowedPaths;
      env->ShellSandbox = cfg->Tools.SandboxShell;
    }
    session = agent::NewLocalSession(*model, registry, env,
                                     prompts::DefaultSystemForRegistry(wt, registry.get()));
    session->SetProviderConfig(prov);
    session->UpdateSettings([&](agent::SessionSettings& s) {
      s.AutoApprove = true;
      if (cfg) {
        s.ToolsConfig = cfg->Tools;
        s.Hooks = cfg->Hooks;
        s.CompactionCfg = cfg->Compaction;
        s.CacheMissCfg = cfg->CacheMiss;
      }
    });

    session->Prompt(turnCtx, prompt);
    turnRunning = true;
    int inferences = 0;
    for (;;) {
      auto ev = session->Events().Recv(base::Context::Background());
      if (!ev) {
        turnRunning = false;
        return base::Ok();
      }
      switch (ev->Type) {
        case agent::EventMessageDelta:
          if (const auto* m = ev->As<agent::MessageData>(); m && !m->Delta.empty()) log(m->Delta);
          break;
        case agent::EventToolCallStart:
          if (const auto* t = ev->As<agent::ToolCallData>()) log(fmt::format("[tool] {}", t->Name));
          break;
        case agent::EventToolResult:
          if (const auto* t = ev->As<agent::ToolCallData>()) {
            log(fmt::format("[tool] {} -> {}", t->Name,
                            t->Error.empty() ? std::string("ok") : "error: " + t->Error));
          }
          break;
        case agent::EventInferenceEnd:
          ++inferences;
          if (cfg_.Orchestrator.MaxTurns > 0 && inferences >= cfg_.Orchestrator.MaxTurns)
            return base::Failf("max turns ({}) reached", cfg_.Orchestrator.MaxTurns);
          break;
        case agent::EventError:
          if (!ev->IsSubAgent()) return base::Failf("agent error: {}", errorText(*ev));
          break;
        case agent::EventApprovalRequest:
          // The session approves every call itself; one that still asks is approved, as the
          // pipeline promises, rather than holding the slot.
          if (const auto* req = ev->As<agent::ApprovalRequest>(); req && req->Respond)
            (void)req->Respond->TrySend(agent::ApprovalResponse{.Approved = true});
          break;
        case agent::EventUserQuestion:
          // Nobody is there to answer: dismiss at once and say so, instead of holding the slot.
          if (const auto* q = ev->As<agent::UserQuestionRequest>()) {
            if (q->Respond)
              (void)q->Respond->TrySend(agent::UserQuestionResponse{.Dismissed = true});
            log(fmt::format("[question dismissed] {}", q->Question));
          }
          break;
        case agent::EventSteeringRequest:
          if (const auto* s = ev->As<agent::SteeringRequest>(); s && s->Reply)
            (void)s->Reply->TrySend(false);
          break;
        case agent::EventTurnDone: {
          if (ev->IsSubAgent()) break;
          turnRunning = false;
          // A cancelled run is no success, and what it left is not pushed.
          if (ctx.IsDone()) return base::Failf("cancelled");
          if (newCommits().value_or(false)) {
            if (auto st = pushBranch(ctx, wt, name); !st)
              return base::Fail(base::Wrap(std::move(st).error(), "pushing branch"));
          }
          return base::Ok();
        }
        default:
          break;
      }
    }
  }();
  cleanUp();
  return result;
}

}  // namespace lumect::pdash
