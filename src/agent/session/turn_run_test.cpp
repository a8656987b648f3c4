/*
 * Runs a turn's ledger record against a real store in a temporary folder, then reads the stored
 * run back and compares its events, projection and partial answer with what the turn did. The
 * usual path is to open a run, record through the slot or directly, finish it and load it from the
 * store. Failures are provoked by putting a folder or a file where the ledger needs the other
 * kind, so the error paths run without a mock store. A fake clock drives the partial-save
 * throttle, and emitted errors and log text are collected for checking.
 */
#include "agent/session/turn_run.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "provider/stream.h"
#include "tests/support/log_sink.h"

namespace lumect::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RecordingSink = testsupport::MemoryLogSink;

class TurnRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumect-turnrun-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    store_ = std::make_unique<runlog::Store>(tmp_ + "/runs");
    // The default logger is shared by the whole process; the old one is kept here so that TearDown
    // can put it back for later tests.
    savedLogger_ = base::DefaultLogger();
    log_ = std::make_shared<RecordingSink>();
    base::SetDefaultLogger(base::Logger(log_));
  }
  void TearDown() override {
    base::SetDefaultLogger(savedLogger_);
    // With an error code, remove_all reports a failed cleanup through ec instead of a filesystem
    // exception.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Opens a run with a fixed identity, wired to the fixture's slot, clock and error list. A failed
  // open is reported as a non-fatal failure and gives null, so callers assert on the pointer
  // before using it.
  std::shared_ptr<TurnRun> Open(std::string sessionId = "s-1") {
    TurnRun::Options opts;
    opts.SessionID = std::move(sessionId);
    opts.ProviderName = "anthropic";
    opts.ModelID = "claude-sonnet-4";
    opts.WorkingDir = "/work/project";
    opts.EmitError = [this](const std::string& text) {
      // The run calls this on whichever thread hit the failure, so the list needs a lock of its
      // own.
      std::lock_guard lock(mu_);
      errors_.push_back(text);
    };
    opts.Slot = &slot_;
    opts.Clock = &clock_;
    auto run = TurnRun::Open(*store_, std::move(opts));
    EXPECT_TRUE(run) << (run ? "" : run.error().Text());
    return run ? *run : nullptr;
  }

  std::string RunFile(const TurnRun& run, std::string_view name) const {
    return base::Join(store_->Root(), run.RunID(), std::string(name));
  }
  std::vector<std::string> EventTypes(const TurnRun& run) {
    return Types(store_->Load(run.RunID()).events);
  }
  static std::vector<std::string> Types(const std::vector<runlog::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  std::string tmp_;
  std::unique_ptr<runlog::Store> store_;
  base::FakeClock clock_;
  OperationalEventSlot slot_;
  std::mutex mu_;
  std::vector<std::string> errors_;
  base::Logger savedLogger_;
  std::shared_ptr<RecordingSink> log_;
};

TEST_F(TurnRunTest, CompletedTurnRecordsEventsInOrderAndClearsPartial) {
  auto run = Open("");
  ASSERT_TRUE(run);
  runlog::Run opened = run->Snapshot();
  EXPECT_EQ(opened.SessionID, "ephemeral");
  EXPECT_EQ(opened.Provider, "anthropic");
  EXPECT_EQ(opened.Model, "claude-sonnet-4");
  EXPECT_EQ(opened.WorkingDir, "/work/project");
  EXPECT_EQ(slot_.Current(), run);

  slot_.Record("inference.started");
  run->SavePartialThrottled("Hel");
  EXPECT_TRUE(base::FileExists(RunFile(*run, "partial.json")));
  base::Json requested = {{"tool_call_id", "c1"}, {"name", "shell"}};
  run->Record("tool.requested", requested);
  provider::InferenceEvent report;
  report.InputTokens = 100;
  report.OutputTokens = 20;
  report.CacheReadTokens = 5;
  report.ServerCostUSD = 0.25;
  // The same report is added twice to show that usage accumulates: each call records the running
  // totals, not the single report.
  run->AddUsage(report);
  run->AddUsage(report);

  EXPECT_EQ(run->Finish(base::Context::Background()), std::nullopt);
  EXPECT_EQ(slot_.Current(), nullptr);
  // Recorded after the turn ended: dropped.
  slot_.Record("permission.decided");
  // This call bypasses the emptied slot, so here it is the run's own finished flag that drops the
  // event.
  run->Record("tool.started");

  auto loaded = store_->Load(run->RunID());
  EXPECT_EQ(
      Types(loaded.events),
      (std::vector<std::string>{"run.created", "run.started", "inference.started", "tool.requested",
                                "usage.updated", "usage.updated", "run.completed"}));
  EXPECT_EQ(loaded.events[3].Payload.Text(), R"({"tool_call_id":"c1","name":"shell"})");
  // Index 5 is the second "usage.updated", after two opening events, two recorded ones and the
  // first update; its input total is 100 + 100 = 200.
  auto usage = base::Parse(loaded.events[5].Payload.Text());
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["input_tokens"], 200);
  EXPECT_EQ(loaded.run.Status, "completed");
  EXPECT_EQ(loaded.run.Reason, "assistant completed");
  // Twice the report: 2 x 100 input, 2 x 20 output, 2 x 5 cache reads and 2 x 0.25 cost. These
  // costs are exact in binary, so comparing for equality works.
  EXPECT_EQ(loaded.run.Usage, (runlog::Usage{200, 40, 0, 10, 0, 0.5}));
  EXPECT_FALSE(base::FileExists(RunFile(*run, "partial.json")));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(TurnRunTest, PartialSavedAtMostEvery500ms) {
  auto run = Open();
  ASSERT_TRUE(run);
  auto partial = [&] {
    auto loaded = store_->Load(run->RunID());
    return loaded.partial ? loaded.partial->Assistant : std::string("<none>");
  };
  // The first save passes whatever the clock says, because no earlier save time exists.
  EXPECT_TRUE(run->SavePartialThrottled("a"));
  clock_.Advance(100ms);
  EXPECT_FALSE(run->SavePartialThrottled("ab"));
  clock_.Advance(399ms);
  // 499 ms after the first save, still refused. The refusal at 100 ms did not restart the
  // interval, so one more millisecond reaches 500 and the next call saves.
  EXPECT_FALSE(run->SavePartialThrottled("abc"));
  EXPECT_EQ(partial(), "a");
  clock_.Advance(1ms);
  EXPECT_TRUE(run->SavePartialThrottled("abcd"));
  EXPECT_EQ(partial(), "abcd");
  // The interval now counts from the save at 500 ms, so 999 ms is again one millisecond short.
  clock_.Advance(499ms);
  EXPECT_FALSE(run->SavePartialThrottled("abcde"));

  // A long answer is cut on a character boundary, not inside "é".
  clock_.Advance(1s);
  // "é" takes two bytes in UTF-8 and only one is left below the limit, so the whole character is
  // dropped and the stored text ends one byte short of the limit.
  std::string longText(runlog::kMaxTextBytes - 1, 'x');
  longText += "é and more";
  EXPECT_TRUE(run->SavePartialThrottled(longText));
  EXPECT_EQ(partial(), std::string(runlog::kMaxTextBytes - 1, 'x'));
}

TEST_F(TurnRunTest, FinishOutcomes) {
  struct Case {
    const char* name;
    bool cancel;
    const char* failReason;  // null: not failed
    const char* failClass;
    bool panicked;
    const char* terminalType;
    const char* reason;
    const char* errorClass;
  };
  const std::vector<Case> cases = {
      {"completed", false, nullptr, nullptr, false, "run.completed", "assistant completed", ""},
      {"cancelled", true, nullptr, nullptr, false, "run.cancelled", "context cancelled",
       "context_cancelled"},
      {"provider failure", false, "429 Too Many Requests: slow down", "provider", false,
       "run.failed", "429 Too Many Requests: slow down", "provider"},
      // A failure stays a failure when the context ends afterwards.
      {"failed then cancelled", true, "provider stream exhausted without inference end",
       "incomplete_stream", false, "run.failed", "provider stream exhausted without inference end",
       "incomplete_stream"},
      {"panic", true, nullptr, nullptr, true, "run.failed", "agent panic", "panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Open();
    ASSERT_TRUE(run);
    // The clock stands still across the cases, yet each one saves, because the last save time
    // belongs to the run.
    run->SavePartialThrottled("partial answer");
    if (c.failReason) run->Fail(c.failReason, c.failClass);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.cancel) cancel();
    // Finish applies the panic first and then lets a done context replace only a completed
    // outcome. That is why the panic and the earlier failure both survive the cancel in their
    // rows.
    auto err = run->Finish(ctx, c.panicked);

    auto loaded = store_->Load(run->RunID());
    ASSERT_FALSE(loaded.events.empty());
    const runlog::Event& last = loaded.events.back();
    EXPECT_EQ(last.Type, c.terminalType);
    auto payload = base::Parse(last.Payload.Text());
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["reason"], c.reason);
    EXPECT_EQ((*payload)["error_class"], c.errorClass);
    EXPECT_EQ(loaded.run.ErrorClass, c.errorClass);
    bool completed = std::string_view(c.terminalType) == "run.completed";
    // Only a completed run drops its partial answer.
    EXPECT_EQ(loaded.partial.has_value(), !completed);
    EXPECT_EQ(err.has_value(), !completed);
    if (err) {
      EXPECT_EQ(err->Text(), c.reason);
    }
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(TurnRunTest, FailedAppendDegradesTheRun) {
  auto run = Open();
  ASSERT_TRUE(run);
  slot_.Record("inference.started");
  // A folder where the event log should be: the next append cannot open it.
  std::string events = RunFile(*run, "events.jsonl");
  std::string saved = tmp_ + "/events.saved";
  fs::rename(events, saved);
  // Opening a folder for writing fails even for root, which removing write permission would not
  // ensure.
  fs::create_directory(events);

  slot_.Record("inference.completed");
  EXPECT_TRUE(run->Degraded());
  EXPECT_EQ(run->Outcome(),
            (TurnOutcome{"failed", "run ledger persistence failed", "ledger_persistence"}));
  // Everything later is ignored, and the failure is reported once.
  fs::remove(events);
  // With the log usable again, the missing later events are due to the degraded state and not to
  // the blocked path.
  fs::rename(saved, events);
  slot_.Record("tool.started");
  run->AddUsage(provider::InferenceEvent{});
  EXPECT_FALSE(run->SavePartialThrottled("text"));
  run->SavePartial("text");

  auto err = run->Finish(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "run ledger persistence failed");
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("persisting run ledger: ", 0), 0u) << errors[0];
  // No terminal record and no partial: the run stays open for start-up recovery.
  auto loaded = store_->Load(run->RunID());
  EXPECT_EQ(Types(loaded.events),
            (std::vector<std::string>{"run.created", "run.started", "inference.started"}));
  EXPECT_EQ(loaded.run.Status, "running");
  EXPECT_FALSE(loaded.partial);
  EXPECT_NE(log_->Text().find("run ledger entered degraded state"), std::string::npos);
  EXPECT_NE(log_->Text().find("run_id=" + run->RunID()), std::string::npos);
}

TEST_F(TurnRunTest, FailedPartialSaveDegradesButKeepsTheOutcome) {
  auto run = Open();
  ASSERT_TRUE(run);
  // A non-empty folder in place of partial.json: the rename over it fails.
  fs::create_directories(RunFile(*run, "partial.json") + "/x");
  // True here means the throttle let the attempt through; the failed write shows in Degraded().
  EXPECT_TRUE(run->SavePartialThrottled("text"));
  EXPECT_TRUE(run->Degraded());
  // A default TurnOutcome is the completed one, so the failed save left status and reason alone.
  // Finish still returns the ledger error below, because it checks the degraded state separately.
  EXPECT_EQ(run->Outcome(), TurnOutcome{});
  run->Record("assistant.completed", base::Json{{"characters", 4}});

  auto err = run->Finish(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "run ledger persistence failed");
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("persisting stream partial: ", 0), 0u) << errors[0];
  EXPECT_EQ(EventTypes(*run), (std::vector<std::string>{"run.created", "run.started"}));
}

TEST_F(TurnRunTest, OpenAndTerminalFailures) {
  // A file where the ledger folder should be: nothing opens and nothing is installed.
  ASSERT_TRUE(base::WriteFile(tmp_ + "/blocked", "x"));
  runlog::Store blocked(tmp_ + "/blocked");
  TurnRun::Options opts;
  // The slot is passed so the test can see that Open installs the run only after the store has
  // created it.
  opts.Slot = &slot_;
  auto failed = TurnRun::Open(blocked, opts);
  EXPECT_FALSE(failed);
  EXPECT_EQ(slot_.Current(), nullptr);

  // A terminal write that fails is reported; the caller still ends the turn.
  auto run = Open();
  ASSERT_TRUE(run);
  std::string events = RunFile(*run, "events.jsonl");
  fs::remove(events);
  // Nothing is recorded after the log is blocked, so the run is not yet degraded and Finish gets
  // as far as the terminal write.
  fs::create_directory(events);
  run->Finish(base::Context::Background());
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("terminalizing run ledger: ", 0), 0u) << errors[0];
  EXPECT_NE(log_->Text().find("terminalizing run ledger"), std::string::npos);
}

// A child's relayed approval requests reach the parent's run from the child's task while the
// turn task records its own events.
TEST_F(TurnRunTest, ConcurrentRecordsAreSerialised) {
  auto run = Open();
  ASSERT_TRUE(run);
  constexpr int kPerThread = 20;
  std::thread child([&] {
    for (int i = 0; i < kPerThread; ++i) slot_.Record("permission.requested");
  });
  // "tool.started" flushes the log while the child's events are only held, so both write paths
  // interleave on one run.
  for (int i = 0; i < kPerThread; ++i) run->Record("tool.started");
  // The child must be done before Finish, which empties the slot and would make its remaining
  // events vanish from the count.
  child.join();
  run->Finish(base::Context::Background());

  auto loaded = store_->Load(run->RunID());
  // Two opening events, 20 from each thread and the terminal one: 2 + 40 + 1 = 43.
  ASSERT_EQ(loaded.events.size(), 2u + 2 * kPerThread + 1);
  for (size_t i = 0; i < loaded.events.size(); ++i) {
    // Sequences run from 1 in stored order; a gap or a repeat would mean that two appends had
    // overlapped.
    EXPECT_EQ(loaded.events[i].Sequence, i + 1);
  }
  EXPECT_EQ(loaded.run.Status, "completed");
  EXPECT_FALSE(loaded.err) << loaded.err->Text();
}

}  // namespace
}  // namespace lumect::agent
