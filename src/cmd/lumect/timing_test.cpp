/*
 * Checks how the two timing settings are parsed and how the scaled clock treats sleeps, using a
 * fake inner clock so that no test really waits.
 */
#include "cmd/lumect/timing.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lumect::cli {
namespace {

using std::chrono::milliseconds;

TEST(TimingTest, EnvironmentValues) {
  EXPECT_EQ(StreamIdleFromEnv(nullptr), std::nullopt);
  EXPECT_EQ(StreamIdleFromEnv(""), std::nullopt);
  EXPECT_EQ(StreamIdleFromEnv("250ms"), milliseconds(250));
  EXPECT_EQ(StreamIdleFromEnv("1m30s"), milliseconds(90000));
  // Zero is a valid setting and must stay distinct from nullopt, which means no setting.
  EXPECT_EQ(StreamIdleFromEnv("0s"), milliseconds(0));
  EXPECT_EQ(StreamIdleFromEnv("soon"), std::nullopt);
  EXPECT_EQ(StreamIdleFromEnv("-5s"), std::nullopt);

  EXPECT_EQ(RetryWaitScaleFromEnv(nullptr), std::nullopt);
  EXPECT_EQ(RetryWaitScaleFromEnv("0"), 0.0);
  EXPECT_EQ(RetryWaitScaleFromEnv("0.25"), 0.25);
  EXPECT_EQ(RetryWaitScaleFromEnv("-1"), std::nullopt);
  EXPECT_EQ(RetryWaitScaleFromEnv("fast"), std::nullopt);
  EXPECT_EQ(RetryWaitScaleFromEnv("1x"), std::nullopt);
  EXPECT_EQ(RetryWaitScaleFromEnv("nan"), std::nullopt);
}

// Waits shrink by the factor; the context still ends one, and the time is the real clock's.
TEST(TimingTest, ScaledClockShortensSleepsOnly) {
  base::FakeClock inner;
  ScaledWaitClock instant(inner, 0);
  // A factor of 0 turns the hour into a zero wait, so the call returns although nothing advances
  // the fake clock.
  EXPECT_TRUE(instant.Sleep(base::Context::Background(), std::chrono::hours(1)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Even a zero wait must report a context that was cancelled beforehand.
  EXPECT_FALSE(instant.Sleep(ctx, std::chrono::hours(1)));
  EXPECT_EQ(instant.Now(), inner.Now());
  EXPECT_EQ(instant.WallNow(), inner.WallNow());
}

}  // namespace
}  // namespace lumect::cli
