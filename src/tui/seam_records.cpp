#include "tui/seam_records.h"

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/path.h"
#include "config/paths.h"

namespace lumect::tui {

namespace {

base::Time cronJobTime(WallTime t) {
  return t == WallTime{} ? base::Time{} : base::Time::InLocal(t);
}

agent::CronJobInfo cronJobInfoOf(const CronJob& job) {
  return agent::CronJobInfo{.ID = job.ID,
                            .Interval = job.Interval,
                            .Prompt = job.Prompt,
                            .Created = cronJobTime(job.Created),
                            .LastFire = cronJobTime(job.LastFire)};
}

}  // namespace

void CronScheduler::SetProgram(ui::ProgramHandle handle) {
  std::lock_guard lock(mu);
  program = std::move(handle);
}

std::vector<CronJob> CronScheduler::List() {
  std::lock_guard lock(mu);
  std::vector<CronJob> out;
  out.reserve(jobs.size());
  for (const auto& [id, job] : jobs) out.push_back(job);
  return out;
}

size_t CronScheduler::Count() {
  std::lock_guard lock(mu);
  return jobs.size();
}

bool CronScheduler::Stop(std::string_view id) {
  std::lock_guard lock(mu);
  auto it = jobs.find(id);
  if (it == jobs.end()) return false;
  jobs.erase(it);
  return true;
}

void CronScheduler::StopAll() {
  std::lock_guard lock(mu);
  jobs.clear();
}

base::Result<agent::CronJobInfo> cronAdapter::Create(std::chrono::nanoseconds, std::string) {
  // Jobs that fire need the scheduler's ticker tasks, which this build does not run yet.
  return base::Fail(base::Errorf("scheduled prompts are not available in this session"));
}

std::vector<agent::CronJobInfo> cronAdapter::List() {
  std::vector<agent::CronJobInfo> out;
  for (const auto& job : s_->List()) out.push_back(cronJobInfoOf(job));
  return out;
}

bool cronAdapter::Stop(std::string_view id) {
  return s_->Stop(id);
}

std::string promptHistoryPath(std::string_view workingDir) {
  std::string name(workingDir);
  std::replace(name.begin(), name.end(), '/', '-');
  std::replace(name.begin(), name.end(), '\\', '-');
  return base::Join(config::StateDir(), "history", name + ".json");
}

std::shared_ptr<promptHistory> newPromptHistory(std::string_view workingDir) {
  auto h = std::make_shared<promptHistory>();
  h->path = promptHistoryPath(workingDir);
  auto data = base::ReadFile(h->path);
  if (!data) return h;
  auto parsed = base::Parse(*data);
  if (!parsed || !parsed->is_array()) return h;
  for (const auto& e : *parsed) {
    base::Decoder d(e);
    promptHistoryEntry entry;
    base::Time at;
    d.Get("text", entry.Text);
    base::GetTime(d, "timestamp", at);
    if (!d.Finish()) return std::make_shared<promptHistory>(promptHistory{.path = h->path});
    if (!at.IsZero())
      entry.Timestamp = std::chrono::time_point_cast<WallTime::duration>(at.Point());
    h->entries.push_back(std::move(entry));
  }
  return h;
}

std::shared_ptr<slashUsage> loadSlashUsage() {
  auto u = std::make_shared<slashUsage>();
  auto data = base::ReadFile(base::Join(config::StateDir(), "slash_usage.json"));
  if (!data) return u;
  auto parsed = base::Parse(*data);
  if (!parsed) return u;
  // A partly wrong file keeps what could be read.
  base::Decoder d(*parsed);
  d.Get("counts", u->Counts);
  return u;
}

std::shared_ptr<notifier> newNotifier(std::string directory) {
  auto n = std::make_shared<notifier>();
  n->directory = std::move(directory);
  return n;
}

}  // namespace lumect::tui
