#include "tui/transcript/frame_scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "tui/transcript/transcript_fixture.h"

namespace lumect::tui {
namespace {

using std::chrono::milliseconds;
using testing::item;
using testing::Transcript;

TEST(FrameSchedulerTest, IntervalFollowsTheLastCost) {
  struct Case {
    int costMs;
    UpdatePriority priority;
    int wantMs;
  };
  const Case cases[] = {
      {2, priorityNormal, 33},     {80, priorityNormal, 250},  {30, priorityNormal, 150},
      {30, priorityThinking, 100}, {10, priorityThinking, 50}, {80, priorityImmediate, 0},
  };
  for (const Case& c : cases) {
    frameSchedulerState fs;
    fs.priority = c.priority;
    fs.lastRenderCost = milliseconds(c.costMs);
    EXPECT_EQ(fs.interval(), milliseconds(c.wantMs)) << c.costMs << " ms at " << int(c.priority);
  }
}

struct Scheduled : Transcript {
  Scheduled() {
    m.scheduler().clock = &clock;
    add(item(itemUser, "hi"));
  }
  frameSchedulerState& fs() { return m.scheduler(); }
};

TEST(FrameSchedulerTest, FirstRequestRendersAtOnce) {
  Scheduled s;
  EXPECT_FALSE(s.m.requestRender());
  EXPECT_EQ(s.fs().stats.Frames, 1u);
  EXPECT_FALSE(s.fs().dirty);
  EXPECT_NE(s.m.vpContent, "");
}

// After a rebuild, a request arms one timer; a second one finds it early enough; the tick that
// arrives rebuilds once.
TEST(FrameSchedulerTest, SecondRequestFindsTheArmedTimer) {
  Scheduled s;
  (void)s.m.requestRender();
  s.clock.Advance(milliseconds(5));
  ui::Cmd cmd = s.m.requestRender();
  ASSERT_TRUE(cmd);
  const uint64_t gen = s.fs().generation;
  EXPECT_TRUE(s.fs().timerArmed);
  EXPECT_EQ(s.fs().deadline, s.fs().lastFrame + milliseconds(33));
  s.clock.Advance(milliseconds(5));
  EXPECT_FALSE(s.m.requestRender());
  EXPECT_EQ(s.fs().generation, gen);
  EXPECT_EQ(s.fs().stats.TimersArmed, 1u);
  EXPECT_EQ(s.fs().stats.Frames, 1u);

  // The command is a UI timer that waits for the due moment and carries the generation.
  ui::Msg msg;
  std::thread waiter([&] { msg = cmd(); });
  ASSERT_TRUE(s.clock.BlockUntil(1));
  s.clock.Advance(milliseconds(28));  // the wait was taken when the timer was armed
  waiter.join();
  const auto* tick = msg.As<renderTickMsg>();
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->generation, gen);
  s.m.onRenderTick(*tick);
  EXPECT_EQ(s.fs().stats.Frames, 2u);
  EXPECT_FALSE(s.fs().timerArmed);

  // A tick while nothing is dirty does nothing.
  s.m.onRenderTick(*tick);
  EXPECT_EQ(s.fs().stats.Frames, 2u);
}

// A thinking item raises the priority: the earlier due moment re-arms, and the first timer's
// tick counts as stale.
TEST(FrameSchedulerTest, RaisedPriorityRearms) {
  Scheduled s;
  (void)s.m.requestRender();
  s.fs().lastRenderCost = milliseconds(80);  // 250 ms apart
  s.clock.Advance(milliseconds(5));
  ASSERT_TRUE(s.m.requestRender());
  const uint64_t old = s.fs().generation;
  EXPECT_EQ(s.fs().deadline, s.fs().lastFrame + milliseconds(250));

  s.add(item(itemThinking, "hmm", -1, false));
  ASSERT_TRUE(s.m.requestRender());
  EXPECT_EQ(s.fs().deadline, s.fs().lastFrame + milliseconds(100));
  EXPECT_EQ(s.fs().generation, old + 1);
  EXPECT_EQ(s.fs().stats.TimersRearmed, 1u);

  s.m.onRenderTick(renderTickMsg{old});
  EXPECT_EQ(s.fs().stats.StaleTicks, 1u);
  EXPECT_EQ(s.fs().stats.Frames, 1u);
  s.m.onRenderTick(renderTickMsg{old + 1});
  EXPECT_EQ(s.fs().stats.Frames, 2u);
}

// Inside an event batch requests only mark; an urgent change renders once when the batch ends,
// however recent the last rebuild.
TEST(FrameSchedulerTest, UrgentMarkInsideABatchRendersAtItsEnd) {
  Scheduled s;
  (void)s.m.requestRender();
  s.clock.Advance(milliseconds(1));
  s.m.processingEventBatch = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.m.requestRender());
  s.m.markUrgentRender();
  EXPECT_EQ(s.fs().stats.Frames, 1u);
  s.m.processingEventBatch = false;
  EXPECT_FALSE(s.m.requestRender());
  EXPECT_EQ(s.fs().stats.Frames, 2u);
  EXPECT_EQ(s.fs().stats.Changes, 6u);
  EXPECT_EQ(s.fs().priority, priorityNone);
  EXPECT_FALSE(s.fs().timerArmed);
}

// A request whose due moment has come cancels the armed timer and rebuilds.
TEST(FrameSchedulerTest, DueRequestCancelsTheTimer) {
  Scheduled s;
  (void)s.m.requestRender();
  s.clock.Advance(milliseconds(5));
  ASSERT_TRUE(s.m.requestRender());
  const uint64_t gen = s.fs().generation;
  s.clock.Advance(milliseconds(40));
  EXPECT_FALSE(s.m.requestRender());
  EXPECT_EQ(s.fs().stats.Frames, 2u);
  EXPECT_EQ(s.fs().generation, gen + 1);
  s.m.onRenderTick(renderTickMsg{gen});
  EXPECT_EQ(s.fs().stats.StaleTicks, 1u);
}

}  // namespace
}  // namespace lumect::tui
