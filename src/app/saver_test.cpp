#include "app/saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/clock.h"
#include "provider/scripted_provider.h"

namespace lumect::app {
namespace {

using agent::testing::FakeTool;
using agent::testing::TempDir;

// A store that holds every save until released, and records what it was given.
struct SlowStore {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  std::vector<std::vector<provider::Message>> written;

  SessionSaver::Write Writer() {
    return [this](session::Session& s) -> base::Status {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      written.push_back(s.Messages);
      return base::Ok();
    };
  }
  void WaitStarted() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started > 0; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(SessionSaverTest, EventsKeepFlowingWhileASaveIsSlow) {
  TempDir runs, work;
  SlowStore store;
  auto saver = std::make_shared<SessionSaver>(session::Session{}, nullptr, store.Writer());
  auto prov = std::make_shared<provider::ScriptedProvider>();
  auto env = std::make_shared<tools::LocalEnvironment>();
  env->Dir = std::filesystem::canonical(work.path()).string();
  auto s = agent::NewSession(prov, tools::NewRegistry({std::make_shared<FakeTool>("echo")}), env,
                             "system prompt");
  s->SetRunStore(std::make_shared<runlog::Store>(runs.path()));
  auto submits = std::make_shared<std::atomic<int>>(0);
  s->SetOnMessagesChanged([saver, submits](const std::vector<provider::Message>& m) {
    ++*submits;
    saver->Submit(m);
  });

  // A tool round and an answer: the history changes several times during the turn, and the
  // first save never finishes until the whole turn has been read.
  prov->Enqueue({agent::testing::Start(), agent::testing::Call("c1", "echo", {{"text", "x"}}),
                 agent::testing::Usage(1, 1)});
  prov->Enqueue(provider::ScriptedProvider::TextAnswer({"fin", "ished"}));
  s->Prompt(base::Context::Background(), "go");
  auto events = agent::testing::ReadTurn(*s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Type, agent::EventTurnDone);
  store.WaitStarted();
  store.Release();
  EXPECT_TRUE(saver->Flush().has_value());
  s->Close();
  EXPECT_TRUE(saver->Close().has_value());

  // The newest history wins: the last write holds the finished answer, and the histories handed
  // over while the first save waited were folded into one.
  std::lock_guard lock(store.mu);
  ASSERT_FALSE(store.written.empty());
  EXPECT_EQ(store.written.back().back().Content, "finished");
  EXPECT_LT(store.written.size(), static_cast<size_t>(submits->load()));
  EXPECT_EQ(saver->Record().Messages, store.written.back());
}

TEST(SessionSaverTest, AFailedSaveIsToldOnceAndReturned) {
  std::vector<std::string> notices;
  std::mutex mu;
  bool fail = true;
  int writes = 0;
  SessionSaver saver(
      session::Session{},
      [&](const std::string& line) {
        std::lock_guard lock(mu);
        notices.push_back(line);
      },
      [&](session::Session&) -> base::Status {
        std::lock_guard lock(mu);
        ++writes;
        if (fail) return base::Failf("disk full");
        return base::Ok();
      });
  auto msg = [](const char* text) {
    return std::vector<provider::Message>{provider::Message{.Role = "user", .Content = text}};
  };

  // Two failures in a row: told once; each flush says the newest history is not on disk.
  saver.Submit(msg("a"));
  auto first = saver.Flush();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "disk full");
  saver.Submit(msg("b"));
  EXPECT_FALSE(saver.Flush().has_value());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(notices, std::vector<std::string>{"Error: saving session: disk full"});
    fail = false;
  }
  // A success ends the failing spell; the next failure is told again.
  saver.Submit(msg("c"));
  EXPECT_TRUE(saver.Flush().has_value());
  EXPECT_FALSE(saver.LastSaveFailed());
  {
    std::lock_guard lock(mu);
    fail = true;
  }
  saver.Submit(msg("d"));
  EXPECT_FALSE(saver.Close().has_value());
  EXPECT_TRUE(saver.LastSaveFailed());
  std::lock_guard lock(mu);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(writes, 4);
  // Handed over after close: dropped, nothing more is written.
  saver.Submit(msg("e"));
  EXPECT_EQ(writes, 4);
}

// Writes that count themselves and take as long on the clock as the test says.
struct CountingStore {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> sizes;  // messages of each write
  base::FakeClock* clock = nullptr;
  std::chrono::seconds takes{0};

  SessionSaver::Write Writer() {
    return [this](session::Session& s) -> base::Status {
      if (clock && takes.count() > 0) clock->Advance(takes);
      std::lock_guard lock(mu);
      sizes.push_back(s.Messages.size());
      cv.notify_all();
      return base::Ok();
    };
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu);
    return sizes;
  }
  bool WaitFor(size_t writes) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return sizes.size() >= writes; });
  }
};

provider::Message Said(const char* role, const char* text, bool call = false) {
  provider::Message m{.Role = role, .Content = text};
  if (call) m.ToolCalls = std::vector<provider::ToolCallResult>{{"c1", "read_file", "{}"}};
  return m;
}

// A history equal to the one on disk, or to the last one handed over, is not written again.
TEST(SessionSaverTest, AnUnchangedHistoryIsNotRewritten) {
  CountingStore store;
  session::Session onDisk;
  onDisk.Messages = {Said("user", "hi"), Said("assistant", "hello")};
  SessionSaver saver(onDisk, nullptr, store.Writer());
  saver.Submit(onDisk.Messages);
  EXPECT_TRUE(saver.Flush().has_value());
  EXPECT_TRUE(store.Sizes().empty());

  auto more = onDisk.Messages;
  more.push_back(Said("user", "and?"));
  saver.Submit(more);
  saver.Submit(more);
  EXPECT_TRUE(saver.Flush().has_value());
  saver.Submit(more);
  EXPECT_TRUE(saver.Close().has_value());
  EXPECT_EQ(store.Sizes(), std::vector<size_t>{3});
}

// After a slow write, the states a turn passes through wait; the prompt and the final answer are
// written as soon as the writer is free, and a waiting state is written once its pause is over
// and enough newer states followed.
TEST(SessionSaverTest, SlowWritesSpaceOutTheStatesInPassing) {
  base::FakeClock clock;
  CountingStore store;
  store.clock = &clock;
  store.takes = std::chrono::seconds(1);
  SessionSaver saver(session::Session{}, nullptr, store.Writer(), &clock);

  std::vector<provider::Message> h{Said("user", "go")};
  saver.Submit(h);
  ASSERT_TRUE(store.WaitFor(1));
  EXPECT_TRUE(saver.Flush().has_value());  // the pause of the first write has begun
  h.push_back(Said("assistant", "", true));
  saver.Submit(h);
  h.push_back(provider::Message{.Role = "tool", .Content = "r", .ToolCallID = "c1"});
  saver.Submit(h);
  h.push_back(Said("assistant", "done"));
  saver.Submit(h);
  ASSERT_TRUE(store.WaitFor(2));
  EXPECT_TRUE(saver.Flush().has_value());  // and the pause of the second write has begun
  EXPECT_EQ(store.Sizes(), (std::vector<size_t>{1, 4}));

  // A waiting state needs both its pause and twelve newer states: a turn of a few tool rounds
  // writes only its prompt and its answer, however quick the clock.
  auto round = [&] {
    h.push_back(Said("assistant", "", true));
    saver.Submit(h);
    h.push_back(provider::Message{.Role = "tool", .Content = "r", .ToolCallID = "c1"});
    saver.Submit(h);
  };
  for (int i = 0; i < 5; ++i) round();
  clock.Advance(std::chrono::seconds(9));
  round();  // twelve newer states, the pause not over
  round();
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(store.WaitFor(3));
  EXPECT_TRUE(saver.Flush().has_value());  // the pause of the third write has begun
  EXPECT_EQ(store.Sizes(), (std::vector<size_t>{1, 4, 18}));

  for (int i = 0; i < 5; ++i) round();
  clock.Advance(std::chrono::seconds(11));  // the pause over, ten newer states
  round();
  ASSERT_TRUE(store.WaitFor(4));
  EXPECT_EQ(store.Sizes(), (std::vector<size_t>{1, 4, 18, 30}));
  EXPECT_TRUE(saver.Close().has_value());
}

}  // namespace
}  // namespace lumect::app
