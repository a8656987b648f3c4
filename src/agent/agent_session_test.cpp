// A front end that knows only the narrow interface can run a whole conversation on a local
// session.
#include "agent/agent_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agent/session/session_test_support.h"
#include "tests/support/thread_count.h"

namespace lumect::agent {
namespace {

using testing::FakeTool;
using testing::TempDir;

// Reads the interface's events up to turn-done.
std::vector<Event> ReadSessionTurn(AgentSession& s) {
  // The turn-done event belongs to the result: it is pushed first and only then ends the loop.
  std::vector<Event> out;
  // One deadline of 30 seconds covers the whole turn, not each event, so a turn that never ends
  // fails the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  for (;;) {
    auto ev = s.Events().Recv(ctx);
    if (!ev) {
      // ADD_FAILURE records the failure without leaving the function, so cancel still runs and the
      // caller gets the events read so far.
      ADD_FAILURE() << "no turn-done event: " << ev.error().Text();
      break;
    }
    out.push_back(std::move(*ev));
    if (out.back().Type == EventTurnDone) break;
  }
  cancel();
  return out;
}

std::vector<std::string> Roles(const std::vector<provider::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Role);
  return out;
}

TEST(AgentSessionTest, DrivesALocalSessionThroughTheInterfaceAlone) {
  // Declared first and so destroyed last, after the session and the store that use these paths.
  TempDir runs, work;
  auto prov = std::make_shared<provider::ScriptedProvider>();
  auto echo = std::make_shared<FakeTool>("echo");
  auto env = std::make_shared<tools::LocalEnvironment>();
  // canonical throws for a path that does not exist, and resolves symbolic links, so Dir holds the
  // real path.
  env->Dir = std::filesystem::canonical(work.path()).string();
  auto local = NewSession(prov, tools::NewRegistry({echo}), env, "system prompt");
  local->SetRunStore(std::make_shared<runlog::Store>(runs.path()));
  // The run store is set through the concrete pointer before this line; from here on the test
  // reaches the session through the interface pointer alone.
  std::shared_ptr<AgentSession> s = local;
  local.reset();

  // A turn with one tool call, then the answer.
  prov->Enqueue(
      {testing::Start(), testing::Call("c1", "echo", {{"text", "hi"}}), testing::Usage(10, 2)});
  // Both replies are queued before the prompt: the first asks for the tool, the second answers
  // once its result is in. The two chunks "do" and "ne" must join to "done" below.
  prov->Enqueue(provider::ScriptedProvider::TextAnswer({"do", "ne"}));
  s->Prompt(base::Context::Background(), "say hi");
  auto events = ReadSessionTurn(*s);
  std::string streamed;
  for (const auto& ev : events) {
    if (const auto* m = ev.As<MessageData>(); m && ev.Type == EventMessageDelta) {
      streamed += m->Delta;
    }
  }
  EXPECT_EQ(streamed, "done");
  EXPECT_EQ(echo->calls.load(), 1);
  auto msgs = s->Messages();
  // ASSERT stops the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().Role, "assistant");
  EXPECT_EQ(msgs.back().Content, "done");
  EXPECT_GT(s->ContextUsage().used, 0);
  EXPECT_GE(s->ContextPercent(), 0);
  EXPECT_LE(s->ContextPercent(), 100);
  EXPECT_FALSE(s->InWorktree());
  EXPECT_EQ(s->WorktreeInfo(), (std::pair<std::string, std::string>{}));

  // An injected context and a resume run a second turn on the same history.
  s->InjectContext("the report");
  prov->Enqueue(provider::ScriptedProvider::TextAnswer({"seen"}));
  s->Resume(base::Context::Background());
  ReadSessionTurn(*s);
  msgs = s->Messages();
  // With fewer than two messages the unsigned size() - 2 below would wrap around.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2].Content, "the report");
  EXPECT_EQ(msgs.back().Content, "seen");
  // Two requests belong to the first turn, the tool call and the answer, and one to the resumed
  // turn.
  EXPECT_EQ(prov->Requests(), 3u);

  // The history operations.
  s->LoadMessages({provider::Message{.Role = "user", .Content = "a"},
                   provider::Message{.Role = "assistant", .Content = "b"},
                   provider::Message{.Role = "user", .Content = "c"}});
  // Takes away "c", so the history ends with the assistant's "b".
  s->UndoLastUserMessage();
  EXPECT_EQ(Roles(s->Messages()), (std::vector<std::string>{"user", "assistant"}));
  s->ClearMessages();
  // Holds for an empty history as well as for one that keeps its system prompt.
  for (const auto& m : s->Messages()) EXPECT_EQ(m.Role, "system");
}

// Every thread a session starts for its turns ends by the time Close returns.
TEST(AgentSessionTest, ClosedSessionsLeaveNoThreadBehind) {
  TempDir runs, work;
  auto ledger = std::make_shared<runlog::Store>(runs.path());
  auto env = std::make_shared<tools::LocalEnvironment>();
  env->Dir = std::filesystem::canonical(work.path()).string();
  auto runOne = [&] {
    auto prov = std::make_shared<provider::ScriptedProvider>();
    prov->Enqueue(provider::ScriptedProvider::TextAnswer({"ok"}));
    auto s = NewSession(prov, tools::NewRegistry({}), env, "system prompt");
    s->SetRunStore(ledger);
    s->Prompt(base::Context::Background(), "hi");
    ReadSessionTurn(*s);
    // The turn has been read to its end before Close is called.
    s->Close();
  };
  runOne();  // process-wide helpers (timers, logging) start once
  const size_t before = testsupport::StableThreadCount();
  // With 100 rounds, a leak of one thread per session shows up as 100 extra threads.
  for (int i = 0; i < 100; ++i) runOne();
  EXPECT_EQ(testsupport::SettledThreadCount(before), before);
}

}  // namespace
}  // namespace lumect::agent
