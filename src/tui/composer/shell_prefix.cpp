#include "tui/composer/shell_prefix.h"

#include <utility>

#include "agent/agent_session.h"
#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "tools/shell_session.h"
#include "tui/composer/shell_prefix.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"

namespace lumect::tui {
namespace {

// A "\n" before the next section unless the text is empty or already ends a line.
void shellPrefixBreak(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

}  // namespace

static_assert(shellPrefixLimits{}.maxBytes == tools::kMaxShellOutputBytes,
              "a shell prefix keeps as much output as the shell tool");

std::string shellPrefixCmd(std::string_view text) {
  if (!text.empty() && text.front() == '!') text.remove_prefix(1);
  return std::string(base::TrimSpace(text));
}

bool isSingleShellPrefix(std::string_view text) {
  return !text.empty() && text.front() == '!' && text.find('\n') == std::string_view::npos;
}

std::string runShellPrefix(std::string_view command, const std::string& dir,
                           const shellPrefixLimits& limits) {
  command = base::TrimSpace(command);
  if (command.empty()) return "(empty command)";

  base::Command cmd;
  cmd.argv = {"bash", "-c", std::string(command)};
  cmd.dir = dir;
  // The output goes to the model: lumect's own keys stay out of it, as they stay out of the
  // agent's shell.
  cmd.emptyEnv = true;
  for (const auto& entry : tools::EnvironmentWithoutSecrets()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    cmd.Setenv(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Its own group, so the deadline's kill reaches whatever the command started, not bash alone.
  cmd.newProcessGroup = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limits.deadline);
  // Each stream is kept only up to the limit (the rest is read and dropped), so a command that
  // prints without end cannot exhaust our memory. One byte more is kept to tell a stream that was
  // cut from one of exactly the limit.
  auto run = base::Output(ctx, std::move(cmd), {.maxBytes = limits.maxBytes + 1});
  cancel();

  std::string out;
  if (run) {
    out = tools::CutShellOutput(std::move(run->stdOut), limits.maxBytes);
    if (!run->stdErr.empty()) {
      shellPrefixBreak(out);
      out += "STDERR: ";
      out += tools::CutShellOutput(std::move(run->stdErr), limits.maxBytes);
    }
  }
  if (!run) {
    out += "Exit: " + run.error().Text();
  } else if (run->interrupted) {
    shellPrefixBreak(out);
    out += "(timed out after " + base::FormatDuration(limits.deadline) + ")";
  } else if (!run->status.Success()) {
    shellPrefixBreak(out);
    out += "Exit: " + run->status.Text();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return "(no output)";
  return out;
}

ui::Cmd model::fireShellPrefix(const std::string& text) {
  std::string command = shellPrefixCmd(text);
  conversationItem user;
  user.Kind = itemUser;
  user.Text = "! " + command;
  user.Done = true;
  user.ParentIdx = -1;
  items.push_back(std::move(user));
  updateViewport();
  viewport.GotoBottom();
  return [command = std::move(command), dir = workingDir]() -> ui::Msg {
    std::string output = runShellPrefix(command, dir);
    return shellPrefixResultMsg{.cmd = command, .output = std::move(output)};
  };
}

void handleShellPrefixResult(model& m, const shellPrefixResultMsg& msg) {
  m.items.push_back(finishedItem(itemSystem, msg.output));
  // The agent sees the command and its output with its next request; no turn starts for it.
  if (m.agentSession && !msg.cmd.empty()) {
    m.agentSession->InjectContext("[user shell command] " + msg.cmd + "\nOutput:\n" + msg.output);
  }
  m.updateViewport();
  m.viewport.GotoBottom();
}

}  // namespace lumect::tui
