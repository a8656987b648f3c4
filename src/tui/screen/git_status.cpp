/*
 * Gathers the branch and its pull request by running git and gh, and keeps one refresh cycle
 * going. fetchGitInfo wraps the blocking work in a command, handleGitInfo stores its result and
 * arms a timer, and handleGitInfoTick starts the next fetch when that timer is still current. The
 * generation counter in the screen state ties these steps together. Failures of the tools or
 * unexpected replies end as an absent record or pull request, not as an error.
 */
#include "tui/screen/git_status.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "tui/screen/footer.h"

namespace lumect::tui {

namespace {

using namespace std::chrono_literals;

// Covers one whole gathering, not each command.
constexpr auto kGitInfoLimit = 5s;
constexpr auto kGitRefreshSoon = 60s;
constexpr auto kGitRefreshLater = 30min;

// The trimmed standard output of a successful run, or nothing.
std::optional<std::string> gitStatusRun(const base::Context& ctx, const std::string& dir,
                                        std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = dir;
  // As for the top folder: a git hook's exports would point the query elsewhere.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_QUARANTINE_PATH"}) {
    cmd.Unsetenv(name);
  }
  auto out = base::Output(ctx, cmd, {.maxBytes = 1u << 20});
  // A run that could not start, failed or exceeded 1 MiB counts as no answer; a reply cut short
  // would not be complete JSON.
  if (!out || !out->Check() || out->truncated) return std::nullopt;
  return std::string(base::TrimSpace(out->stdOut));
}

// A string field, or the empty text when it is missing or null; false when it has another type.
bool gitStatusString(const base::Json& obj, const char* key, std::string& out) {
  // A missing or null field leaves out untouched, so callers pass in a string that is still empty.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Pending outranks failing: one failed check beside one still running gives ciPending. A check
// without a status is not "COMPLETED" and so counts as pending too.
int summarizeChecks(const std::vector<ghCheck>& checks) {
  if (checks.empty()) return ciNone;
  bool pending = false;
  bool failed = false;
  for (const auto& c : checks) {
    if (c.status != "COMPLETED") {
      pending = true;
    } else if (c.conclusion == "FAILURE" || c.conclusion == "TIMED_OUT" ||
               c.conclusion == "ACTION_REQUIRED") {
      failed = true;
    }
    // SUCCESS, SKIPPED, NEUTRAL, CANCELLED and anything unknown fail nothing.
  }
  if (pending) return ciPending;
  return failed ? ciFailing : ciPassing;
}

// Missing or null fields are tolerated, except the number, but a field of the wrong type rejects
// the whole reply.
std::shared_ptr<gitPRInfo> fetchPRInfo(const base::Context& ctx, const std::string& dir,
                                       const std::string& branch) {
  // A name that reads as an option would change what gh does.
  if (branch.empty() || branch.front() == '-') return nullptr;
  auto reply = gitStatusRun(
      ctx, dir, {"gh", "pr", "view", branch, "--json", "number,url,state,statusCheckRollup"});
  if (!reply) return nullptr;
  auto parsed = base::Parse(*reply);
  if (!parsed || !parsed->is_object()) return nullptr;
  const base::Json& j = *parsed;
  auto pr = std::make_shared<gitPRInfo>();
  if (auto it = j.find("number"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return nullptr;
    // Read as 64 bits and range-checked before narrowing, so a large number is refused instead of
    // wrapping.
    const int64_t n = it->get<int64_t>();
    if (n <= 0 || n > INT32_MAX) return nullptr;
    pr->Number = static_cast<int>(n);
  }
  // Still zero when the reply had no number, which means there is no pull request to show.
  if (pr->Number == 0) return nullptr;
  if (!gitStatusString(j, "url", pr->URL) || !gitStatusString(j, "state", pr->State)) {
    return nullptr;
  }
  std::vector<ghCheck> checks;
  // Without this field the list stays empty and the status becomes ciNone, which keeps the short
  // refresh interval.
  if (auto it = j.find("statusCheckRollup"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return nullptr;
    for (const auto& c : *it) {
      if (!c.is_object()) return nullptr;
      ghCheck check;
      if (!gitStatusString(c, "status", check.status) ||
          !gitStatusString(c, "conclusion", check.conclusion)) {
        return nullptr;
      }
      checks.push_back(std::move(check));
    }
  }
  pr->Status = summarizeChecks(checks);
  return pr;
}

// The deadline starts before resolveGitDir, so that call's own limit of 3 seconds also uses up
// part of the 5. A failed pull request lookup still returns the branch.
std::shared_ptr<gitStatusInfo> gatherGitInfo(const std::string& dir) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGitInfoLimit);
  const std::string top = resolveGitDir(dir);
  auto branch = gitStatusRun(ctx, top, {"git", "rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch || branch->empty()) {
    cancel();
    return nullptr;
  }
  auto info = std::make_shared<gitStatusInfo>();
  // On a detached head git prints the literal text HEAD, which is then used as the branch name.
  info->Branch = *branch;
  info->PR = fetchPRInfo(ctx, top, info->Branch);
  cancel();
  return info;
}

// The folder is moved into the closure because the command runs after this call has returned.
ui::Cmd fetchGitInfo(std::string dir) {
  return [dir = std::move(dir)]() -> ui::Msg { return gitInfoMsg{gatherGitInfo(dir)}; };
}

std::chrono::nanoseconds gitRefreshDelay(const std::shared_ptr<gitStatusInfo>& info) {
  if (info && info->PR && (info->PR->Status == ciNone || info->PR->Status == ciPending)) {
    return kGitRefreshSoon;
  }
  return kGitRefreshLater;
}

ui::Cmd gitInfoTick(const std::shared_ptr<gitStatusInfo>& info, uint64_t gen, base::Clock* clock) {
  return ui::Tick(
      gitRefreshDelay(info), [gen](base::TimePoint) -> ui::Msg { return gitInfoTickMsg{gen}; },
      clock);
}

// The record is replaced even by an empty one, and before the link bounds are recomputed from it.
ui::Cmd handleGitInfo(model& m, const gitInfoMsg& msg) {
  m.screen.gitInfo = msg.info;
  updatePRLinkBounds(m);
  // Someone who has scrolled up keeps their place.
  if (!m.userScrolled) m.viewport.GotoBottom();
  // This result's timer replaces whichever one was pending.
  ++m.screen.gitRefreshGen;
  // Must follow the increment so the timer carries the new number: going from 4 to 5 makes a
  // pending tick of 4 stale.
  return gitInfoTick(m.screen.gitInfo, m.screen.gitRefreshGen, m.clock);
}

ui::Cmd handleGitInfoTick(const screenState& s, const std::string& workingDir,
                          const gitInfoTickMsg& msg) {
  // A stale tick ends here without a command. A current one leaves the counter alone; the result
  // of its fetch advances it.
  if (msg.gen != s.gitRefreshGen) return nullptr;
  return fetchGitInfo(workingDir);
}

// Looks at the first component of the relative path. Against root /a/b, /a/b/c gives "c" and /a/b
// itself gives ".", both inside, while /a/bc gives "../bc" and is outside. The disk is not
// consulted, so symbolic links are not followed.
bool pathWithin(const std::string& path, const std::string& root) {
  const auto p = std::filesystem::path(path).lexically_normal();
  const auto r = std::filesystem::path(root).lexically_normal();
  const auto rel = p.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}

// Falls back to dir when git fails, runs out of time or prints nothing, so callers get a usable
// folder even outside a repository.
std::string resolveGitDir(const std::string& dir) {
  base::Command cmd;
  cmd.argv = {"git", "rev-parse", "--show-toplevel"};
  cmd.dir = dir;
  // A git hook's exports would point the question at the hook's repository.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_QUARANTINE_PATH"}) {
    cmd.Unsetenv(name);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto out = base::Output(ctx, std::move(cmd));
  cancel();
  if (!out || !out->Check()) return dir;
  std::string root(base::TrimSpace(out->stdOut));
  return root.empty() ? dir : root;
}

}  // namespace lumect::tui
