/*
 * Runs the configured shell commands around tool calls and prompts and turns what they did into a
 * veto or into text. Each Run function builds the environment once and hands one entry after
 * another to runHook, which reduces a process to output, status and an optional error. The
 * pre-tool loop stops at the first bad result, while the other two keep going and collect output.
 * The remaining functions work out which tool the hooks should see and join their text to a result
 * or prompt. No state is kept between calls.
 */
#include "agent/own_tools/hooks.h"

#include <utility>

#include <fmt/format.h>

#include "base/glob.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace lumect::agent {

namespace {

// The value of a non-empty string argument, else nullopt.
std::optional<std::string> nonEmptyString(const tools::Args& args, std::string_view name) {
  auto value = tools::StringArg(args, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Puts newlines between parts only, so one part comes back unchanged and an empty list gives "",
// which the append and prepend functions treat as no output.
std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace

bool matchTool(std::string_view matcher, std::string_view toolName) {
  if (matcher.empty()) return true;
  return base::GlobMatch(matcher, toolName).value_or(false);
}

bool AnyHookMatches(const std::vector<config::HookEntry>& entries, std::string_view toolName) {
  for (const config::HookEntry& e : entries) {
    if (matchTool(e.Matcher, toolName)) return true;
  }
  return false;
}

std::vector<std::string> buildHookEnv(std::string_view toolName, const tools::Args& args,
                                      std::string_view sessionId, bool forTool) {
  // Stays an empty object when there is no tool, so the input variable is still set, to "{}".
  base::Json input = base::Json::object();
  if (forTool) {
    for (const auto& [name, value] : args) input[name] = value;
  }
  std::vector<std::string> env;
  env.push_back(fmt::format("CLAUDE_TOOL_NAME={}", toolName));
  // SortKeys orders nested objects too; Marshal writes < > & as \u escapes.
  env.push_back(fmt::format("CLAUDE_TOOL_INPUT={}", base::Marshal(base::SortKeys(input))));
  env.push_back(fmt::format("CLAUDE_SESSION_ID={}", sessionId));
  if (forTool) {
    // An empty "file_path" counts as absent, so "path" gets its turn. With neither, the variable
    // is not added to the list.
    auto path = nonEmptyString(args, "file_path");
    if (!path) path = nonEmptyString(args, "path");
    if (path) env.push_back(fmt::format("CLAUDE_FILE_PATH={}", *path));
  }
  return env;
}

HookRun runHook(const base::Context& ctx, const std::string& command,
                const std::vector<std::string>& extraEnv, const HookOptions& options) {
  // The limit applies to each hook separately, so three slow hooks may take three times as long.
  // The context derives from ctx, so the caller's cancellation ends the hook too.
  auto [hookCtx, cancel] = base::WithTimeout(ctx, options.timeout);
  base::Command cmd;
  cmd.argv = {"sh", "-c", command};
  for (const std::string& entry : extraEnv) {
    // Splits at the first '=' only, since values such as the JSON input may hold more of them:
    // "A=b=c" sets A to "b=c". An entry without one is skipped.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    cmd.Setenv(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Its own group, so the kill at the limit also reaches whatever the hook started.
  cmd.newProcessGroup = true;
  auto out = base::Output(hookCtx, std::move(cmd));
  // Releases the timer once the process is done. Whether the hook was cut short is read from the
  // result below, not from hookCtx, so this cancel cannot be mistaken for a timeout.
  cancel();
  // The status is -1 as well as the error being set, so this never looks like a successful exit.
  if (!out) return {.output = "", .status = -1, .error = out.error()};

  HookRun run;
  // Killed at the limit or with the caller's context: counted like any death by signal, also
  // when the shell itself had already exited and only a child of it kept the output open.
  run.status = out->interrupted ? -1 : out->status.code;
  // These are views into the collected output, so the text is copied into run before out goes
  // away.
  std::string_view text = base::TrimSpace(out->stdOut);
  if (text.empty()) text = base::TrimSpace(out->stdErr);
  run.output = std::string(text);
  return run;
}

PreToolVerdict RunPreToolHooks(const base::Context& ctx, const config::HooksConfig& hooks,
                               std::string_view toolName, const tools::Args& args,
                               std::string_view sessionId, const HookOptions& options) {
  // With no hooks configured, nothing is serialized and the call is allowed.
  if (hooks.PreToolUse.empty()) return {};
  const std::vector<std::string> env = buildHookEnv(toolName, args, sessionId);
  for (const config::HookEntry& entry : hooks.PreToolUse) {
    if (!matchTool(entry.Matcher, toolName)) continue;
    base::LogDebug("running PreToolUse hook",
                   {{"matcher", entry.Matcher}, {"command", entry.Command}, {"tool", toolName}});
    HookRun run = runHook(ctx, entry.Command, env, options);
    // Tested before the status: a hook that could not be run also has status -1 and would
    // otherwise be reported as an ordinary block.
    if (run.error) {
      return {.blocked = true,
              .message = fmt::format("PreToolUse hook error: {}", run.error->Text())};
    }
    // Any non-zero status blocks, including -1 after a timeout, which the message shows as "(exit
    // -1)". Later entries are then not run.
    if (run.status != 0) {
      std::string message = fmt::format("PreToolUse hook blocked tool {} (exit {})",
                                        base::Quote(toolName), run.status);
      if (!run.output.empty()) message += ": " + run.output;
      return {.blocked = true, .message = std::move(message)};
    }
  }
  return {};
}

std::string RunPostToolHooks(const base::Context& ctx, const config::HooksConfig& hooks,
                             std::string_view toolName, const tools::Args& args,
                             std::string_view sessionId, const HookOptions& options) {
  if (hooks.PostToolUse.empty()) return "";
  const std::vector<std::string> env = buildHookEnv(toolName, args, sessionId);
  std::vector<std::string> parts;
  for (const config::HookEntry& entry : hooks.PostToolUse) {
    if (!matchTool(entry.Matcher, toolName)) continue;
    base::LogDebug("running PostToolUse hook",
                   {{"matcher", entry.Matcher}, {"command", entry.Command}, {"tool", toolName}});
    HookRun run = runHook(ctx, entry.Command, env, options);
    // The exit status is not looked at: the tool has already run, so there is nothing left to
    // veto. Silent hooks add no part and so no blank line.
    if (run.error) {
      parts.push_back(fmt::format("[PostToolUse hook error: {}]", run.error->Text()));
    } else if (!run.output.empty()) {
      parts.push_back(std::move(run.output));
    }
  }
  return joinLines(parts);
}

std::string RunUserPromptHooks(const base::Context& ctx, const config::HooksConfig& hooks,
                               std::string_view sessionId, const HookOptions& options) {
  if (hooks.UserPromptSubmit.empty()) return "";
  // No tool is involved, so the name is empty, the input is "{}" and no file path is added.
  const std::vector<std::string> env = buildHookEnv("", {}, sessionId, /*forTool=*/false);
  std::vector<std::string> parts;
  for (const config::HookEntry& entry : hooks.UserPromptSubmit) {
    base::LogDebug("running UserPromptSubmit hook", {{"command", entry.Command}});
    HookRun run = runHook(ctx, entry.Command, env, options);
    if (run.error) {
      parts.push_back(fmt::format("[UserPromptSubmit hook error: {}]", run.error->Text()));
    } else if (!run.output.empty()) {
      parts.push_back(std::move(run.output));
    }
  }
  return joinLines(parts);
}

HookTarget HookToolTarget(std::string_view callName, const tools::Args& args) {
  if (callName == "invoke_tool") {
    auto inner = nonEmptyString(args, "name");
    const base::Json* innerArgs = tools::ObjectArg(args, "arguments");
    // Both parts must be usable. Otherwise the hooks see invoke_tool itself with its own
    // arguments, so a malformed wrapper is still matched under some name.
    if (inner && innerArgs != nullptr) {
      HookTarget target{.name = std::move(*inner), .args = {}};
      for (const auto& [key, value] : innerArgs->items()) target.args.emplace(key, value);
      return target;
    }
  }
  return {.name = std::string(callName), .args = args};
}

// The result is taken by value and extended in place, so a caller that moves it in avoids a copy.
std::string AppendHookOutput(std::string result, std::string_view hookText) {
  if (hookText.empty()) return result;
  result += "\n\n[Hook output]\n";
  result += hookText;
  return result;
}

std::string PrependHookOutput(std::string_view hookText, std::string prompt) {
  if (hookText.empty()) return prompt;
  // The hook text goes first, with a blank line between it and the prompt, which itself is left as
  // it was.
  std::string out(hookText);
  out += "\n\n";
  out += prompt;
  return out;
}

}  // namespace lumect::agent
