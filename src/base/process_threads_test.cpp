#include "base/process_threads.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/thread_count.h"

namespace lumect::base {
namespace {

using namespace std::chrono_literals;

using testsupport::SettledThreadCount;
using testsupport::ThreadCount;

class ProcessThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StopProcessThreads();
    // A sanitizer's runtime starts a thread of its own along with the program's first thread.
    std::thread([] {}).join();
    before_ = testsupport::StableThreadCount();
  }
  size_t before_ = 0;
};

TEST_F(ProcessThreadsTest, StopJoinsOwnedThreadsAndTheTimerThread) {
  // Owned threads still running, the timer thread, and a timer function's thread.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    StartOwnedThread([released, &ran] {
      released.wait();
      ++ran;
    });
  }
  auto fired = std::make_shared<std::promise<void>>();
  auto timer = RealClock().NewTimer(1ms, [released, fired, &ran] {
    fired->set_value();
    released.wait();
    ++ran;
  });
  ASSERT_EQ(fired->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(OwnedThreads(), 4u);
  EXPECT_EQ(ThreadCount(), before_ + 5);

  release->set_value();
  StopProcessThreads();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(OwnedThreads(), 0u);
  EXPECT_EQ(SettledThreadCount(before_), before_);
}

TEST_F(ProcessThreadsTest, EndedThreadsAreJoinedByTheNextStart) {
  for (int i = 0; i < 200; ++i) {
    std::promise<void> done;
    StartOwnedThread([&done] { done.set_value(); });
    done.get_future().wait();
  }
  // Each start joined the ones that had ended by then; a few may still be on their way out.
  EXPECT_LT(OwnedThreads(), 50u);
  StopProcessThreads();
  EXPECT_EQ(OwnedThreads(), 0u);
}

// A thread that destroyed the object holding its own handle hands the handle over.
TEST_F(ProcessThreadsTest, AThreadHandedOverIsJoinedOnceItEnded) {
  struct Holder {
    std::mutex mu;
    std::thread thread;
  };
  auto holder = std::make_shared<Holder>();
  std::promise<void> handedOver;
  {
    std::lock_guard lock(holder->mu);
    holder->thread = std::thread([holder, &handedOver] {
      std::thread self;
      {
        std::lock_guard lock(holder->mu);
        self = std::move(holder->thread);
      }
      JoinAfterExit(std::move(self));
      handedOver.set_value();
    });
  }
  handedOver.get_future().wait();
  EXPECT_EQ(OwnedThreads(), 1u);
  StopProcessThreads();
  EXPECT_EQ(OwnedThreads(), 0u);
  EXPECT_EQ(SettledThreadCount(before_), before_);

  // A handle of another thread is simply joined.
  std::atomic<bool> ran{false};
  JoinAfterExit(std::thread([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(OwnedThreads(), 0u);
}

TEST_F(ProcessThreadsTest, TimersAndDeadlinesWorkAgainAfterAStop) {
  // Set before the stop, due after it: fires once the timer thread has started again.
  std::promise<void> late;
  auto timer = RealClock().NewTimer(100ms, [&late] { late.set_value(); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  StopProcessThreads();
  EXPECT_EQ(SettledThreadCount(before_), before_);

  auto after = RealClock().After(1ms);  // the next timer starts the thread again
  auto [waitCtx, stopWait] = WithTimeout(Context::Background(), 30s);
  EXPECT_TRUE(after->Recv(waitCtx).has_value());
  EXPECT_EQ(late.get_future().wait_for(30s), std::future_status::ready);
  ctx.Wait();  // ended by the timer thread at its deadline
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::DeadlineExceeded);
  stopWait();
  StopProcessThreads();
}

TEST_F(ProcessThreadsTest, RegisteredHelpersStopLatestFirstOnEveryStop) {
  // Registrations last for the process: the record outlives the test.
  static std::mutex mu;
  static std::vector<std::string>* order = new std::vector<std::string>();
  auto record = [](std::string name) {
    return [name] {
      std::lock_guard lock(mu);
      order->push_back(name);
    };
  };
  OnStopProcessThreads(record("writer"));
  OnStopProcessThreads(record("server"));
  StopProcessThreads();
  StopProcessThreads();
  std::lock_guard lock(mu);
  EXPECT_EQ(*order, (std::vector<std::string>{"server", "writer", "server", "writer"}));
}

}  // namespace
}  // namespace lumect::base
