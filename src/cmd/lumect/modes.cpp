#include "cmd/lumect/modes.h"

#include <unistd.h>

#include "app/agent.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "cmd/lumect/acp_mode.h"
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

base::Status notInThisBuild(std::string_view what) {
  return base::Failf("{} is not available in this build", what);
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
// starts once the agent is assembled (app::Assemble), after the threads of the start-up.
void startBesideTheRun(const ParsedCommand& cmd) {
  recoverInterruptedWork();
  if (auto dir = app::ResolveWorkingDir(flagStr(cmd, "cwd"))) git::PrefetchContext(*dir);
}

RunResult runExec(const ParsedCommand& cmd) {
  startBesideTheRun(cmd);
  return runHeadless(cmd);
}

bool isHeadlessMode(const ParsedCommand& cmd) {
  return !flagStr(cmd, "prompt").empty() || isStdinPipe();
}

RunResult runTUI(const ParsedCommand& cmd) {
  // Before anything else, which might write to standard output: it is the editor's stream.
  if (flagBool(cmd, "acp")) return runACP(cmd);
  removeResumeHook();
  startBesideTheRun(cmd);
  if (flagBool(cmd, "serve")) return runServe(cmd);
  if (!flagStr(cmd, "connect").empty()) {
    return notInThisBuild("--connect (the remote agent client)");
  }
  if (isHeadlessMode(cmd)) return runHeadless(cmd);
  return runFullScreen(cmd);
}

}  // namespace lumect::cli
