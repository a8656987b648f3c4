#include "agent/session/turn_run.h"

#include <utility>

#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "config/secrets.h"
#include "provider/stream.h"

namespace lumect::agent {

namespace {

// The ledger keeps texts to a fixed number of bytes; cut them on a character boundary first so
// the stored text stays valid UTF-8 instead of ending in a replacement character.
std::string_view BoundText(std::string_view text) {
  return base::TruncateUTF8(text, runlog::kMaxTextBytes);
}

// Redacts every string of a payload, keys included.
base::Json RedactJson(const base::Json& j, const std::vector<std::string>& secrets) {
  if (j.is_string()) return config::RedactSecrets(j.get<std::string>(), secrets);
  if (j.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : j) out.push_back(RedactJson(v, secrets));
    return out;
  }
  if (j.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : j.items())
      out[config::RedactSecrets(k, secrets)] = RedactJson(v, secrets);
    return out;
  }
  return j;
}

// The events after which the step's records are made durable together, projection included.
bool closesStep(std::string_view type) {
  return type == "tool.completed" || type == "tool.failed" || type == "tool.denied" ||
         type == "tool.cancelled";
}

}  // namespace

void OperationalEventSlot::Install(std::shared_ptr<TurnRun> run) {
  std::lock_guard lock(mu_);
  run_ = std::move(run);
}

void OperationalEventSlot::Remove() {
  std::lock_guard lock(mu_);
  run_.reset();
}

void OperationalEventSlot::Record(std::string_view type, const std::optional<base::Json>& payload) {
  std::shared_ptr<TurnRun> run = Current();
  if (run) run->Record(type, payload);
}

std::shared_ptr<TurnRun> OperationalEventSlot::Current() const {
  std::lock_guard lock(mu_);
  return run_;
}

std::string RunProviderName(std::string_view displayName, std::string_view type,
                            std::string_view providerName) {
  if (!displayName.empty()) return std::string(displayName);
  if (!type.empty()) return std::string(type);
  return std::string(providerName);
}

TurnRun::TurnRun(runlog::Store& store, runlog::Run run, Options opts)
    : store_(store),
      runId_(run.ID),
      opts_(std::move(opts)),
      clock_(opts_.Clock != nullptr ? *opts_.Clock : base::RealClock()),
      run_(std::move(run)) {}

base::Result<std::shared_ptr<TurnRun>> TurnRun::Open(runlog::Store& store, Options opts) {
  std::string sessionId =
      opts.SessionID.empty() ? std::string(kEphemeralSessionID) : opts.SessionID;
  runlog::Run run = runlog::NewRun(std::move(sessionId), base::NewUUID(), opts.ProviderName,
                                   opts.ModelID, opts.WorkingDir);
  if (auto st = store.Create(run); !st) return std::unexpected(st.error());
  std::shared_ptr<TurnRun> turnRun(new TurnRun(store, std::move(run), std::move(opts)));
  if (turnRun->opts_.Slot != nullptr) turnRun->opts_.Slot->Install(turnRun);
  return turnRun;
}

void TurnRun::EmitError(const std::string& text) const {
  if (opts_.EmitError) opts_.EmitError(text);
}

void TurnRun::Record(std::string_view type, const std::optional<base::Json>& payload) {
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(mu_);
    if (degraded_ || finished_) return;
    std::optional<base::Json> clean;
    if (payload && !opts_.Secrets.empty()) clean = RedactJson(*payload, opts_.Secrets);
    const std::optional<base::Json>& stored = clean ? clean : payload;
    // Before a tool acts, what led to it is in the log; the projection and the disk flushes wait
    // for the step's end. The lines between are held and go with the next one written, so a step
    // costs two log writes, one projection write and one batch of flushes.
    const bool starts = type == "tool.started";
    const bool closes = closesStep(type);
    base::Status st = starts || closes ? store_.AppendGrouped(run_, type, stored)
                                       : store_.AppendHeld(run_, type, stored);
    if (st && starts) st = store_.FlushLog(run_);
    if (st && closes) st = store_.Checkpoint(run_);
    if (!st) {
      degraded_ = true;
      outcome_ =
          TurnOutcome{std::string(runlog::kStatusFailed), std::string(kReasonLedgerPersistence),
                      std::string(kErrorClassLedgerPersistence)};
      failure = st.error();
    }
  }
  if (failure) EmitError("persisting run ledger: " + failure->Text());
}

bool TurnRun::SavePartialThrottled(std::string_view assistant) {
  base::TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (degraded_ || finished_) return false;
    if (lastPartialSave_ && now - *lastPartialSave_ < kPartialSaveInterval) return false;
    lastPartialSave_ = now;
  }
  SavePartial(assistant);
  return true;
}

void TurnRun::SavePartial(std::string_view assistant) {
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(mu_);
    // Once degraded nothing more is written; the failure was reported once already.
    if (degraded_ || finished_) return;
    if (auto st = store_.SavePartial(runId_, BoundText(assistant), ""); !st) {
      degraded_ = true;
      failure = st.error();
    }
  }
  if (failure) EmitError("persisting stream partial: " + failure->Text());
}

void TurnRun::AddUsage(const provider::InferenceEvent& report) {
  std::optional<base::Json> payload;
  {
    std::lock_guard lock(mu_);
    runlog::Usage& u = run_.Usage;
    u.InputTokens += report.InputTokens;
    u.OutputTokens += report.OutputTokens;
    u.ReasoningTokens += report.ReasoningTokens;
    u.CacheReadTokens += report.CacheReadTokens;
    u.CacheWriteTokens += report.CacheWriteTokens;
    u.CostUSD += report.ServerCostUSD;
    payload = base::ToJson(u);
  }
  Record("usage.updated", payload);
}

void TurnRun::Fail(std::string_view reason, std::string_view errorClass) {
  std::string clean = Redact(reason);
  std::lock_guard lock(mu_);
  outcome_ = TurnOutcome{std::string(runlog::kStatusFailed), std::string(BoundText(clean)),
                         std::string(BoundText(errorClass))};
}

std::string TurnRun::Redact(std::string_view text) const {
  return config::RedactSecrets(std::string(text), opts_.Secrets);
}

bool TurnRun::Degraded() const {
  std::lock_guard lock(mu_);
  return degraded_;
}

TurnOutcome TurnRun::Outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

runlog::Usage TurnRun::Usage() const {
  std::lock_guard lock(mu_);
  return run_.Usage;
}

runlog::Run TurnRun::Snapshot() const {
  std::lock_guard lock(mu_);
  return run_;
}

std::optional<base::Error> TurnRun::Finish(const base::Context& ctx, bool panicked) {
  // The sink goes first, so that nothing recorded from now on reaches this run.
  if (opts_.Slot != nullptr) {
    std::shared_ptr<TurnRun> current = opts_.Slot->Current();
    if (current.get() == this) opts_.Slot->Remove();
  }

  TurnOutcome outcome;
  bool degraded = false;
  {
    std::lock_guard lock(mu_);
    if (finished_) return std::nullopt;
    finished_ = true;
    if (panicked) {
      outcome_ = TurnOutcome{std::string(runlog::kStatusFailed), std::string(kReasonAgentPanic),
                             std::string(kErrorClassPanic)};
    }
    if (ctx.IsDone() && outcome_.Status == runlog::kStatusCompleted) {
      outcome_ =
          TurnOutcome{std::string(runlog::kStatusCancelled), std::string(kOutcomeCancelledReason),
                      std::string(kErrorClassContextCancelled)};
    }
    outcome = outcome_;
    degraded = degraded_;
  }

  std::optional<base::Error> counterErr;
  if (outcome.Status != runlog::kStatusCompleted) {
    counterErr = base::Error(outcome.Reason);
  } else if (degraded) {
    // A failed partial save leaves the outcome "completed"; its reason must not become the
    // error of a run that did not complete its record.
    counterErr = base::Error(std::string(kReasonLedgerPersistence));
  }

  if (degraded) {
    base::LogError("run ledger entered degraded state", {{"run_id", runId_}});
    return counterErr;
  }

  base::Status terminal;
  {
    std::lock_guard lock(mu_);
    terminal = store_.Terminal(run_, outcome.Status, outcome.Reason, outcome.ErrorClass);
  }
  if (!terminal) {
    base::LogError("terminalizing run ledger", {{"run_id", runId_}, {"err", terminal.error()}});
    EmitError("terminalizing run ledger: " + terminal.error().Text());
    return counterErr;
  }
  if (outcome.Status == runlog::kStatusCompleted) {
    if (auto st = store_.ClearPartial(runId_); !st) {
      base::LogWarn("clearing finalized run partial", {{"run_id", runId_}, {"err", st.error()}});
    }
  }
  return counterErr;
}

}  // namespace lumect::agent
