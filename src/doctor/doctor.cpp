/*
 * Looks at the machine and the settings the agent relies on and turns each finding into a row with
 * a name, category, status and detail. RunAll calls the checks one after another and keeps their
 * rows in call order; grouping by category happens only in Format, which also asks Counts for the
 * totals. Program checks share checkCommandVersion, whose Failure means "not on PATH", and callers
 * soften that where the program is optional. The checks share no state, so each one that needs the
 * configuration loads it again. The session folder check also writes: it may create the folder and
 * leaves a probe file there for a moment.
 */
#include "doctor/doctor.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/unknown_keys.h"
#include "i18n/i18n.h"
#include "vexil/filter/toml_filter.h"

namespace lumect::doctor {
namespace {

// 1024 * 1024 * 1024 bytes, although the report labels the unit GB.
constexpr double kGiB = 1073741824.0;
// Below this length six leading and four trailing characters would show most of the key.
constexpr size_t kMinMaskedKeyLength = 21;

std::string indicator(int status) {
  switch (status) {
    case Pass:
      return "ok";
    case Warning:
      return "!!";
    case Failure:
      return "xx";
    default:
      return "??";
  }
}

}  // namespace

std::string MaskKey(const std::string& key) {
  // A key of 20 characters shows nothing, while one of 21 shows 10 and hides 11. The check also
  // keeps the size - 4 below from wrapping around on very short keys.
  if (key.size() < kMinMaskedKeyLength) return "...";
  return key.substr(0, 6) + "..." + key.substr(key.size() - 4);
}

Result checkCommandVersion(const std::string& name, const std::string& category,
                           const std::string& command, const std::vector<std::string>& args) {
  auto path = base::LookPath(command);
  // Failure is returned only here, so callers can read it as "not installed" and lower it to a
  // warning.
  if (!path) return {name, category, Failure, "not found"};
  base::Command cmd;
  // The path already found becomes argv[0], so the program that runs is the one named in the
  // detail.
  cmd.argv = {*path};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommandTimeout);
  // Both the running time and the amount of output kept are limited, so a program that hangs or
  // floods its output cannot hold up the report.
  auto out = base::Output(ctx, std::move(cmd), {.maxBytes = 64 * 1024});
  cancel();
  // Covers a run that gave no result as well as one that ended badly. The program does exist, so
  // this is a warning and not a failure.
  if (!out || !out->Check()) {
    return {name, category, Warning, fmt::format("found at {} but failed to get version", *path)};
  }
  std::string_view first = out->stdOut;
  // Without a newline, find gives npos and substr keeps the whole output.
  first = first.substr(0, first.find('\n'));
  return {name, category, Pass, std::string(base::TrimSpace(first))};
}

Result CheckGo() {
  auto r = checkCommandVersion("Go", "Environment", "go", {"version"});
  // Only the status changes; the detail stays "not found".
  if (r.Status == Failure) r.Status = Warning;
  return r;
}

std::vector<Result> CheckGit() {
  // Git's row is passed on untouched, so a missing git stays a Failure, unlike the GitHub CLI in
  // the second row.
  return {checkCommandVersion("Git", "Environment", "git", {"--version"}), CheckGitHubCLI()};
}

Result CheckGitHubCLI() {
  auto r = checkCommandVersion("GitHub CLI", "Environment", "gh", {"--version"});
  // A new row replaces the old one so that the detail tells what is lost. A program that is found
  // but gives no version keeps its own warning.
  if (r.Status == Failure)
    return {r.Name, r.Category, Warning, "not found (PR workflows unavailable)"};
  return r;
}

Result CheckShell() {
  const char* env = std::getenv("SHELL");
  // An unset variable and an empty one are treated alike, and std::string must not be built from
  // the null pointer getenv gives for the first.
  std::string shell = env ? env : "";
  if (shell.empty()) return {"Shell", "Environment", Warning, "$SHELL not set"};
  const std::string base = base::Base(shell);
  // The whole value of $SHELL is looked up, not just its last part: for /bin/zsh the lookup is for
  // /bin/zsh, and "zsh" serves only as the label.
  if (!base::LookPath(shell)) {
    return {"Shell", "Environment", Warning, fmt::format("{} ({}) not found on PATH", base, shell)};
  }
  return {"Shell", "Environment", Pass, fmt::format("{} ({})", base, shell)};
}

Result CheckRipgrep() {
  auto r = checkCommandVersion("ripgrep", "Environment", "rg", {"--version"});
  if (r.Status == Failure) {
    return {r.Name, r.Category, Warning, "not found (grep tool will use fallback)"};
  }
  return r;
}

Result CheckSaveTokensBackend(const std::string& folder) {
  auto cfg = config::Load();
  // The same load error is a Failure in CheckAPIKey and CheckConfig; here it is only a warning
  // about the filters.
  if (!cfg) {
    return {"save_tokens", "Environment", Warning,
            fmt::format("config load error: {}", cfg.error().Text())};
  }
  // Turning the feature off is a valid choice, so it passes, and the registry is not built at all.
  if (!cfg->SaveTokensEnabled()) return {"save_tokens", "Environment", Pass, "disabled in config"};
  // The registry as the next agent will build it, with its problems caught here rather than
  // written to the terminal.
  std::ostringstream problems;
  const auto registry =
      vexil::filter::BuildRegistry(vexil::filter::ProcessRegistrySources(folder), problems);
  std::vector<std::string> warnings;
  std::istringstream lines(problems.str());
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 17 characters long, which is what substr(17) cuts off, so the two must change
    // together. Lines without the prefix are dropped.
    if (line.starts_with("[vexil] warning: ")) warnings.push_back(line.substr(17));
  }
  const size_t n = registry.Filters.size();
  // Having no filters is a Failure whether or not a warning explains it. This must come before the
  // warnings check, which would otherwise report "0 filters loaded" as a mere warning.
  if (n == 0) {
    return {"save_tokens", "Environment", Failure,
            warnings.empty() ? std::string("filter registry failed to load: no filters")
                             : "filter registry failed to load: " + warnings.front()};
  }
  // Only the first problem is quoted and the rest are just counted, which keeps the row to one
  // line.
  if (!warnings.empty()) {
    return {"save_tokens", "Environment", Warning,
            fmt::format("{} filters loaded, {} problem{}: {}", n, warnings.size(),
                        warnings.size() == 1 ? "" : "s", warnings.front())};
  }
  return {"save_tokens", "Environment", Pass, fmt::format("{} filters loaded", n)};
}

Result CheckAPIKey() {
  auto cfg = config::Load();
  if (!cfg) {
    return {"API key", "Provider", Failure,
            fmt::format("config load error: {}", cfg.error().Text())};
  }
  const auto& p = cfg->Provider;
  // Only the presence of a key is checked; no request is made to the provider, so a revoked key
  // still passes here.
  if (p.APIKey.empty()) {
    return {"API key", "Provider", Failure,
            "not configured (set LUMECT_API_KEY or configure in config.yaml)"};
  }
  return {"API key", "Provider", Pass,
          fmt::format("configured ({}, model: {}) [{}]", p.Type, p.ModelID, MaskKey(p.APIKey))};
}

Result CheckConfig() {
  const std::string path = config::ConfigFilePath();
  struct stat st {};
  // Only ENOENT counts as absent. After another stat error, such as a folder that may not be
  // searched, Load decides the outcome.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return {"Config file", "Storage", Pass, fmt::format("{} (not present, using defaults)", path)};
  }
  auto cfg = config::Load();
  if (!cfg)
    return {"Config file", "Storage", Failure, fmt::format("{}: {}", path, cfg.error().Text())};
  return {"Config file", "Storage", Pass, fmt::format("{} (valid)", path)};
}

Result CheckConfigKeys() {
  const std::string path = config::ConfigFilePath();
  auto unknown = config::UnknownConfigFileKeys(path);
  // A file that cannot be read or parsed is the config file check's to report.
  if (!unknown || unknown->empty()) return {"Config keys", "Storage", Pass, "all keys known"};
  return {"Config keys", "Storage", Warning,
          fmt::format("{}: unknown keys ignored: {}", path, config::FormatUnknownKeys(*unknown))};
}

Result CheckSessionDir() {
  const std::string dir = config::SessionDir();
  const std::string name = "Session directory";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return {name, "Storage", Failure, fmt::format("{}: {}", dir, std::strerror(errno))};
    }
    // A missing folder is created here, and success returns at once without the write probe or the
    // session count below.
    if (auto made = base::MkdirAll(dir, 0755); !made) {
      return {name, "Storage", Failure,
              fmt::format("{}: cannot create: {}", dir, made.error().Text())};
    }
    return {name, "Storage", Pass, fmt::format("{} (created)", dir)};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {name, "Storage", Failure, fmt::format("{}: exists but is not a directory", dir)};
  }
  const std::string probe = base::Join(dir, ".doctor-write-test");
  // Writing a real file also catches what the mode bits do not show, such as a read-only file
  // system. The probe is removed before the sessions are counted.
  if (auto w = base::WriteFile(probe, "test", 0644); !w) {
    return {name, "Storage", Failure, fmt::format("{}: not writable: {}", dir, w.error().Text())};
  }
  ::unlink(probe.c_str());
  int sessions = 0;
  std::error_code ec;
  // Passing ec keeps the iterator from throwing. An error while opening or advancing ends the
  // loop, and the row still passes with the count reached so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only entries ending in .json that are not folders count, so a folder kept beside a session's
    // file does not count it twice.
    if (!it->is_directory(ec) && it->path().filename().string().ends_with(".json")) ++sessions;
  }
  return {name, "Storage", Pass, fmt::format("{} (writable, {} sessions)", dir, sessions)};
}

// Works on its arguments alone and reads nothing from the environment. It returns two rows, or
// three when a usable size is given.
std::vector<Result> CheckTerminal(const std::string& term, const std::string& colorterm,
                                  std::optional<std::pair<int, int>> size) {
  std::vector<Result> out;
  out.push_back(term.empty() ? Result{"TERM", "Terminal", Warning, "not set"}
                             : Result{"TERM", "Terminal", Pass, term});
  // COLORTERM takes precedence over TERM: "yes" together with "xterm-256color" gives the row
  // "yes", and TERM is searched only when COLORTERM is empty.
  if (colorterm == "truecolor" || colorterm == "24bit") {
    out.push_back({"Color support", "Terminal", Pass, fmt::format("true color ({})", colorterm)});
  } else if (!colorterm.empty()) {
    out.push_back({"Color support", "Terminal", Pass, colorterm});
  } else if (term.find("256color") != std::string::npos) {
    out.push_back({"Color support", "Terminal", Pass, "256 colors (via TERM)"});
  } else {
    out.push_back(
        {"Color support", "Terminal", Warning, "COLORTERM not set, colors may be limited"});
  }
  // A terminal that does not know its size may report 0x0; like a missing size, that gives no row
  // instead of a warning.
  if (size && size->first >= 1 && size->second >= 1) {
    auto [cols, rows] = *size;
    std::string detail = fmt::format("{}x{}", cols, rows);
    // One short side is enough: 79x30 warns although it has rows to spare.
    if (cols < 80 || rows < 24) {
      out.push_back({"Terminal size", "Terminal", Warning,
                     detail + " (small \u2014 80x24 minimum recommended)"});
    } else {
      out.push_back({"Terminal size", "Terminal", Pass, detail});
    }
  }
  return out;
}

std::vector<Result> CheckTerminal() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::optional<std::pair<int, int>> size;
  winsize ws{};
  // The call fails when standard output is a pipe or a file; size then stays empty and the size
  // row is left out.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0)
    size = std::pair<int, int>(ws.ws_col, ws.ws_row);
  return CheckTerminal(env("TERM"), env("COLORTERM"), size);
}

Result DiskSpaceResult(std::optional<double> availableBytes, const std::string& reason) {
  if (!availableBytes) {
    return {"Disk space", "Storage", Warning, fmt::format("cannot determine: {}", reason)};
  }
  const double gb = *availableBytes / kGiB;
  std::string detail = fmt::format("{:.1f} GB free", gb);
  // The unrounded value decides, so 0.97 is printed as "1.0 GB free (low)".
  if (gb < 1.0) return {"Disk space", "Storage", Warning, detail + " (low)"};
  return {"Disk space", "Storage", Pass, detail};
}

Result CheckDiskSpace(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0)
    return DiskSpaceResult(std::nullopt, std::strerror(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are
  // converted before multiplying, so the product cannot overflow an integer.
  return DiskSpaceResult(static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize), "");
}

Result CheckProjectInstructions(const std::string& folder) {
  std::string dir = folder;
  // Climbs from folder to the root: /w/a/b, /w/a, /w, then /. The first file found ends the
  // search, so a nearer folder wins whatever its file is called.
  for (;;) {
    // The order of this list is the priority within one folder.
    for (const char* name : {"AGENTS.md", ".claude/CLAUDE.md", "CLAUDE.md"}) {
      const std::string path = base::Join(dir, name);
      if (base::FileExists(path)) return {"Project instructions", "Project", Pass, path};
    }
    const std::string parent = base::Dir(dir);
    // The root is its own parent, and without this test the loop would not end there.
    if (parent == dir) break;
    dir = parent;
  }
  return {"Project instructions", "Project", Warning, "no AGENTS.md or CLAUDE.md found"};
}

Result CheckLanguage() {
  // Information only; there is no failing case.
  return {"Language", "Config", Pass, i18n::CurrentLanguage()};
}

// The call order fixes the order of the rows and, through Format, the order in which categories
// first appear, so moving a call can move a whole section.
Report RunAll(const std::string& folder) {
  Report r;
  auto add = [&r](std::vector<Result> more) {
    r.Results.insert(r.Results.end(), more.begin(), more.end());
  };
  r.Results.push_back(CheckGo());
  add(CheckGit());
  r.Results.push_back(CheckShell());
  r.Results.push_back(CheckRipgrep());
  r.Results.push_back(CheckSaveTokensBackend(folder));
  r.Results.push_back(CheckAPIKey());
  r.Results.push_back(CheckConfig());
  r.Results.push_back(CheckConfigKeys());
  r.Results.push_back(CheckSessionDir());
  add(CheckTerminal());
  r.Results.push_back(CheckDiskSpace(folder));
  r.Results.push_back(CheckProjectInstructions(folder));
  r.Results.push_back(CheckLanguage());
  return r;
}

std::string Report::Format() const {
  std::string out = "lumect doctor\n";
  std::vector<std::string> categories;
  // Collects the categories in order of first appearance, which a sorted set would lose. "Storage"
  // rows added after the "Terminal" ones still print under the earlier Storage heading.
  for (const auto& res : Results) {
    if (std::find(categories.begin(), categories.end(), res.Category) == categories.end()) {
      categories.push_back(res.Category);
    }
  }
  for (const auto& cat : categories) {
    out += fmt::format("\n  {}\n", cat);
    for (const auto& res : Results) {
      if (res.Category == cat) {
        out += fmt::format("    [{}] {}: {}\n", indicator(res.Status), res.Name, res.Detail);
      }
    }
  }
  auto c = Counts();
  out += fmt::format("\n  {} passed", c.passed);
  // Zero warnings or failures are left out, while the passed count is printed even when it is 0.
  if (c.warned > 0) out += fmt::format(", {} warnings", c.warned);
  if (c.failed > 0) out += fmt::format(", {} failed", c.failed);
  out += "\n";
  return out;
}

// The return type needs its namespace because inside Report the name Counts means this method. A
// row with an unknown status is added to none of the totals.
doctor::Counts Report::Counts() const {
  doctor::Counts c;
  for (const auto& res : Results) {
    if (res.Status == Pass) ++c.passed;
    if (res.Status == Warning) ++c.warned;
    if (res.Status == Failure) ++c.failed;
  }
  return c;
}

}  // namespace lumect::doctor
