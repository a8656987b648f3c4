/*
 * Carries text between a parent session and its children in both directions. Sending looks up the
 * receiver's mailbox and puts an InterAgentMessage in it; the receiving session later drains its
 * own mailbox, turns each message into a user message with a header and appends it to its history.
 * MessagingLayer forwards to the Session methods defined here. The session's mu_ guards the child
 * table and the history, and is released before a mailbox is used or listeners are told.
 */
#include "agent/subagents/messaging.h"

#include <fmt/format.h>

#include "agent/session/session.h"
#include "agent/subagents/subagents.h"
#include "base/quote.h"

namespace lumect::agent {

std::string formatInboxMessage(const InterAgentMessage& msg, bool withParent) {
  // A middle agent hears from both sides: what its own children send is labelled as theirs.
  if (msg.FromChild || !withParent) {
    // A session without a parent can hear from children alone, so there the FromChild flag does
    // not matter.
    return fmt::format(
        "[Message from child agent {} — respond with message_child if needed.]\n\n{}",
        base::Quote(msg.SenderID), msg.Content);
  }
  if (msg.Final) {
    return "[Final instruction from parent — communication closed. Continue executing.]\n\n" +
           msg.Content;
  }
  return "[Message from parent agent — treat as additional context for your task. Do not ask "
         "for clarification, continue working. If you need to reply, use the `message_parent` "
         "tool. Communication is async.]\n\n" +
         msg.Content;
}

bool MessagingLayer::DrainAndInjectMessages(Session& session) {
  return session.drainAndInjectMessages();
}

bool MessagingLayer::InboxHasMessages(Session& session) {
  auto inbox = session.Inbox();
  return inbox && inbox->HasMessages();
}

// An empty optional means the name is not a messaging tool, which differs from a tool that ran and
// failed: failures come back as ordinary result text for the model to read.
std::optional<base::Result<tools::ResultPtr>> MessagingLayer::DispatchAgentTool(
    Session& session, const base::Context& ctx, const ToolCall& call) {
  auto text = session.executeMessagingTool(ctx, call.Name, call.Args);
  if (!text) return std::nullopt;
  return base::Result<tools::ResultPtr>(tools::TextOf(std::move(*text)));
}

// Returns true when the history grew. The batch is appended in the order Drain gave it.
bool Session::drainAndInjectMessages() {
  auto inbox = Inbox();
  if (!inbox || !inbox->HasMessages()) return false;
  // The inbox's lock and the session's are never held together.
  auto drained = inbox->Drain();
  // The check above and Drain are separate steps, so the mailbox may be empty by now; returning
  // here avoids announcing a change that did not happen.
  if (drained.empty()) return false;
  // Read once before the loop, so the whole batch is labelled by the same answer. An expired
  // parent_ counts as having no parent.
  const bool withParent = !parent_.expired();
  {
    // One hold of the lock covers the whole batch and the change mark, so no other holder of mu_
    // sees half of it.
    std::lock_guard lock(mu_);
    for (const auto& msg : drained) {
      provider::Message m;
      m.Role = std::string(provider::kRoleUser);
      m.Content = formatInboxMessage(msg, withParent);
      messages_.push_back(std::move(m));
    }
    historyChangedLocked();
  }
  // Called after the block has released mu_.
  deliverMessagesChanged();
  return true;
}

std::optional<std::string> Session::executeMessagingTool(const base::Context& ctx,
                                                         std::string_view name,
                                                         const tools::Args& args) {
  if (name == "message_parent") {
    auto message = tools::StringArg(args, "message");
    if (!message || message->empty()) return "Error: message is required.";
    auto parent = Parent();
    if (!parent) return "Error: no parent agent to message (you are the root agent).";
    auto inbox = parent->Inbox();
    if (!inbox) return "Error: parent has no inbox.";
    // SenderID is what formatInboxMessage later quotes in the header the parent reads.
    InterAgentMessage msg{.SenderID = ChildTaskName(), .Content = *message, .FromChild = true};
    if (!inbox->Send(std::move(msg))) {
      return "Parent mailbox is closed. Continue working independently.";
    }
    return "Message sent to parent. Continue working — don't wait for a response.";
  }
  if (name != "message_child") return std::nullopt;

  auto childID = tools::StringArg(args, "child_id");
  auto message = tools::StringArg(args, "message");
  if (!childID || childID->empty() || !message || message->empty()) {
    return "Error: child_id and message are required.";
  }
  const bool final = tools::BoolArg(args, "final").value_or(false);
  std::shared_ptr<ChildInfo> record;
  {
    std::lock_guard lock(mu_);
    // Copying the shared_ptr keeps the record alive after mu_ is released, even if the table entry
    // goes away meanwhile.
    if (auto it = children_.find(*childID); it != children_.end()) record = it->second;
  }
  if (!record) {
    return fmt::format("Error: no child agent with ID {}. It may have already finished.",
                       base::Quote(*childID));
  }
  // A finished child is not written to. If its session is still there the message starts it again
  // through reEngageChild, otherwise the model is told it is over.
  if (record->Done()) {
    if (!record->Session) {
      return fmt::format("Child agent {} has already finished and cannot be re-engaged.",
                         base::Quote(record->Name));
    }
    return reEngageChild(ctx, *childID, record, *message);
  }
  auto inbox = record->Inbox();
  // The child can finish between the Done check and this send; a refused send reports that case.
  if (!inbox ||
      !inbox->Send(InterAgentMessage{.SenderID = "parent", .Content = *message, .Final = final})) {
    return "Child mailbox is closed. The child may have finished.";
  }
  // Closed after the message went in: the child still receives it.
  if (final) inbox->Close();
  return fmt::format("Message {} to child {}.",
                     final ? "sent (final — communication channel closed)" : "sent",
                     base::Quote(record->Name));
}

// Takes the same path as message_child but answers with a Status, and a finished child is an error
// here instead of being started again.
base::Status Session::SendToDelegate(const std::string& childID, const std::string& content,
                                     bool final) {
  std::shared_ptr<ChildInfo> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = children_.find(childID); it != children_.end()) record = it->second;
  }
  if (!record) return base::Failf("no child agent with ID {}", base::Quote(childID));
  if (record->Done()) {
    return base::Failf("child agent {} has already finished", base::Quote(childID));
  }
  auto inbox = record->Inbox();
  if (!inbox ||
      !inbox->Send(InterAgentMessage{.SenderID = "parent", .Content = content, .Final = final})) {
    return base::Failf("child mailbox is closed");
  }
  if (final) inbox->Close();
  return base::Ok();
}

}  // namespace lumect::agent
