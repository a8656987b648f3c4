/*
 * Keeps a table of repeating prompts and turns their clock ticks into agent turns. A typed command
 * is parsed into an action and an agent call comes in through the adapter; both end in the same
 * scheduler methods, which change the table under one lock. Each created job gets a background
 * task that shares the table's state and posts messages to the program. The model's handler then
 * stamps the job and either starts a turn at once or appends the prompt to the composer's queue. A
 * program handle must be set before the first job can be created.
 */
#include "tui/turn/cron.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crash/crash.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"

namespace lumect::tui {

namespace {

struct cronJobEntry {
  CronJob job;
  uint64_t seq = 0;       // creation order, for the list
  base::CancelFunc stop;  // ends the job's task
};

}  // namespace

// Owned jointly by the scheduler and the job tasks. Stopping a job only signals its task and does
// not wait for it, so a task still winding down needs the lock and handle to stay valid after the
// scheduler is gone.
struct CronScheduler::state {
  mutable std::mutex mu;
  // The transparent comparator lets Stop and MarkFired look up a string_view without building a
  // string.
  std::map<std::string, cronJobEntry, std::less<>> jobs;
  ui::ProgramHandle program;
  uint64_t nextSeq = 0;
};

namespace {

// 8 hexadecimal digits from the kernel's random source; should that ever fail, from the clock.
std::string newCronID(base::Clock& clock) {
  try {
    return base::RandomHex(4);
  } catch (const std::system_error&) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch());
    // The cast keeps the low 32 bits and the format pads with zeros, so the id has 8 digits here
    // too: a count of 0x1000000ff gives "000000ff".
    return fmt::format("{:08x}", static_cast<uint32_t>(ns.count()));
  }
}

// The job's task: each tick becomes a CronFireMsg until the job is stopped. Send waits until the
// loop takes the message, and returns false (the firing is dropped) once the program has ended.
void runCronJob(const std::shared_ptr<CronScheduler::state>& st, const base::Context& stopped,
                const std::shared_ptr<base::Ticker>& ticker, const std::string& id,
                const std::string& prompt) {
  for (;;) {
    auto tick = ticker->C().Recv(stopped);
    // An empty result means the wait ended without a tick. The second test drops a tick that was
    // received although the job had already been stopped.
    if (!tick || stopped.IsDone()) break;
    ui::ProgramHandle program;
    {
      // The handle is copied and the lock released before Send. The loop takes this same lock in
      // MarkFired and List, so a task holding it while waiting for the loop would deadlock both.
      // Reading it anew each tick also lets a later SetProgram reach running jobs.
      std::lock_guard lock(st->mu);
      program = st->program;
    }
    (void)program.Send(CronFireMsg{.JobID = id, .Prompt = prompt});
  }
  ticker->Stop();
}

base::Time cronWallTime(const base::Clock& clock) {
  return base::Time::InLocal(clock.WallNow());
}

// More than 60 characters become the first 57 and "...".
std::string shortenCronPrompt(std::string_view prompt) {
  if (base::RuneCount(prompt) <= 60) return std::string(prompt);
  size_t bytes = 0;
  // Advances by whole characters, so a multi-byte one is not split: 57 two-byte characters give a
  // cut at byte 114. The minimum of 1 keeps the walk moving if a decode reports size 0.
  for (int i = 0; i < 57; ++i) bytes += std::max(1, base::DecodeRune(prompt.substr(bytes)).size);
  return std::string(prompt.substr(0, bytes)) + "...";
}

agent::CronJobInfo cronJobInfo(const CronJob& job) {
  return {.ID = job.ID,
          .Interval = job.Interval,
          .Prompt = job.Prompt,
          .Created = job.Created,
          .LastFire = job.LastFire};
}

}  // namespace

CronScheduler::CronScheduler(base::Clock* clock)
    : clock_(clock), state_(std::make_shared<state>()) {}

CronScheduler::~CronScheduler() {
  StopAll();
}

void CronScheduler::SetProgram(ui::ProgramHandle program) {
  std::lock_guard lock(state_->mu);
  state_->program = std::move(program);
}

base::Result<CronJob> CronScheduler::Create(std::chrono::nanoseconds interval, std::string prompt) {
  // Held until the job is in the table, so two callers cannot both take the last free slot or the
  // same id.
  std::lock_guard lock(state_->mu);
  if (!state_->program) {
    return base::Fail(base::Error("scheduler not initialized (no program reference)"));
  }
  if (state_->jobs.size() >= kMaxJobs) {
    return base::Fail(base::Error(fmt::format("maximum of {} cron jobs reached", kMaxJobs)));
  }
  // A repeated id would orphan the older job's task, so draw again.
  std::string id = newCronID(*clock_);
  while (state_->jobs.contains(id)) id = newCronID(*clock_);

  CronJob job{.ID = id, .Interval = interval, .Prompt = prompt, .Created = cronWallTime(*clock_)};
  // Derived from the background context, not from a turn's, so a job survives the turn that
  // created it and ends through its own stop function.
  auto [stoppedCtx, stop] = base::WithCancel(base::Context::Background());
  base::Context stopped = stoppedCtx;
  // Made here rather than in the task, so the first period starts at creation.
  std::shared_ptr<base::Ticker> ticker = clock_->NewTicker(interval);
  state_->jobs.emplace(id, cronJobEntry{.job = job, .seq = state_->nextSeq++, .stop = stop});
  // The prompt can be moved here because the job already took its copy above. The task captures
  // values and the shared state, not the scheduler itself.
  crash::SafeGo([st = state_, stopped, ticker, id, prompt = std::move(prompt)] {
    runCronJob(st, stopped, ticker, id, prompt);
  });
  return job;
}

bool CronScheduler::Stop(std::string_view id) {
  base::CancelFunc stop;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return false;
    // Taken out before the erase destroys the entry, then called after the lock is released, so
    // cancelling runs nothing under it. A second Stop for the same id finds no entry and returns
    // false.
    stop = std::move(it->second.stop);
    state_->jobs.erase(it);
  }
  stop();
  return true;
}

std::vector<CronJob> CronScheduler::List() const {
  std::vector<std::pair<uint64_t, CronJob>> entries;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [id, e] : state_->jobs) entries.emplace_back(e.seq, e.job);
  }
  // The map is ordered by random id, so creation order has to be restored from seq, which is
  // unique per job.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CronJob> out;
  out.reserve(entries.size());
  for (auto& [seq, job] : entries) out.push_back(std::move(job));
  return out;
}

size_t CronScheduler::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

void CronScheduler::StopAll() {
  std::map<std::string, cronJobEntry, std::less<>> jobs;
  {
    std::lock_guard lock(state_->mu);
    // The swap empties the table in one step, so new jobs have room at once and a repeated call
    // finds nothing to stop.
    jobs.swap(state_->jobs);
  }
  for (auto& [id, e] : jobs) e.stop();
}

void CronScheduler::MarkFired(std::string_view id) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->jobs.find(id); it != state_->jobs.end()) {
    // This is the time the loop handled the firing, which can be later than the tick. The job may
    // have been stopped in between, hence the lookup.
    it->second.job.LastFire = cronWallTime(*clock_);
  }
}

base::Result<agent::CronJobInfo> cronAdapter::Create(std::chrono::nanoseconds interval,
                                                     std::string prompt) {
  auto job = s_->Create(interval, std::move(prompt));
  if (!job) return base::Fail(std::move(job.error()));
  return cronJobInfo(*job);
}

std::vector<agent::CronJobInfo> cronAdapter::List() {
  std::vector<agent::CronJobInfo> out;
  for (const auto& job : s_->List()) out.push_back(cronJobInfo(job));
  return out;
}

bool cronAdapter::Stop(std::string_view id) {
  return s_->Stop(id);
}

cronCommand ParseCronCommand(std::string_view args) {
  const std::string_view text = base::TrimSpace(args);
  cronCommand c;
  if (text.empty()) {
    c.err = "usage: /cron <interval> <prompt>  |  /cron list  |  /cron stop <id>";
    return c;
  }
  // Only the exact word matches: "list all" falls through and is reported as an invalid interval
  // "list".
  if (text == "list") {
    c.action = cronAction::list;
    return c;
  }
  // No space is required after the word, so "stopab12" yields the id "ab12".
  if (text.starts_with("stop")) {
    c.id = std::string(base::TrimSpace(text.substr(4)));
    if (c.id.empty()) {
      c.err = "usage: /cron stop <id>";
    } else {
      c.action = cronAction::stop;
    }
    return c;
  }
  // The text is already trimmed, so a space found here has a word before it and a non-empty prompt
  // after it. "1m " has lost its space and gets the usage text.
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    c.err = "usage: /cron <interval> <prompt>\n  example: /cron 5m check the deploy status";
    return c;
  }
  const std::string_view word = text.substr(0, space);
  auto interval = base::ParseDuration(word);
  if (!interval) {
    c.err = fmt::format("invalid interval {}: {}\n  examples: 30s, 5m, 1h, 2h30m",
                        base::Quote(word), interval.error().Text());
    return c;
  }
  // Both limits are inclusive: 10s and 24h pass, 9.999s and 24h0m1s do not. Zero and negative
  // intervals are refused here too.
  if (*interval < kMinCronInterval) {
    c.err = "interval must be at least 10s";
    return c;
  }
  if (*interval > kMaxCronInterval) {
    c.err = "interval must be at most 24h";
    return c;
  }
  c.action = cronAction::create;
  c.interval = *interval;
  c.prompt = std::string(base::TrimSpace(text.substr(space + 1)));
  return c;
}

std::string FormatCronList(const std::vector<CronJob>& jobs) {
  if (jobs.empty()) return "No active cron jobs.";
  std::string out = fmt::format("Active cron jobs ({}):\n", jobs.size());
  for (const auto& job : jobs) {
    // Relies on the display layout: the 8 characters from index 11 are the time of day, such as
    // "00:00:00".
    const std::string last =
        job.LastFire.IsZero() ? "never" : base::FormatDisplay(job.LastFire.Local()).substr(11, 8);
    out += fmt::format("  {}  every {:<8}  {}  (last: {})\n", job.ID,
                       base::FormatDuration(job.Interval), shortenCronPrompt(job.Prompt), last);
  }
  out += "\nUse /cron stop <id> to cancel a job.";
  return out;
}

namespace {

conversationItem cronNotice(itemKind kind, std::string text) {
  conversationItem it = finishedItem(kind, std::move(text));
  it.IsError = kind == itemError;
  return it;
}

}  // namespace

void model::handleCronCommand(std::string_view args) {
  const cronCommand c = ParseCronCommand(args);
  // Each case appends exactly one item. Without a scheduler, list shows no jobs, stop reports not
  // found and create fails with an error item.
  switch (c.action) {
    case cronAction::error:
      items.push_back(cronNotice(itemSystem, c.err));
      return;
    case cronAction::list:
      items.push_back(
          cronNotice(itemSystem, FormatCronList(cron ? cron->List() : std::vector<CronJob>{})));
      return;
    case cronAction::stop:
      items.push_back(cronNotice(itemSystem, cron && cron->Stop(c.id)
                                                 ? fmt::format("Stopped cron job {}", c.id)
                                                 : fmt::format("Cron job {} not found", c.id)));
      return;
    case cronAction::create: {
      auto job = cron ? cron->Create(c.interval, c.prompt)
                      : base::Result<CronJob>(base::Fail(base::Error("no cron scheduler")));
      if (!job) {
        items.push_back(cronNotice(
            itemError, fmt::format("Failed to create cron job: {}", job.error().Text())));
        return;
      }
      items.push_back(
          cronNotice(itemSystem, fmt::format("Cron job {} created: every {}, {}", job->ID,
                                             base::FormatDuration(job->Interval),
                                             base::Quote(shortenCronPrompt(job->Prompt)))));
      return;
    }
  }
}

ui::Cmd model::handleCronFire(const CronFireMsg& msg) {
  // Stamped before the busy check, so the list shows the firing even when it is queued or dropped
  // as a duplicate.
  if (cron) cron->MarkFired(msg.JobID);
  // A compaction rewrites the history a prompt would run on, so a firing waits for it as it does
  // for a turn; the compaction's end hands the queue over.
  if (busy || drainingCancelled || compacting) {
    const std::string entry = fmt::format("[cron {}] {}", msg.JobID, msg.Prompt);
    // A job that already waits in the queue waits once: a long turn does not pile up one copy
    // per firing.
    const std::string lined = "\n" + composer.queuedPrompt + "\n";
    // The newlines around both strings make only whole entries match: a waiting "[cron aaaa0001]
    // ping twice" does not hide "[cron aaaa0001] ping".
    if (lined.find("\n" + entry + "\n") != std::string::npos) return nullptr;
    composer.queuedPrompt =
        composer.queuedPrompt.empty() ? entry : composer.queuedPrompt + "\n" + entry;
    // Counts entries, so it must grow with each append and stay unchanged for a duplicate.
    ++composer.queuedCount;
    recalcViewportHeight(*this);
    updateViewport();
    return nullptr;
  }
  // These two items need no refresh of their own, since startMessageTurn updates the viewport
  // after them.
  items.push_back(cronNotice(itemSystem, fmt::format("Cron {} fired", msg.JobID)));
  items.push_back(cronNotice(itemUser, msg.Prompt));
  return startMessageTurn(msg.Prompt);
}

ui::Cmd model::startMessageTurn(const std::string& text) {
  beginTurn();
  userScrolled = false;
  // Comes after beginTurn so the call runs on the new turn's context. What promptText adds goes to
  // the agent only; the transcript keeps the plain prompt.
  agentSession->Prompt(ctx, promptText(text));
  updateViewport();
  // The caller must hand this command back to the loop, or the turn's events are not listened for.
  return continueListening({spinner.Tick()});
}

void model::stopCronScheduler() {
  if (cron) cron->StopAll();
}

}  // namespace lumect::tui
