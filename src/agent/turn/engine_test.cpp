/*
 * Runs whole agent turns against scripted or stalling providers and checks what they leave in
 * three places: the event stream, the message history and the run ledger on disk. The fixture
 * builds sessions around a tool registry, a run store in a temporary directory and a fake clock.
 * Typically a test queues one script per inference, prompts, and reads events up to the end of the
 * turn before it looks at history or ledger, because the turn runs on its own task. Turns that
 * retry are read with EventsToTurnEnd, which moves the fake clock so that the retry wait can
 * finish.
 */
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/clock.h"
#include "base/file.h"
#include "provider/scripted_provider.h"
#include "runlog/runlog.h"
#include "tests/support/scoped_env.h"

namespace lumect::agent {
namespace {

using namespace lumect::agent::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A sub-agent's slot of the process-wide gate.
class EngineSlot : public GateSlot {
 public:
  // Read from the test's thread while the turn's task may call Yield or Reacquire, which is why
  // the flag and both counters are atomic.
  bool Held() const override { return held_; }
  void Yield() override {
    held_ = false;
    ++yields;
  }
  base::Status Reacquire(const base::Context&) override {
    held_ = true;
    ++reacquires;
    return base::Ok();
  }
  // Counted separately from held_, so a test can tell a slot that was lent and taken back from one
  // that was never touched.
  std::atomic<int> yields{0};
  std::atomic<int> reacquires{0};

 private:
  // Starts as held, the state of a sub-agent that is already running when its turn begins.
  std::atomic<bool> held_{true};
};

// A file that cannot be read counts as empty text, so a caller joining many files simply gets
// nothing from it.
std::string ReadFileText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<runlog::Store>(runs_.path());
    echo_ = std::make_shared<FakeTool>("echo");
    // This tool throws when it is called; the panic test uses it to break a turn from inside a
    // tool.
    boom_ = std::make_shared<FakeTool>("boom", /*throws=*/true);
    registry_ = tools::NewRegistry({echo_, boom_});
    prov_ = std::make_shared<provider::ScriptedProvider>();
  }

  // Without an argument the session gets the current prov_, and in either case the current store_.
  // A test that swaps one of these members has to do so before this call, or the session keeps
  // working with the old one.
  std::shared_ptr<Session> MakeSession(std::shared_ptr<provider::Provider> prov = nullptr) {
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->Dir = runs_.path();
    auto s = NewSession(prov ? prov : prov_, registry_, env, "system prompt");
    s->SetRunStore(store_);
    // Retry waits run on the fake clock, so they last until a test advances it and take no real
    // time.
    s->SetClock(clock_);
    return s;
  }

  // The turn's events to its end; at each retry countdown onCountdown runs, then the clock moves on
  // a second once the wait has begun.
  std::vector<Event> EventsToTurnEnd(Session& s, const std::function<void()>& onCountdown = {}) {
    std::vector<Event> events;
    // This limit is real time, unlike clock_: a turn that hangs fails the test after 30 seconds
    // instead of blocking it for good.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    for (;;) {
      auto ev = s.Events().Recv(ctx);
      if (!ev) {
        ADD_FAILURE() << "the turn did not end: " << ev.error().Text();
        break;
      }
      events.push_back(*ev);
      if (ev->Type == EventRetryCountdown) {
        // Runs before the clock moves, so the callback sees the state during the wait: the turn
        // cannot have gone on to its next attempt yet.
        if (onCountdown) onCountdown();
        // Waits until one sleeper is registered on the fake clock. Advancing earlier would be lost
        // on a wait that starts afterwards, and the turn would then stand still until the time
        // limit.
        if (!clock_.BlockUntil(1)) {
          ADD_FAILURE() << "no retry wait began";
          break;
        }
        clock_.Advance(std::chrono::seconds(1));
      }
      if (ev->Type == EventTurnDone) break;
    }
    return events;
  }

  // Uses EXPECT rather than ASSERT because the function returns a value. With an empty store it
  // records the failure and hands back a default Run, so the caller's own checks fail too instead
  // of reading past the end.
  runlog::Run OnlyRun() {
    auto runs = store_->List();
    EXPECT_TRUE(runs.has_value());
    EXPECT_EQ(runs->size(), 1u);
    return runs->empty() ? runlog::Run{} : runs->front();
  }

  // Declared first and therefore destroyed last, so the directory outlives the store and the other
  // members.
  TempDir runs_;
  base::FakeClock clock_;
  std::shared_ptr<runlog::Store> store_;
  std::shared_ptr<FakeTool> echo_;
  std::shared_ptr<FakeTool> boom_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<provider::ScriptedProvider> prov_;
};

TEST_F(EngineTest, TextTwoToolCallsThenAnswer) {
  // Each Enqueue scripts one inference. This one streams text and two calls, so the engine has to
  // run both tools and ask the provider again, which uses up the second script.
  prov_->Enqueue({Start(), Text("Let me", "Let me"), TextEnd("Let me check."),
                  Call("c1", "echo", {{"text", "a"}}), Call("c2", "echo", {{"text", "b"}}),
                  Usage(100, 20)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"Done", "."}));
  auto s = MakeSession();
  int changes = 0;
  s->SetOnMessagesChanged([&](const std::vector<provider::Message>&) { ++changes; });
  s->Prompt(base::Context::Background(), "hello");
  auto events = ReadTurn(*s);

  EXPECT_THAT(Types(events),
              ElementsAreArray<int>(
                  {EventInferenceStart, EventMessageDelta, EventMessageEnd,      EventContextUsage,
                   EventCost,           EventInferenceEnd, EventToolCallStart,   EventToolResult,
                   EventToolCallStart,  EventToolResult,   EventInferenceStart,  EventMessageStart,
                   EventMessageDelta,   EventMessageDelta, EventMessageEnd,      EventContextUsage,
                   EventCost,           EventInferenceEnd, EventResponseMetrics, EventTurnDone}));
  // Sequence numbers start at 1 and have no gaps, so the event at index 0 carries 1.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].Seq, i + 1);
  // Index 7 is the first EventToolResult in the list above: six events of the first inference,
  // then the start of call c1 at index 6.
  const auto* firstResult = events[7].As<ToolCallData>();
  ASSERT_NE(firstResult, nullptr);
  EXPECT_EQ(firstResult->ID, "c1");
  EXPECT_EQ(firstResult->Result, "echo: a");
  EXPECT_EQ(echo_->calls, 2);

  auto history = s->Messages();
  // System prompt, user prompt, assistant message with both calls, one result per call, final
  // answer.
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[1].Content, "hello");
  EXPECT_EQ(history[2].Role, "assistant");
  EXPECT_EQ(history[2].Content, "Let me check.");
  ASSERT_TRUE(history[2].ToolCalls.has_value());
  ASSERT_EQ(history[2].ToolCalls->size(), 2u);
  EXPECT_EQ((*history[2].ToolCalls)[0].Args, R"({"text":"a"})");
  EXPECT_EQ(history[3].ToolCallID, "c1");
  EXPECT_EQ(history[3].Content, "echo: a");
  EXPECT_EQ(history[4].ToolCallID, "c2");
  EXPECT_EQ(history[5].Content, "Done.");
  EXPECT_TRUE(history[5].ResponseMetrics.has_value());
  EXPECT_GE(changes, 5);  // prompt, assistant, two results, answer
  // The second request carried the tool results.
  EXPECT_EQ(prov_->Received().at(1).size(), 5u);
  EXPECT_EQ(s->RemoteMetadata().State, "done");

  runlog::Run run = OnlyRun();
  EXPECT_EQ(run.Status, "completed");
  EXPECT_EQ(run.SessionID, "ephemeral");
  auto loaded = store_->Load(run.ID);
  // Both calls are recorded as requested while the inference is still open, but they start only
  // after its usage is booked, and one after the other: the second starts when the first has
  // completed.
  EXPECT_THAT(EventTypesOf(loaded),
              ElementsAre("run.created", "run.started", "inference.started", "assistant.completed",
                          "tool.requested", "tool.requested", "inference.completed",
                          "usage.updated", "tool.started", "tool.completed", "tool.started",
                          "tool.completed", "inference.started", "assistant.completed",
                          "inference.completed", "usage.updated", "run.completed"));
  EXPECT_FALSE(loaded.partial.has_value());
  // The ledger sums usage over the turn: 100 from the first script and the remaining 10 from the
  // scripted answer.
  EXPECT_EQ(loaded.run.Usage.InputTokens, 110);
}

TEST_F(EngineTest, CancelMidStreamKeepsPartialAnswer) {
  auto s = MakeSession(std::make_shared<StallingProvider>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->Prompt(ctx, "question");
  // Cancelling before a delta has been read could hit the turn before it has any text, which is a
  // different case with a bare marker as its answer.
  for (;;) {
    auto ev = s->Events().Recv(base::Context::Background());
    ASSERT_TRUE(ev.has_value());
    if (ev->Type == EventMessageDelta) break;
  }
  // Text the front end injected while the answer streamed.
  s->InjectContext("steering note");
  cancel();
  auto events = ReadTurn(*s);
  for (const auto& e : events) EXPECT_NE(e.Type, EventError);

  // The kept answer follows its own prompt, marked, and precedes what arrived during inference.
  auto history = s->Messages();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].Content, "question");
  EXPECT_EQ(history[2].Role, "assistant");
  EXPECT_EQ(history[2].Content, "partial answer\n\n[Interrupted by user]");
  EXPECT_EQ(history[3].Role, "user");
  EXPECT_EQ(history[3].Content, "steering note");

  runlog::Run run = OnlyRun();
  EXPECT_EQ(run.Status, "cancelled");
  EXPECT_EQ(run.Reason, "context cancelled");
  EXPECT_EQ(run.ErrorClass, "context_cancelled");
  auto loaded = store_->Load(run.ID);
  ASSERT_TRUE(loaded.partial.has_value());
  // The ledger keeps the text as it was streamed; only the history adds the interruption marker.
  EXPECT_EQ(loaded.partial->Assistant, "partial answer");
  auto types = EventTypesOf(loaded);
  EXPECT_NE(std::find(types.begin(), types.end(), "cancellation.requested"), types.end());
}

// Stalls before any answer text until the turn is cancelled.
class SilentProvider : public provider::Provider {
 public:
  int64_t MaxContextTokens() const override { return 1000; }
  std::string Name() const override { return "silent"; }
  provider::EventStream StreamInference(const base::Context& ctx, std::vector<provider::Message>,
                                        std::vector<provider::ToolDef>) override {
    // The lambda refers to this provider for its flag, so the provider has to outlive the stream.
    // The context is captured by value.
    return provider::EventStream([this, ctx](const provider::StreamYield& yield) {
      // A false return means the consumer wants no more items, so the stream ends here without
      // waiting.
      if (!yield(provider::StreamEvent{.Type = provider::KindInferenceStart})) return;
      // Set after the start item has been taken, so a test that sees the flag knows the inference
      // is under way.
      started.store(true);
      ctx.Wait();
      // Err is set once Wait has returned, so it can be dereferenced here; the order of the two
      // lines matters.
      yield(base::Fail(*ctx.Err()));
    });
  }
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string();
  }
  std::atomic<bool> started{false};
};

// Cancelled before any answer, the prompt still gets a (bare) answer, so the next prompt is a
// message of its own; undoing the prompt takes the marker with it.
TEST_F(EngineTest, CancelBeforeAnyTextAnswersThePromptWithAMarker) {
  auto prov = std::make_shared<SilentProvider>();
  auto s = MakeSession(prov);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->Prompt(ctx, "question");
  // Polls for up to 2000 times 5 ms, about ten seconds, and the assertion below then reports a
  // provider that was never asked.
  for (int i = 0; i < 2000 && !prov->started.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(prov->started.load());
  cancel();
  ReadTurn(*s);
  auto history = s->Messages();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].Content, "question");
  EXPECT_EQ(history[2].Role, "assistant");
  EXPECT_EQ(history[2].Content, "[Interrupted by user]");

  // Two messages go at once, the prompt and its marker, which leaves the system prompt alone.
  s->UndoLastUserMessage();
  EXPECT_EQ(s->Messages().size(), 1u) << "the prompt and its marker are gone";
}

TEST_F(EngineTest, RetriesOnTheScheduleWithoutDuplicatingToolCalls) {
  // Three attempts at the first inference follow: a refused request, a stream that breaks after a
  // complete call, and one that succeeds. The fourth script answers the tool result.
  prov_->Enqueue({Failure("POST /v1: 503 Service Unavailable {\"message\":\"overloaded\"}")});
  // This attempt delivers a tool call and then breaks: the retry must not run it twice.
  prov_->Enqueue({Start(), Call("c1", "echo", {{"text", "x"}}), Failure("stream reset")});
  prov_->Enqueue({Start(), Call("c1", "echo", {{"text", "x"}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"ok"}));
  auto s = MakeSession();
  auto slot = std::make_shared<EngineSlot>();
  s->SetGateSlot(slot);
  s->Prompt(base::Context::Background(), "go");

  // The gate slot is lent to other sub-agents while the retry waits.
  std::vector<Event> events = EventsToTurnEnd(*s, [&] { EXPECT_FALSE(slot->Held()); });
  std::vector<RetryData> countdowns;
  for (const auto& e : events) {
    if (const auto* r = e.As<RetryData>()) countdowns.push_back(*r);
  }
  ASSERT_EQ(countdowns.size(), 2u);
  // The text shown is condensed: the request prefix is dropped and the message inside the JSON
  // body follows the status, so "POST /v1: 503 Service Unavailable {...}" becomes "503 Service
  // Unavailable: overloaded".
  EXPECT_EQ(countdowns[0], (RetryData{1, 10, 1, "503 Service Unavailable: overloaded"}));
  // The attempt number goes on to 2 although the second failure is of another kind; a different
  // error does not restart the count.
  EXPECT_EQ(countdowns[1], (RetryData{2, 10, 1, "stream reset"}));

  // One yield and one reacquire for each of the two waits. A missing reacquire would let the turn
  // go on without a place in the gate.
  EXPECT_EQ(slot->yields, 2);
  EXPECT_EQ(slot->reacquires, 2);
  EXPECT_TRUE(slot->Held());

  EXPECT_EQ(echo_->calls, 1);
  auto history = s->Messages();
  // System prompt, user prompt, one assistant message, one tool result, answer. The call from the
  // broken attempt left no message of its own.
  ASSERT_EQ(history.size(), 5u);
  ASSERT_TRUE(history[2].ToolCalls.has_value());
  EXPECT_EQ(history[2].ToolCalls->size(), 1u);
  EXPECT_EQ(history[3].Role, "tool");
  EXPECT_EQ(history[4].Content, "ok");

  auto loaded = store_->Load(OnlyRun().ID);
  int retries = 0;
  for (const auto& e : loaded.events) {
    if (e.Type == "inference.retry") ++retries;
  }
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(loaded.run.Status, "completed");
}

TEST_F(EngineTest, ProviderErrorWithoutRetriesFailsAtOnce) {
  prov_->Enqueue({Start(), Failure("HTTP 401 Unauthorized {\"message\":\"bad key\"}")});
  auto s = MakeSession();
  s->UpdateSettings([](SessionSettings& st) { st.DisableRetries = true; });
  s->Prompt(base::Context::Background(), "hi");
  auto events = ReadTurn(*s);
  for (const auto& e : events) EXPECT_NE(e.Type, EventRetryCountdown);
  // The turn ends with EventTurnDone, so the error is the event just before it.
  const Event& err = events[events.size() - 2];
  ASSERT_NE(err.As<std::string>(), nullptr);
  EXPECT_EQ(*err.As<std::string>(), "401 Unauthorized: bad key");
  runlog::Run run = OnlyRun();
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Reason, "401 Unauthorized: bad key");
  EXPECT_EQ(run.ErrorClass, "provider");
  EXPECT_EQ(s->Messages().size(), 2u);  // nothing of the failed step was kept
}

TEST_F(EngineTest, ProviderErrorsReachTheLedgerWithoutTheKey) {
  const std::string key = "sk-live-configured-0123456789";
  const std::string envKey = "sk-env-lumect-9876543210";
  // Two keys are in play, one from the environment and one set on the session below, because the
  // error text must lose both wherever they came from.
  testsupport::ScopedEnv lumectKey("LUMECT_API_KEY", envKey);
  // A server that echoes the key in its error bodies, first retryable, then final.
  prov_->Enqueue(
      {Failure("POST /v1: 503 Service Unavailable {\"message\":\"overloaded for " + key + "\"}")});
  // A 401 that carries its status is final, so this second failure ends the turn after the single
  // retry and becomes the run's reason.
  prov_->Enqueue(
      {base::Fail(base::Error::Http(401, "POST /v1: 401 Unauthorized {\"message\":\"bad keys " +
                                             key + " and " + envKey + "\"}"))});
  auto s = MakeSession();
  provider::Config cfg;
  cfg.APIKey = key;
  s->SetProviderConfig(cfg);
  s->Prompt(base::Context::Background(), "hi");

  // The first failure leads to a retry wait, so the turn only gets to the 401 if the fake clock is
  // advanced.
  std::vector<Event> events = EventsToTurnEnd(*s);
  runlog::Run run = OnlyRun();
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Reason, "401 Unauthorized: bad keys [redacted] and [redacted]");
  // Nothing the ledger keeps holds either key: not the events, not the projection.
  std::string stored;
  // Walks the whole store directory rather than known file names, so a file added to the ledger's
  // layout later is covered as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store_->Root())) {
    if (entry.is_regular_file()) stored += ReadFileText(entry.path().string());
  }
  // These two searches must succeed first: they show that the retry was stored at all. Without
  // them, the absence checks below would also pass on an empty ledger.
  EXPECT_NE(stored.find("inference.retry"), std::string::npos);
  EXPECT_NE(stored.find("overloaded for [redacted]"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(key), std::string::npos) << stored;
  EXPECT_EQ(stored.find(envKey), std::string::npos) << stored;
  for (const auto& e : events) {
    if (e.Type == EventError) {
      EXPECT_EQ(e.As<std::string>()->find(key), std::string::npos);
    }
  }
}

TEST_F(EngineTest, EmptyStreamFailsTurnAndNextPromptMerges) {
  // One script for each of the two prompts; both streams start and then end without text, call or
  // failure.
  prov_->Enqueue({Start()});
  prov_->Enqueue({Start()});
  auto s = MakeSession();
  s->Prompt(base::Context::Background(), "hi");
  auto events = ReadTurn(*s);
  ASSERT_GE(events.size(), 2u);
  const Event& err = events[events.size() - 2];
  ASSERT_EQ(err.Type, EventError);
  ASSERT_NE(err.As<std::string>(), nullptr);
  EXPECT_EQ(*err.As<std::string>(), "provider stream exhausted without inference end");
  // Looked up before the second prompt, since OnlyRun expects the store to list exactly one run.
  runlog::Run run = OnlyRun();
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.ErrorClass, "incomplete_stream");

  // The history still ends with the unanswered prompt: the next one joins it.
  s->Prompt(base::Context::Background(), "again");
  ReadTurn(*s);
  auto history = s->Messages();
  // The second turn fails in the same way, so the history holds just the system prompt and the
  // joined user message. Two user messages in a row are avoided by merging them with a blank line
  // between.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Content, "hi\n\nagain");
}

TEST_F(EngineTest, ToolPanicFailsRunThenReportsAfterTurnDone) {
  prov_->Enqueue({Start(), Call("c1", "boom", base::Json::object()), Usage(10, 1)});
  auto s = MakeSession();
  s->Prompt(base::Context::Background(), "explode");
  // The error comes after EventTurnDone here, so one more event has to be read than in an ordinary
  // turn.
  auto events = ReadTurn(*s, /*extraAfterDone=*/1);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].Type, EventTurnDone);
  const Event& last = events.back();
  ASSERT_EQ(last.Type, EventError);
  // Unlike provider failures, whose error event carries a string, this one carries a base::Error.
  ASSERT_NE(last.As<base::Error>(), nullptr);
  EXPECT_EQ(last.As<base::Error>()->Text(), "agent panic: kaboom");

  runlog::Run run = OnlyRun();
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Reason, "agent panic");
  EXPECT_EQ(run.ErrorClass, "panic");
  // A throwing tool must not leave the session stuck in a running state.
  EXPECT_EQ(s->CurrentState(), State::Done);
}

TEST_F(EngineTest, SteeringEventAfterAnswerContinuesTheTurn) {
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"first"}));
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"second"}));
  auto s = MakeSession();
  s->UpdateSettings([](SessionSettings& st) { st.SteeringEvents = true; });
  s->Prompt(base::Context::Background(), "start");

  bool answered = false;
  bool steered = false;
  uint64_t lastSeq = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  for (;;) {
    auto ev = s->Events().Recv(ctx);
    ASSERT_TRUE(ev.has_value());
    EXPECT_GT(ev->Seq, lastSeq);  // one reader of one task: numbers rise
    lastSeq = ev->Seq;
    // The metrics event follows a finished final answer, so it marks the moment from which
    // steering would extend the turn.
    if (ev->Type == EventResponseMetrics) answered = true;
    if (const auto* req = ev->As<SteeringRequest>()) {
      // Says yes once only. A second yes would ask for a third inference, and just two scripts are
      // queued.
      bool steerNow = answered && !steered;
      if (steerNow) {
        // Injected before the reply goes out, so the text is already in place when the engine
        // builds its next request.
        s->InjectContext("one more thing");
        steered = true;
      }
      // Each request is answered, also with false, and the reply channel has to take the value
      // without blocking.
      ASSERT_TRUE(req->Reply->TrySend(steerNow));
    }
    if (ev->Type == EventTurnDone) break;
  }
  EXPECT_TRUE(steered);
  ASSERT_EQ(prov_->Requests(), 2u);
  EXPECT_EQ(prov_->Received()[1].back().Content, "one more thing");
  EXPECT_EQ(s->Messages().back().Content, "second");
}

TEST_F(EngineTest, SteeringCallbackTrueAfterToolCancelsTheRest) {
  prov_->Enqueue({Start(), Call("c1", "echo", {{"text", "1"}}), Call("c2", "echo", {{"text", "2"}}),
                  Call("c3", "echo", {{"text", "3"}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"fine"}));
  auto s = MakeSession();
  // The callback is stored in the session itself; capturing a shared_ptr there would make the
  // session keep itself alive.
  std::weak_ptr<Session> weak = s;
  int asked = 0;
  // Steering points: step start, after the first tool result (steer), next step start, answer.
  s->SetSteeringBoundary([&] {
    ++asked;
    // The count selects the point: call 1 is the step start, call 2 comes after c1's result, so c2
    // and c3 are the calls still open.
    if (asked != 2) return false;
    weak.lock()->InjectContext("change of plan");
    return true;
  });
  s->Prompt(base::Context::Background(), "three calls");
  ReadTurn(*s);
  EXPECT_EQ(echo_->calls, 1);
  auto h = s->Messages();
  // System prompt, user prompt, assistant message with three calls, three results, injected text,
  // answer. The cancelled calls get results too, and the injected text waits until after them, so
  // that calls and results stay together.
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h[3].Content, "echo: 1");
  EXPECT_EQ(h[4].Content, "Cancelled by user.");
  EXPECT_EQ(h[5].ToolCallID, "c3");
  EXPECT_EQ(h[6].Content, "change of plan");
  EXPECT_EQ(h[7].Content, "fine");
}

TEST_F(EngineTest, ShellHooksAroundPromptAndToolCall) {
  prov_->Enqueue({Start(), Call("c1", "echo", {{"text", "a"}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"ok"}));
  std::atomic<int> invalidations{0};
  registry_->SetInvalidate([&](const std::vector<std::string>&) { ++invalidations; });
  auto s = MakeSession();
  s->UpdateSettings([](SessionSettings& st) {
    // The output of this hook is put before the prompt, separated by a blank line.
    st.Hooks.UserPromptSubmit = {{.Command = "echo ctx"}};
    // The pattern matches "echo" by its first two letters. Exit code 2 vetoes the call, and what
    // the hook printed becomes the reason.
    st.Hooks.PreToolUse = {{.Matcher = "ec*", .Command = "echo no; exit 2"}};
    st.Hooks.PostToolUse = {{.Command = "echo post"}};
  });
  s->Prompt(base::Context::Background(), "fix it");
  ReadTurn(*s);
  auto h = s->Messages();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[1].Content, "ctx\n\nfix it");
  // A veto replaces the call: the tool never runs and no PostToolUse hook adds to the text.
  EXPECT_EQ(h[3].Content, "PreToolUse hook blocked tool \"echo\" (exit 2): no");
  EXPECT_EQ(echo_->calls, 0);
  EXPECT_EQ(invalidations, 2);  // the prompt hook and the matching PreToolUse hook
}

// A prompt hook runs on the turn's task: Prompt returns while the hook still waits, and a prompt
// taken back meanwhile never joins the history.
TEST_F(EngineTest, PromptHooksRunOnTheTurnsTask) {
  for (const bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "taken back" : "sent");
    // A new directory for each pass; a gate file left by the first pass would let the second hook
    // through at once.
    TempDir dir;
    const std::string gate = dir.path() + "/go";
    // Replaced for each pass so that Requests counts this pass alone.
    prov_ = std::make_shared<provider::ScriptedProvider>();
    prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"ok"}));
    auto s = MakeSession();
    // The hook waits for the file the test makes once Prompt has returned; had Prompt waited
    // for the hook, the hook would give up and say so.
    const std::string hook = "i=0; while [ ! -e '" + gate +
                             "' ]; do i=$((i+1)); [ $i -gt 1000 ] && { echo gave-up; exit 0; }; "
                             "sleep 0.01; done; echo waited";
    s->UpdateSettings(
        [&](SessionSettings& st) { st.Hooks.UserPromptSubmit = {{.Command = hook}}; });
    s->Prompt(base::Context::Background(), "fix it");
    // The gate file does not exist yet, so the hook cannot have reported success: the prompt is
    // withdrawn before it could join the history.
    if (undo) s->UndoLastUserMessage();
    ASSERT_TRUE(base::WriteFile(gate, ""));
    ReadTurn(*s);
    auto h = s->Messages();
    if (undo) {
      EXPECT_EQ(h.size(), 1u);  // the system prompt only
      EXPECT_EQ(prov_->Requests(), 0u);
      continue;
    }
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].Content, "waited\n\nfix it");
  }
}

// The first save of the history (the front end's hook) runs on the turn's task too: Prompt returns
// while a slow save still holds it, and the turn goes on once the save is done.
TEST_F(EngineTest, PromptReturnsBeforeTheFirstSaveOfTheHistory) {
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"ok"}));
  auto s = MakeSession();
  std::promise<void> release;
  // Shared because the callback may run several times and each call waits on it; after the release
  // those waits return at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> saves{0};
  s->SetOnMessagesChanged([&](const std::vector<provider::Message>&) {
    ++saves;
    released.wait();
  });
  // Prompt gets a thread of its own, so that if it did block on the save, the test could still
  // reach the release below.
  auto prompt =
      std::async(std::launch::async, [&] { s->Prompt(base::Context::Background(), "hi"); });
  // The outcome is kept and checked only after the release. Leaving the test earlier would hang,
  // since the future from std::async waits for its task when destroyed.
  const bool returned = prompt.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  prompt.wait();
  ReadTurn(*s);
  EXPECT_TRUE(returned) << "Prompt waited for the save";
  EXPECT_GE(saves.load(), 1);
  const auto h = s->Messages();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].Content, "hi");
}

// Undoing a prompt that joined context put just before it (a shell command's output) takes back
// the prompt's text only.
TEST_F(EngineTest, UndoKeepsTheContextThePromptJoined) {
  auto s = MakeSession();
  s->InjectContext("[user shell command] ls\nOutput:\na.txt");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the prompt is sent, so the turn needs no script and the test is about the
  // history alone.
  cancel();
  s->Prompt(ctx, "what is in a.txt?");
  s->UndoLastUserMessage();
  ReadTurn(*s);
  auto h = s->Messages();
  // Undo and the ending turn run side by side, so the size is only bounded from below, and the
  // loop looks for the prompt's text in all messages.
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h[1].Content, "[user shell command] ls\nOutput:\na.txt");
  for (const auto& m : h) EXPECT_EQ(m.Content.find("what is in a.txt?"), std::string::npos);
}

// A turn cancelled while a question waits, while a hook runs, or between the answer and the
// context check ends as cancelled, without an error event, every call answered.
TEST_F(EngineTest, CancelledTurnEndsAsCancelledWhereverItWas) {
  struct Case {
    std::string name;
    std::vector<provider::StreamItem> script;
    config::HooksConfig hooks;
    EventType cancelAt;  // cancel once this event was read; EventTurnDone: from the checkpoint
  };
  const std::vector<Case> cases = {
      {"question",
       {Start(), Call("c1", "ask_user", {{"question", "which?"}}), Usage(10, 1)},
       {},
       EventUserQuestion},
      {"pre-tool hook",
       {Start(), Call("c1", "echo", {{"text", "a"}}), Usage(10, 1)},
       {.PreToolUse = {{.Command = "sleep 30"}}},
       EventToolCallStart},
      {"post-tool hook",
       {Start(), Call("c1", "echo", {{"text", "a"}}), Usage(10, 1)},
       {.PostToolUse = {{.Command = "sleep 30"}}},
       EventToolCallStart},
      {"answer before the context check",
       provider::ScriptedProvider::TextAnswer({"fine"}),
       {},
       EventTurnDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runs;
    // A store of its own for each case, because OnlyRun expects a single run.
    store_ = std::make_shared<runlog::Store>(runs.path());
    prov_ = std::make_shared<provider::ScriptedProvider>();
    prov_->Enqueue(c.script);
    auto s = MakeSession();
    s->UpdateSettings([&](SessionSettings& st) { st.Hooks = c.hooks; });
    auto [turnCtx, cancelTurn] = base::WithCancel(base::Context::Background());
    // No event falls between the answer and the context check, so this case cancels from inside
    // the checkpoint callback. It returns success, which leaves the cancellation as the only
    // reason to stop.
    if (c.cancelAt == EventTurnDone) {
      s->SetOnCheckpoint([cancelTurn](const std::vector<provider::Message>&) {
        cancelTurn();
        return base::Ok();
      });
    }
    s->Prompt(turnCtx, "go");

    std::vector<Event> events;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    for (;;) {
      auto ev = s->Events().Recv(ctx);
      ASSERT_TRUE(ev.has_value());
      events.push_back(*ev);
      if (ev->Type == c.cancelAt && c.cancelAt != EventTurnDone) cancelTurn();
      if (ev->Type == EventTurnDone) break;
    }
    cancel();
    for (const auto& e : events) EXPECT_NE(e.Type, EventError);
    runlog::Run run = OnlyRun();
    EXPECT_EQ(run.Status, "cancelled");
    EXPECT_EQ(run.ErrorClass, "context_cancelled");
    // After the cancellation the engine must not go back to the provider, even where a tool result
    // is there to be sent.
    EXPECT_EQ(prov_->Requests(), 1u);
    // Every call has its one result.
    auto history = s->Messages();
    // The scripts make at most one call each, so comparing the first call with the very next
    // message is enough.
    for (size_t i = 0; i < history.size(); ++i) {
      if (!history[i].ToolCalls) continue;
      ASSERT_LT(i + 1, history.size());
      EXPECT_EQ(history[i + 1].ToolCallID, (*history[i].ToolCalls)[0].ID);
    }
  }
}

TEST_F(EngineTest, PromptOnAnEmptyHistory) {
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"one"}));
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"two"}));
  auto s = MakeSession();
  // Drops the system prompt too, so the prompt lands at index 0 and the answer at 1.
  s->LoadMessages({});
  s->Prompt(base::Context::Background(), "hi");
  ReadTurn(*s);
  auto history = s->Messages();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Content, "hi");

  s->LoadMessages({});
  s->PromptWithParts(base::Context::Background(), "look",
                     {provider::ContentPart{.Type = "text", .Text = "part"}});
  ReadTurn(*s);
  history = s->Messages();
  ASSERT_EQ(history.size(), 2u);
  // The text stays in Content and the attached part is kept beside it in Parts; the part is not
  // folded into the text.
  EXPECT_EQ(history[0].Content, "look");
  ASSERT_TRUE(history[0].Parts.has_value());
  EXPECT_EQ(history[0].Parts->size(), 1u);
}

// Refused credentials, an unknown model or a malformed request fail the turn at once with the
// service's message; what may pass (overload, rate limit, a cut stream) is retried.
TEST_F(EngineTest, PermanentErrorsAreNotRetried) {
  // Puts the status both into the error itself and into its text. The case names equal the status
  // numbers, so the expected message can be built from the name: "401" gives "401 Status: said
  // no".
  auto http = [](int status) {
    return base::Fail(base::Error::Http(
        status, fmt::format("POST /v1/chat: {} Status {{\"message\":\"said no\"}}", status)));
  };
  struct Case {
    std::string name;
    std::vector<provider::StreamItem> failing;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"401", {http(401)}, false},
      {"403", {http(403)}, false},
      {"404", {http(404)}, false},
      {"400", {http(400)}, false},
      {"422", {http(422)}, false},
      {"500", {http(500)}, true},
      {"429", {http(429)}, true},
      {"cut stream", {Start(), Text("par", "par"), Failure("unexpected EOF")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runs;
    store_ = std::make_shared<runlog::Store>(runs.path());
    prov_ = std::make_shared<provider::ScriptedProvider>();
    prov_->Enqueue(c.failing);
    // Queued for the permanent errors as well: a wrong retry would then succeed and show up as a
    // second request and a completed run.
    prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"ok"}));
    auto s = MakeSession();
    s->Prompt(base::Context::Background(), "hi");

    // Used for all cases, since it advances the clock only when a countdown appears.
    std::vector<Event> events = EventsToTurnEnd(*s);
    int countdowns = 0;
    std::vector<std::string> errors;
    for (const auto& e : events) {
      countdowns += e.Type == EventRetryCountdown;
      if (e.Type == EventError) errors.push_back(*e.As<std::string>());
    }
    runlog::Run run = OnlyRun();
    if (c.retried) {
      EXPECT_EQ(prov_->Requests(), 2u);
      EXPECT_EQ(countdowns, 1);
      // A failure that a retry makes good leaves no error event, just the countdown.
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(run.Status, "completed");
    } else {
      EXPECT_EQ(prov_->Requests(), 1u);
      EXPECT_EQ(countdowns, 0);
      EXPECT_EQ(errors, (std::vector<std::string>{c.name + " Status: said no"}));
      EXPECT_EQ(run.Status, "failed");
      EXPECT_EQ(run.ErrorClass, "provider");
    }
  }
}

}  // namespace
}  // namespace lumect::agent
