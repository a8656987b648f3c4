// Records the model is built with whose full behaviour lives elsewhere: the in-session cron
// scheduler and its adapter for the agent's cron tools, the prompt history of the working
// folder, the slash-command usage counts and the notifier's settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cron.h"
#include "config/config.h"
#include "tui/item.h"
#include "ui/program.h"

namespace lumect::tui {

// When notifications go out: only while the interface has no focus, always, or never.
enum NotifyMode : int { NotifyOn = 0, NotifyAlways = 1, NotifyOff = 2 };

struct CronJob {
  std::string ID;
  std::chrono::nanoseconds Interval{0};
  std::string Prompt;
  WallTime Created{};
  WallTime LastFire{};  // unset until the first firing
};

// The prompts that repeat while the program runs; firings reach the loop through the program
// handle. The job table and the handle are guarded by mu.
struct CronScheduler {
  std::mutex mu;
  std::map<std::string, CronJob, std::less<>> jobs;
  std::optional<ui::ProgramHandle> program;

  void SetProgram(ui::ProgramHandle handle);
  std::vector<CronJob> List();
  size_t Count();
  // True when a job with that id existed and is now stopped.
  bool Stop(std::string_view id);
  void StopAll();
};

// The scheduler as the agent session's cron tools reach it.
class cronAdapter : public agent::CronSchedulerInterface {
 public:
  explicit cronAdapter(std::shared_ptr<CronScheduler> s) : s_(std::move(s)) {}
  base::Result<agent::CronJobInfo> Create(std::chrono::nanoseconds interval,
                                          std::string prompt) override;
  std::vector<agent::CronJobInfo> List() override;
  bool Stop(std::string_view id) override;

 private:
  std::shared_ptr<CronScheduler> s_;
};

struct promptHistoryEntry {
  std::string Text;
  WallTime Timestamp{};
};

// The prompts submitted in one working folder, oldest first.
struct promptHistory {
  std::vector<promptHistoryEntry> entries;
  int browseOffset = 0;  // 0 while not browsing
  std::string draft;
  std::string path;  // empty: neither read nor written
};
// The history file of a working folder: history/<folder with every slash made a dash>.json in
// the state folder.
std::string promptHistoryPath(std::string_view workingDir);
// The history of the folder, read from its file (a missing or unreadable one gives none).
std::shared_ptr<promptHistory> newPromptHistory(std::string_view workingDir);

// How often each slash command was submitted, by name without the slash.
struct slashUsage {
  std::map<std::string, int64_t> Counts;
};
// The counts of slash_usage.json in the state folder; empty when it cannot be read.
std::shared_ptr<slashUsage> loadSlashUsage();

struct notifier {
  NotifyMode mode = NotifyOn;
  std::string directory;  // the folder the model was built for
  bool focused = false;   // the terminal reported focus
  config::NotificationConfig config;
};
std::shared_ptr<notifier> newNotifier(std::string directory);

}  // namespace lumect::tui
