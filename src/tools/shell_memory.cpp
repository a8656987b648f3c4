/*
 * Measures the resident memory of a process group and its descendants through /proc and has the
 * group killed when it passes a limit. The polling runs on a thread of the monitor: ForEachProcess
 * parses the stat lines, ProcessGroupRSS picks the processes that count and hands their sizes to
 * ParseProcessGroupRSS, and the loop in MonitorGroupMemory compares the sum with the limit. That
 * thread shares a cancellable context and an error channel with its MemoryMonitor; Stop cancels
 * the context and joins the thread, while the channel carries the reason for a kill.
 */
#include "tools/shell_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/quote.h"

namespace lumect::tools {

namespace {

// One process as its stat line showed it at the time of reading. rssPages counts pages, not bytes,
// and stays 0 when the field cannot be parsed.
struct Member {
  long long pid = 0;
  long long ppid = 0;
  long long group = 0;
  char state = '?';
  std::uint64_t rssPages = 0;
};

// The stat line of one process; nullopt when it is gone or unreadable.
std::optional<std::string> ReadStat(const char* pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A process may end between open and read, so a failed or empty read counts as gone too.
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Calls fn for every process. Fails only when /proc cannot be listed.
template <typename Fn>
base::Status ForEachProcess(Fn&& fn) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", "/proc"));
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Process folders have decimal names; entries such as self or meminfo are passed over.
    if (name[0] < '1' || name[0] > '9') continue;
    auto stat = ReadStat(name);
    if (!stat) continue;  // ended meanwhile
    // The command name may hold blanks and parentheses; the fields start after the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // Fields from the third on: state, ppid, pgrp, ... rss is the 24th of the line.
    std::vector<std::string_view> fields;
    size_t i = 0;
    // fields[k] is field k + 3 of the line, so rss sits at index 21 and 22 fields are enough. "42
    // (a b) S 1 42 ..." gives "S", "1" and "42" as state, parent and group.
    while (i < rest.size() && fields.size() < 22) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      size_t j = rest.find(' ', i);
      if (j == std::string_view::npos) j = rest.size();
      if (j > i) fields.push_back(rest.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 22) continue;
    Member m;
    auto number = [](std::string_view text, long long& out) {
      return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
    };
    // Without pid, parent or group a process cannot be placed in the tree and is dropped. An
    // unreadable rss further down only leaves 0 pages, since the process may still link its
    // children to the group.
    if (!number(name, m.pid) || !number(fields[1], m.ppid) || !number(fields[2], m.group)) {
      continue;
    }
    m.state = fields[0].empty() ? '?' : fields[0][0];
    std::uint64_t rss = 0;
    auto rr = std::from_chars(fields[21].data(), fields[21].data() + fields[21].size(), rss);
    if (rr.ec == std::errc()) m.rssPages = rss;
    fn(m);
  }
  ::closedir(dir);
  return base::Ok();
}

}  // namespace

// Signal 0 sends nothing and only tests whether the group exists. An error other than ESRCH, such
// as EPERM, does not prove it gone, so the scan decides then.
bool ProcessGroupRunning(pid_t pgid) {
  // A group without even a zombie left needs no look through every process of the machine.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  bool running = false;
  auto st = ForEachProcess([&](const Member& m) {
    if (m.group == pgid && m.state != 'Z' && m.state != 'X') running = true;
  });
  // Without /proc nothing can be told; assume the worst so callers escalate to SIGKILL.
  return running || !st;
}

// "100 200" sums to 300 KiB and gives 307200 bytes. One bad field fails the whole text instead of
// yielding a sum that is too low.
base::Result<std::uint64_t> ParseProcessGroupRSS(std::string_view text) {
  std::uint64_t sumKiB = 0;
  size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    if (j == i) break;
    std::string_view field = text.substr(i, j - i);
    i = j;
    std::uint64_t kib = 0;
    auto r = std::from_chars(field.data(), field.data() + field.size(), kib);
    // from_chars stops at the first character it cannot use and still reports success, so "12kB"
    // is caught only by the end pointer.
    if (r.ec != std::errc() || r.ptr != field.data() + field.size()) {
      const char* why =
          r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return base::Failf("parsing process RSS {}: {}", base::Quote(field), why);
    }
    // Compared by subtraction, as the addition itself would wrap around and hide the overflow.
    if (kib > std::numeric_limits<std::uint64_t>::max() - sumKiB) {
      return base::Failf("sandbox process RSS overflow");
    }
    sumKiB += kib;
  }
  // 2^54 KiB times 1024 is 2^64, one more than the result can hold.
  if (sumKiB >= (std::uint64_t{1} << 54)) return base::Failf("sandbox process RSS overflow");
  return sumKiB * 1024;
}

base::Result<std::uint64_t> ProcessGroupRSS(pid_t pgid) {
  // Worked out once per program; a page of 4096 bytes gives 4, which is also the fallback.
  static const std::uint64_t pageKiB = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::uint64_t>(page) / 1024 : 4;
  }();
  std::vector<Member> all;
  auto st = ForEachProcess([&](const Member& m) { all.push_back(m); });
  if (!st) return base::Fail(base::Wrap(st.error(), "reading sandbox process memory"));
  // The group, and everything started below it: a confined command runs in a session (and so a
  // group) of its own under the confinement's process, and any command may call setsid.
  std::set<long long> counted;
  for (const auto& m : all) {
    if (m.group == pgid) counted.insert(m.pid);
  }
  // A child can be listed before its parent, so passes repeat until one adds nothing. If 10 is in
  // the group, 30 is its child and 20, listed before 30, is the child of 30, the first pass adds
  // 30, the second adds 20 and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& m : all) {
      if (!counted.contains(m.pid) && counted.contains(m.ppid)) {
        counted.insert(m.pid);
        grew = true;
      }
    }
  }
  // The sizes go through the text parser for its overflow checks; when no process counts, the text
  // stays empty and the result is 0.
  std::string kib;
  for (const auto& m : all) {
    if (counted.contains(m.pid) && m.rssPages > 0) {
      kib += fmt::format("{}\n", m.rssPages * pageKiB);
    }
  }
  return ParseProcessGroupRSS(kib);
}

// The task gets copies of the context and the channel pointer but no pointer to this state, so it
// does not keep its own thread object alive.
struct MemoryMonitor::State {
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread task;
  std::once_flag stopOnce;
};

MemoryMonitor::MemoryMonitor()
    : errors_(std::make_shared<base::Channel<base::Error>>(1)), state_(std::make_shared<State>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  state_->ctx = ctx;
  state_->cancel = cancel;
}

MemoryMonitor::~MemoryMonitor() {
  Stop();
}

void MemoryMonitor::Stop() {
  // A caller arriving during the first Stop waits until the join is done. measure and kill run on
  // the task, so neither may call Stop: the thread would join itself. After an unreadable limit
  // there is no task to join.
  std::call_once(state_->stopOnce, [this] {
    state_->cancel();
    if (state_->task.joinable()) state_->task.join();
  });
}

std::unique_ptr<MemoryMonitor> MonitorGroupMemory(
    std::uint64_t limitBytes, std::string limitText, base::Clock& clock,
    std::function<base::Result<std::uint64_t>()> measure, std::function<void()> kill) {
  std::unique_ptr<MemoryMonitor> monitor(new MemoryMonitor());
  using std::chrono::milliseconds;
  static constexpr milliseconds kFast{50};
  static constexpr milliseconds kSlow{400};
  // The clock is held by reference and must last until the task has ended.
  monitor->state_->task = std::thread([ctx = monitor->state_->ctx, errors = monitor->errors_,
                                       limitBytes, limitText = std::move(limitText), &clock,
                                       measure = std::move(measure), kill = std::move(kill)] {
    milliseconds interval = kFast;
    int failures = 0;
    for (;;) {
      // Sleeping comes first, so a command that ends sooner than 50 ms may never be measured. When
      // Sleep returns false, the task ends without a kill or an error.
      if (!clock.Sleep(ctx, interval)) return;
      auto used = measure();
      if (!used) {
        // If measuring fails from the start, the waits are 50, 100 and 200 ms, so the kill comes
        // after about 350 ms of sleep. One success sets the count back to 0.
        if (++failures >= 3) {
          kill();
          errors->TrySend(base::Wrap(used.error(), "monitoring sandbox memory"));
          return;
        }
        interval = std::min(interval * 2, kSlow);
        continue;
      }
      failures = 0;
      // Use equal to the limit is still allowed. kill is called before the error is sent, so
      // whoever receives the error knows that the call has been made.
      if (*used > limitBytes) {
        kill();
        errors->TrySend(base::Errorf("sandbox memory limit exceeded: used {:.1f} MiB, limit {}",
                                     static_cast<double>(*used) / 1048576.0, limitText));
        return;
      }
      // Under a limit of 64 MiB, 40 MiB in use keeps the polls 50 ms apart, while a steady 10 MiB
      // stretches them to 100, 200 and then 400 ms.
      interval = *used > limitBytes / 2 ? kFast : std::min(interval * 2, kSlow);
    }
  });
  return monitor;
}

std::unique_ptr<MemoryMonitor> MonitorPersistentShellMemory(pid_t pgid,
                                                            const sandbox::Sandbox& sandbox,
                                                            base::Clock& clock,
                                                            std::function<void()> kill) {
  auto limit = sandbox::ParseMemoryLimit(sandbox.Limits.MaxMemory);
  if (!limit) {
    // No task starts and kill is not called; this monitor only carries the error. make_unique
    // could not reach the private constructor.
    std::unique_ptr<MemoryMonitor> monitor(new MemoryMonitor());
    monitor->errors_->TrySend(limit.error());
    return monitor;
  }
  return MonitorGroupMemory(
      *limit, sandbox.Limits.MaxMemory, clock, [pgid] { return ProcessGroupRSS(pgid); },
      std::move(kill));
}

}  // namespace lumect::tools
