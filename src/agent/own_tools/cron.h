// Recurring prompts. The session runs no timers itself: the front end supplies a scheduler, and
// the three cron tools talk to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "tools/tool.h"

namespace lumect::agent {

struct CronJobInfo {
  std::string ID;
  std::chrono::nanoseconds Interval{0};  // JSON: an integer count of nanoseconds
  std::string Prompt;
  base::Time Created;
  base::Time LastFire;  // the zero time before the first firing

  bool operator==(const CronJobInfo&) const = default;
};
void to_json(base::Json& j, const CronJobInfo& job);
base::Status from_json(const base::Json& j, CronJobInfo& job);

// Supplied by the front end. Implementations are called from the session's turn task and must
// be safe against their own ticker tasks.
class CronSchedulerInterface {
 public:
  virtual ~CronSchedulerInterface() = default;
  // Makes a job with a unique id that fires every interval until stopped; the error's text is
  // shown to the model.
  virtual base::Result<CronJobInfo> Create(std::chrono::nanoseconds interval,
                                           std::string prompt) = 0;
  virtual std::vector<CronJobInfo> List() = 0;
  // True when a job with that id existed and is now stopped.
  virtual bool Stop(std::string_view id) = 0;
};

// Accepts a duration ("90s", "1h30m") or a five-field cron expression of the interval forms
// "*/N * * * *" (minutes), "M */N * * *" (hours) and "M H */N * *" (days).
base::Result<std::chrono::nanoseconds> parseCronToInterval(std::string_view expr);

// "Every day", "Every 3 hours", "Every minute", "Every 1m30s", ...
std::string formatDuration(std::chrono::nanoseconds interval);

// Runs cron_create, cron_list or cron_delete against the scheduler (null when the front end
// supplies none) and returns the text the model receives; nullopt for any other name.
std::optional<std::string> executeCronTool(CronSchedulerInterface* scheduler, std::string_view name,
                                           const tools::Args& args);

// A scheduler that keeps jobs in memory and never fires them by itself; Fire marks a firing.
// Like the full-screen scheduler it holds at most 20 jobs.
class FakeCronScheduler : public CronSchedulerInterface {
 public:
  static constexpr size_t kMaxJobs = 20;

  // Jobs are stamped with this creation time.
  explicit FakeCronScheduler(base::Time now = {}) : now_(now) {}

  base::Result<CronJobInfo> Create(std::chrono::nanoseconds interval, std::string prompt) override;
  std::vector<CronJobInfo> List() override;
  bool Stop(std::string_view id) override;

  // Sets the job's last firing time; false for an unknown id.
  bool Fire(std::string_view id, base::Time at);

 private:
  std::mutex mu_;
  base::Time now_;
  uint32_t nextId_ = 0;
  std::map<std::string, CronJobInfo, std::less<>> jobs_;
};

}  // namespace lumect::agent
