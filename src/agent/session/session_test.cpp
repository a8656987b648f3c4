// The session as several front-end threads drive it: one turn at a time, cancel and close, a
// session dropped mid-turn, folder reads while the shell moves it, a stalled reader, callbacks
// that call back, and layers that plug into the turn side by side.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/own_tools/cron.h"
#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/process_threads.h"
#include "provider/scripted_provider.h"
#include "runlog/runlog.h"
#include "tests/support/thread_count.h"
#include "tools/shell_tool.h"

namespace lumect::agent {
namespace {

using namespace lumect::agent::testing;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs until its context ends; with "ask": true it needs approval first.
class WaitingTool : public tools::Tool, public tools::ApprovableTool {
 public:
  std::string Name() const override { return "wait"; }
  std::string Description() const override { return "waits"; }
  std::vector<tools::Param> Params() const override { return {}; }
  // Blocks the calling thread until the context ends, then returns the context's own error, so the
  // tool never succeeds. The error is dereferenced unchecked because Wait comes back only once
  // there is one.
  base::Result<tools::ResultPtr> Run(const base::Context& ctx, tools::Environment&,
                                     const tools::Args&) override {
    // The two counters bracket the wait: started above ended means a call is still inside the
    // tool, and equal values mean that none is.
    ++started;
    ctx.Wait();
    ++ended;
    return base::Fail(*ctx.Err());
  }
  std::string ApprovalMessage(const tools::Args&) const override { return "wait"; }
  // A missing "ask" counts as false, so a call with empty arguments runs at once, while {"ask":
  // true} makes the session put the question first.
  bool NeedsApproval(const tools::Args& args) const override {
    return tools::BoolArg(args, "ask").value_or(false);
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<runlog::Store>(runs_.path());
    wait_ = std::make_shared<WaitingTool>();
    echo_ = std::make_shared<FakeTool>("echo");
    registry_ = tools::NewRegistry({wait_, echo_, tools::NewShellTool()});
    prov_ = std::make_shared<provider::ScriptedProvider>();
    // The folder tests compare paths as plain strings, so symbolic links in the temporary path are
    // resolved up front. Otherwise one folder could show up under two spellings.
    dir_ = std::filesystem::canonical(work_.path()).string();
  }

  // Without an argument the session talks to the fixture's prov_, which a test scripts through
  // Enqueue. env_ is replaced on each call and afterwards refers to the environment of the newest
  // session. The run store is attached here so that Runs() can see the turns.
  std::shared_ptr<Session> Make(std::shared_ptr<provider::Provider> prov = nullptr) {
    env_ = std::make_shared<tools::LocalEnvironment>();
    env_->Dir = dir_;
    auto s = NewSession(prov ? prov : prov_, registry_, env_, "system prompt");
    s->SetRunStore(store_);
    return s;
  }

  // Reads until an event of the type arrived (included).
  static std::vector<Event> ReadUntil(Session& s, EventType type) {
    std::vector<Event> out;
    // The 30 seconds cover the whole read, not a single event. They turn a hang into a test
    // failure.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    for (;;) {
      auto ev = s.Events().Recv(ctx);
      // A timeout or a closed queue is recorded as a failure, and the events read so far are still
      // returned. That list can be empty, so a caller must check before it uses back().
      if (!ev) {
        ADD_FAILURE() << "no " << EventTypeName(type) << ": " << ev.error().Text();
        break;
      }
      // The event is stored before its type is compared, so on success the awaited event is the
      // last element. Whatever is read here has left the queue, and a later call sees only what
      // follows.
      out.push_back(std::move(*ev));
      if (out.back().Type == type) break;
    }
    cancel();
    return out;
  }

  std::vector<runlog::Run> Runs() {
    auto runs = store_->List();
    // EXPECT rather than ASSERT, because the fatal form needs a function that returns void. An
    // unreadable store therefore yields an empty list along with the failure.
    EXPECT_TRUE(runs.has_value());
    return runs.value_or(std::vector<runlog::Run>{});
  }

  // Members are destroyed in reverse order, so the two folders are removed only after the fixture
  // has let go of the store, the tools and the environment declared below them.
  TempDir runs_;
  TempDir work_;
  std::string dir_;
  std::shared_ptr<runlog::Store> store_;
  std::shared_ptr<WaitingTool> wait_;
  std::shared_ptr<FakeTool> echo_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<provider::ScriptedProvider> prov_;
  std::shared_ptr<tools::LocalEnvironment> env_;
};

// The provider sends one delta and then waits for its context, so once that delta is read the turn
// is certain to be in progress and stays so until Cancel. The refusals can then be checked without
// any race.
TEST_F(SessionTest, SecondPromptIsRefusedAndCancelEndsTheTurn) {
  auto s = Make(std::make_shared<StallingProvider>());
  s->Prompt(base::Context::Background(), "first");
  ReadUntil(*s, EventMessageDelta);
  EXPECT_TRUE(s->TurnRunning());

  s->Prompt(base::Context::Background(), "second");
  s->PromptWithParts(base::Context::Background(), "third",
                     {provider::ContentPart{.Type = "text", .Text = "x"}});
  s->Resume(base::Context::Background());
  // Prompt, PromptWithParts and Resume each have to be refused with one error event. Each read
  // stops at the next error, so three reads collect the three refusals.
  for (int i = 0; i < 3; ++i) {
    auto events = ReadUntil(*s, EventError);
    ASSERT_FALSE(events.empty());
    ASSERT_NE(events.back().As<std::string>(), nullptr);
    EXPECT_EQ(*events.back().As<std::string>(), kTurnAlreadyRunning);
  }

  auto [expired, stop] = base::WithTimeout(base::Context::Background(), 1ms);
  EXPECT_FALSE(s->WaitForTurn(expired));  // the turn still runs
  stop();

  s->Cancel();
  // A fresh context is needed, as the one above has already expired. Its limit keeps a turn that
  // ignores the cancel from blocking the test for good.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(s->WaitForTurn(ctx));
  cancel();
  EXPECT_FALSE(s->TurnRunning());

  // Only the first prompt reached the history, and its turn ended as cancelled.
  auto history = s->Messages();
  // The three entries are the system prompt, "first" and the interrupted answer. "second" or
  // "third" in the history would make it longer.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].Content, "first");
  // The text streamed before the cancel is kept, with the marker appended after a blank line.
  EXPECT_EQ(history[2].Content, "partial answer\n\n[Interrupted by user]");
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "cancelled");
  // The three expected errors were consumed above, so one more here would mean that the cancel
  // itself was reported as an error. The read also takes the first turn's end off the queue before
  // the next prompt.
  for (const auto& e : ReadUntil(*s, EventTurnDone)) EXPECT_NE(e.Type, EventError);

  // The session takes the next prompt.
  s->Prompt(base::Context::Background(), "next");
  ReadUntil(*s, EventMessageDelta);
  s->Cancel();
  ReadUntil(*s, EventTurnDone);
  // Two accepted prompts give two runs; the three refused calls left none in the store.
  EXPECT_EQ(Runs().size(), 2u);
}

// Brings a session into four different busy states and closes it in each: waiting on the provider,
// at a tool call, waiting for an approval, and idle with a shell job still running. The same
// checks then apply to all four.
TEST_F(SessionTest, CloseStopsEverythingTheSessionStarted) {
  struct Case {
    std::string name;
    std::vector<provider::StreamItem> script;
    EventType waitFor;  // Close comes once this event was read
  };
  // An empty script selects the stalling provider. The other cases play their items as the first
  // answer, and waitFor names the event that shows the state has been reached.
  const std::vector<Case> cases = {
      {"streaming", {}, EventMessageDelta},
      {"tool",
       {Start(), Call("c1", "wait", base::Json::object()), Usage(10, 1)},
       EventToolCallStart},
      {"approval wait",
       {Start(), Call("c1", "wait", {{"ask", true}}), Usage(10, 1)},
       EventApprovalRequest},
      {"background job",
       {Start(), Call("c1", "shell", {{"command", "sleep 30"}, {"run_in_background", true}}),
        Usage(10, 1)},
       EventTurnDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prov = std::make_shared<provider::ScriptedProvider>();
    std::shared_ptr<Session> s;
    if (c.script.empty()) {
      s = Make(std::make_shared<StallingProvider>());
    } else {
      prov->Enqueue(c.script);
      // The background case needs this second answer: launching the job returns at once, and the
      // turn then asks the provider again before it can finish.
      prov->Enqueue(provider::ScriptedProvider::TextAnswer({"launched"}));
      s = Make(prov);
    }
    // The shell job has to start without a question, while the approval case needs the question to
    // be asked, so automatic approval is on for the background job alone.
    s->UpdateSettings([&](SessionSettings& st) { st.AutoApprove = c.name == "background job"; });
    auto cron = std::make_shared<FakeCronScheduler>();
    // A recurring prompt is planned in each case, so that Close has something to clear in the
    // scheduler as well.
    ASSERT_TRUE(cron->Create(1min, "tick"));
    s->SetCronScheduler(cron);
    // Atomic because the session may deliver the callback on a thread of its own while the test
    // reads the count.
    std::atomic<int> changes{0};
    s->SetOnMessagesChanged([&](const std::vector<provider::Message>&) { ++changes; });

    s->Prompt(base::Context::Background(), "go");
    ReadUntil(*s, c.waitFor);
    if (c.name == "background job") {
      auto jobs = s->Background().List();
      // The turn is over but its "sleep 30" is not, so this case shows that Close reaches work
      // that outlives the turn.
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_FALSE(jobs[0].Done);
    }

    auto started = std::chrono::steady_clock::now();
    s->Close();
    // The bound is far below the 30 seconds the shell job would sleep, so Close has to end the job
    // and cannot simply wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(s->Closed());
    EXPECT_FALSE(s->TurnRunning());
    // Holds whether or not the tool had begun: the counters match at zero if it never ran, and
    // match again once a cancelled call has returned. wait_ is shared by the cases, so the totals
    // carry over from one to the next.
    EXPECT_EQ(wait_->started.load(), wait_->ended.load());
    EXPECT_TRUE(cron->List().empty());
    // Closed jobs may stay in the list, so the check is that they are done, not that they are
    // gone.
    for (const auto& job : s->Background().List()) EXPECT_TRUE(job.Done) << job.ID;

    // Nothing runs after it: no request, no tool, no save, no event.
    const size_t requests = prov->Requests();
    const int saved = changes;
    const auto history = s->Messages();
    // Gives a leftover thread time to show itself. The counts and the history were taken before
    // the pause, so any late work appears as a difference below.
    std::this_thread::sleep_for(100ms);
    s->Prompt(base::Context::Background(), "after close");
    s->Resume(base::Context::Background());
    // Compact reports the refusal through its return value. Prompt and Resume return nothing, so
    // their refusal is checked through the unchanged request count, save count and history.
    auto compacted = s->Compact(base::Context::Background());
    ASSERT_TRUE(compacted.has_value());
    EXPECT_EQ(compacted->Text(), kSessionClosed);
    EXPECT_EQ(prov->Requests(), requests);
    EXPECT_EQ(changes, saved);
    EXPECT_EQ(s->Messages(), history);
    EXPECT_TRUE(s->Events().IsClosed());
    s->Close();  // a second close changes nothing
  }
}

// The kind follows i % 5 and the way of closing follows i % 2, so the pairs repeat every ten
// sessions and each kind is closed ten times in each way. Session 0, for example, is idle and
// closed explicitly, while session 5 is idle and just dropped.
TEST_F(SessionTest, AHundredSessionsLeaveNoThreadBehind) {
  // Only the process-wide helpers (the timer thread of the deadlines) outlive a session; they are
  // stopped before each count, so the count must come back to this exactly.
  base::StopProcessThreads();
  // A sanitizer's runtime starts a thread of its own along with the program's first thread.
  std::thread([] {}).join();
  // A thread joined a moment ago (by the test before, or just now) may still be in the kernel's
  // list: the count to come back to is the settled one.
  const size_t before = testsupport::StableThreadCount();
  enum Kind { kIdle, kShortTurn, kBackgroundJob, kMidStream, kWithChild, kKinds };
  for (int i = 0; i < 100; ++i) {
    const Kind kind = static_cast<Kind>(i % kKinds);
    SCOPED_TRACE(::testing::Message() << "session " << i << " kind " << kind);
    auto prov = std::make_shared<provider::ScriptedProvider>();
    // The environment is a local one instead of the fixture's env_, so the loop can drop its own
    // handle before it counts threads.
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->Dir = dir_;
    std::shared_ptr<Session> s =
        NewSession(kind == kMidStream
                       ? std::shared_ptr<provider::Provider>(std::make_shared<StallingProvider>())
                       : prov,
                   registry_, env, "system prompt");
    s->SetRunStore(store_);
    s->UpdateSettings([](SessionSettings& st) { st.AutoApprove = true; });
    std::shared_ptr<Session> child;
    switch (kind) {
      case kIdle:
        break;
      case kShortTurn:
        prov->Enqueue(provider::ScriptedProvider::TextAnswer({"hello"}));
        s->Prompt(base::Context::Background(), "hi");
        ReadUntil(*s, EventTurnDone);
        break;
      case kBackgroundJob:
        prov->Enqueue({Start(),
                       Call("c1", "shell", {{"command", "sleep 30"}, {"run_in_background", true}}),
                       Usage(10, 1)});
        prov->Enqueue(provider::ScriptedProvider::TextAnswer({"launched"}));
        s->Prompt(base::Context::Background(), "go");
        ReadUntil(*s, EventTurnDone);
        ASSERT_EQ(s->Background().List().size(), 1u);
        EXPECT_FALSE(s->Background().List()[0].Done);
        break;
      case kMidStream:
        s->Prompt(base::Context::Background(), "go");
        ReadUntil(*s, EventMessageDelta);
        break;
      case kWithChild: {
        auto childProv = std::make_shared<provider::ScriptedProvider>();
        childProv->Enqueue(provider::ScriptedProvider::TextAnswer({"from the child"}));
        child =
            NewChildSession(childProv, {}, registry_, env, "child prompt", ChildLink{.parent = s});
        child->SetRunStore(store_);
        child->Prompt(base::Context::Background(), "task");
        ReadUntil(*child, EventTurnDone);
        break;
      }
      // Never reached, since i % kKinds stays below kKinds; the label only makes the switch name
      // each enumerator.
      case kKinds:
        break;
    }
    // Half of them close explicitly, the others by dropping the last handle.
    if (i % 2 == 0) {
      // The child is closed before the parent it was linked to, and the handles are dropped in the
      // same order below.
      if (child) child->Close();
      s->Close();
    }
    child.reset();
    s.reset();
    env.reset();
    // Close joined the session's threads itself: none was left to the process to join.
    EXPECT_EQ(base::OwnedThreads(), 0u);
    // The deadlines used in this round may have started the timer thread again. It has to go
    // before the count, as it did before the first one.
    base::StopProcessThreads();
    // Fatal on purpose: a thread left by one session would also spoil the count of those after it.
    // The trace above names the session and its kind.
    ASSERT_EQ(testsupport::SettledThreadCount(before), before);
  }
}

// Here nobody calls Close: giving up the last outside handle must stop the turn, even while its
// own thread is using the session.
TEST_F(SessionTest, DroppingTheLastHandleMidTurnClosesTheSession) {
  struct Case {
    std::string name;
    EventType waitFor;
  } cases[] = {{"streaming", EventMessageDelta}, {"approval wait", EventApprovalRequest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Session> s;
    if (c.waitFor == EventMessageDelta) {
      s = Make(std::make_shared<StallingProvider>());
    } else {
      prov_->Enqueue({Start(), Call("c1", "wait", {{"ask", true}}), Usage(10, 1)});
      s = Make();
    }
    // Watches the session without owning it, so the handle reset below is the only one the test
    // holds.
    std::weak_ptr<Session> weak = s;
    s->Prompt(base::Context::Background(), "go");
    ReadUntil(*s, c.waitFor);
    // The reset may return only when the turn's thread has let go too, since the check right after
    // it does not wait. TaskGroup supports this by clearing a task's function before it reports
    // the task as finished.
    s.reset();
    // The turn was stopped and waited for, so nothing holds the session any more.
    EXPECT_TRUE(weak.expired());
  }
}

// One thread reads the working folder in a tight loop while the turn changes it eight times, so a
// read that overlaps a change has many chances to happen.
TEST_F(SessionTest, RemoteMetadataWhileTheShellMovesTheFolder) {
  std::filesystem::create_directories(dir_ + "/sub");
  // Each round goes down into "sub" and back up, in two separate answers, so the folder changes
  // between requests and ends where it began.
  for (int i = 0; i < 4; ++i) {
    prov_->Enqueue(
        {Start(), Call("c" + std::to_string(i), "shell", {{"command", "cd sub"}}), Usage(10, 1)});
    prov_->Enqueue(
        {Start(), Call("d" + std::to_string(i), "shell", {{"command", "cd .."}}), Usage(10, 1)});
  }
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"moved"}));
  auto s = Make();
  // Nobody answers approval requests in this test, so one would leave the turn waiting.
  s->UpdateSettings([](SessionSettings& st) { st.AutoApprove = true; });

  std::atomic<bool> done{false};
  // A plain set is enough: only the poller touches it while it runs, and the test reads it after
  // the join.
  std::set<std::string> seen;
  std::thread poller([&] {
    while (!done) seen.insert(s->RemoteMetadata().WorkingDir);
  });
  s->Prompt(base::Context::Background(), "wander");
  auto events = ReadTurn(*s);
  // The flag has to be set before the join, as it is what ends the poller's loop.
  done = true;
  poller.join();

  int results = 0;
  for (const auto& e : events) results += e.Type == EventToolResult;
  // Four rounds of two commands give eight results.
  EXPECT_EQ(results, 8);
  // Only the two complete paths may ever be seen; anything else would be a value caught halfway
  // through a change.
  for (const auto& dir : seen) EXPECT_TRUE(dir == dir_ || dir == dir_ + "/sub") << dir;
  EXPECT_EQ(s->RemoteMetadata().WorkingDir, dir_);
}

// The reader stalls while the turn streams more deltas than the queue holds: deltas may go, but
// every event that changes what a viewer keeps arrives, and the message end carries the text.
TEST_F(SessionTest, StalledReaderLosesNoStateEvent) {
  std::vector<provider::StreamItem> first = {
      Start(), provider::StreamEvent{.Type = provider::KindMessageStart,
                                     .Message = provider::MessageEvent{}}};
  std::string full;
  // Four more deltas than the queue has places, so with nobody reading they cannot all fit.
  for (size_t i = 0; i < kEventQueueSize + 4; ++i) {
    std::string piece = std::to_string(i % 10);
    full += piece;
    // Each delta carries the whole text so far and the new digit. For i = 12 the piece is "2" and
    // the text is "0123456789012".
    first.push_back(Text(full, piece));
  }
  first.push_back(TextEnd(full));
  first.push_back(Call("c1", "echo", {{"text", "x"}}));
  first.push_back(Usage(10, 1));
  prov_->Enqueue(first);
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"do", "ne"}));
  auto s = Make();
  s->Prompt(base::Context::Background(), "stream a lot");

  // The stall itself: the turn gets a second to run into the full queue before the first event is
  // taken out.
  std::this_thread::sleep_for(1s);
  auto events = ReadTurn(*s);

  std::map<int, int> kinds;
  std::vector<std::string> ends;
  for (const auto& e : events) {
    // How many deltas survive depends on timing, so they are left out of the exact comparison.
    if (e.Type == EventThoughtDelta || e.Type == EventMessageDelta) continue;
    ++kinds[e.Type];
    if (e.Type == EventMessageEnd) ends.push_back(e.As<MessageData>()->Text);
  }
  // The turn makes two requests, one ending in the tool call and one in the final answer, so the
  // events of a request come twice and those of the tool or the turn once. Comparing whole maps
  // also catches an event type that is not listed.
  EXPECT_EQ(kinds, (std::map<int, int>{{EventInferenceStart, 2},
                                       {EventMessageStart, 2},
                                       {EventMessageEnd, 2},
                                       {EventContextUsage, 2},
                                       {EventCost, 2},
                                       {EventInferenceEnd, 2},
                                       {EventToolCallStart, 1},
                                       {EventToolResult, 1},
                                       {EventResponseMetrics, 1},
                                       {EventTurnDone, 1}}));
  EXPECT_EQ(ends, (std::vector<std::string>{full, "done"}));
  auto history = s->Messages();
  // The entries are the system prompt, the user's prompt, the long answer with its call, the tool
  // result and the final answer. That puts the two texts at 2 and 4.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[2].Content, full);
  EXPECT_EQ(history[4].Content, "done");
}

// The callback may read the session and even change it; what it saw last is the final state.
TEST_F(SessionTest, MessagesChangedCallbackMayCallIntoTheSession) {
  prov_->Enqueue({Start(), Call("c1", "echo", {{"text", "a"}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"ok"}));
  auto s = Make();
  // The callback is stored in the session, so capturing a shared handle would make the session
  // keep itself alive.
  std::weak_ptr<Session> weak = s;
  std::vector<provider::Message> last;
  int calls = 0;
  s->SetOnMessagesChanged([&](const std::vector<provider::Message>& msgs) {
    auto self = weak.lock();
    ASSERT_TRUE(self);
    auto now = self->Messages();
    EXPECT_EQ(now, msgs);  // nothing else changes the history while it is delivered here
    EXPECT_EQ(self->RemoteMetadata().MessageCount, static_cast<int64_t>(now.size()));
    // Limited to the first call, because the injection is itself a change to the history and
    // repeating it on each delivery could go on without end.
    if (++calls == 1) self->InjectContext("added from the callback");
    last = msgs;
  });
  s->Prompt(base::Context::Background(), "hi");
  ReadTurn(*s);
  auto history = s->Messages();
  EXPECT_EQ(last, history);
  // The system prompt, "hi", the injected text, the answer with the call, the tool result and
  // "ok".
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[1].Content, "hi");
  EXPECT_EQ(history[2].Content, "added from the callback");
  // System prompt, "hi" and the injected text make three, so the callback for a new prompt has to
  // run before the first request is put together.
  EXPECT_EQ(prov_->Received().at(0).size(), 3u);  // the first request already had it
}

// A layer that adds a tool, answers it, and checks every step.
class NamedLayer : public ToolListHook, public AgentToolHook, public StepCheckHook {
 public:
  explicit NamedLayer(std::string tool) : tool_(std::move(tool)) {}
  // Appends and leaves the existing entries alone, which is what lets several layers and the
  // registry's tools appear in one list.
  void ExtendToolDefs(Session&, std::vector<provider::ToolDef>& defs) override {
    defs.push_back(provider::ToolDef{.Name = tool_, .Description = "layer tool"});
  }
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session&, const base::Context&,
                                                                  const ToolCall& call) override {
    // An empty optional means "not mine" and leaves the call to whoever else can answer it, so two
    // layers with different names do not get in each other's way.
    if (call.Name != tool_) return std::nullopt;
    return tools::TextOf(tool_ + " handled");
  }
  std::optional<base::Error> CheckAfterStep(Session&, const base::Context&) override {
    ++checks;
    // No error, so the turn carries on; the layer only counts that it was asked.
    return std::nullopt;
  }
  std::atomic<int> checks{0};

 private:
  std::string tool_;
};

// First checks the layers without a turn, through the tool list and direct calls, then runs one
// turn to see their checks work next to the built-in compaction.
TEST_F(SessionTest, LayersAddToEachOtherAndToTheContextSafetyDefault) {
  auto small = std::make_shared<provider::ScriptedProvider>("scripted", 1000);
  auto s = Make(small);
  auto search = std::make_shared<NamedLayer>("tool_search");
  auto delegate = std::make_shared<NamedLayer>("delegate");
  s->AddTurnLayer(search);
  s->AddTurnLayer(delegate);

  std::vector<std::string> names;
  for (const auto& def : s->Extensions()->BuildToolDefs(*s)) names.push_back(def.Name);
  EXPECT_THAT(names, Contains("echo"));
  EXPECT_THAT(names, Contains("tool_search"));
  EXPECT_THAT(names, Contains("delegate"));
  for (const std::string name : {"tool_search", "delegate"}) {
    // Called directly with no turn running. The text in the answer starts with the layer's own
    // tool name, which proves that the right layer took the call.
    auto got = s->executeTool(base::Context::Background(), ToolCall{.ID = "1", .Name = name});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->String(), name + " handled");
  }

  // A history far past the window: the answer's end-of-step check still compacts, and both
  // layers' checks run beside it.
  auto msg = [](std::string role, std::string content) {
    provider::Message m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    return m;
  };
  s->LoadMessages({msg("system", "system prompt"), msg("user", std::string(3300, 'x')),
                   msg("assistant", "ok")});
  small->Enqueue({Start(), Text("answer", "answer"), TextEnd("answer")});  // no token counts
  // The second scripted answer is for the compaction, not the turn: its text has to turn up in the
  // shortened history below.
  small->Enqueue(provider::ScriptedProvider::TextAnswer({"SUBSESSION_TITLE: t\n\nsummary"}));
  s->Prompt(base::Context::Background(), "go on");
  auto events = ReadTurn(*s);
  std::vector<int> kinds = Types(events);
  EXPECT_THAT(kinds, Contains(int(EventCompactionStart)));
  EXPECT_THAT(kinds, Contains(int(EventCompactionEnd)));
  EXPECT_THAT(kinds, Not(Contains(int(EventError))));
  auto history = s->Messages();
  // The long history shrinks to two entries, with the summary in the second.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_THAT(history[1].Content, HasSubstr("summary"));
  // The turn has a single step, as its answer calls no tool, so each layer is asked exactly once.
  // The compaction's own request must not count as a step.
  EXPECT_EQ(search->checks, 1);
  EXPECT_EQ(delegate->checks, 1);
}

}  // namespace
}  // namespace lumect::agent
