#include "cmd/lumect/info_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "cmd/lumect/startup.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/unknown_keys.h"
#include "doctor/doctor.h"
#include "environment/sources.h"
#include "vexil/filter/toml_filter.h"

namespace lumect::cli {
namespace {

// Below this length the first six and last four characters would show most of the key.
constexpr size_t kMinMaskedKeyLength = 21;

std::string formatBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % (1024 * kMiB) == 0) return fmt::format("{} GiB", bytes / (1024 * kMiB));
  return fmt::format("{} MiB", bytes / kMiB);
}

}  // namespace

std::string MaskedKey(std::string_view key) {
  if (key.empty()) return "(none)";
  if (key.size() < kMinMaskedKeyLength) return "...";
  return fmt::format("{}...{}", key.substr(0, 6), key.substr(key.size() - 4));
}

std::string ConfigReport(bool* loaded) {
  if (loaded) *loaded = false;
  std::string out;
  out += fmt::format("Config file:  {}\n", config::ConfigFilePath());
  out += fmt::format("Secrets file: {}\n", config::SecretsFilePath());
  out += fmt::format("Config dir:   {}\n", config::ConfigDir());
  out += fmt::format("State dir:    {}\n", config::StateDir());
  out += fmt::format("Session dir:  {}\n", config::SessionDir());
  out += fmt::format("Log dir:      {}\n", config::LogDir());
  if (auto limit = MemoryLimit(); limit > 0) {
    out += fmt::format("Memory limit: {} ({})\n", formatBytes(limit), MemoryLimitSource());
  }
  auto cfg = config::Load();
  if (!cfg) {
    out += fmt::format("\nError loading config: {}\n", cfg.error().Text());
    return out;
  }
  if (loaded) *loaded = true;
  // Loading ignores keys it does not know; a misspelt one would otherwise pass unseen.
  if (auto unknown = config::UnknownConfigFileKeys(config::ConfigFilePath());
      unknown && !unknown->empty()) {
    out += "\n";
    for (const auto& k : *unknown) {
      out += fmt::format("Warning: unknown key {} at line {} (ignored)\n", k.Path, k.Line);
    }
  }
  const auto& p = cfg->Provider;
  out += fmt::format("\nProvider:  {}\n", p.Type);
  out += fmt::format("Model:    {}\n", p.ModelID);
  if (!p.BaseURL.empty()) out += fmt::format("Base URL: {}\n", p.BaseURL);
  out += fmt::format("API Key:  {}\n", MaskedKey(p.APIKey));
  return out;
}

RunResult configCmd(const ParsedCommand&) {
  bool loaded = false;
  WriteText(stdout, ConfigReport(&loaded));
  // The report still shows the paths; a configuration that fails to load is a failure.
  return RunResult::Exit(loaded ? 0 : 1);
}

RunResult doctorCmd(const ParsedCommand&) {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  // The compression check loads a project's filters as an agent would: only in a trusted folder.
  vexil::filter::SetProjectTrust(
      [](const std::string& folder) { return environment::isTrustedFolder(folder); });
  auto report = doctor::RunAll(ec ? std::string() : dir);
  WriteText(stdout, report.Format());
  return RunResult::Exit(report.Counts().failed > 0 ? 1 : 0);
}

base::Status versionCmd(const ParsedCommand&) {
  WriteText(stdout, fmt::format("lumect {}\n", kVersion));
  return base::Ok();
}

}  // namespace lumect::cli
