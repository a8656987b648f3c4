// User-configured shell hooks around the agent's work: PreToolUse hooks run before a tool call
// and may veto it, PostToolUse hooks run after it and their output is shown to the model with
// the result, UserPromptSubmit hooks run before a prompt joins the history and their output goes
// in front of it.
//
// Each hook is one `sh -c` command, run synchronously in its own process group with its output
// collected in memory; at the time limit (30 seconds unless the caller gives another) the whole
// group is killed, so a hook that left a child behind holding its output open cannot outlive
// the limit. Hook failures never fail the caller: they become vetoes or bracketed notes.
//
// The turn engine uses them like this for one tool call:
//
//   auto target = agent::HookToolTarget(call.name, call.args);     // sees through invoke_tool
//   auto verdict = agent::RunPreToolHooks(ctx, hooks, target.name, target.args, sessionId);
//   if (agent::AnyHookMatches(hooks.PreToolUse, target.name)) registry->Invalidate({});
//   if (verdict.blocked && call.name != "think") -> result text verdict.message, not run
//   ... run the tool ...
//   text = agent::AppendHookOutput(text,
//       agent::RunPostToolHooks(ctx, hooks, target.name, target.args, sessionId));
//   if (agent::AnyHookMatches(hooks.PostToolUse, target.name)) registry->Invalidate({});
//
// and for a prompt: prompt = agent::PrependHookOutput(RunUserPromptHooks(ctx, hooks, id), prompt),
// invalidating the registry whenever hooks.UserPromptSubmit is not empty.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "tools/tool.h"

namespace lumect::agent {

inline constexpr std::chrono::seconds kHookTimeout{30};

struct HookOptions {
  // How long one hook may run before its process group is killed.
  std::chrono::nanoseconds timeout = kHookTimeout;
};

// Whether the matcher selects the tool: an empty matcher selects every tool; otherwise a
// shell-style pattern over the whole name ('*', '?', "[...]" with ranges and '^', backslash
// escapes; '*' and '?' never match '/'). A malformed pattern selects nothing.
bool matchTool(std::string_view matcher, std::string_view toolName);
// Whether any entry of the list selects the tool; the caller then invalidates the registry,
// since a hook may have changed anything on disk.
bool AnyHookMatches(const std::vector<config::HookEntry>& entries, std::string_view toolName);

// The entries a hook gets on top of the program's environment, as NAME=value:
// CLAUDE_TOOL_NAME, CLAUDE_TOOL_INPUT (compact JSON, keys sorted, "<" ">" "&" escaped),
// CLAUDE_SESSION_ID and, when forTool and the arguments hold a non-empty string "file_path"
// (else "path"), CLAUDE_FILE_PATH.
std::vector<std::string> buildHookEnv(std::string_view toolName, const tools::Args& args,
                                      std::string_view sessionId, bool forTool = true);

struct HookRun {
  std::string output;  // stdout trimmed, or stderr trimmed when stdout is blank
  int status = 0;      // exit code; -1 when a signal (the time limit included) ended it
  std::optional<base::Error> error;  // the hook could not be run at all
};
// Runs one command through `sh -c` with the extra NAME=value entries.
HookRun runHook(const base::Context& ctx, const std::string& command,
                const std::vector<std::string>& extraEnv, const HookOptions& options = {});

struct PreToolVerdict {
  bool blocked = false;
  std::string message;  // the result text of a blocked call
};
// Runs the matching PreToolUse hooks in order; the first that fails or exits non-zero blocks.
PreToolVerdict RunPreToolHooks(const base::Context& ctx, const config::HooksConfig& hooks,
                               std::string_view toolName, const tools::Args& args,
                               std::string_view sessionId, const HookOptions& options = {});
// Runs the matching PostToolUse hooks in order; their outputs (and bracketed errors) joined by
// "\n", whatever their exit status.
std::string RunPostToolHooks(const base::Context& ctx, const config::HooksConfig& hooks,
                             std::string_view toolName, const tools::Args& args,
                             std::string_view sessionId, const HookOptions& options = {});
// Runs every UserPromptSubmit hook in order, matcher ignored; outputs joined by "\n".
std::string RunUserPromptHooks(const base::Context& ctx, const config::HooksConfig& hooks,
                               std::string_view sessionId, const HookOptions& options = {});

// The tool name and arguments the hooks see for a call: the call's own, except for invoke_tool
// with a non-empty string "name" and an object "arguments", whose inner tool they see.
struct HookTarget {
  std::string name;
  tools::Args args;
};
HookTarget HookToolTarget(std::string_view callName, const tools::Args& args);

// result + "\n\n[Hook output]\n" + hookText; the result unchanged when hookText is empty.
std::string AppendHookOutput(std::string result, std::string_view hookText);
// hookText + "\n\n" + prompt; the prompt unchanged when hookText is empty.
std::string PrependHookOutput(std::string_view hookText, std::string prompt);

}  // namespace lumect::agent
