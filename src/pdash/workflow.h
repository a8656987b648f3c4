// The workflow file: a YAML front matter block between "---" lines that chooses the tracker, the
// orchestrator's pace and the agents' model, followed by the prompt template that turns a task
// into the first prompt of its agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pdash/task.h"
#include "pdash/text_template.h"

namespace lumect::pdash {

// The names the command looks for, in this order, when no workflow file is given.
inline constexpr std::string_view kWorkflowFileNames[] = {"pdash.md", "PDASH.md", "VANTREL.md"};
inline constexpr std::string_view kDefaultTasksFile = "pdash-tasks.yaml";

struct TrackerConfig {
  std::string Kind;
  std::string Path;
  int64_t Project = 0;
  std::string Repo;
  std::vector<std::string> ActiveStates;
  std::vector<std::string> TerminalStates;
};

struct OrchestratorConfig {
  std::chrono::nanoseconds PollInterval{0};
  int MaxConcurrent = 0;
  // Above 0: most model inferences of one run; below 0: no limit.
  int MaxTurns = 0;
};

struct AgentConfig {
  std::string Provider;
  std::string Model;
};

struct Config {
  TrackerConfig Tracker;
  OrchestratorConfig Orchestrator;
  AgentConfig Agent;
};

inline constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(30);
inline constexpr int kDefaultMaxConcurrent = 5;
inline constexpr int kDefaultMaxTurns = 20;

struct Workflow {
  Config config;
  std::shared_ptr<const tmpl::Template> prompt;
};

// Reads the whole file and parses it ("reading config file: ..." when it cannot be read).
base::Result<Workflow> ParseConfigFile(const std::string& path);
// The file's bytes: front matter, defaults for the values left at 0, and the template "prompt".
// A poll_interval below zero is refused: the poll ticker needs a positive period.
base::Result<Workflow> ParseConfig(std::string_view data);

// The data of the template: {Issue: the task, Attempt}.
tmpl::Value PromptData(const Task& task, int attempt);
base::Result<std::string> RenderPrompt(const tmpl::Template& prompt, const Task& task, int attempt);

}  // namespace lumect::pdash
