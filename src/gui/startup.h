// Start-up of the desktop program up to the bound object: the process set-up (memory limit,
// provider factories, log file, the user command, secrets) and the parts of the first
// conversation (configuration, provider, tool registry, tool environment, system prompt).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "provider/provider.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace lumect::gui {

// The base system prompt of the first conversation and of every conversation made from it.
inline constexpr std::string_view kStartupPromptFormat =
    "You are Lumect, an AI coding assistant.\nWorking directory: {}\n\n{}";
// Overrides the soft memory limit; the terminal program reads the same variable.
inline constexpr std::string_view kMemoryLimitEnv = "LUMECT_MEMORY_LIMIT";
inline constexpr std::uint64_t kDesktopMemoryLimit = 10ull << 30;  // 10 GiB

// The 18 base tools of a desktop conversation, fresh instances in their fixed order.
std::vector<tools::ToolPtr> DesktopTools();
std::shared_ptr<tools::Registry> NewDesktopRegistry();

// The tool environment of the first conversation: the folder, the configured allowed paths and
// shell sandbox, an empty set of read files, token saving on and command compression off unless
// configured.
std::shared_ptr<tools::LocalEnvironment> NewDesktopEnvironment(const config::Config& cfg,
                                                               const std::string& dir);

// The start-up system prompt for the folder.
std::string StartupSystemPrompt(const std::string& dir);

// The limit to set, or nullopt when the environment already sets one (a byte count such as
// "4GiB"), which is then left alone. A malformed value is ignored with a warning.
std::optional<std::uint64_t> DesktopMemoryLimit(const char* envValue);
// Sets the soft limit once per process: the resident size is watched and freed memory handed
// back to the system while it stands above the limit.
void SetDesktopMemoryLimit();

// Opens "Lumect.log" in the log folder (folder 0755, file 0644, appended to) and installs it as
// the default logger; returns the file's sink, or null when the folder or file cannot be made,
// in which case records keep going to standard error.
std::shared_ptr<base::LogSink> OpenDesktopLog(const std::string& logDir);

// The notice the greeting shows when installing the command-line program failed.
std::string InstallNotice(const base::Error& err);

// Loads the configuration folder's .env, then the working folder's (whose entries an untrusted
// folder may not use to redirect the loader, git or the provider endpoints). Failures are logged
// as warnings; start-up goes on.
void LoadDesktopSecrets(const std::optional<std::string>& cwd);

// What the bound object is built from.
struct StartupParts {
  config::Config cfg;
  std::shared_ptr<provider::Provider> provider;
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<tools::LocalEnvironment> env;
  std::string systemPrompt;
  std::vector<std::string> notices;    // start-up notices, in order
  std::shared_ptr<base::LogSink> log;  // the log file, or null; closed when the program ends
};

// The seams of start-up; the defaults are the real ones.
struct StartupHooks {
  // Installs the command-line program for the running executable and home folder. Left empty,
  // the step is skipped, as when the executable or the home folder is unknown.
  std::function<base::Status(const std::string& executable, const std::string& home)> install;
  // The current folder (default: the process's).
  std::function<base::Result<std::string>()> workingDir;
};

// Runs start-up up to the creation of the bound object. On failure the value is the text to
// write to standard error before exiting with status 1 ("Error loading config: ...\n").
std::expected<StartupParts, std::string> PrepareStartup(const StartupHooks& hooks = {});

}  // namespace lumect::gui
