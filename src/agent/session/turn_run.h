// The run-ledger record of one agent turn: opening the run, the operational events written while
// the turn runs, the streamed answer saved as a partial record, the outcome, the degraded state
// after a ledger failure, and the finish that closes the record.
//
// Use from the turn engine:
//
//   auto run = TurnRun::Open(store, {...identity..., .emitError = ..., .slot = &opSlot_});
//   if (!run) { emit "starting durable run ledger: <err>"; state done; EventTurnDone; return; }
//   ... (*run)->Record("inference.started"); (*run)->SavePartialThrottled(text); ...
//   ... on failure: (*run)->Fail(reason, "provider"); if ((*run)->Degraded()) end the turn ...
//   // on every way out, a panic included:
//   auto counterErr = (*run)->Finish(ctx, panicked);
//   state = done; emit EventTurnDone; rethrow a caught panic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runlog/runlog.h"

namespace lumect::provider {
struct InferenceEvent;
}

namespace lumect::agent {

class TurnRun;

// Outcome texts of a turn run.
inline constexpr std::string_view kOutcomeCompletedReason = "assistant completed";
inline constexpr std::string_view kOutcomeCancelledReason = "context cancelled";
inline constexpr std::string_view kErrorClassContextCancelled = "context_cancelled";
inline constexpr std::string_view kErrorClassProvider = "provider";
inline constexpr std::string_view kErrorClassIncompleteStream = "incomplete_stream";
inline constexpr std::string_view kErrorClassCheckpoint = "checkpoint_persistence";
inline constexpr std::string_view kErrorClassContextRecovery = "context_recovery";
inline constexpr std::string_view kErrorClassEmptyResponse = "empty_response";
inline constexpr std::string_view kErrorClassPanic = "panic";
inline constexpr std::string_view kErrorClassLedgerPersistence = "ledger_persistence";
inline constexpr std::string_view kReasonAgentPanic = "agent panic";
inline constexpr std::string_view kReasonLedgerPersistence = "run ledger persistence failed";

// The session id under which runs of a session without id are stored.
inline constexpr std::string_view kEphemeralSessionID = "ephemeral";

// The shortest pause between two saves of the streamed answer.
inline constexpr std::chrono::milliseconds kPartialSaveInterval{500};

// How a turn ended: status, reason and error class of its terminal record.
struct TurnOutcome {
  std::string Status{runlog::kStatusCompleted};
  std::string Reason{kOutcomeCompletedReason};
  std::string ErrorClass;

  bool operator==(const TurnOutcome&) const = default;
};

// The session's operational-event sink (its `opMu` and `opEvent`): the run of the turn that is
// running, or nothing between turns. Events recorded between turns (an approval answered after
// its turn ended) are dropped. Thread-safe; the sink is called after the slot's lock is released.
class OperationalEventSlot {
 public:
  void Install(std::shared_ptr<TurnRun> run);
  void Remove();
  // recordOperationalEvent: passes the event to the current run, if any.
  void Record(std::string_view type, const std::optional<base::Json>& payload = std::nullopt);
  std::shared_ptr<TurnRun> Current() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TurnRun> run_;
};

// The provider name a run records: the settings' display name, else their type, else the
// provider's own name.
std::string RunProviderName(std::string_view displayName, std::string_view type,
                            std::string_view providerName);

// One turn's run. Thread-safe: besides the turn task, a child's task records its relayed
// approval requests here.
class TurnRun : public std::enable_shared_from_this<TurnRun> {
 public:
  struct Options {
    std::string SessionID;     // empty: recorded as "ephemeral"
    std::string ProviderName;  // see RunProviderName
    std::string ModelID;       // the configured model id
    std::string WorkingDir;    // empty without an environment
    // Emits EventError with the given text. Called without any lock of the run held.
    std::function<void(const std::string&)> EmitError;
    // Where the sink is installed for the turn; Finish removes it. May be null.
    OperationalEventSlot* Slot = nullptr;
    // The clock of the partial-save throttle; null means the real clock.
    base::Clock* Clock = nullptr;
    // Texts that never reach the ledger (the provider's API key): a provider's error body may
    // echo them. Replaced in reasons and event payloads.
    std::vector<std::string> Secrets;
  };

  // Writes "run.created", "run.started" and the projection. The store must outlive the run. On
  // failure nothing is installed; the caller reports "starting durable run ledger: <err>".
  static base::Result<std::shared_ptr<TurnRun>> Open(runlog::Store& store, Options opts);

  TurnRun(const TurnRun&) = delete;
  TurnRun& operator=(const TurnRun&) = delete;

  // The sink: appends one operational event. Does nothing once degraded. The events of a step are
  // grouped: held in memory until a tool starts, when they reach the log with it (what led to it
  // is in the log before it acts); the projection and one batch of disk flushes follow when it
  // ends and when the run ends, so a kill or a power loss loses at most the step in flight. A log
  // that can no longer be opened fails at once. A failed append makes
  // the run degraded and failed ("run ledger persistence failed", "ledger_persistence") and
  // emits "persisting run ledger: <err>".
  void Record(std::string_view type, const std::optional<base::Json>& payload = std::nullopt);

  // Saves the answer so far as the partial record when none was saved in this turn yet or
  // kPartialSaveInterval has passed since the last save; true when it saved (never once degraded
  // or finished). A failed save makes the run degraded (the outcome stays) and emits
  // "persisting stream partial: <err>".
  bool SavePartialThrottled(std::string_view assistant);
  // Saves without the throttle.
  void SavePartial(std::string_view assistant);

  // Adds an inference report's five token counts and its server-reported cost to the run usage
  // and records "usage.updated" with the totals.
  void AddUsage(const provider::InferenceEvent& report);

  // Sets the outcome to failed with this reason (its secrets redacted) and class.
  void Fail(std::string_view reason, std::string_view errorClass);
  // The text with the run's secrets redacted.
  std::string Redact(std::string_view text) const;

  bool Degraded() const;
  TurnOutcome Outcome() const;
  runlog::Usage Usage() const;
  std::string RunID() const { return runId_; }
  // A copy of the run's projection as this turn last wrote it.
  runlog::Run Snapshot() const;

  // Closes the record; call once on every way out of a turn that opened its run. panicked: the
  // turn task is unwinding from a panic (the outcome becomes "agent panic", "panic"). Removes the
  // sink, turns a still-completed outcome of a done context into "cancelled", and writes the
  // terminal record unless the run is degraded; a completed run's partial record is removed.
  // Returns the error a synchronous sub-agent run carries (its text the reason), or nothing when
  // the turn completed. Afterwards the caller sets the state to done and emits EventTurnDone.
  std::optional<base::Error> Finish(const base::Context& ctx, bool panicked = false);

 private:
  TurnRun(runlog::Store& store, runlog::Run run, Options opts);
  void EmitError(const std::string& text) const;

  runlog::Store& store_;
  const std::string runId_;
  Options opts_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  runlog::Run run_;
  TurnOutcome outcome_;
  bool degraded_ = false;
  bool finished_ = false;
  std::optional<base::TimePoint> lastPartialSave_;
};

}  // namespace lumect::agent
