// The diagnostics report: checks of what the agent depends on (tool programs, the shell, the
// configuration and its API key, the session folder, the terminal, free disk space, the project's
// instruction files, the interface language), rendered as one plain-text report grouped by
// category. A check never stops the report: every problem becomes a warning or failure row.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumect::doctor {

enum Status : int { Pass = 0, Warning = 1, Failure = 2 };

struct Result {
  std::string Name;
  std::string Category;
  int Status = Pass;
  std::string Detail;
  bool operator==(const Result&) const = default;
};

struct Counts {
  int passed = 0, warned = 0, failed = 0;
  bool operator==(const Counts&) const = default;
};

struct Report {
  std::vector<Result> Results;
  std::string Format() const;
  doctor::Counts Counts() const;
};

// How long a checked program may take to print its version before it counts as failing.
inline constexpr std::chrono::seconds kCommandTimeout{5};

// Every check, in the report's order. Never fails.
Report RunAll(const std::string& folder);

Result checkCommandVersion(const std::string& name, const std::string& category,
                           const std::string& command, const std::vector<std::string>& args);
// Go is optional for the agent: a missing `go` is a warning.
Result CheckGo();
std::vector<Result> CheckGit();
Result CheckGitHubCLI();
Result CheckShell();
Result CheckRipgrep();
// The output compression filters the next agent in folder (the working folder when empty) loads.
Result CheckSaveTokensBackend(const std::string& folder = {});
Result CheckAPIKey();
Result CheckConfig();
// Keys of the configuration file that no setting reads (misspelt keys or sections), as a warning.
Result CheckConfigKeys();
Result CheckSessionDir();
// The variables and the terminal size (nullopt: not a terminal).
std::vector<Result> CheckTerminal(const std::string& term, const std::string& colorterm,
                                  std::optional<std::pair<int, int>> size);
std::vector<Result> CheckTerminal();
// availableBytes nullopt with the reason: the file system could not be asked.
Result DiskSpaceResult(std::optional<double> availableBytes, const std::string& reason);
Result CheckDiskSpace(const std::string& folder);
Result CheckProjectInstructions(const std::string& folder);
Result CheckLanguage();

// The key as the report shows it: never whole.
std::string MaskKey(const std::string& key);

}  // namespace lumect::doctor
