/*
 * Decides whether a tool call may go on in the given permission mode. Standard and full-auto
 * refuse nothing here; read-only mode first tests the tool name against a fixed set, then hands a
 * shell call's command to ValidateCommand.
 */
#include "agent/permission.h"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/command_check.h"
#include "base/quote.h"

namespace lumect::agent {
namespace {

using std::string_view;

// shell is listed because PermissionRefusal judges its command text separately. The views point at
// string literals, so they stay valid.
const std::unordered_set<string_view>& readOnlyTools() {
  static const std::unordered_set<string_view> set = {
      "read_file",  "glob",      "grep",  "list_directory", "list_sessions",
      "web_search", "web_fetch", "think", "shell"};
  return set;
}

}  // namespace

std::string String(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ReadOnly:
      return "read-only";
    case PermissionMode::FullAuto:
      return "full-auto";
    default:
      return "standard";
  }
}

bool IsToolAllowed(PermissionMode mode, std::string_view toolName) {
  return mode != PermissionMode::ReadOnly || readOnlyTools().contains(toolName);
}

std::string PermissionRefusal(PermissionMode mode, std::string_view toolName,
                              const tools::Args& args) {
  if (mode != PermissionMode::ReadOnly) return {};
  if (!IsToolAllowed(mode, toolName)) {
    return fmt::format("Tool {} unavailable in {} permission mode.", base::Quote(toolName),
                       String(mode));
  }
  if (toolName == "shell") {
    auto command = tools::StringArg(args, "command");
    // A shell call with no command, or an empty one, gets no refusal.
    if (command && !command->empty()) {
      CommandVerdict verdict = ValidateCommand(*command, mode);
      if (verdict.Blocked) {
        return fmt::format("Command blocked ({}): {}", String(mode), verdict.Reason);
      }
    }
  }
  return {};
}

}  // namespace lumect::agent
