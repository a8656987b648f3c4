/*
 * Tells subscriptions when files they care about may have changed, through one hub and one
 * background thread shared by the process. Subscribing or updating normalizes the specs and
 * reconciles: the folders needed by the subscriptions are computed and inotify watches are added
 * or dropped to match. The thread turns kernel events into canonical paths, raises the version of
 * matching subscriptions and puts a token in their channel; a periodic round does so for all of
 * them, with or without events. gHubMu guards the hub pointer and is taken before the hub's mu_,
 * which guards the rest. Closing the last subscription stops the thread.
 */
#include "environment/watch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/path.h"

namespace lumect::environment {
namespace {

namespace fs = std::filesystem;

// Bit flags, so one event can carry several. Created, removed and renamed can change which folders
// need watches; written and attribute changes just invalidate.
enum EventKind : unsigned {
  kCreated = 1,
  kWritten = 2,
  kRemoved = 4,
  kRenamed = 8,
  kAttrib = 16,
};

// Device and inode together tell whether a path still names the folder that was watched, since a
// watch follows the inode and not the path.
struct FolderID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderID&) const = default;
};

// Follows links. Pass null for err when the reason of a failure does not matter.
std::optional<FolderID> folderIdentity(const std::string& dir, std::optional<base::Error>* err) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (err) *err = base::Error::FromErrno(errno, "stat", dir);
    return std::nullopt;
  }
  return FolderID{st.st_dev, st.st_ino};
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The platform watcher: one inotify instance; a folder is added and removed by its path.
class Inotify {
 public:
  static base::Result<std::shared_ptr<Inotify>> Create() {
    // Non-blocking mode lets Run read until the queue is empty without getting stuck on the last
    // read.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "inotify_init1"));
    return std::shared_ptr<Inotify>(new Inotify(fd));
  }
  ~Inotify() { ::close(fd_); }
  int fd() const { return fd_; }

  base::Status Add(const std::string& dir) {
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) return base::Fail(base::Error::FromErrno(errno, "inotify_add_watch", dir));
    // A path that now names another folder gets a new descriptor. The old number is forgotten, so
    // its late events are not reported under this path.
    if (auto old = byDir_.find(dir); old != byDir_.end() && old->second != wd) {
      byWd_.erase(old->second);
    }
    byDir_[dir] = wd;
    byWd_[wd] = dir;
    return base::Ok();
  }

  // nullopt when removed or not watched (the kernel drops the watch of a deleted folder itself).
  std::optional<base::Error> Remove(const std::string& dir) {
    auto it = byDir_.find(dir);
    if (it == byDir_.end()) return std::nullopt;
    int wd = it->second;
    // Both maps are cleared before the kernel call, so events still queued for this descriptor
    // find no folder and Run skips them.
    byDir_.erase(it);
    byWd_.erase(wd);
    if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) {
      return base::Error::FromErrno(errno, "inotify_rm_watch", dir);
    }
    return std::nullopt;
  }

  // The folder of a watch descriptor; empty when unknown.
  std::string DirOf(int wd) const {
    auto it = byWd_.find(wd);
    return it == byWd_.end() ? std::string() : it->second;
  }
  void Forget(int wd) {
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) return;
    auto d = byDir_.find(it->second);
    // The path entry goes just if it still belongs to this descriptor; a newer watch on the same
    // path must survive.
    if (d != byDir_.end() && d->second == wd) byDir_.erase(d);
    byWd_.erase(it);
  }

 private:
  explicit Inotify(int fd) : fd_(fd) {}
  int fd_;
  std::map<std::string, int> byDir_;
  std::map<int, std::string> byWd_;
};

// Guards gHub and gOptions. Where both locks are needed, this one is taken before the hub's mu_;
// the reverse order could deadlock.
std::mutex gHubMu;
std::shared_ptr<SourceWatchHub> gHub;
// Read when a hub is created, so a change does not reach a hub that is already running.
WatchHubOptions gOptions;

std::optional<base::Error> joinErrors(std::vector<base::Error> errs) {
  return base::Join(std::move(errs));
}

base::Status statusOf(std::optional<base::Error> err) {
  if (err) return base::Fail(std::move(*err));
  return base::Ok();
}

// Callers hold mu_, so this tries to send and does not wait. A refused token loses no information,
// because the version was raised beforehand.
void putToken(base::Channel<bool>& ch) {
  (void)ch.TrySend(true);
}

}  // namespace

// The methods ending in Locked expect mu_ to be held, and the subscription methods reach into the
// hub's fields under that same lock. Without a native watcher the hub still works, with the
// periodic round as its source of invalidations.
class SourceWatchHub : public std::enable_shared_from_this<SourceWatchHub> {
 public:
  explicit SourceWatchHub(WatchHubOptions options) : options_(options) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!options_.Native) {
      initErr_ = base::Error("native file watcher disabled");
    } else if (auto n = Inotify::Create()) {
      native_ = *n;
    } else {
      initErr_ = n.error();
    }
  }
  ~SourceWatchHub() {
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  void StartTask() {
    // The thread holds a reference to the hub, so the hub outlives Run. This cannot happen in the
    // constructor, where no shared_ptr owns the object yet.
    task_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  // --- under mu_ ---

  std::set<std::string> folderSetLocked(SourceSubscription& sub) {
    std::set<std::string> dirs;
    auto nearest = [](std::string p) {
      while (true) {
        if (isDir(p)) return p;
        std::string up = base::Dir(p);
        if (up == p) return std::string("/");
        p = up;
      }
    };
    // The folders below recursive entries are capped: past the cap a tree is watched only as
    // deep as it got, and the slow reconciliation covers the rest.
    size_t below = 0;
    for (const auto& spec : sub.specs_) {
      // A file is watched through its folder, which also notices when it is created later or
      // replaced by a rename.
      std::string base = spec.Recursive ? spec.Path : base::Dir(spec.Path);
      std::string at = nearest(base);
      dirs.insert(at);
      // The folder above is watched as well, so that removal and re-creation of the watched folder
      // itself are noticed.
      dirs.insert(nearest(base::Dir(at)));
      if (spec.Recursive && isDir(spec.Path)) {
        std::error_code ec;
        fs::recursive_directory_iterator it(spec.Path,
                                            fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
          std::error_code sec;
          if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
          // The count runs across all recursive entries of this subscription, so a large first
          // tree can use up the allowance of later ones.
          if (below >= kMaxWatchedFolders) {
            if (!sub.capped_) {
              base::LogWarn("environment watch capped",
                            {{"folder", spec.Path}, {"limit", std::to_string(kMaxWatchedFolders)}});
            }
            sub.capped_ = true;
            break;
          }
          ++below;
          dirs.insert(canonicalWatchPath(it->path().string()));
        }
      }
    }
    return dirs;
  }

  // Drops the folder's watch. A failure other than "not watched" replaces the native watcher;
  // reset tells the caller so.
  std::optional<base::Error> removeWatchLocked(const std::string& dir, bool* reset) {
    if (native_) {
      if (auto err = native_->Remove(dir)) {
        *reset = true;
        // The reset clears refs_ and identities_ as a whole, so the single entries need no erasing
        // here, but the caller must reconcile to get its watches back.
        auto r = resetNativeLocked();
        std::vector<base::Error> errs{*err};
        if (r) errs.push_back(*r);
        return joinErrors(std::move(errs));
      }
    }
    refs_.erase(dir);
    identities_.erase(dir);
    return std::nullopt;
  }

  std::optional<base::Error> resetNativeLocked() {
    std::shared_ptr<Inotify> fresh;
    if (!subs_.empty()) {
      // The new instance is created first; if that fails, the current one and its records stay in
      // place.
      auto n = Inotify::Create();
      if (!n) return n.error();
      fresh = *n;
    }
    // The old instance closes when the task lets go of it.
    native_ = std::move(fresh);
    // These describe watches of the old instance. Left in place, they would make the next round
    // skip folders that the new instance does not watch.
    refs_.clear();
    identities_.clear();
    initErr_.reset();
    // The task may be asleep in poll on the old descriptor and has to wake to pick up the new one.
    nudgeTask();
    return std::nullopt;
  }

  // Rounds until one adds no watch. A folder made inside another while that one's watch was
  // being added raised no event, so only a fresh look finds it; and whatever changed in a folder
  // before its watch existed raised none either, so its subscriptions are invalidated.
  std::optional<base::Error> reconcileLocked() {
    // Bounds the work when folders keep appearing as fast as they are watched. The error returned
    // is that of the last round run.
    constexpr int kMaxRounds = 16;
    std::optional<base::Error> err;
    for (int round = 0; round < kMaxRounds; ++round) {
      std::vector<std::string> added;
      err = reconcileRoundLocked(added);
      if (added.empty()) break;
      for (auto* sub : subs_) {
        if (std::any_of(added.begin(), added.end(),
                        [sub](const std::string& d) { return sub->dirs_.contains(d); })) {
          ++sub->version_;
          putToken(*sub->events_);
        }
      }
    }
    return err;
  }

  std::optional<base::Error> reconcileRoundLocked(std::vector<std::string>& added) {
    std::map<std::string, int> counts;
    for (auto* sub : subs_) {
      // Computed before the check for a native watcher, so Dirs() has an answer even when nothing
      // is watched natively.
      sub->dirs_ = folderSetLocked(*sub);
      for (const auto& d : sub->dirs_) ++counts[d];
    }
    if (!native_) return std::nullopt;
    std::vector<base::Error> errs;
    std::vector<std::string> readable;
    for (const auto& [dir, n] : counts) {
      std::optional<base::Error> err;
      auto id = folderIdentity(dir, &err);
      if (!id) {
        errs.push_back(*err);
        continue;
      }
      // The path exists but is another folder than before, so its watch sits on the old inode.
      // Dropping it here makes the loop below add a fresh one.
      if (auto known = identities_.find(dir);
          known != identities_.end() && !(known->second == *id)) {
        bool reset = false;
        if (auto e = removeWatchLocked(dir, &reset)) {
          errs.push_back(*e);
          if (reset) {
            // After a reset, the nested call rebuilds the watches from nothing. This round's
            // counts are then out of date, so it returns at once.
            if (auto again = reconcileLocked()) errs.push_back(*again);
          }
          return joinErrors(std::move(errs));
        }
      }
      readable.push_back(dir);
    }
    std::sort(readable.begin(), readable.end());
    for (const auto& dir : readable) {
      if (!refs_.contains(dir)) {
        // The hook runs with mu_ held; calling WatchHubFolderCount or a subscription method that
        // locks from inside it would deadlock.
        if (options_.BeforeWatch) options_.BeforeWatch(dir);
        if (auto st = native_->Add(dir); !st) {
          errs.push_back(st.error());
          // The folder stays out of refs_, so a later round tries it again.
          continue;
        }
        added.push_back(dir);
      }
      refs_[dir] = counts[dir];
      if (auto id = folderIdentity(dir, nullptr)) identities_[dir] = *id;
    }
    // Collected first because removeWatchLocked erases from refs_, which must not happen while
    // iterating over it.
    std::vector<std::string> unused;
    for (const auto& [dir, n] : refs_) {
      if (!counts.contains(dir)) unused.push_back(dir);
    }
    for (const auto& dir : unused) {
      bool reset = false;
      if (auto e = removeWatchLocked(dir, &reset)) {
        errs.push_back(*e);
        if (reset) {
          if (auto again = reconcileLocked()) errs.push_back(*again);
        }
        return joinErrors(std::move(errs));
      }
    }
    return joinErrors(std::move(errs));
  }

  // An empty list of paths reaches each subscription. The version is raised before the token is
  // sent, so whoever wakes up sees the new number.
  void invalidateLocked(const std::vector<std::string>& paths, bool ancestors) {
    for (auto* sub : subs_) {
      if (!paths.empty() && !matchesWatchSpecs(sub->specs_, paths, ancestors)) continue;
      ++sub->version_;
      putToken(*sub->events_);
    }
  }

  // A watch follows a renamed folder to its new place and would keep reporting under the old path.
  // The watches of the path and of the folders below it are therefore dropped.
  void forgetRemovedWatchesLocked(const std::string& path) {
    std::vector<std::string> below;
    for (const auto& [dir, n] : refs_) {
      if (dir == path || belowWatchPath(dir, path)) below.push_back(dir);
    }
    for (const auto& dir : below) {
      bool reset = false;
      if (auto e = removeWatchLocked(dir, &reset)) {
        // The event path has no caller to return this to, so it is kept for the next subscribe or
        // update to report.
        initErr_ = *e;
        return;
      }
      if (reset) return;
    }
  }

  // Decides whether an event calls for reconciling. A new file does not, a new folder does;
  // removing /w/.lumect does when /w/.lumect/plugins is watched.
  bool topologyChangedLocked(const std::string& path, unsigned kinds) {
    if (kinds & kCreated) return isDir(path);
    if (kinds & (kRemoved | kRenamed)) {
      for (const auto& [dir, n] : refs_) {
        if (dir == path || belowWatchPath(dir, path)) return true;
      }
    }
    return false;
  }

  void handleEventLocked(const std::string& rawPath, unsigned kinds) {
    std::string path = canonicalWatchPath(rawPath);
    // A write to a folder above a spec says nothing about the spec, but creating, removing or
    // renaming that folder can make the spec's file appear or vanish.
    bool ancestors = (kinds & (kCreated | kRemoved | kRenamed)) != 0;
    bool matched = false;
    for (auto* sub : subs_) {
      if (matchesWatchSpecs(sub->specs_, {path}, ancestors)) matched = true;
    }
    if (!matched) return;
    invalidateLocked({path}, ancestors);
    if (topologyChangedLocked(path, kinds)) {
      // This must come before reconciling: a folder already back at the same path would otherwise
      // still be listed in refs_ and get no new watch.
      if (kinds & (kRemoved | kRenamed)) forgetRemovedWatchesLocked(path);
      (void)reconcileLocked();
    }
  }

  // Adds to the eventfd counter, which wakes poll. Several nudges before the task runs merge into
  // one wake-up.
  void nudgeTask() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }

  void Run() {
    auto next = std::chrono::steady_clock::now() + options_.Reconcile;
    char buf[16 * 1024] __attribute__((aligned(alignof(inotify_event))));
    while (true) {
      // This reference keeps the instance and its descriptor open during poll, even if a reset
      // replaces native_ meanwhile.
      std::shared_ptr<Inotify> watcher;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        watcher = native_;
      }
      // poll ignores a negative descriptor, so without a native watcher the loop just waits for a
      // nudge or the timeout.
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {watcher ? watcher->fd() : -1, POLLIN, 0}};
      auto now = std::chrono::steady_clock::now();
      int timeout = 0;
      if (next > now) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until
        // the time is reached.
        timeout =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) {
        std::lock_guard lock(mu_);
        invalidateLocked({}, false);
        continue;
      }
      if (fds[0].revents & POLLIN) {
        // Reading sets the counter back to zero; otherwise poll would return at once from then on.
        // A stop request is noticed at the top of the loop.
        uint64_t v;
        (void)!::read(stopFd_, &v, sizeof v);
      }
      if (std::chrono::steady_clock::now() >= next) {
        std::lock_guard lock(mu_);
        (void)reconcileLocked();
        invalidateLocked({}, false);
        next = std::chrono::steady_clock::now() + options_.Reconcile;
      }
      if (!watcher || !(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      while (true) {
        ssize_t len = ::read(watcher->fd(), buf, sizeof buf);
        if (len <= 0) break;
        std::lock_guard lock(mu_);
        // The instance was replaced while this one was being read. Its watches are no longer on
        // record, so the batch is dropped.
        if (native_ != watcher) break;
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Records vary in length, the header being followed by a name of len bytes. Moving on
          // before the checks lets them use continue.
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) {
            // Events were lost: every runtime rescans rather than miss one.
            invalidateLocked({}, false);
            continue;
          }
          std::string dir = watcher->DirOf(ev->wd);
          if (ev->mask & IN_IGNORED) {
            watcher->Forget(ev->wd);
            continue;
          }
          if (dir.empty()) continue;
          // An event about an entry carries its name; one about the watched folder itself has len
          // 0 and stands for the folder.
          std::string path = ev->len > 0 ? dir + "/" + ev->name : dir;
          unsigned kinds = 0;
          // A rename into place counts as creation, which is how a file saved by writing a
          // temporary one and renaming it shows up.
          if (ev->mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreated;
          if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) kinds |= kWritten;
          if (ev->mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kRemoved;
          if (ev->mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kRenamed;
          if (ev->mask & IN_ATTRIB) kinds |= kAttrib;
          handleEventLocked(path, kinds);
        }
      }
    }
  }

  WatchHubOptions options_;
  std::mutex mu_;
  std::shared_ptr<Inotify> native_;
  // Plain pointers: Close takes a subscription out before it is destroyed, so none of them
  // dangles.
  std::set<SourceSubscription*> subs_;
  // The keys are the folders with a recorded watch; the number is how many subscriptions needed
  // the folder at the last round.
  std::map<std::string, int> refs_;
  std::map<std::string, FolderID> identities_;
  std::optional<base::Error> initErr_;
  bool stopped_ = false;
  int stopFd_ = -1;
  std::thread task_;
};

// Resolves links in the part of the path that exists and appends the rest unchanged, so a path has
// the same form before and after its file is created. With /link pointing to /data and nothing
// below it, /link/a/b sets aside "b", then "a", resolves /link and gives /data/a/b.
std::string canonicalWatchPath(const std::string& path) {
  if (path.empty()) return path;
  std::string clean;
  if (auto abs = base::Abs(path)) {
    clean = base::Clean(*abs);
  } else {
    return base::Clean(path);
  }
  std::vector<std::string> aside;
  std::string head = clean;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(head.c_str(), resolved) != nullptr) {
      std::string out = resolved;
      for (auto it = aside.rbegin(); it != aside.rend(); ++it) out += "/" + *it;
      return base::Clean(out);
    }
    std::string up = base::Dir(head);
    if (up == head) return clean;
    aside.push_back(base::Base(head));
    head = up;
  }
}

// Drops empty and repeated entries and keeps the order. Update compares this result with the
// stored one, so the same specs in another order count as a change.
std::vector<WatchSpec> normalizeWatchSpecs(const std::vector<WatchSpec>& specs) {
  std::vector<WatchSpec> out;
  for (const auto& s : specs) {
    if (s.Path.empty()) continue;
    WatchSpec c{canonicalWatchPath(s.Path), s.Recursive};
    // A recursive entry that is a link out of the folder it was declared in (a skills folder
    // linked to /usr) is watched as the one folder it names, not as the whole tree behind it.
    if (c.Recursive) {
      const std::string declaredIn = canonicalWatchPath(base::Dir(base::Clean(s.Path)));
      // With /w/skills linked to /usr, the path is not below /w and loses its recursion; linked to
      // /w/shared, it keeps it.
      if (!belowWatchPath(c.Path, declaredIn)) c.Recursive = false;
    }
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

bool belowWatchPath(const std::string& child, const std::string& parent) {
  auto rel = base::Rel(parent, child);
  if (!rel) return false;
  // A path is not below itself. The test is for "../" and not for two dots, so /w/..x counts as
  // below /w, while /w2 gives "../w2" and does not.
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

// Compares text, so both sides must be canonical already. With ancestors set, the path /w also
// matches a spec for /w/.lumect/config.yaml.
bool matchesWatchSpecs(const std::vector<WatchSpec>& specs, const std::vector<std::string>& paths,
                       bool ancestors) {
  for (const auto& p : paths) {
    for (const auto& s : specs) {
      if (p == s.Path) return true;
      if (s.Recursive && belowWatchPath(p, s.Path)) return true;
      if (ancestors && belowWatchPath(s.Path, p)) return true;
    }
  }
  return false;
}

// The subscription is returned even when the status is an error: it stays registered and still
// gets the periodic invalidations.
std::pair<std::shared_ptr<SourceSubscription>, base::Status> SubscribeSources(
    const std::vector<WatchSpec>& specs) {
  std::lock_guard global(gHubMu);
  if (!gHub) {
    gHub = std::make_shared<SourceWatchHub>(gOptions);
    gHub->StartTask();
  }
  auto sub = std::shared_ptr<SourceSubscription>(new SourceSubscription());
  sub->hub_ = gHub;
  std::lock_guard lock(gHub->mu_);
  sub->specs_ = normalizeWatchSpecs(specs);
  gHub->subs_.insert(sub.get());
  auto rec = gHub->reconcileLocked();
  std::vector<base::Error> errs;
  if (gHub->initErr_) errs.push_back(*gHub->initErr_);
  if (rec) errs.push_back(*rec);
  return {sub, statusOf(joinErrors(std::move(errs)))};
}

SourceSubscription::~SourceSubscription() {
  Close();
}

base::Status SourceSubscription::Update(const std::vector<WatchSpec>& specs) {
  if (!hub_) return base::Ok();
  std::lock_guard lock(hub_->mu_);
  if (closed_) return base::Ok();
  auto normalized = normalizeWatchSpecs(specs);
  // Unchanged specs cause no reconciling and no token, so repeated updates are cheap; a stored
  // watcher error is still reported.
  if (normalized == specs_) return statusOf(hub_->initErr_);
  specs_ = std::move(normalized);
  auto rec = hub_->reconcileLocked();
  // Raised even if no watch was added, because the new specs may name files in folders that were
  // watched already.
  ++version_;
  putToken(*events_);
  std::vector<base::Error> errs;
  if (hub_->initErr_) errs.push_back(*hub_->initErr_);
  if (rec) errs.push_back(*rec);
  return statusOf(joinErrors(std::move(errs)));
}

// Reaches each matching subscription of the hub, not just this one; an empty list reaches all of
// them. Paths are resolved before locking to keep file system calls out of the lock.
void SourceSubscription::Invalidate(const std::vector<std::string>& paths) {
  if (!hub_) return;
  std::vector<std::string> canonical;
  canonical.reserve(paths.size());
  for (const auto& p : paths) canonical.push_back(canonicalWatchPath(p));
  std::lock_guard lock(hub_->mu_);
  if (closed_) return;
  hub_->invalidateLocked(canonical, true);
}

// Calling it again has no effect, which lets the destructor call it after an explicit close.
void SourceSubscription::Close() {
  std::shared_ptr<SourceWatchHub> stopping;
  {
    std::lock_guard global(gHubMu);
    if (!hub_) return;
    std::lock_guard lock(hub_->mu_);
    if (closed_) return;
    closed_ = true;
    hub_->subs_.erase(this);
    if (!hub_->subs_.empty()) {
      (void)hub_->reconcileLocked();
    } else {
      // With the global pointer cleared, the next subscriber starts a new hub instead of joining
      // one that is stopping.
      if (gHub == hub_) gHub.reset();
      hub_->stopped_ = true;
      hub_->nudgeTask();
      stopping = hub_;
    }
  }
  // Outside the locks: the task ends, and the watcher closes with the last reference.
  if (stopping) {
    // Run takes mu_ on its way out, so joining while holding that lock would deadlock.
    if (stopping->task_.joinable()) stopping->task_.join();
    std::lock_guard lock(stopping->mu_);
    // The closed subscription still refers to the hub, so the inotify instance is released here
    // and does not wait for the hub's end.
    stopping->native_.reset();
  }
}

bool SourceSubscription::Native() const {
  if (!hub_) return false;
  std::lock_guard lock(hub_->mu_);
  return hub_->native_ != nullptr;
}

std::set<std::string> SourceSubscription::Dirs() const {
  if (!hub_) return {};
  std::lock_guard lock(hub_->mu_);
  return dirs_;
}

void SetWatchHubOptions(WatchHubOptions options) {
  std::lock_guard global(gHubMu);
  gOptions = options;
}

WatchHubOptions CurrentWatchHubOptions() {
  std::lock_guard global(gHubMu);
  return gOptions;
}

bool WatchHubRunning() {
  std::lock_guard global(gHubMu);
  return gHub != nullptr;
}

// Counts distinct watched folders: one shared by three subscriptions counts once.
size_t WatchHubFolderCount() {
  std::lock_guard global(gHubMu);
  if (!gHub) return 0;
  std::lock_guard lock(gHub->mu_);
  return gHub->refs_.size();
}

}  // namespace lumect::environment
