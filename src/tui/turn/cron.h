// Repeating prompts of one full-screen session: "/cron 5m check the deploy" and the agent's cron
// tools. Jobs live in memory until stopped or until the program ends. Each job has a task of its
// own that waits on a ticker and posts every tick into the program's loop as a CronFireMsg; the
// loop then starts a turn with the prompt or queues it behind the running work.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cron.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "ui/program.h"

namespace lumect::tui {

struct CronJob {
  std::string ID;
  std::chrono::nanoseconds Interval{0};
  std::string Prompt;
  base::Time Created;
  base::Time LastFire;  // the zero time until the first firing
};

// Thread-safe: the loop, the agent's turn task (through the adapter) and the job tasks all reach
// it. The job table and the program handle are guarded by one lock; a job task takes it only to
// read the handle, and sends without it.
struct CronScheduler {
 public:
  static constexpr size_t kMaxJobs = 20;

  // The clock drives the tickers and stamps creation and firing times.
  explicit CronScheduler(base::Clock* clock = &base::RealClock());
  // Stops every job, so no task outlives the scheduler.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Where firings go. Until it is set, Create refuses.
  void SetProgram(ui::ProgramHandle program);
  // Starts a job that fires every interval. The interval limits are the callers' to check.
  base::Result<CronJob> Create(std::chrono::nanoseconds interval, std::string prompt);
  // True when the job existed; a firing already posted is still delivered.
  bool Stop(std::string_view id);
  // Every job, oldest first.
  std::vector<CronJob> List() const;
  size_t Count() const;
  // Stops and removes every job: called on every path that quits the program.
  void StopAll();
  // Records a firing of the job now; nothing for an unknown id.
  void MarkFired(std::string_view id);

  struct state;

 private:
  base::Clock* clock_;
  std::shared_ptr<state> state_;  // shared with the job tasks
};

// The scheduler as the agent's cron tools see it: the local model installs one in its session.
class cronAdapter final : public agent::CronSchedulerInterface {
 public:
  explicit cronAdapter(std::shared_ptr<CronScheduler> s) : s_(std::move(s)) {}
  base::Result<agent::CronJobInfo> Create(std::chrono::nanoseconds interval,
                                          std::string prompt) override;
  std::vector<agent::CronJobInfo> List() override;
  bool Stop(std::string_view id) override;

 private:
  std::shared_ptr<CronScheduler> s_;
};

// What "/cron <args>" asks for.
enum class cronAction { create, list, stop, error };
struct cronCommand {
  cronAction action = cronAction::error;
  std::chrono::nanoseconds interval{0};
  std::string prompt;
  std::string id;
  std::string err;  // the text to show for cronAction::error
};

inline constexpr std::chrono::nanoseconds kMinCronInterval = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kMaxCronInterval = std::chrono::hours(24);

// Parses the text after "/cron": "<interval> <prompt>", "list" or "stop <id>".
cronCommand ParseCronCommand(std::string_view args);
// The answer to "/cron list".
std::string FormatCronList(const std::vector<CronJob>& jobs);

}  // namespace lumect::tui
