/*
 * Puts the compaction engine's own commands behind one lumect subcommand. The run callback
 * restores the terminal, sets up colour and the project trust check, then passes the arguments and
 * the engine's table to RunSaveTokens. That function lists the table or runs one handler and turns
 * its exit code into a status. The set-up comes first because the handler runs inside that last
 * call.
 */
#include "cmd/lumect/save_tokens_command.h"

#include <fmt/format.h>

#include <iostream>

#include "base/quote.h"
#include "environment/sources.h"
#include "tui/screen/stdin_capture.h"
#include "vexil/cli/color.h"
#include "vexil/cli/commands.h"
#include "vexil/core/tracking.h"
#include "vexil/filter/toml_filter.h"

namespace lumect::cli {
namespace {

constexpr std::string_view kSaveTokensLongHelp =
    "Manage the built-in shell output compaction engine. Run subcommands to view savings stats, "
    "configure filters, or inspect raw output.";

// The examples of the help, descriptions from the 44th column.
std::string SaveTokensExamples() {
  // The first row gets no indent here and the later ones get two spaces. With those two and the
  // padding to 41, a description starts at column 44; a command longer than 41 characters would
  // push its own description to the right.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"lumect save-tokens gain", "Show token savings summary"},
      {"lumect save-tokens gain --daily", "Daily breakdown"},
      {"lumect save-tokens gain --graph", "ASCII savings chart"},
      {"lumect save-tokens gain --quota", "Quota analysis"},
      {"lumect save-tokens config", "Show filter configuration"},
      {"lumect save-tokens raw", "Show raw (unfiltered) output of last command"},
      {"lumect save-tokens verify", "Validate TOML filters"},
  };
  std::string out;
  for (const auto& [line, what] : rows) {
    if (!out.empty()) out += "\n  ";
    out += fmt::format("{:<41}{}", line, what);
  }
  return out;
}

}  // namespace

base::Status RunSaveTokens(const std::vector<std::string>& args, const SaveTokensTable& table,
                           std::ostream& out) {
  if (args.empty()) {
    out << "Available save-tokens commands:\n\n";
    // std::map keeps its keys in ascending byte order.
    for (const auto& [name, fn] : table) out << "  lumect save-tokens " << name << "\n";
    out << "\nRun 'lumect save-tokens gain' to see token savings stats.\n";
    return base::Ok();
  }
  const std::string& name = args[0];
  auto it = table.find(name);
  if (it == table.end()) {
    return base::Failf(
        "unknown save-tokens command: {}\nRun 'lumect save-tokens' to see available commands",
        base::Quote(name));
  }
  // Only a summary that was read and counts zero commands is answered here, whatever flags follow
  // the word. If the tracker or the summary fails, control falls through to the handler.
  if (name == "gain") {
    if (auto tracker = vexil::core::NewTracker()) {
      auto summary = (*tracker)->GetSummaryFiltered("");
      if (summary && summary->TotalCommands == 0) {
        out << "No token savings data yet.\n"
               "Set compress_commands: true in ~/.config/lumect/config.yaml to start saving "
               "tokens when using lumect.\n";
        return base::Ok();
      }
    }
  }
  // Text still buffered in out must reach the terminal before the handler writes through a stream
  // of its own.
  out.flush();
  // The handler gets the arguments without its own name: for "gain --daily" it receives just
  // "--daily".
  const int64_t code = it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  // Pushes out what the handler left in std::cout before an error status goes back to the caller.
  std::cout.flush();
  if (code != 0) return base::Failf("save-tokens {} exited with code {}", name, code);
  return base::Ok();
}

CommandSpec saveTokensCommand() {
  CommandSpec c;
  c.name = "save-tokens";
  c.shortHelp = "Token savings management (gain, config, raw, verify, ...)";
  c.longHelp = std::string(kSaveTokensLongHelp);
  c.example = SaveTokensExamples();
  c.argsUsage = "[command]";
  c.rawArgs = true;
  c.takesArgs = true;
  c.run = [](const ParsedCommand& cmd) -> RunResult {
    // The tools run here may read the terminal (an editor, a prompt): give it back its normal
    // settings, which the early keystroke capture changed.
    tui::RestoreTerminal();
    vexil::cli::InitColor();
    // A project's filters load (and are verified) only in a folder the user trusted.
    vexil::filter::SetProjectTrust(
        [](const std::string& dir) { return environment::isTrustedFolder(dir); });
    return RunSaveTokens(cmd.args, vexil::cli::Commands(), std::cout);
  };
  return c;
}

}  // namespace lumect::cli
