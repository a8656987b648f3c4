#include "agent/permissions/permission.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/permissions/command_check.h"
#include "base/quote.h"

namespace lumect::agent {
namespace {

using std::string_view;

// "delegate" belongs here: explore sub-agents run in this mode and are told they may hand
// explore sub-tasks on, and every child inherits its parent's permission mode, so delegating
// never reaches a tool this mode refuses.
const std::unordered_set<string_view>& readOnlyTools() {
  static const std::unordered_set<string_view> set = {
      "read_file",  "glob",      "grep",  "list_directory", "list_sessions",
      "web_search", "web_fetch", "think", "shell",          "delegate"};
  return set;
}

// The line the shell tool would run for a rerun id: it takes a decimal number with an optional
// "+", as here.
std::optional<std::string> recordedCommand(const tools::Environment* env, std::string_view id) {
  const auto* local = dynamic_cast<const tools::LocalEnvironment*>(env);
  if (local == nullptr) return std::nullopt;
  if (id.starts_with('+')) id.remove_prefix(1);
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return local->LookupCommand(number);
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
                              const tools::Args& args, const tools::Environment* env) {
  if (mode != PermissionMode::ReadOnly) return {};
  if (!IsToolAllowed(mode, toolName)) {
    return fmt::format("Tool {} unavailable in {} permission mode.", base::Quote(toolName),
                       String(mode));
  }
  if (toolName != "shell") return {};
  auto blocked = [&](std::string_view reason) {
    return fmt::format("Command blocked ({}): {}", String(mode), reason);
  };
  if (auto session = tools::StringArg(args, "session_id"); session && !session->empty()) {
    return blocked("session_id is not allowed in read-only mode; omit it to use the default shell");
  }
  std::optional<std::string> command = tools::StringArg(args, "command");
  // The shell runs the recorded line a rerun names and ignores the command.
  if (auto rerun = tools::StringArg(args, "rerun"); rerun && !rerun->empty()) {
    command = recordedCommand(env, *rerun);
    if (!command) return blocked("rerun names no recorded command");
  }
  if (command && !command->empty()) {
    CommandVerdict verdict = ValidateCommand(*command, mode);
    if (verdict.Blocked) return blocked(verdict.Reason);
  }
  return {};
}

}  // namespace lumect::agent
