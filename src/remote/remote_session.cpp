// The remote client as an agent session: commands out, mirrors and relayed requests in.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "crash/crash.h"
#include "remote/client.h"

namespace lumect::remote {

// --- operations ---------------------------------------------------------------------------------

void Client::ClearMessages() {
  {
    // The inner block releases mu_ before the command is sent, so readers of the mirror do not
    // wait on the send.
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  send(cmd::ClearMessages, std::nullopt);
}

// Only the first focus string crosses, as the record has a single field for it. The nullopt says
// nothing about the outcome, since the server's result is not awaited here.
std::optional<base::Error> Client::Compact(const base::Context&,
                                           const std::vector<std::string>& focus) {
  CompactData d;
  if (!focus.empty()) d.FocusText = focus.front();
  send(cmd::Compact, marshalData(d));
  return std::nullopt;
}

int64_t Client::ContextPercent() const {
  std::lock_guard lock(mu_);
  // A maximum of 0, as after a replay reset, means the usage is not known; returning here also
  // avoids a division by zero.
  if (contextMax_ <= 0) return 0;
  // Rounds down and stops at 100: 1999 of 2000 gives 99, and 2500 of 2000 gives 125, reported as
  // 100.
  return std::min<int64_t>(contextUsed_ * 100 / contextMax_, 100);
}

agent::ContextUsageInfo Client::ContextUsage() const {
  std::lock_guard lock(mu_);
  return {contextUsed_, contextMax_, contextEstimated_};
}

agent::CostBreakdown Client::CostBreakdownReport() const {
  return {};
}

// Refers to a member, so the reference must not be used after the client is gone.
base::Channel<agent::Event>& Client::Events() {
  return events_;
}

bool Client::InWorktree() const {
  std::lock_guard lock(mu_);
  return inWorktree_;
}

void Client::InjectContext(const std::string& text) {
  send(cmd::InjectContext, marshalData(InjectContextData{text}));
}

// The arguments are dropped: nothing is stored and no command goes out.
void Client::LoadAnalytics(double, agent::TurnUsage, int64_t) {}

void Client::LoadMessages(std::vector<provider::Message> messages) {
  {
    std::lock_guard lock(mu_);
    // Copied here because the vector is moved into the command below; in the other order the
    // mirror would get a moved-from vector.
    messages_ = messages;
  }
  send(cmd::LoadMessages, marshalData(LoadMessagesData{std::move(messages)}));
}

// Returns a copy made under the lock, so the caller can read it while server messages change the
// mirror.
std::vector<provider::Message> Client::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// Does not add the text to messages_; applyCurrentSessionData replaces that mirror as a whole.
void Client::Prompt(const base::Context&, const std::string& text) {
  // A prompt that never left (the connection is down between two dials) would leave the interface
  // waiting for a turn the server never starts: the error event ends it, with the reason.
  if (auto st = trySend(cmd::Prompt, marshalData(PromptData{text})); !st) {
    (void)deliver(agent::MakeEvent(agent::EventError,
                                   fmt::format("sending the prompt: {}", st.error().Text())));
  }
}

// PromptData has a text field only, so the content parts are not sent.
void Client::PromptWithParts(const base::Context& ctx, const std::string& text,
                             const std::vector<provider::ContentPart>&) {
  Prompt(ctx, text);
}

void Client::Resume(const base::Context& ctx) {
  Prompt(ctx, std::string(kResumePromptText));
}

void Client::SetExploreMode(bool on) {
  send(cmd::SetExploreMode, marshalData(SetExploreModeData{on}));
}

void Client::SetPlanMode(bool on) {
  send(cmd::SetPlanMode, marshalData(SetPlanModeData{on}));
}

void Client::SetWorkingDir(const std::string& dir) {
  send(cmd::SetWorkingDir, marshalData(SetWorkingDirData{dir}));
}

// Changes the mirror only and sends no command. If the last message is not the user's, for example
// a reply, nothing is removed.
void Client::UndoLastUserMessage() {
  std::lock_guard lock(mu_);
  if (!messages_.empty() && messages_.back().Role == "user") messages_.pop_back();
}

std::pair<std::string, std::string> Client::WorktreeInfo() const {
  std::lock_guard lock(mu_);
  return {worktreePath_, worktreeBranch_};
}

// --- server messages ----------------------------------------------------------------------------

void Client::applyCurrentSessionData(const CurrentSessionData& d) {
  // One lock over all the assignments, so no reader sees the new messages with the old worktree.
  std::lock_guard lock(mu_);
  messages_ = d.Messages;
  inWorktree_ = d.Session.InWorktree;
  worktreePath_ = d.Session.WorktreePath;
  worktreeBranch_ = d.Session.WorktreeBranch;
  serverHello_.Session = d.Session;
}

void Client::handleHello(const ServerMsg& m) {
  ServerHelloData h;
  // Parsed into a local before the lock is taken: a hello that does not fit leaves the earlier
  // state as it was.
  if (auto st = base::FromJson(m.Data.value_or(base::Json()), h); !st) {
    base::LogWarn("remote client: invalid hello", {{"error", st.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  // The server could not replay from our number: what we mirrored may be stale, and the
  // replayed messages number afresh.
  if (h.ReplayReset) {
    lastEventSeq_ = 0;
    messages_.clear();
    contextUsed_ = 0;
    contextMax_ = 0;
    contextEstimated_ = false;
  }
  serverStatus_ = h.Backend;
  inWorktree_ = h.Session.InWorktree;
  worktreePath_ = h.Session.WorktreePath;
  worktreeBranch_ = h.Session.WorktreeBranch;
  // Moved last, because the lines above still read from h.
  serverHello_ = std::move(h);
}

void Client::handleEvent(const ServerMsg& m) {
  EventData d;
  if (auto st = base::FromJson(m.Data.value_or(base::Json()), d); !st) {
    base::LogWarn("remote client: invalid event data", {{"error", st.error()}});
    return;
  }
  const std::string payload = d.Payload ? base::Marshal(*d.Payload) : std::string();
  DecodedEvent de =
      decodeEventPayload(static_cast<int>(d.EventType), d.Source, d.EventSeq, payload);
  // An event whose payload does not fit its kind is dropped here, after a log line, and does not
  // reach deliver.
  if (de.Err) {
    base::LogWarn("remote client: decode event payload failed", {{"error", *de.Err}});
    return;
  }
  agent::Event e;
  e.Type = static_cast<agent::EventType>(de.EventType);
  e.Data = std::move(de.Data);
  e.Source = {std::move(de.SourceSessionID), std::move(de.SourceParentID)};
  e.Seq = de.EventSeq;
  // The mirror is updated before the event is delivered, so a receiver that calls ContextUsage()
  // on seeing it gets these numbers or newer ones. The lock ends with this block and is not held
  // during deliver.
  if (e.Type == agent::EventContextUsage) {
    if (const auto* c = e.As<agent::ContextData>()) {
      std::lock_guard lock(mu_);
      contextUsed_ = c->UsedTokens;
      contextMax_ = c->MaxTokens;
      contextEstimated_ = c->IsEstimated;
    }
  }
  (void)deliver(std::move(e));
}

void Client::handleApprovalRequest(const ServerMsg& m) {
  ApprovalRequestData d;
  if (auto st = base::FromJson(m.Data.value_or(base::Json()), d); !st) {
    base::LogWarn("remote client: invalid approval request", {{"error", st.error()}});
    return;
  }
  // Has room for one answer, so whoever responds need not wait until the thread below is
  // receiving.
  auto reply = std::make_shared<base::Channel<agent::ApprovalResponse>>(1);
  agent::ApprovalRequest req{d.ToolCall, {}, reply};
  // A request that was not delivered can get no answer, so no waiting thread is started and
  // nothing is sent back.
  if (!deliver(agent::MakeEvent(agent::EventApprovalRequest, std::move(req)))) return;
  // The answer may take as long as the user likes; it goes out on whatever connection is
  // current by then. The wait ends with the client's context too: the process joins its threads
  // before it exits, and an interface that has gone will never answer. Scoped approval has no
  // field on the wire.
  std::weak_ptr<Client> weak = weak_from_this();
  // The thread holds only a weak pointer while it waits, so an open request does not keep the
  // client alive. ctx_ is copied for the same reason: the wait must not reach through the client.
  crash::SafeGo([weak, reply, ctx = ctx_, id = d.RequestID] {
    auto answer = reply->Recv(ctx);
    auto self = weak.lock();
    // No answer means the wait ended without one, and a null self that the client is gone; in both
    // cases nothing is sent.
    if (!answer || !self) return;
    self->send(cmd::ApprovalResponse,
               marshalData(ApprovalResponseData{id, answer->Approved, answer->AlwaysAllow,
                                                answer->Message}));
  });
}

void Client::handleQuestionRequest(const ServerMsg& m) {
  QuestionRequestData d;
  if (auto st = base::FromJson(m.Data.value_or(base::Json()), d); !st) {
    base::LogWarn("remote client: invalid question request", {{"error", st.error()}});
    return;
  }
  // Same scheme as for approvals: one slot for the answer, a weak pointer during the wait, and the
  // server's request id sent back so that it can match the reply.
  auto reply = std::make_shared<base::Channel<agent::UserQuestionResponse>>(1);
  agent::UserQuestionRequest q{d.Question, reply};
  if (!deliver(agent::MakeEvent(agent::EventUserQuestion, std::move(q)))) return;
  std::weak_ptr<Client> weak = weak_from_this();
  crash::SafeGo([weak, reply, ctx = ctx_, id = d.RequestID] {
    auto answer = reply->Recv(ctx);
    auto self = weak.lock();
    if (!answer || !self) return;
    // A dismissed question is answered too, with the flag set, so the server is told instead of
    // left waiting.
    self->send(cmd::QuestionResponse,
               marshalData(QuestionResponseData{id, answer->Answer, answer->Dismissed}));
  });
}

}  // namespace lumect::remote
