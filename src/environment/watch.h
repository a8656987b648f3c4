// The source watch hub: one per process, shared by every environment runtime, with one native
// file-system watcher (inotify) for all of them. Each runtime holds one subscription: its watch
// list, a version that grows whenever something it depends on may have changed, and a one-slot
// queue that wakes its loop.
//
// Only folders are watched. A path that does not exist yet is covered by the nearest existing
// folder above it; the watches follow folders as they appear, disappear or are replaced. A
// periodic reconciliation repairs the watches and invalidates every subscription; without a
// native watcher it is the whole mechanism.
//
// Lock order: the process-wide hub lock, then a hub's own lock. The hub never calls back into a
// runtime; it only puts tokens into queues without blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace lumect::environment {

// The most folders watched below the recursive entries of one subscription.
inline constexpr size_t kMaxWatchedFolders = 1024;

struct WatchSpec {
  std::string Path;
  bool Recursive = false;
  bool operator==(const WatchSpec&) const = default;
};

class SourceWatchHub;
class SourceSubscription;
struct WatchSpec;

class SourceSubscription {
 public:
  ~SourceSubscription();
  SourceSubscription(const SourceSubscription&) = delete;
  SourceSubscription& operator=(const SourceSubscription&) = delete;

  std::uint64_t Version() const { return version_.load(); }
  // Holds a token after every invalidation (at most one waits).
  base::Channel<bool>& Events() { return *events_; }
  // Replaces the watch list; the same list entry by entry changes nothing.
  base::Status Update(const std::vector<WatchSpec>& specs);
  // Invalidates the subscriptions of the whole hub that watch one of the paths, or all of them
  // when no path is given.
  void Invalidate(const std::vector<std::string>& paths);
  // Leaves the hub; the last subscription stops it. Runs once.
  void Close();

  // The folders needed at the last reconciliation (for tests and diagnostics).
  std::set<std::string> Dirs() const;
  // Whether the hub watches with the native watcher (else only the slow reconciliation runs).
  bool Native() const;

 private:
  friend class SourceWatchHub;
  friend std::pair<std::shared_ptr<SourceSubscription>, base::Status> SubscribeSources(
      const std::vector<WatchSpec>& specs);
  SourceSubscription() = default;

  std::shared_ptr<SourceWatchHub> hub_;
  std::vector<WatchSpec> specs_;
  std::set<std::string> dirs_;
  std::atomic<std::uint64_t> version_{0};
  bool capped_ = false;  // under the hub's lock: the cap was met (logged once)
  std::shared_ptr<base::Channel<bool>> events_ = std::make_shared<base::Channel<bool>>(1);
  bool closed_ = false;
};

// Joins the process's hub, starting one when none runs. The subscription is usable even when an
// error comes back (no native watcher, a folder that could not be watched).
std::pair<std::shared_ptr<SourceSubscription>, base::Status> SubscribeSources(
    const std::vector<WatchSpec>& specs);

// How the next hub is made: whether it may use the native watcher, and the period of its
// reconciliation. For tests; a running hub keeps what it started with.
struct WatchHubOptions {
  bool Native = true;
  std::chrono::milliseconds Reconcile{60000};
  // Runs under the hub's lock just before a folder's watch is added: a test makes a change in
  // the moment no event can report.
  std::function<void(const std::string& dir)> BeforeWatch;
};
void SetWatchHubOptions(WatchHubOptions options);
WatchHubOptions CurrentWatchHubOptions();

// Whether a hub is running, and how many folders its native watcher watches.
bool WatchHubRunning();
size_t WatchHubFolderCount();

// Path helpers of the hub, exposed for tests.
std::string canonicalWatchPath(const std::string& path);
std::vector<WatchSpec> normalizeWatchSpecs(const std::vector<WatchSpec>& specs);
bool belowWatchPath(const std::string& child, const std::string& parent);
bool matchesWatchSpecs(const std::vector<WatchSpec>& specs, const std::vector<std::string>& paths,
                       bool ancestors);

}  // namespace lumect::environment
