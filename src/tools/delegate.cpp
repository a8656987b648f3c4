/*
 * Builds four tools that consist of little more than a name, a description and a parameter list.
 * Their Run methods all fail through NotHere, so a call that gets as far as Run starts no
 * sub-agent. The classes stay in the unnamed namespace and are reached through the factories at
 * the end, which hand them out as ToolPtr. The single piece of state is the web flag of delegate,
 * set at construction and read by both Description and Params so that the two texts agree. The
 * team tools are linked by the ID that team_create promises and that the status and result tools
 * require.
 */
#include "tools/delegate.h"

namespace lumect::tools {

namespace {

// Run of a tool that the agent layer handles by name.
base::Result<ResultPtr> NotHere(std::string_view name) {
  // For "team_status" the text becomes "team_status tool must be executed by the agent layer". The
  // unit test compares this sentence exactly, so a change of wording has to be made there too.
  return base::Failf("{} tool must be executed by the agent layer", name);
}

// Fields not named in the initializer, such as Items, keep their defaults. The strings come in by
// value and are moved on, which suits both literals and texts put together at run time.
Param StringParam(std::string name, bool required, std::string description) {
  return Param{.Name = std::move(name),
               .Type = ParamType::String,
               .Description = std::move(description),
               .Required = required};
}

class DelegateTool : public Tool {
 public:
  explicit DelegateTool(bool webEnabled) : webEnabled_(webEnabled) {}

  std::string Name() const override { return "delegate"; }

  std::string Description() const override {
    // The explicit std::string is needed because the conditional yields a plain character pointer,
    // and two pointers cannot be added. The parentheses around the conditional matter as well,
    // since + binds tighter than ?:. With the flag off the text ends in "(no write/edit, but has
    // shell access).".
    return std::string(
               "Delegate a task to an independent sub-agent that runs with its own context. Use "
               "for parallel research, independent investigations, or work that doesn't need "
               "your full conversation history. The sub-agent starts fresh. Returns the "
               "sub-agent's summary when done. Multiple delegate calls in the same turn run in "
               "parallel. Set type to \"explore\" for read-only codebase exploration (no "
               "write/edit, but has ") +
           (webEnabled_ ? "shell and web access" : "shell access") + ").";
  }

  std::vector<Param> Params() const override {
    // The two lists differ only in web_search and web_fetch. The chosen one is inserted into the
    // description of "type" below and has to tell the same story as the ending of Description.
    std::string exploreTools = webEnabled_
                                   ? "read_file, glob, grep, shell, web_search, web_fetch, think"
                                   : "read_file, glob, grep, shell, think";
    // Only task and name are required; the other five may be left out. Order counts for the unit
    // test, which expects seven entries and finds "type" at index 2.
    return {
        StringParam("task", true,
                    "A detailed description of what the sub-agent should do. Include all "
                    "necessary context since it starts with a fresh conversation."),
        StringParam("name", true,
                    "A concise, task-specific session title (6-8 words max). Summarize the "
                    "objective; do not copy a URL or the beginning of the prompt. Displayed in "
                    "the session sidebar. Example: \"Investigate failing auth middleware test "
                    "failures\"."),
        StringParam("type", false,
                    "Sub-agent type. \"general\" (default) has full tool access. \"explore\" "
                    "restricts to read-only tools (" +
                        exploreTools +
                        ") — use for codebase exploration, research, and investigation where no "
                        "file changes are needed."),
        StringParam("profile", false,
                    "Optional named provider profile from subagent_profiles (for example, "
                    "\"luna\"). The user may also select it in natural language with $username, "
                    "such as \"launch a subagent $luna\"."),
        StringParam("provider", false,
                    "Optional provider preset or saved connection name (for example codex, "
                    "openrouter, openrouter(free), anthropic). Uses configured credentials; "
                    "never supply keys. Omit to inherit this session's connection. Explicit "
                    "fields override profile settings."),
        StringParam("model", false,
                    "Optional exact model ID (for example gpt-5.6-sol or vendor/model). No named "
                    "profile is required. Omit to inherit the selected connection's model."),
        StringParam("effort", false,
                    "Optional reasoning effort: none, minimal, low, medium, high, xhigh, or max. "
                    "Must be supported by the selected model."),
    };
  }

  // The arguments are left unnamed because the outcome does not depend on them: even a complete,
  // well-formed call gets the failure.
  base::Result<ResultPtr> Run(const base::Context&, Environment&, const Args&) override {
    return NotHere("delegate");
  }

 private:
  // Being const, the flag cannot follow a later change of the web tools. A new DelegateTool has to
  // be built and registered in place of the old one.
  const bool webEnabled_;
};

class TeamCreateTool : public Tool {
 public:
  std::string Name() const override { return "team_create"; }
  std::string Description() const override {
    return "Create a team of sub-agents that execute tasks in parallel. Each task spawns an "
           "independent sub-agent. Use for parallel research, investigation, or work that can be "
           "split into independent pieces. Returns a team ID that can be used with team_status "
           "and team_result.";
  }
  std::vector<Param> Params() const override {
    // Schema for one element of the tasks array, written by hand as JSON because Param describes
    // the array itself and takes the shape of its elements through Items.
    base::Json items = base::Json::object();
    items["type"] = "object";
    items["properties"] = base::Json::object();
    items["properties"]["description"] = {{"type", "string"},
                                          {"description", "Short label for this task."}};
    items["properties"]["prompt"] = {{"type", "string"},
                                     {"description", "Full instructions for the sub-agent."}};
    // These names must match the keys set under "properties" above. Both are listed, so a task
    // with a prompt but no label does not satisfy the schema.
    items["required"] = base::Json::array({"description", "prompt"});
    // The local items is moved into the second parameter, so it must not be used after this
    // statement.
    return {
        StringParam("name", true, "A short name for the team (e.g. \"research-team\")."),
        Param{.Name = "tasks",
              .Type = ParamType::Array,
              .Description = "Array of tasks. Each task has \"description\" (short label) and "
                             "\"prompt\" (full instructions for the sub-agent).",
              .Required = true,
              .Items = std::move(items)},
    };
  }
  base::Result<ResultPtr> Run(const base::Context&, Environment&, const Args&) override {
    return NotHere("team_create");
  }
};

class TeamStatusTool : public Tool {
 public:
  std::string Name() const override { return "team_status"; }
  std::string Description() const override {
    return "Check the current status of a team and all its tasks. Shows which tasks are "
           "running, completed, or failed.";
  }
  std::vector<Param> Params() const override {
    // Same key and wording as in TeamResultTool, so the model can pass one ID to either tool
    // unchanged.
    return {StringParam("team_id", true, "The team ID returned by team_create.")};
  }
  base::Result<ResultPtr> Run(const base::Context&, Environment&, const Args&) override {
    return NotHere("team_status");
  }
};

class TeamResultTool : public Tool {
 public:
  std::string Name() const override { return "team_result"; }
  std::string Description() const override {
    return "Get the results from a team's tasks. Works on completed teams or returns partial "
           "results for teams still in progress. Each task's result or error is included.";
  }
  std::vector<Param> Params() const override {
    return {StringParam("team_id", true, "The team ID returned by team_create.")};
  }
  base::Result<ResultPtr> Run(const base::Context&, Environment&, const Args&) override {
    return NotHere("team_result");
  }
};

}  // namespace

// Each call makes a separate object, and the returned pointer shares its ownership. Two tools with
// different flags can therefore exist side by side, as the golden test relies on.
ToolPtr NewDelegateTool(bool webEnabled) {
  return std::make_shared<DelegateTool>(webEnabled);
}
ToolPtr NewTeamCreateTool() {
  return std::make_shared<TeamCreateTool>();
}
ToolPtr NewTeamStatusTool() {
  return std::make_shared<TeamStatusTool>();
}
ToolPtr NewTeamResultTool() {
  return std::make_shared<TeamResultTool>();
}

}  // namespace lumect::tools
