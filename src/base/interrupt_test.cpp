#include "base/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

using namespace std::chrono_literals;

// A program that blocks the stop signals in its own threads (so that none of them ends it) still
// hears them: the listener's thread takes them.
TEST(InterruptContext, TakesAStopSignalThatEveryOtherThreadBlocks) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  {
    InterruptContext interrupt(Context::Background());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(interrupt.Ctx().WaitFor(20s)) << "the signal was not taken";
    EXPECT_EQ(interrupt.Signal(), SIGTERM);
    EXPECT_EQ(SignalName(interrupt.Signal()), "SIGTERM");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace lumect::base
