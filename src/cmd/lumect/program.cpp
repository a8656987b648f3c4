#include "cmd/lumect/program.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/process_threads.h"
#include "cmd/lumect/headless.h"
#include "cmd/lumect/info_commands.h"
#include "cmd/lumect/isolation.h"
#include "cmd/lumect/modes.h"
#include "cmd/lumect/pdash_command.h"
#include "cmd/lumect/pprof.h"
#include "cmd/lumect/probe.h"
#include "cmd/lumect/resume_exec.h"
#include "cmd/lumect/root_command.h"
#include "cmd/lumect/save_tokens_command.h"
#include "cmd/lumect/session_commands.h"
#include "cmd/lumect/shell_integration.h"
#include "cmd/lumect/startup.h"
#include "cmd/lumect/timing.h"
#include "cmd/lumect/trust_command.h"
#include "cmd/lumect/update_command.h"
#include "provider/anthropic/anthropic.h"
#include "provider/bedrock/bedrock.h"
#include "provider/codex/codex.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "tui/screen/stdin_capture.h"

namespace lumect::cli {
namespace {

constexpr std::string_view kExecLongHelp =
    "Run lumect without the TUI: a single agent turn-loop that prints\n"
    "the result to stdout and exits.\n"
    "\n"
    "Examples:\n"
    "  lumect exec --prompt \"summarize main.go\" -o json\n"
    "  echo \"what does this do?\" | lumect exec\n"
    "  lumect exec --prompt \"fix the failing test\" --max-turns 5\n"
    "  lumect exec --resume <id> --prompt \"continue\"\n"
    "\n"
    "Output formats:\n"
    "  text  Streaming text to stdout (default)\n"
    "  json  Structured {\"result\", \"tokens\", \"turns\"} on completion";

// Restores the terminal however Main is left.
struct TerminalRestorer {
  ~TerminalRestorer() { tui::RestoreTerminal(); }
};

// A signal that ends the process still leaves the terminal as the user had it: Ctrl+C during the
// start-up or a maintenance command (its echo switched off) too. Modes that take SIGINT for
// themselves install their own handler over this one.
void restoreAndRaise(int sig) {
  tui::RestoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void restoreTerminalOnSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction sa {};
    sa.sa_handler = restoreAndRaise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// An adapter's factory that gives it the clock of the waits before retries.
template <typename Adapter, typename Options>
void registerWithRetryClock(const std::string& type) {
  provider::Register(
      type, [](const provider::Config& cfg) -> base::Result<std::shared_ptr<provider::Provider>> {
        Options opts;
        opts.clock = &RetryClock();
        auto adapter = Adapter::New(cfg, std::move(opts));
        if (!adapter) return base::Fail(std::move(adapter.error()));
        return std::shared_ptr<provider::Provider>(std::move(*adapter));
      });
}

void registerProviders(bool scaledRetryWaits) {
  provider::openai::Register();
  provider::anthropic::Register();
  provider::codex::Register();
  provider::bedrock::Register();
  if (scaledRetryWaits) {
    registerWithRetryClock<provider::openai::OpenAI, provider::openai::Options>("openai");
    registerWithRetryClock<provider::anthropic::Anthropic, provider::anthropic::Options>(
        "anthropic");
    registerWithRetryClock<provider::codex::Codex, provider::codex::Options>("codex");
    registerWithRetryClock<provider::bedrock::Bedrock, provider::bedrock::Options>("bedrock");
  }
  // After the adapters, so a preset only gets a factory of its own when none is registered.
  provider::RegisterPresets();
}

RootSpec rootSpec() {
  RootSpec spec;
  spec.run = runTUI;
  spec.commands = {
      {"config", "Show configuration paths and current settings", "", configCmd},
      {"doctor", "Run environment diagnostics",
       "Check that your environment is properly configured for lumect: API keys, tools, storage, "
       "terminal capabilities.",
       doctorCmd},
      {"exec", "Run a non-interactive one-shot agent session (CI/scripting)",
       std::string(kExecLongHelp), runExec},
      exportCmd(),
      historyCmd(),
      pdashCmd(),
      probeCmd(),
      purgeCmd(),
      sandboxCmd(),
      saveTokensCommand(),
      {"trust", "Trust the working folder's project settings (.lumect)", "", trustCmd},
      updateCommand(),
      {"version", "Print the version", "", versionCmd},
  };
  registerFlagCompletions(spec);
  return spec;
}

}  // namespace

int Main(int argc, char** argv) {
  // Destroyed last: the helpers of the process (the timer thread, the memory watch, writers, the
  // statistics endpoint) stop and are joined once the command has ended.
  base::ProcessThreadsScope processThreads;
  SetRunningName(RunningNameFor(argc > 0 ? argv[0] : ""));
  rememberStartPath(argc > 0 ? argv[0] : nullptr);
  base::IgnoreSigpipe();
  setMemoryLimit();
  bool completion = IsCompletionRequest(argc, argv);
  TerminalRestorer restorer;
  // A fault ends the process through terminate: the terminal still gets its settings back.
  static std::terminate_handler previous = nullptr;
  previous = std::set_terminate([] {
    tui::RestoreTerminal();
    if (previous) previous();  // the runtime's own message about the fault
    std::abort();
  });
  if (!completion) {
    tui::InitStdinCapture();
    restoreTerminalOnSignals();
  }
  registerProviders(applyTimingSettings());

  startPprofIfEnabled();
  RootSpec spec = rootSpec();
  if (!completion) ensureCompletions();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Execute(spec, args, std::cout, std::cerr);
}

}  // namespace lumect::cli
