/*
 * Prepares the process and then assembles the parts of the first conversation, with PrepareStartup
 * running the steps in a fixed order. Memory limit, provider factories, log and secrets come
 * first, because the configuration and provider are built on top of them. Trouble with the log,
 * the command-line installation or the secrets does not stop start-up, whereas a failing
 * configuration, provider or working folder ends it with a text for the caller. The memory limit
 * and the default logger are process-wide and stay in place even when a later step fails.
 */
#include "gui/startup.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "app/agent.h"
#include "base/path.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/secrets.h"
#include "desktop/app.h"
#include "environment/sources.h"
#include "guide/guide.h"
#include "platform/memory.h"
#include "provider/anthropic/anthropic.h"
#include "provider/bedrock/bedrock.h"
#include "provider/codex/codex.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "tools/configure_tool.h"
#include "tools/delegate.h"
#include "tools/display_tool.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/memory_tools.h"
#include "tools/notebook_edit.h"
#include "tools/read_file.h"
#include "tools/session_tools.h"
#include "tools/shell_tool.h"
#include "tools/think_tool.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "tools/write_file.h"

namespace lumect::gui {
namespace {

// Zero until SetDesktopMemoryLimit has run, then the limit in force, whether built in or from the
// environment.
std::atomic<std::uint64_t> memoryLimit{0};
std::once_flag memoryLimitOnce;

// Returns an empty string when the link cannot be read, which makes PrepareStartup skip the
// installation.
std::string executablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// The error_code overload turns a failure, such as a deleted current folder, into a Result instead
// of an exception.
base::Result<std::string> processWorkingDir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "getwd"));
  return dir.string();
}

void registerBuiltinAdapters() {
  provider::openai::Register();
  provider::anthropic::Register();
  provider::codex::Register();
  provider::bedrock::Register();
}

}  // namespace

std::vector<tools::ToolPtr> DesktopTools() {
  return {
      std::make_shared<tools::ShellTool>(),
      std::make_shared<tools::ReadTool>(),
      std::make_shared<tools::WriteTool>(),
      std::make_shared<tools::EditTool>(),
      std::make_shared<tools::NotebookEditTool>(),
      std::make_shared<tools::GlobTool>(),
      std::make_shared<tools::GrepTool>(),
      std::make_shared<tools::ThinkTool>(),
      std::make_shared<tools::ListSessionsTool>(),
      std::make_shared<tools::ReadSessionTool>(),
      std::make_shared<tools::MemoryReadTool>(),
      std::make_shared<tools::MemoryWriteTool>(),
      tools::NewWebSearchTool(),
      tools::NewWebFetchTool(),
      std::make_shared<tools::ConfigureTool>(),
      std::make_shared<tools::DisplayTool>(),
      tools::NewDelegateTool(/*webEnabled=*/true),
      guide::NewGuideSectionTool(),
  };
}

std::shared_ptr<tools::Registry> NewDesktopRegistry() {
  return tools::NewRegistry(DesktopTools());
}

std::shared_ptr<tools::LocalEnvironment> NewDesktopEnvironment(const config::Config& cfg,
                                                               const std::string& dir) {
  // The terminal program's environment is filled from the same settings; it also connects the
  // shell tool to the output compression that CompressCommands switches on.
  return app::NewToolEnvironment(cfg, dir);
}

std::string StartupSystemPrompt(const std::string& dir) {
  // The folder fills the first placeholder and the display paragraph the second. Braces in a
  // folder name are copied as they are, since arguments are not parsed as format text.
  return fmt::format(kStartupPromptFormat, dir, desktop::kDisplayParagraph);
}

std::optional<std::uint64_t> DesktopMemoryLimit(const char* envValue) {
  // An unset and an empty variable are treated alike: both give the built-in 10 << 30 =
  // 10737418240 bytes.
  if (envValue == nullptr || *envValue == '\0') return kDesktopMemoryLimit;
  if (platform::ParseByteCount(envValue)) return std::nullopt;
  base::LogWarn("ignoring invalid memory limit",
                {{"variable", kMemoryLimitEnv}, {"value", envValue}});
  return kDesktopMemoryLimit;
}

void SetDesktopMemoryLimit() {
  std::call_once(memoryLimitOnce, [] {
    // The name is a string_view, which promises no terminating zero, so it is copied into a string
    // for getenv.
    const char* env = std::getenv(std::string(kMemoryLimitEnv).c_str());
    // nullopt comes back only when this same text has parsed, so parsing it again for the store
    // below yields a value and env is not null there.
    const std::optional<std::uint64_t> chosen = DesktopMemoryLimit(env);
    // Left alone means the environment's own value is the one in force.
    memoryLimit.store(chosen ? *chosen : *platform::ParseByteCount(env));
    platform::StartMemoryWatch(memoryLimit.load());
  });
}

std::shared_ptr<base::LogSink> OpenDesktopLog(const std::string& logDir) {
  auto sink = base::OpenLogFile((std::filesystem::path(logDir) / "Lumect.log").string());
  // Returns before the default logger is touched, so logging carries on as it was.
  if (!sink) return nullptr;
  base::SetDefaultLogger(base::Logger(*sink, base::LogLevel::Info));
  return *sink;
}

std::string InstallNotice(const base::Error& err) {
  return "Command-line installation: " + err.Text();
}

void LoadDesktopSecrets(const std::optional<std::string>& cwd) {
  if (auto s = config::LoadSecrets(); !s) {
    base::LogWarn("failed to load secrets", {{"error", s.error().Text()}});
  }
  // Without a known folder only the configuration folder's secrets are loaded.
  if (!cwd) return;
  // The folder's trust is decided here and passed on, so the loader can treat the entries
  // accordingly.
  if (auto s = config::LoadLocalSecrets(*cwd, environment::isTrustedFolder(*cwd)); !s) {
    base::LogWarn("failed to load local secrets", {{"error", s.error().Text()}});
  }
}

std::expected<StartupParts, std::string> PrepareStartup(const StartupHooks& hooks) {
  auto workingDir = hooks.workingDir ? hooks.workingDir : processWorkingDir;
  StartupParts parts;

  SetDesktopMemoryLimit();

  registerBuiltinAdapters();
  // After the adapters, so a preset only gets a factory of its own when none is registered.
  provider::RegisterPresets();

  // Opened before the installation and the secrets so that their warnings reach the file. A
  // warning about the memory limit comes earlier and goes to the logger in place until then.
  parts.log = OpenDesktopLog(config::LogDir());

  if (hooks.install) {
    const std::string exe = executablePath();
    const std::string home = base::HomeDir();
    if (!exe.empty() && !home.empty()) {
      // A failed installation is reported twice, in the log and as a notice for the user, and
      // start-up continues.
      if (auto s = hooks.install(exe, home); !s) {
        base::LogWarn("command-line installation", {{"error", s.error().Text()}});
        parts.notices.push_back(InstallNotice(s.error()));
      }
    }
  }

  {
    // A failure to find the folder is tolerated here and only skips the local secrets; the second
    // request further down treats it as fatal.
    auto cwd = workingDir();
    LoadDesktopSecrets(cwd ? std::optional<std::string>(*cwd) : std::nullopt);
  }

  auto cfg = config::Load();
  if (!cfg) return std::unexpected(fmt::format("Error loading config: {}\n", cfg.error().Text()));
  parts.cfg = std::move(*cfg);

  // Uses parts.cfg because *cfg has already been moved from.
  auto prov = provider::New(parts.cfg.Provider);
  if (!prov) {
    return std::unexpected(fmt::format("Error creating provider: {}\n", prov.error().Text()));
  }
  parts.provider = std::move(*prov);

  parts.registry = NewDesktopRegistry();

  // The tool environment and the system prompt both take this one result, so they name the same
  // folder.
  auto dir = workingDir();
  if (!dir) {
    return std::unexpected(
        fmt::format("Error getting working directory: {}\n", dir.error().Text()));
  }

  parts.env = NewDesktopEnvironment(parts.cfg, *dir);
  parts.systemPrompt = StartupSystemPrompt(*dir);
  return parts;
}

}  // namespace lumect::gui
