#include "git/git.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "git/internal.h"

namespace lumect::git {

namespace internal {

base::Command gitCmd(const std::string& folder, std::vector<std::string> args) {
  base::Command cmd;
  cmd.argv.reserve(args.size() + 5);
  cmd.argv.push_back("git");
  // The folder's configuration is outside input: its file system monitor and external diff are
  // programs that lumect's own queries must not start.
  for (const char* off : {"core.fsmonitor=", "diff.external="}) {
    cmd.argv.push_back("-c");
    cmd.argv.push_back(off);
  }
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = folder;
  // A git hook exports these; inherited, they would point every query at the hook's repository.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_QUARANTINE_PATH"}) {
    cmd.Unsetenv(name);
  }
  cmd.stdIn = base::Stdio::Null();
  return cmd;
}

RunResult RunGit(const std::string& folder, std::vector<std::string> args, Capture capture) {
  RunResult out;
  base::Command cmd = gitCmd(folder, std::move(args));
  base::Result<base::ProcessOutput> res =
      capture == Capture::Combined ? base::CombinedOutput(base::Context::Background(), cmd)
                                   : base::Output(base::Context::Background(), cmd);
  if (!res) {
    out.err = res.error();
    return out;
  }
  out.output = std::move(res->stdOut);
  if (auto st = res->Check(); !st) out.err = st.error();
  return out;
}

std::string TrimSpace(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

}  // namespace internal

using internal::Capture;
using internal::RunGit;
using internal::TrimSpace;

namespace {

std::string TrimmedOrEmpty(const std::string& folder, std::vector<std::string> args) {
  auto r = RunGit(folder, std::move(args), Capture::Stdout);
  if (r.err) return {};
  return TrimSpace(r.output);
}

bool Succeeds(const std::string& folder, std::vector<std::string> args) {
  return !RunGit(folder, std::move(args), Capture::Stdout).err;
}

// Whether git's search for a repository must come back empty: no folder on its way up from the
// folder's physical path (the one git walks) holds a ".git" entry, nor a "HEAD" (which a bare
// repository's folder has). The queries never pass GIT_DIR on, so nothing else can name one.
// Starting git costs milliseconds; these lookups, microseconds. Any doubt leaves it to git.
bool outsideEveryRepository(const std::string& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string path(real);
  std::free(real);
  for (;;) {
    const std::string prefix = path == "/" ? "" : path;
    for (const char* name : {"/.git", "/HEAD"}) {
      struct stat st {};
      if (::lstat((prefix + name).c_str(), &st) == 0) return false;
      if (errno != ENOENT) return false;
    }
    if (prefix.empty()) return true;
    auto slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

std::string RepoRoot(const std::string& folder) {
  if (outsideEveryRepository(folder)) return {};
  return TrimmedOrEmpty(folder, {"rev-parse", "--show-toplevel"});
}

std::string CurrentBranch(const std::string& folder) {
  return TrimmedOrEmpty(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
}

bool BranchExists(const std::string& folder, const std::string& name) {
  return Succeeds(folder, {"rev-parse", "--verify", name});
}

bool HasUncommittedChanges(const std::string& folder) {
  // The exit status does not count: only what git printed.
  auto r = RunGit(folder, {"status", "--porcelain"}, Capture::Stdout);
  return !TrimSpace(r.output).empty();
}

bool HasNewCommits(const std::string& folder, const std::string& base) {
  auto r = RunGit(folder, {"log", base + "..HEAD", "--oneline"}, Capture::Stdout);
  return !r.err && !TrimSpace(r.output).empty();
}

std::optional<bool> UncommittedChanges(const std::string& folder) {
  auto r = RunGit(folder, {"status", "--porcelain"}, Capture::Stdout);
  if (r.err) return std::nullopt;
  return !TrimSpace(r.output).empty();
}

std::optional<bool> NewCommits(const std::string& folder, const std::string& base) {
  // "--end-of-options": a stored base that begins with "-" is still a revision.
  auto r =
      RunGit(folder, {"log", "--oneline", "--end-of-options", base + "..HEAD"}, Capture::Stdout);
  if (r.err) return std::nullopt;
  return !TrimSpace(r.output).empty();
}

std::string DefaultBranch(const std::string& folder) {
  if (Succeeds(folder, {"rev-parse", "--verify", "main"})) return "main";
  if (Succeeds(folder, {"rev-parse", "--verify", "master"})) return "master";
  return {};
}

std::string StatusSummary(const std::string& folder) {
  auto r = RunGit(folder, {"status", "--porcelain"}, Capture::Stdout);
  if (r.err) return {};
  std::string text = TrimSpace(r.output);
  if (text.empty()) return "clean";
  int modified = 0, added = 0, untracked = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.size() >= 2) {
      if (line.starts_with("??")) {
        ++untracked;
      } else if (line[0] == 'A' || line[1] == 'A') {
        ++added;
      } else {
        ++modified;
      }
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string out;
  auto add = [&out](int n, std::string_view what) {
    if (n <= 0) return;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, what);
  };
  add(modified, "modified");
  add(added, "added");
  add(untracked, "untracked");
  return out;
}

std::string RecentCommits(const std::string& folder, int count) {
  return TrimmedOrEmpty(folder, {"log", "--oneline", fmt::format("-{}", count)});
}

std::string DiffStatSummary(const std::string& folder) {
  // Without commits there is no HEAD to compare with; the index comparison still answers.
  auto r = RunGit(folder, {"diff", "HEAD", "--shortstat"}, Capture::Stdout);
  if (!r.err) return TrimSpace(r.output);
  r = RunGit(folder, {"diff", "--shortstat"}, Capture::Stdout);
  if (!r.err) return TrimSpace(r.output);
  return {};
}

namespace {

// An answer fetched ahead is used only this soon after it was asked for: later the repository
// may have changed.
constexpr auto kPrefetchFreshFor = std::chrono::seconds(5);

struct Prefetched {
  std::string folder;
  std::chrono::steady_clock::time_point started;
  std::shared_future<std::optional<Context>> answer;
};

std::mutex prefetchMu;
std::optional<Prefetched> prefetched;

std::optional<Context> collectNow(const std::string& folder);

}  // namespace

void PrefetchContext(const std::string& folder) {
  auto promise = std::make_shared<std::promise<std::optional<Context>>>();
  {
    std::lock_guard lock(prefetchMu);
    if (prefetched && prefetched->folder == folder &&
        std::chrono::steady_clock::now() - prefetched->started < kPrefetchFreshFor) {
      return;  // already on its way
    }
    prefetched =
        Prefetched{folder, std::chrono::steady_clock::now(), promise->get_future().share()};
  }
  try {
    base::StartOwnedThread([folder, promise] { promise->set_value(collectNow(folder)); });
  } catch (const std::system_error&) {
    std::lock_guard lock(prefetchMu);
    prefetched.reset();  // no thread: the queries run when the answer is asked for
  }
}

std::optional<Context> CollectContext(const std::string& folder) {
  std::optional<Prefetched> ahead;
  {
    std::lock_guard lock(prefetchMu);
    if (prefetched && prefetched->folder == folder) ahead = std::move(prefetched);
    prefetched.reset();
  }
  if (ahead && std::chrono::steady_clock::now() - ahead->started < kPrefetchFreshFor) {
    return ahead->answer.get();
  }
  return collectNow(folder);
}

namespace {

std::optional<Context> collectNow(const std::string& folder) {
  if (RepoRoot(folder).empty()) return std::nullopt;
  // The other queries do not depend on each other: run side by side, they cost about one git
  // start instead of five. Where no thread can be had, a query runs when its answer is asked for.
  constexpr auto kPolicy = std::launch::async | std::launch::deferred;
  auto branch = std::async(kPolicy, [&] { return CurrentBranch(folder); });
  auto defaultBranch = std::async(kPolicy, [&] { return DefaultBranch(folder); });
  auto status = std::async(kPolicy, [&] { return StatusSummary(folder); });
  auto commits = std::async(kPolicy, [&] { return RecentCommits(folder, 5); });
  auto diff = std::async(kPolicy, [&] { return DiffStatSummary(folder); });
  Context c;
  c.Branch = branch.get();
  c.DefaultBranch = defaultBranch.get();
  c.Status = status.get();
  c.RecentCommits = commits.get();
  c.DiffStat = diff.get();
  return c;
}

}  // namespace

std::string Context::Format() const {
  std::string out = "# Git\n";
  if (!Branch.empty()) out += fmt::format("Current branch: {}\n", Branch);
  if (!DefaultBranch.empty()) out += fmt::format("Default branch: {}\n", DefaultBranch);
  if (!Status.empty()) out += fmt::format("Status: {}\n", Status);
  if (!DiffStat.empty()) out += fmt::format("Diff: {}\n", DiffStat);
  if (!RecentCommits.empty()) {
    out += "\nRecent commits:\n";
    size_t pos = 0;
    while (true) {
      size_t nl = RecentCommits.find('\n', pos);
      out += "  ";
      out.append(RecentCommits, pos, nl == std::string::npos ? std::string::npos : nl - pos);
      out += '\n';
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  return out;
}

}  // namespace lumect::git
