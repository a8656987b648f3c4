// Test doubles of the remote package's tests: a scripted served session, and the loopback
// WebSocket client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "remote/served_session.h"
#include "tests/support/ws_client.h"

namespace lumect::remote::testing {

// A served session whose events the test sends and whose calls it reads back. A turn started by
// Prompt runs until the test calls EndTurn.
class ScriptedSession final : public ServedSession {
 public:
  // Emit never waits: it relies on this capacity and ignores the result of TrySend, so a test that
  // emits faster than the server relays has 8192 slots to work with.
  ScriptedSession() : events_(8192) {}

  // Overwrites whatever Seq the test set. The first event gets 1, the second 2, which is the
  // session's own count and not the number the server puts on its broadcasts.
  void Emit(agent::Event e) {
    e.Seq = ++seq_;
    (void)events_.TrySend(std::move(e));
  }
  // Only the flag changes. A test that wants clients to hear of the end has to Emit an event as
  // well.
  void EndTurn() { running_ = false; }
  // Returns a copy taken under the lock, so the test can walk it while server threads go on
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches by prefix because most records carry their argument: Count("Prompt:") finds
  // "Prompt:hi" and "Prompt:bye" and gives 2.
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // Atomic because a test may flip it while the server's threads read it. The plain fields below
  // have no such protection and should be filled before serving.
  std::atomic<bool> delegates{false};
  std::string state = "idle";  // set before serving
  std::vector<std::string> profiles;
  std::vector<provider::Message> history;
  // Left empty, Compact succeeds; otherwise Compact fails with this text, after the call has been
  // recorded.
  std::string compactError;

  void ClearMessages() override { record("ClearMessages"); }
  std::optional<base::Error> Compact(const base::Context&,
                                     const std::vector<std::string>& focus) override {
    record("Compact:" + (focus.empty() ? std::string() : focus.front()));
    if (!compactError.empty()) return base::Error(compactError);
    return std::nullopt;
  }
  int64_t ContextPercent() const override { return 0; }
  agent::ContextUsageInfo ContextUsage() const override { return {}; }
  agent::CostBreakdown CostBreakdownReport() const override { return {}; }
  base::Channel<agent::Event>& Events() override { return events_; }
  bool InWorktree() const override { return false; }
  void InjectContext(const std::string& text) override { record("InjectContext:" + text); }
  void LoadAnalytics(double, agent::TurnUsage, int64_t) override {}
  void LoadMessages(std::vector<provider::Message> m) override {
    record("LoadMessages:" + std::to_string(m.size()));
  }
  std::vector<provider::Message> Messages() const override { return history; }
  void Prompt(const base::Context&, const std::string& text) override {
    // Set before the call is recorded, so a test that has seen "Prompt:..." in Calls also finds
    // TurnRunning true.
    running_ = true;
    record("Prompt:" + text);
  }
  void PromptWithParts(const base::Context& ctx, const std::string& text,
                       const std::vector<provider::ContentPart>&) override {
    // Recorded as a plain "Prompt:" entry; the parts leave no trace in Calls.
    Prompt(ctx, text);
  }
  void Resume(const base::Context&) override { record("Resume"); }
  void SetExploreMode(bool on) override {
    record(std::string("SetExploreMode:") + (on ? "1" : "0"));
  }
  void SetPlanMode(bool on) override { record(std::string("SetPlanMode:") + (on ? "1" : "0")); }
  void SetWorkingDir(const std::string& dir) override { record("SetWorkingDir:" + dir); }
  void UndoLastUserMessage() override {}
  std::pair<std::string, std::string> WorktreeInfo() const override { return {}; }

  agent::RemoteMetadata RemoteMetadata() const override {
    agent::RemoteMetadata m;
    m.SessionID = "sess-1";
    m.ProviderName = "scripted";
    m.ModelID = "model-1";
    m.WorkingDir = "/work";
    // A running turn hides the scripted state: with state "error" the server sees "thinking" until
    // EndTurn, then "error" again.
    m.State = running_ ? "thinking" : state;
    return m;
  }
  bool HasActiveDelegates() const override { return delegates; }
  std::vector<std::string> SubagentProfileNames() const override { return profiles; }
  bool TurnRunning() const override { return running_; }

 private:
  void record(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  base::Channel<agent::Event> events_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> running_{false};
  // Guards calls_ alone; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The loopback client of the tests, shared with the desktop bridge's.
using testsupport::HttpAnswer;
using testsupport::HttpGet;
using testsupport::WsClient;

}  // namespace lumect::remote::testing
