/*
 * Tests for Channel, a bounded queue shared between threads, and for Select, which waits on
 * several channels at once. The first tests run on one thread and pin down closing, capacity,
 * order and what happens to a refused value. Later ones put threads on both sides to check
 * wake-ups, cancellation and lifetime. The Try calls answer at once, while Send, Recv and Select
 * take a Context that can end the wait. Short sleeps make it likely that the other side is already
 * waiting, but the expected results hold whichever thread gets there first.
 */
#include "base/channel.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, CloseLetsReceiversDrainThenReportsClosed) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.Send(Context::Background(), 2));
  EXPECT_EQ(ch.Size(), 2u);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.IsClosed());
  // Closing refuses new items but keeps the queued ones: 3 is turned away, while 1 and 2 can still
  // be received below.
  EXPECT_FALSE(ch.TrySend(3));
  auto sent = ch.Send(Context::Background(), 3);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Kind(), ErrorKind::Closed);

  EXPECT_EQ(ch.Recv(Context::Background()).value(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  // An empty result from TryRecv does not tell a closed channel from one that is merely empty; the
  // error from Recv does.
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  auto r = ch.Recv(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::Closed);
  EXPECT_EQ(r.error().Text(), "channel closed");
}

TEST(Channel, TrySendWhenFullLeavesAMoveOnlyValueUntouched) {
  Channel<std::unique_ptr<int>> ch(1);
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  // std::move is just a cast, so second loses its pointer only if TrySend really moves from it. A
  // refused send must not, or the retry further down would have nothing to send.
  EXPECT_FALSE(ch.TrySend(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(*ch.TryRecv().value(), 1);
  EXPECT_TRUE(ch.TrySend(std::move(second)));
  EXPECT_EQ(*ch.Recv(Context::Background()).value(), 2);
}

TEST(Channel, CapacityZeroIsOne) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 1u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
}

TEST(Channel, KeepsOrderAcrossWrapGrowthAndDrain) {
  // Interleaved sends and receives move the queue's start around its storage; bursts make it
  // grow while wrapped, and a large burst drained makes it give memory back.
  Channel<std::string> ch(1000);
  int next = 0, expect = 0;
  // For a burst of 3 the first round sends "0" to "2", takes "0" and "1", sends "3", then takes
  // "2" and "3", leaving next and expect both at 4.
  for (int burst : {3, 1, 5, 2, 17, 1, 40, 999, 4, 1000, 7}) {
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(ch.TrySend(std::to_string(next++)));
    EXPECT_EQ(ch.Size(), size_t(burst));
    // The burst that fills the channel to capacity is the one that can show a refusal. next is not
    // advanced, so "over" turning up later would break the sequence.
    if (burst == 1000) EXPECT_FALSE(ch.TrySend("over"));
    // Leave one behind now and then, so the next burst starts in the middle of the storage.
    int take = burst > 2 ? burst - 1 : burst;
    for (int i = 0; i < take; ++i) ASSERT_EQ(ch.TryRecv(), std::to_string(expect++));
    if (take < burst) {
      ASSERT_TRUE(ch.TrySend(std::to_string(next++)));
      ASSERT_EQ(ch.Recv(Context::Background()).value(), std::to_string(expect++));
      ASSERT_EQ(ch.TryRecv(), std::to_string(expect++));
    }
    EXPECT_EQ(ch.Size(), 0u);
  }
  EXPECT_EQ(expect, next);
}

TEST(ChannelBlocking, AReplySlotMayBeDestroyedAsSoonAsItsValueArrives) {
  // The receiver frees the slot the moment it has the value, while the sender may still be
  // waking it: the sanitizers see any touch of the freed slot.
  for (int round = 0; round < 2000; ++round) {
    // Declared outside the block so that slot is destroyed before the join, while the other thread
    // may still be inside TrySend.
    std::thread sender;
    {
      Channel<int> slot(1);
      sender = std::thread([&slot, round] { ASSERT_TRUE(slot.TrySend(round)); });
      ASSERT_EQ(slot.Recv(Context::Background()).value(), round);
    }
    sender.join();
  }
  // And the other way round: a sender waiting for room, released by a receive.
  for (int round = 0; round < 500; ++round) {
    std::thread receiver;
    {
      Channel<int> slot(1);
      // Filling the slot first means Send cannot finish until the other thread has taken the -1.
      ASSERT_TRUE(slot.TrySend(-1));
      receiver = std::thread([&slot] { ASSERT_EQ(slot.TryRecv(), -1); });
      ASSERT_TRUE(slot.Send(Context::Background(), round));
    }
    receiver.join();
  }
}

TEST(ChannelBlocking, SendAndRecvReleasedByTheirContext) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Channel<int> empty(1);

  auto [sendCtx, cancelSend] = WithCancel(Context::Background());
  std::thread canceller([c = cancelSend] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto sent = full.Send(sendCtx, 1);
  canceller.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Kind(), ErrorKind::Cancelled);
  // The cancelled 1 must not have been queued: the 0 sent at the start is still the sole item.
  EXPECT_EQ(full.Size(), 1u);

  auto [recvCtx, cancelRecv] = WithTimeout(Context::Background(), 10ms);
  auto got = empty.Recv(recvCtx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), ErrorKind::DeadlineExceeded);

  // What is ready wins over an ended context.
  EXPECT_EQ(full.Recv(recvCtx).value(), 0);
  EXPECT_TRUE(empty.Send(sendCtx, 5));
}

TEST(ChannelBlocking, SendAndRecvReleasedByTheOtherSideOrClose) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Context::Background(), 2)); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ch.Recv(Context::Background()).value(), 1);
  sender.join();
  EXPECT_EQ(ch.Recv(Context::Background()).value(), 2);

  std::thread receiver([&] { EXPECT_EQ(ch.Recv(Context::Background()).value(), 3); });
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ch.Send(Context::Background(), 3));
  receiver.join();

  std::thread closedWhileWaiting([&] {
    auto r = ch.Recv(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrorKind::Closed);
  });
  std::this_thread::sleep_for(5ms);
  ch.Close();
  closedWhileWaiting.join();
}

TEST(ChannelStress, ManyProducersAndConsumersSeeEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  Channel<int> ch(8);
  // Each consumer appends to its own vector, so no lock is needed; the vectors are read after the
  // consumers are joined.
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        // Alternate the blocking and the polling forms.
        if (c % 2 == 0) {
          auto v = ch.Recv(Context::Background());
          if (!v) break;
          got[c].push_back(*v);
        } else if (auto v = ch.TryRecv()) {
          got[c].push_back(*v);
        } else if (ch.IsClosed() && ch.Size() == 0) {
          // An empty TryRecv alone is no reason to stop, as producers may still be running.
          // Nothing can be added after Close, so closed and then empty is final.
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Gives each producer its own range: p = 2 and i = 7 make 10007, and together the
        // producers cover 0 to 19999 without overlap.
        int v = p * kPerProducer + i;
        if (i % 3 == 0) {
          while (!ch.TrySend(v)) std::this_thread::yield();
        } else {
          ASSERT_TRUE(ch.Send(Context::Background(), v));
        }
      }
    });
  }
  // The order matters: closing before the producers finish would fail their sends, and joining the
  // consumers before Close would leave those in Recv waiting forever.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  ASSERT_EQ(all.size(), size_t(kProducers * kPerProducer));
  std::sort(all.begin(), all.end());
  // With the right total and the values sorted, all[i] == i rules out both a lost item and a
  // duplicate.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

TEST(ChannelSelect, ReturnsAReadyOrClosedChannel) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  ASSERT_TRUE(b.TrySend("x"));
  // The result is the zero-based position among the channels passed. Select does not take the
  // item, which is why "x" can still be received afterwards.
  EXPECT_EQ(Select(Context::Background(), a, b).value(), 1u);
  EXPECT_EQ(b.TryRecv(), "x");

  b.Close();
  EXPECT_EQ(Select(Context::Background(), a, b).value(), 1u);

  // A ready channel wins over an ended context; with none ready the context's error comes back.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Select(ctx, a, b).value(), 1u);
  Channel<int> c(1);
  auto r = Select(ctx, a, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::Cancelled);
}

TEST(ChannelSelect, NoChannelIsStarvedWhenSeveralAreReady) {
  Channel<int> a(1), b(1);
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  std::set<size_t> seen;
  // Nothing is received between the calls, so both channels stay ready. A Select that favoured the
  // first one would leave just 0 in seen.
  for (int i = 0; i < 4; ++i) seen.insert(Select(Context::Background(), a, b).value());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ChannelSelect, WakesOnASendOrCloseFromAnotherThreadOrOnCancel) {
  for (int round = 0; round < 50; ++round) {
    Channel<int> a(1), b(1);
    std::thread t([&] {
      // Odd rounds wake Select with an item, even ones with a close; both must report b, at
      // position 1.
      if (round % 2) {
        ASSERT_TRUE(b.TrySend(round));
      } else {
        b.Close();
      }
    });
    auto r = Select(Context::Background(), a, b);
    // Joined before the assertion, since a failed one returns from the test and destroying a
    // joinable std::thread ends the process.
    t.join();
    ASSERT_EQ(r.value(), 1u);
  }

  Channel<int> a(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  auto r = Select(ctx, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::DeadlineExceeded);
}

TEST(ChannelSelect, ReplySlotWithCancellation) {
  // The pattern for a request that waits for a reply or for its caller to give up.
  auto reply = std::make_shared<Channel<int>>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread answerer([reply] {
    std::this_thread::sleep_for(5ms);
    reply->TrySend(42);
  });
  EXPECT_EQ(reply->Recv(ctx).value(), 42);
  answerer.join();

  std::thread giveUp([c = cancel] { c(); });
  auto r = reply->Recv(ctx);
  giveUp.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace lumect::base
