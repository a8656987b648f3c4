// An agent session for front-end tests: it records every call it gets and, when a turn is
// started (Prompt, PromptWithParts, Resume), sends the next scripted turn's events on its event
// channel. Requests that wait for the user (approvals, questions, steering) carry real reply
// channels, which the test reads afterwards to see what the front end answered.
//
//   testsupport::FakeAgentSession fake;
//   fake.AddTurn({testsupport::MessageEvents("hi there"), testsupport::TurnDone()});
//   auto approval = fake.AddApproval("shell", {{"command", "ls"}});   // in the next turn
//   front.submit("hello");
//   ... drive the loop ...
//   EXPECT_EQ(fake.CallsNamed("Prompt").size(), 1u);
//   EXPECT_EQ(approval->TryRecv()->Decision, ...);
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_session.h"
#include "agent/events.h"
#include "base/channel.h"
#include "base/context.h"

namespace lumect::testsupport {

// One recorded call: the operation's name and its text argument (the prompt, the injected text,
// the folder), empty where the operation has none.
struct FakeCall {
  std::string Name;
  std::string Text;
  size_t Parts = 0;  // content parts of PromptWithParts
};

class FakeAgentSession : public agent::AgentSession {
 public:
  explicit FakeAgentSession(size_t eventCapacity = 8192)
      : events_(std::make_shared<base::Channel<agent::Event>>(eventCapacity)) {}

  // The events of the next turn that starts. Turns are used in order; a turn started with none
  // left sends nothing.
  void AddTurn(std::vector<agent::Event> events) {
    std::lock_guard lock(mu_);
    turns_.push_back(std::move(events));
  }
  // Sends events at once, as a session does between turns (a sub-agent's report, a late event).
  void Emit(std::vector<agent::Event> events) {
    for (auto& e : events) Send(std::move(e));
  }
  void Emit(agent::Event e) { Send(std::move(e)); }
  // Ends the event stream, as a closed session does.
  void CloseEvents() { events_->Close(); }

  // Calls so far, in order.
  std::vector<FakeCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<FakeCall> CallsNamed(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<FakeCall> out;
    for (const auto& c : calls_) {
      if (c.Name == name) out.push_back(c);
    }
    return out;
  }

  // State the operations change, for tests to preset or read.
  std::vector<provider::Message> history;
  int64_t contextPercent = 0;
  agent::ContextUsageInfo contextUsage;
  agent::CostBreakdown costs;
  bool inWorktree = false;
  std::pair<std::string, std::string> worktree;
  std::string compactError;  // non-empty: Compact fails with it
  // Run inside Compact, where a local session hands its summary to its callback.
  std::function<void()> duringCompact;
  // What the last LoadAnalytics restored.
  double loadedCostUSD = 0;
  agent::TurnUsage loadedTokens;
  int64_t loadedTurns = 0;

  void ClearMessages() override {
    record("ClearMessages");
    std::lock_guard lock(mu_);
    history.clear();
  }
  std::optional<base::Error> Compact(const base::Context&,
                                     const std::vector<std::string>& focus = {}) override {
    record("Compact", focus.empty() ? std::string() : focus.front());
    if (duringCompact) duringCompact();
    if (!compactError.empty()) return base::Error(compactError);
    return std::nullopt;
  }
  int64_t ContextPercent() const override { return contextPercent; }
  agent::ContextUsageInfo ContextUsage() const override { return contextUsage; }
  agent::CostBreakdown CostBreakdownReport() const override { return costs; }
  base::Channel<agent::Event>& Events() override { return *events_; }
  bool InWorktree() const override { return inWorktree; }
  void InjectContext(const std::string& text) override { record("InjectContext", text); }
  void LoadAnalytics(double costUSD, agent::TurnUsage tokens, int64_t turns) override {
    record("LoadAnalytics");
    std::lock_guard lock(mu_);
    loadedCostUSD = costUSD;
    loadedTokens = tokens;
    loadedTurns = turns;
  }
  void LoadMessages(std::vector<provider::Message> messages) override {
    record("LoadMessages", std::to_string(messages.size()));
    std::lock_guard lock(mu_);
    history = std::move(messages);
  }
  std::vector<provider::Message> Messages() const override {
    std::lock_guard lock(mu_);
    return history;
  }
  void Prompt(const base::Context&, const std::string& text) override {
    record("Prompt", text);
    startTurn();
  }
  void PromptWithParts(const base::Context&, const std::string& text,
                       const std::vector<provider::ContentPart>& parts) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({"PromptWithParts", text, parts.size()});
    }
    startTurn();
  }
  void Resume(const base::Context&) override {
    record("Resume");
    startTurn();
  }
  void SetExploreMode(bool on) override { record("SetExploreMode", on ? "true" : "false"); }
  void SetPlanMode(bool on) override { record("SetPlanMode", on ? "true" : "false"); }
  void SetWorkingDir(const std::string& dir) override { record("SetWorkingDir", dir); }
  void UndoLastUserMessage() override { record("UndoLastUserMessage"); }
  std::pair<std::string, std::string> WorktreeInfo() const override { return worktree; }

 private:
  void record(std::string name, std::string text = {}) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(name), std::move(text), 0});
  }
  void startTurn() {
    std::vector<agent::Event> events;
    {
      std::lock_guard lock(mu_);
      if (turns_.empty()) return;
      events = std::move(turns_.front());
      turns_.pop_front();
    }
    for (auto& e : events) Send(std::move(e));
  }
  void Send(agent::Event e) {
    e.Seq = ++seq_;
    // The channel is large enough for any script; a full one means the test forgot to drain it.
    (void)events_->TrySend(std::move(e));
  }

  mutable std::mutex mu_;
  std::shared_ptr<base::Channel<agent::Event>> events_;
  std::deque<std::vector<agent::Event>> turns_;
  std::vector<FakeCall> calls_;
  uint64_t seq_ = 0;
};

// Event builders for scripts.

inline agent::Event TurnDone() {
  return agent::MakeEvent(agent::EventTurnDone);
}
// A streamed answer: start, one delta per piece, end.
inline std::vector<agent::Event> MessageEvents(const std::vector<std::string>& pieces) {
  std::vector<agent::Event> out{agent::MakeEvent(agent::EventMessageStart)};
  std::string text;
  for (const auto& p : pieces) {
    text += p;
    out.push_back(agent::MakeEvent(agent::EventMessageDelta, agent::MessageData{text, p, {}}));
  }
  out.push_back(agent::MakeEvent(agent::EventMessageEnd, agent::MessageData{text, "", {}}));
  return out;
}
inline std::vector<agent::Event> ThinkingEvents(const std::vector<std::string>& pieces) {
  std::vector<agent::Event> out{agent::MakeEvent(agent::EventThoughtStart)};
  std::string text;
  for (const auto& p : pieces) {
    text += p;
    out.push_back(agent::MakeEvent(agent::EventThoughtDelta, agent::ThoughtData{text, p, {}}));
  }
  out.push_back(agent::MakeEvent(agent::EventThoughtEnd));
  return out;
}
inline agent::Event ToolCallStart(std::string id, std::string name, base::Json args) {
  agent::ToolCallData d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Args = std::move(args);
  return agent::MakeEvent(agent::EventToolCallStart, std::move(d));
}
inline agent::Event ToolResult(std::string id, std::string name, std::string result,
                               std::string error = {}) {
  agent::ToolCallData d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Result = std::move(result);
  d.Error = std::move(error);
  return agent::MakeEvent(agent::EventToolResult, std::move(d));
}
// Requests whose reply channel the test keeps.
inline std::pair<agent::Event, agent::ApprovalReply> ApprovalEvent(std::string toolName,
                                                                   base::Json args) {
  auto reply = std::make_shared<base::Channel<agent::ApprovalResponse>>(1);
  agent::ApprovalRequest req;
  req.ToolCall.ID = "approval-" + toolName;
  req.ToolCall.Name = std::move(toolName);
  req.ToolCall.Args = std::move(args);
  req.Respond = reply;
  return {agent::MakeEvent(agent::EventApprovalRequest, std::move(req)), reply};
}
inline std::pair<agent::Event, agent::QuestionReply> QuestionEvent(std::string question) {
  auto reply = std::make_shared<base::Channel<agent::UserQuestionResponse>>(1);
  return {agent::MakeEvent(agent::EventUserQuestion,
                           agent::UserQuestionRequest{std::move(question), reply}),
          reply};
}
inline std::pair<agent::Event, agent::SteeringReply> SteeringEvent() {
  auto reply = std::make_shared<base::Channel<bool>>(1);
  return {agent::MakeEvent(agent::EventSteeringRequest, agent::SteeringRequest{reply}), reply};
}

}  // namespace lumect::testsupport
