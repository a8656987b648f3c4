#include "cmd/lumect/modes.h"

#include <unistd.h>

#include "app/agent.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "cmd/lumect/acp_mode.h"
#include "cmd/lumect/connect_mode.h"
#include "cmd/lumect/fullscreen_mode.h"
#include "cmd/lumect/headless.h"
#include "cmd/lumect/serve_mode.h"
#include "cmd/lumect/shell_integration.h"
#include "git/git.h"
#include "runlog/runlog.h"
#include "session/session.h"
#include "session/trace.h"

namespace lumect::cli {
namespace {

bool isStdinPipe() {
  return !::isatty(0);
}

}  // namespace

// On a thread of its own, beside the start of the run: it only closes the runs of processes that
// are gone (a live run's folder is locked, which it respects) and removes their temporary files,
// so nothing of this run waits for it; the program joins it before it ends.
void recoverInterruptedWork() {
  base::StartOwnedThread([] {
    runlog::Store ledger;
    auto recovered = ledger.Recover();
    if (recovered.err) base::LogError("recovering interrupted runs", {{"error", *recovered.err}});
    session::Store::Default().RemoveAbandonedTempFiles();
    session::InterruptAbandonedSubAgentTraces(session::Store::Default());
  });
}

// The work that runs beside a run's start-up. The HTTP library's load, when the run needs it,
// starts once the agent is assembled (app::Assemble), after the threads of the start-up. The
// headless run starts the recovery once its first request has left (runHeadless): on two cores
// it would otherwise compete with that request's preparation, which does not depend on it.
void startBesideTheRun(const ParsedCommand& cmd, bool recoverNow) {
  if (recoverNow) recoverInterruptedWork();
  if (auto dir = app::ResolveWorkingDir(flagStr(cmd, "cwd"))) git::PrefetchContext(*dir);
}

RunResult runExec(const ParsedCommand& cmd) {
  startBesideTheRun(cmd, false);
  return runHeadless(cmd, recoverInterruptedWork);
}

bool isHeadlessMode(const ParsedCommand& cmd) {
  return !flagStr(cmd, "prompt").empty() || isStdinPipe();
}

RunResult runTUI(const ParsedCommand& cmd) {
  // Before anything else, which might write to standard output: it is the editor's stream.
  if (flagBool(cmd, "acp")) return runACP(cmd);
  removeResumeHook();
  const std::string connect =
      flagBool(cmd, "serve") ? std::string() : connectTarget(cmd, !isHeadlessMode(cmd));
  const bool headless = !flagBool(cmd, "serve") && connect.empty() && isHeadlessMode(cmd);
  startBesideTheRun(cmd, !headless);
  if (flagBool(cmd, "serve")) return runServe(cmd);
  if (!connect.empty()) return runConnect(cmd, connect);
  if (headless) return runHeadless(cmd, recoverInterruptedWork);
  return runFullScreen(cmd);
}

}  // namespace lumect::cli
