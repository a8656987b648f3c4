/*
 * Finds, downloads and installs a newer release of the running program and tells the page how far
 * it has got. A manual check claims the status under updates_->mu, then a background task goes on
 * until the phase is "ready", the one phase from which QuitToInstallUpdate proceeds. The start-up
 * check shares that status but stops at announcing a release. updates_->mu guards the status and
 * mu_ is held while publishing; no function here holds both at once, so a change is copied under
 * the first lock and pushed under the second.
 */
#include "gui/desktop_updates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "base/on_exit.h"
#include "config/load.h"
#include "config/paths.h"
#include "crash/crash.h"
#include "desktop/app.h"
#include "gui/desktop.h"
#include "gui/page_events.h"
#include "update/desktop.h"
#include "update/download.h"
#include "update/release.h"
#include "update/startup.h"
#include "webview/runtime.h"

namespace lumect::gui {
namespace {

namespace fs = std::filesystem;

base::Result<std::string> runningExecutable() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return base::Failf("cannot find executable path");
  return exe.string();
}

// The installed folder of an executable "…/Lumect/Lumect", or "".
std::string installedFolder(const std::string& executable) {
  fs::path exe(executable);
  // "/opt/Lumect/Lumect" gives "/opt/Lumect", while "/usr/bin/Lumect" gives "", which callers take
  // as not installed.
  if (exe.filename() != "Lumect" || exe.parent_path().filename() != "Lumect") return {};
  return exe.parent_path().string();
}

}  // namespace

void to_json(base::Json& j, const DesktopUpdateStatus& s) {
  j = base::Json::object();
  j["phase"] = s.Phase;
  j["current"] = s.Current;
  j["latest"] = s.Latest;
  j["message"] = s.Message;
  j["received"] = s.Received;
  j["total"] = s.Total;
  j["bytesPerSecond"] = s.BytesPerSecond;
  j["secondsRemaining"] = s.SecondsRemaining;
}

// n_ grows only after a complete write, but a failed one may still report the old count before its
// error is returned. The flag lets the first report through whatever last_ holds.
base::Status updateProgress::Write(std::string_view data) {
  base::Status result = base::Ok();
  if (const int err = base::WriteAll(file_, data); err != 0) {
    result = base::Fail(base::Error::FromErrno(err, "write", "download archive"));
  } else {
    n_ += static_cast<int64_t>(data.size());
  }
  auto now = std::chrono::steady_clock::now();
  if (!reported_ || now - last_ > kUpdateProgressEvery) {
    reported_ = true;
    last_ = now;
    if (report_) report_(n_);
  }
  return result;
}

// --- the Desktop's side ------------------------------------------------------------------------

void Desktop::SetExecutableLookup(std::function<base::Result<std::string>()> find) {
  std::lock_guard lock(updates_->mu);
  updates_->executable = std::move(find);
}

base::Result<std::string> Desktop::updateExecutable() {
  std::function<base::Result<std::string>()> find;
  {
    std::lock_guard lock(updates_->mu);
    // Copied so that the lookup runs without the lock.
    find = updates_->executable;
  }
  return find ? find() : runningExecutable();
}

void Desktop::cleanupDesktopUpdates() {
  auto exe = updateExecutable();
  if (!exe) return;
  if (std::string folder = installedFolder(*exe); !folder.empty()) {
    update::CleanupDesktopUpdates(folder);
  }
}

void Desktop::pushUpdateStatus(const DesktopUpdateStatus& copy) {
  base::Json value;
  to_json(value, copy);
  std::lock_guard lock(mu_);
  publish(events::kUpdateStatus, value);
}

// A null latest keeps the tag already stored; the byte counts are left alone too.
void Desktop::setUpdatePhase(std::string_view phase, std::string_view message,
                             const std::string* latest) {
  DesktopUpdateStatus copy;
  {
    std::lock_guard lock(updates_->mu);
    updates_->status.Phase = phase;
    updates_->status.Message = message;
    if (latest != nullptr) updates_->status.Latest = *latest;
    copy = updates_->status;
  }
  pushUpdateStatus(copy);
}

DesktopUpdateStatus Desktop::GetDesktopUpdateStatus() {
  std::lock_guard lock(updates_->mu);
  return updates_->status;
}

void Desktop::ShowUpdates() {
  {
    std::lock_guard lock(mu_);
    publish(events::kSettingsUpdates, nullptr);
  }
  (void)CheckDesktopUpdates();
}

void Desktop::ShowSettings() {
  current()->emit(std::string(events::kSettingsOpen));
}

// Returns once the work is started; its outcome arrives through the status. The only refusal is a
// Desktop that is closing.
base::Status Desktop::CheckDesktopUpdates() {
  std::shared_ptr<desktop::App> app;
  {
    std::lock_guard lock(mu_);
    if (closing_) return base::Failf("{}", kClosingRefusal);
    app = selected_->app;
  }
  const std::string version = app->StartupVersion();
  base::Context ctx;
  base::CancelFunc cancel;
  DesktopUpdateStatus copy;
  {
    std::lock_guard lock(updates_->mu);
    const std::string& phase = updates_->status.Phase;
    // A second request during a check, or with a download waiting to be installed, succeeds
    // without doing anything, so a "ready" update is not thrown away. After "error", "current" or
    // "available" a new check may start.
    if (updates_->startupRunning || phase == "checking" || phase == "downloading" ||
        phase == "ready" || phase == "installing") {
      return base::Ok();
    }
    std::tie(ctx, cancel) = base::WithCancel(updates_->root);
    updates_->cancel = cancel;
    // Set under the same lock as the test above, so two callers cannot both start. The fields not
    // named fall back to empty or 0, clearing an earlier attempt's figures.
    updates_->status = DesktopUpdateStatus{
        .Phase = "checking", .Current = version, .Message = std::string(kUpdateChecking)};
    copy = updates_->status;
  }
  pushUpdateStatus(copy);
  auto self = shared_from_this();
  crash::SafeGo([self, ctx, cancel, version] {
    self->downloadDesktopUpdate(ctx, version);
    cancel();
  });
  return base::Ok();
}

void Desktop::downloadDesktopUpdate(const base::Context& ctx, const std::string& version) {
  // Every way out but "ready" removes the staging folder, before the page hears of it.
  std::string staging;
  // Clearing the name makes a second call harmless: fail runs this, then onExit runs it again.
  auto removeStaging = [&] {
    std::error_code ec;
    if (!staging.empty()) fs::remove_all(staging, ec);
    staging.clear();
  };
  base::OnExit onExit(removeStaging);
  // A download stopped by the program's shutdown leaves the phase as it was.
  auto fail = [&](std::string_view text) {
    removeStaging();
    if (!ctx.Err()) setUpdatePhase("error", text);
  };
  auto found = update::checkPublicRelease(ctx, version, update::kArch, true);
  if (!found) return fail(found.error().Text());
  if (!*found) return setUpdatePhase("current", kUpdateCurrent);
  const update::Release& release = **found;

  auto exe = updateExecutable();
  if (!exe) return fail(exe.error().Text());
  const std::string installed = installedFolder(*exe);
  if (installed.empty()) return fail(kRunInstalled);

  // For "/opt/Lumect" the staging folder is made in "/opt". Doing this first reveals a folder that
  // cannot be written before anything is downloaded.
  auto made = update::MakeStagingFolder(fs::path(installed).parent_path().string());
  if (!made) return fail(std::string(kCannotStage) + made.error().Text());
  staging = std::move(*made);

  const update::Asset* asset =
      update::FindDesktopAsset(release.Assets, release.TagName, update::kArch);
  if (asset == nullptr) return fail(kNoArchive);
  {
    // The block must end before setUpdatePhase, which takes the same lock; its push then carries
    // the tag and the size.
    std::lock_guard lock(updates_->mu);
    updates_->status.Latest = release.TagName;
    updates_->status.Total = asset->Size;
  }
  setUpdatePhase("downloading", kUpdateDownloading);

  const std::string archive = (fs::path(staging) / update::kStagedArchive).string();
  int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(base::Error::FromErrno(errno, "open", archive).Text());
  const auto began = std::chrono::steady_clock::now();
  const int64_t size = asset->Size;
  // The rate is the average since the start. With 25,000,000 of 100,000,000 bytes after 5 seconds
  // it is 5,000,000 a second, leaving 75,000,000 / 5,000,000 = 15 seconds. A rate of 0 keeps the
  // previous estimate and avoids dividing by zero.
  updateProgress progress(fd, [&](int64_t n) {
    DesktopUpdateStatus copy;
    {
      std::lock_guard lock(updates_->mu);
      updates_->status.Received = n;
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      double rate = seconds > 0 ? static_cast<double>(n) / seconds : 0;
      updates_->status.BytesPerSecond = rate;
      if (rate > 0) {
        updates_->status.SecondsRemaining =
            static_cast<int64_t>(static_cast<double>(size - n) / rate);
      }
      copy = updates_->status;
    }
    pushUpdateStatus(copy);
  });
  auto got = update::DownloadDesktop(ctx, *asset,
                                     [&](std::string_view data) { return progress.Write(data); });
  // Closed before either result is examined, so a failed download does not leak the descriptor;
  // close itself can report a late write error.
  const bool closed = ::close(fd) == 0;
  if (!got) return fail(got.error().Text());
  if (!closed) return fail(base::Error::FromErrno(errno, "close", archive).Text());

  auto app = update::ExtractDesktop(ctx, archive, staging);
  if (!app) return fail(app.error().Text());
  if (auto st = update::ValidateDesktop(ctx, *app, update::kArch); !st) {
    return fail(st.error().Text());
  }
  if (ctx.Err()) return;
  {
    // Both paths are stored before the phase turns "ready", since QuitToInstallUpdate reads them
    // as soon as it sees that phase. Received is set to Total because the last throttled report
    // may have fallen short.
    std::lock_guard lock(updates_->mu);
    updates_->staged = *app;
    updates_->current = installed;
    updates_->status.Received = updates_->status.Total;
    updates_->status.SecondsRemaining = 0;
  }
  staging.clear();  // kept for the installation
  setUpdatePhase("ready", kUpdateReady);
}

// Leaving "ready" under the lock makes a second call fail with kNothingReady. The staged program
// is validated again, as time has passed since the download, and the window quits only after the
// installation succeeded.
base::Status Desktop::QuitToInstallUpdate() {
  std::string staged, installed;
  {
    std::lock_guard lock(updates_->mu);
    if (updates_->status.Phase != "ready") return base::Failf("{}", kNothingReady);
    updates_->status.Phase = "installing";
    staged = updates_->staged;
    installed = updates_->current;
  }
  auto st = update::ValidateDesktop(base::Context::Background(), staged, update::kArch);
  if (st) st = update::InstallDesktop(staged, installed);
  if (!st) {
    setUpdatePhase("error", st.error().Text());
    return st;
  }
  std::shared_ptr<webview::Runtime> window;
  {
    std::lock_guard lock(mu_);
    window = ctx_;
  }
  if (window) window->Quit();
  return base::Ok();
}

// However often this is called, one task is started per Desktop.
void Desktop::startDesktopUpdateCheck() {
  std::call_once(updates_->startup, [this] {
    auto self = shared_from_this();
    crash::SafeGo([self] { self->runStartupUpdateCheck(); });
  });
}

void Desktop::runStartupUpdateCheck() {
  auto cfg = config::Load();
  if (!cfg || !cfg->UpdatesEnabled()) return;
  std::shared_ptr<desktop::App> app;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    app = selected_->app;
  }
  const std::string version = app->StartupVersion();
  base::Context ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(updates_->mu);
    // A phase already set means a manual check came first, so this one gives way. No return
    // follows once startupRunning is true, so it is always cleared below.
    if (!updates_->status.Phase.empty()) return;
    std::tie(ctx, cancel) = base::WithCancel(updates_->root);
    updates_->cancel = cancel;
    updates_->startupRunning = true;
    updates_->status = DesktopUpdateStatus{.Phase = "idle", .Current = version};
  }
  auto outcome = update::PlanStartup(config::StateDir(), version, true);
  if (!outcome.Err) {
    std::optional<update::CheckResult> result = outcome.Plan.Result;
    if (result) setUpdatePhase("available", kUpdateAvailable, &result->LatestTag);
    if (outcome.Plan.Refresh) {
      setUpdatePhase("checking", kUpdateChecking);
      auto refreshed = outcome.Plan.Refresh(ctx);
      if (!ctx.Err()) {
        // With UpdatesAsync, or after a failed refresh, the result that came with the plan stays
        // and replaces "checking" again.
        if (!cfg->UpdatesAsync() && refreshed) result = *refreshed;
        if (result) {
          setUpdatePhase("available", kUpdateAvailable, &result->LatestTag);
        } else {
          setUpdatePhase("idle", "");
        }
      }
    }
  }
  std::optional<DesktopUpdateStatus> copy;
  {
    std::lock_guard lock(updates_->mu);
    updates_->startupRunning = false;
    // Only a cancelled refresh leaves "checking" here. startupRunning is cleared under the same
    // lock, so this cannot be the phase of a manual check.
    if (updates_->status.Phase == "checking") {
      updates_->status.Phase = "idle";
      updates_->status.Message.clear();
      copy = updates_->status;
    }
  }
  if (copy) pushUpdateStatus(*copy);
  cancel();
}

// Cancelling root also reaches contexts derived from it; the tasks are not waited for.
void Desktop::cancelDesktopUpdates() {
  std::lock_guard lock(updates_->mu);
  if (updates_->cancel) updates_->cancel();
  updates_->rootCancel();
}

}  // namespace lumect::gui
