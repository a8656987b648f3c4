/*
 * Turns the text arguments of the three cron tools into scheduler calls and the results into text
 * for the model. A creation passes through parseCronToInterval, which only works out an interval,
 * then through the 10s and 24h limits, and only then reaches the scheduler. Failures become
 * "Error: ..." strings instead of being passed up as errors. The in-memory scheduler at the end
 * guards its jobs and id counter with one mutex.
 */
#include "agent/own_tools/cron.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "agent/own_tools/duration_text.h"
#include "base/json_time.h"
#include "base/quote.h"
#include "base/strings.h"

namespace lumect::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Splits on runs of whitespace, so repeated blanks give no empty fields. The pieces are views into
// text and must not outlive it.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing whitespace leaves i at start, and nothing is added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// N of a "*/N" field times the unit; nullopt when N is not a whole number above 0. A count too
// large to hold saturates, which the tool's upper bound then refuses.
std::optional<nanoseconds> stepInterval(std::string_view field, nanoseconds unit) {
  std::string_view digits = field.substr(2);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All characters must be used: "5x" stops at the x and is refused. On overflow from_chars still
  // moves past every digit, so a huge number gets through this check to the saturating case below.
  if (digits.empty() || end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return nanoseconds::max();
  if (ec != std::errc() || n <= 0) return std::nullopt;
  // Dividing first avoids overflow in the product. With a unit of one minute, 60000000000 ns, the
  // largest n that fits is 153722867.
  if (n > nanoseconds::max().count() / unit.count()) return nanoseconds::max();
  return unit * n;
}

constexpr std::string_view kNoScheduler = "Error: cron scheduler is not available.";

}  // namespace

void to_json(base::Json& j, const CronJobInfo& job) {
  j = base::Json::object();
  base::Put(j, "id", job.ID);
  base::Put(j, "interval", static_cast<int64_t>(job.Interval.count()));
  base::Put(j, "prompt", job.Prompt);
  base::PutTime(j, "created", job.Created);
  base::PutTime(j, "last_fire", job.LastFire);
}

base::Status from_json(const base::Json& j, CronJobInfo& job) {
  base::Decoder d(j);
  int64_t interval = job.Interval.count();
  d.Get("id", job.ID).Get("interval", interval).Get("prompt", job.Prompt);
  base::GetTime(d, "created", job.Created);
  base::GetTime(d, "last_fire", job.LastFire);
  job.Interval = nanoseconds(interval);
  return d.Finish();
}

base::Result<nanoseconds> parseCronToInterval(std::string_view expr) {
  std::string_view text = base::TrimSpace(expr);
  // Durations are tried first; text that is not one goes on to be read as cron fields.
  if (auto d = base::ParseDuration(text)) return *d;
  std::string quoted = base::Quote(text);
  auto f = fields(text);
  if (f.size() != 5) {
    return base::Failf(
        "expected a five-field cron expression (minute hour day-of-month month day-of-week) or "
        "a duration such as 10m or 1h30m, got {}",
        quoted);
  }
  std::string_view minute = f[0], hour = f[1], dom = f[2], month = f[3], dow = f[4];
  if (month != "*" || dow != "*") {
    return base::Failf(
        "unsupported cron expression {}; month and day-of-week constraints are not supported",
        quoted);
  }
  if (minute.starts_with("*/") && hour == "*" && dom == "*") {
    if (auto d = stepInterval(minute, 1min)) return *d;
    return base::Failf("invalid minute interval in {}", quoted);
  }
  // The minute field is not looked at here, since it sets when in the hour a job would run, not
  // how far apart the runs are. The day branch ignores minute and hour in the same way.
  if (hour.starts_with("*/") && dom == "*") {
    if (auto d = stepInterval(hour, 1h)) return *d;
    return base::Failf("invalid hour interval in {}", quoted);
  }
  if (dom.starts_with("*/")) {
    if (auto d = stepInterval(dom, 24h)) return *d;
    return base::Failf("invalid day interval in {}", quoted);
  }
  return base::Failf(
      "unsupported cron expression {}; only interval patterns (*/N in the minute, hour or "
      "day-of-month field) and durations such as 10m are supported",
      quoted);
}

// Picks the largest unit that divides the interval exactly: 120min reads "Every 2 hours", while
// 90s fits no whole minute and becomes "Every 1m30s". Zero would read "Every 0 days", but the
// tool's lower limit keeps it out.
std::string formatDuration(nanoseconds interval) {
  auto phrase = [](int64_t n, std::string_view one, std::string_view many) {
    return n == 1 ? fmt::format("Every {}", one) : fmt::format("Every {} {}", n, many);
  };
  if (interval % 24h == 0ns) return phrase(interval / 24h, "day", "days");
  if (interval % 1h == 0ns) return phrase(interval / 1h, "hour", "hours");
  if (interval % 1min == 0ns) return phrase(interval / 1min, "minute", "minutes");
  return "Every " + FormatDurationText(interval);
}

std::optional<std::string> executeCronTool(CronSchedulerInterface* scheduler, std::string_view name,
                                           const tools::Args& args) {
  // The name is checked before the scheduler, so a foreign tool name gives nullopt even when there
  // is no scheduler.
  if (name != "cron_create" && name != "cron_list" && name != "cron_delete") return std::nullopt;
  if (scheduler == nullptr) return std::string(kNoScheduler);

  if (name == "cron_create") {
    auto expr = tools::StringArg(args, "cron");
    if (!expr || expr->empty()) return "Error: cron expression is required.";
    auto prompt = tools::StringArg(args, "prompt");
    if (!prompt || prompt->empty()) return "Error: prompt is required.";
    auto interval = parseCronToInterval(*expr);
    if (!interval) return "Error: " + interval.error().Text();
    // Both limits are inclusive: exactly 10s and exactly 24h pass. Negative durations end at the
    // first check, saturated steps at the second.
    if (*interval < 10s) return "Error: interval must be at least 10s.";
    if (*interval > 24h) return "Error: interval must be at most 24h.";
    auto job = scheduler->Create(*interval, std::move(*prompt));
    if (!job) return "Error: " + job.error().Text();
    auto text = base::TryMarshal(base::ToJson(*job));
    if (!text) return "Error: failed to serialize job: " + text.error().Text();
    return fmt::format(
        "Scheduled recurring job {} ({}). Session-only (not written to disk, dies when session "
        "exits). Auto-expires after 7 days. Use cron_delete to cancel sooner.\n{}",
        job->ID, formatDuration(*interval), *text);
  }

  if (name == "cron_list") {
    auto jobs = scheduler->List();
    if (jobs.empty()) return "No active cron jobs.";
    base::Json list = base::Json::array();
    for (const auto& job : jobs) list.push_back(base::ToJson(job));
    auto text = base::TryMarshal(list);
    if (!text) return "Error: failed to serialize jobs: " + text.error().Text();
    return fmt::format("Active cron jobs ({}):\n{}", jobs.size(), *text);
  }

  // Only cron_delete is left at this point, because the first check let three names in and the
  // other two have returned.
  auto id = tools::StringArg(args, "id");
  if (!id || id->empty()) return "Error: id is required.";
  if (scheduler->Stop(*id)) return fmt::format("Cancelled job {}.", *id);
  return fmt::format("Error: cron job {} not found.", base::Quote(*id));
}

base::Result<CronJobInfo> FakeCronScheduler::Create(nanoseconds interval, std::string prompt) {
  std::lock_guard lock(mu_);
  // Checked before the counter moves, so a refused creation uses up no id.
  if (jobs_.size() >= kMaxJobs) return base::Failf("maximum of {} cron jobs reached", kMaxJobs);
  // Ids are the counter as eight hex digits, starting at 00000001. Stop does not wind the counter
  // back, so a deleted id is not handed straight out again.
  CronJobInfo job{fmt::format("{:08x}", ++nextId_), interval, std::move(prompt), now_, {}};
  jobs_.emplace(job.ID, job);
  return job;
}

std::vector<CronJobInfo> FakeCronScheduler::List() {
  std::lock_guard lock(mu_);
  std::vector<CronJobInfo> out;
  // The map is ordered by id, and fixed-width hex sorts like the numbers, so jobs come out in
  // creation order. The caller gets copies and can use them after the lock is gone.
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

bool FakeCronScheduler::Stop(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  jobs_.erase(it);
  return true;
}

// Only records the time: the interval is not consulted and the prompt is not run.
bool FakeCronScheduler::Fire(std::string_view id, base::Time at) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  it->second.LastFire = at;
  return true;
}

}  // namespace lumect::agent
