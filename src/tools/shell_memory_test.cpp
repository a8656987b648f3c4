#include "tools/shell_memory.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/process.h"

namespace lumect::tools {
namespace {

using namespace std::chrono_literals;

TEST(ShellMemoryTest, ParseGroupRSS) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
    std::string err;
  };
  const Case cases[] = {
      {"", 0, ""},
      {" 10 \n 20\n", 30 * 1024, ""},
      {"12 abc", std::nullopt, "parsing process RSS \"abc\": invalid syntax"},
      {"-1", std::nullopt, "parsing process RSS \"-1\": invalid syntax"},
      {"18014398509481984", std::nullopt, "sandbox process RSS overflow"},  // 2^54 KiB
      {"18446744073709551615 1", std::nullopt, "sandbox process RSS overflow"},
  };
  for (const auto& c : cases) {
    auto r = ParseProcessGroupRSS(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ShellMemoryTest, GroupRSSFromProc) {
  base::Command cmd;
  cmd.argv = {"sleep", "30"};
  cmd.newProcessGroup = true;
  auto proc = base::Process::Start(std::move(cmd));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto used = ProcessGroupRSS(proc->Pgid());
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_GT(*used, 0u);
  EXPECT_TRUE(ProcessGroupRunning(proc->Pgid()));
  (void)proc->Kill();
  (void)proc->Wait();
}

// Memory of a process that left the group for a session of its own (as a confined command
// does) still counts: it lies below the group's leader.
TEST(ShellMemoryTest, GroupRSSCountsWhatLeftTheGroup) {
  base::Command cmd;
  // The inner bash leads the new session's group and tells its number, so that it can be ended.
  cmd.argv = {"bash", "-c",
              "setsid -w bash -c 'echo $$; head -c 64M /dev/zero | tail -c 64M | sleep 30'"};
  cmd.newProcessGroup = true;
  cmd.stdOut = base::Stdio::Pipe();
  auto proc = base::Process::Start(std::move(cmd));
  ASSERT_TRUE(proc) << proc.error().Text();
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    auto n = proc->Stdout().Read(std::span<char>(&c, 1));
    ASSERT_TRUE(n && *n == 1);
    line += c;
  }
  const pid_t inner = static_cast<pid_t>(std::stol(line));
  ASSERT_NE(inner, proc->Pgid());
  struct Ender {
    pid_t group;
    ~Ender() { ::kill(-group, SIGKILL); }
  } endInner{inner};
  std::uint64_t seen = 0;
  for (auto giveUp = std::chrono::steady_clock::now() + 20s;
       seen <= (64u << 20) && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(20ms);
    auto used = ProcessGroupRSS(proc->Pgid());
    ASSERT_TRUE(used) << used.error().Text();
    seen = *used;
  }
  EXPECT_GT(seen, 64u << 20);
  (void)proc->SignalGroup(SIGKILL);
  (void)proc->Wait();
}

// A measurement script for the monitor: one answer per poll, counted.
class Script {
 public:
  void Push(base::Result<std::uint64_t> r) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(r));
  }
  base::Result<std::uint64_t> Next() {
    std::lock_guard lock(mu_);
    ++polls_;
    if (answers_.empty()) return std::uint64_t{0};
    auto r = answers_.front();
    answers_.pop_front();
    return r;
  }
  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<std::uint64_t>> answers_;
  int polls_ = 0;
};

// Lets time pass by d once the monitor is waiting, and waits until it waits again (or ended).
void Step(base::FakeClock& clock, std::chrono::nanoseconds d) {
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(d);
}

TEST(ShellMemoryTest, ThreeFailedMeasurementsInARowKill) {
  base::FakeClock clock;
  Script script;
  std::atomic<int> kills{0};
  const auto fail = base::Result<std::uint64_t>(base::Fail(base::Error("boom")));
  for (auto r : {fail, fail, base::Result<std::uint64_t>(std::uint64_t{1}), fail, fail, fail}) {
    script.Push(r);
  }
  auto monitor = MonitorGroupMemory(
      1 << 20, "1M", clock, [&] { return script.Next(); }, [&] { ++kills; });
  // Failures back off like quiet polls: 50, 100, 200 ms, then 400 ms at most.
  const std::chrono::milliseconds waits[] = {50ms, 100ms, 200ms, 400ms, 400ms};
  for (int i = 0; i < 5; ++i) {
    Step(clock, waits[i]);
    ASSERT_TRUE(clock.BlockUntil(1));  // waiting again: still alive
    EXPECT_EQ(script.Polls(), i + 1);
    EXPECT_EQ(kills.load(), 0) << "after poll " << i + 1;
  }
  Step(clock, 400ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto err = monitor->Errors().Recv(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "monitoring sandbox memory: boom");
  EXPECT_EQ(kills.load(), 1);
  EXPECT_EQ(script.Polls(), 6);
}

TEST(ShellMemoryTest, PollsFastAboveHalfAndKillsAboveTheLimit) {
  base::FakeClock clock;
  Script script;
  std::atomic<int> kills{0};
  const std::uint64_t gib = 1ull << 30;
  script.Push(std::uint64_t{1024});  // small: the interval grows to 100 ms
  script.Push(gib + gib / 2);        // 1.5 GiB of 2G: back to 50 ms
  script.Push(3 * gib);
  auto monitor = MonitorGroupMemory(
      2 * gib, "2G", clock, [&] { return script.Next(); }, [&] { ++kills; });

  Step(clock, 50ms);
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(script.Polls(), 1);
  clock.Advance(50ms);  // half of the grown interval: no poll yet
  EXPECT_EQ(script.Polls(), 1);
  clock.Advance(50ms);
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(script.Polls(), 2);
  clock.Advance(50ms);  // above half the limit: polled again after 50 ms
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto err = monitor->Errors().Recv(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "sandbox memory limit exceeded: used 3072.0 MiB, limit 2G");
  EXPECT_EQ(kills.load(), 1);
  monitor->Stop();
  EXPECT_EQ(script.Polls(), 3);
}

TEST(ShellMemoryTest, UnreadableLimitIsReportedAtOnce) {
  base::FakeClock clock;
  sandbox::Sandbox box;
  box.Limits.MaxMemory = "lots";
  bool killed = false;
  auto monitor = MonitorPersistentShellMemory(1, box, clock, [&] { killed = true; });
  auto err = monitor->Errors().TryRecv();
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->Text().empty());
  monitor->Stop();
  EXPECT_FALSE(killed);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace lumect::tools
