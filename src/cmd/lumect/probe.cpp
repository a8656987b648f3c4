/*
 * Collects the program's version, platform, executable path and folders into one ProbeInfo and
 * prints it as the probe command. The command's run function takes the record from
 * currentProbeInfo, has probeText turn it into a single string and writes that to stdout. The JSON
 * form carries the whole record under the keys set in to_json, while the text form leaves out the
 * server name and the SSH flag.
 */
#include "cmd/lumect/probe.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/lumect/startup.h"
#include "config/paths.h"

namespace lumect::cli {

namespace {

// The names of the platform as the peers that read the record know them.
constexpr std::string_view kOS = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the path stays empty and the probe still prints the rest.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// Assigning a fresh object drops whatever j held before. Programs read these keys, so renaming one
// breaks them.
void to_json(base::Json& j, const ProbeInfo& p) {
  j = base::Json::object();
  base::Put(j, "server_name", p.ServerName);
  base::Put(j, "version", p.Version);
  base::Put(j, "goos", p.GOOS);
  base::Put(j, "goarch", p.GOARCH);
  base::Put(j, "executable", p.Executable);
  base::Put(j, "working_dir", p.WorkingDir);
  base::Put(j, "config_dir", p.ConfigDir);
  base::Put(j, "config_file", p.ConfigFile);
  base::Put(j, "state_dir", p.StateDir);
  base::Put(j, "session_dir", p.SessionDir);
  base::Put(j, "log_dir", p.LogDir);
  base::Put(j, "supports_ssh_bootstrap", p.SupportsSSHBootstrap);
}

ProbeInfo currentProbeInfo() {
  ProbeInfo p;
  p.ServerName = "lumect";
  p.Version = std::string(kVersion);
  p.GOOS = std::string(kOS);
  p.GOARCH = std::string(kArch);
  p.Executable = executablePath();
  std::error_code ec;
  // The error_code overload does not throw when the current folder is gone; WorkingDir then stays
  // empty. SupportsSSHBootstrap is not set here and keeps its default of true.
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) p.WorkingDir = cwd.string();
  p.ConfigDir = config::ConfigDir();
  p.ConfigFile = config::ConfigFilePath();
  p.StateDir = config::StateDir();
  p.SessionDir = config::SessionDir();
  p.LogDir = config::LogDir();
  return p;
}

// On x86-64, version 1.2 gives "lumect 1.2" and then "linux/amd64" on the OS/Arch line.
std::string probeText(const ProbeInfo& p, bool json) {
  if (json) return base::Marshal(base::ToJson(p)) + "\n";
  std::string out = fmt::format("lumect {}\n", p.Version);
  out += fmt::format("OS/Arch:      {}/{}\n", p.GOOS, p.GOARCH);
  out += fmt::format("Executable:   {}\n", p.Executable);
  out += fmt::format("Working dir:  {}\n", p.WorkingDir);
  out += fmt::format("Config file:  {}\n", p.ConfigFile);
  out += fmt::format("Config dir:   {}\n", p.ConfigDir);
  out += fmt::format("State dir:    {}\n", p.StateDir);
  out += fmt::format("Session dir:  {}\n", p.SessionDir);
  out += fmt::format("Log dir:      {}\n", p.LogDir);
  return out;
}

CommandSpec probeCmd() {
  CommandSpec c;
  c.name = "probe";
  c.shortHelp = "Print machine-readable backend probe information";
  c.takesArgs = true;  // extra arguments are ignored
  c.flags = {{"format", 0, FlagSpec::Kind::String, "text", "Output format: text or json"}};
  c.run = [](const ParsedCommand& cmd) -> RunResult {
    // Just the exact value "json" selects JSON here; another value gives the text form.
    std::string text = probeText(currentProbeInfo(), flagStr(cmd, "format") == "json");
    // Output to stdout may sit in a buffer, so a full disk can show up only at the flush; both
    // steps must succeed for a zero exit status.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      return RunResult::Exit(1, base::Error("writing probe output"));
    }
    return RunResult();
  };
  return c;
}

}  // namespace lumect::cli
