// The `pdash` subcommand: the pipeline of autonomous agents over the tasks file, shown on the
// dashboard or, with --headless, printed as log lines.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/lumect/root_command.h"
#include "pdash/orchestrator.h"
#include "pdash/task.h"
#include "pdash/workflow.h"

namespace lumect::cli {

CommandSpec pdashCmd();

// The workflow file: the argument, else the first of pdash.md, PDASH.md and VANTREL.md in the
// current folder that exists.
base::Result<std::string> findPdashWorkflow(const std::vector<std::string>& args);
// The local tracker of the workflow: its tracker kind must be "local", and its tasks file
// (relative to the workflow file's folder) must exist.
base::Result<std::shared_ptr<pdash::LocalTracker>> createPdashTracker(
    const pdash::Config& cfg, const std::string& workflowPath);
// The headless line of an event, or "" for none.
std::string pdashHeadlessLine(const pdash::OrchestratorEvent& ev);
// Prints the events on out while the orchestrator runs on this thread; the context's error once
// it ends.
base::Status runPdashHeadless(const base::Context& ctx,
                              const std::shared_ptr<pdash::Orchestrator>& orch, std::FILE* out);

}  // namespace lumect::cli
