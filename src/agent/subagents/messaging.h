// Messages between agents that run at the same time: a child writes to its parent's inbox with
// message_parent, a parent to a running child's with message_child. The receiver's engine drains
// its inbox at each step boundary into user messages with a bracketed header; nobody waits for
// a reply.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/session/extensions.h"
#include "agent/session/mailbox.h"

namespace lumect::agent {

class Session;

// The history text of one drained message. withParent: the receiving session is a sub-agent.
std::string formatInboxMessage(const InterAgentMessage& msg, bool withParent);

// Drains and injects the inbox at step boundaries and answers message_parent and message_child.
class MessagingLayer : public MailboxHook, public AgentToolHook {
 public:
  bool DrainAndInjectMessages(Session& session) override;
  bool InboxHasMessages(Session& session) override;
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session& session,
                                                                  const base::Context& ctx,
                                                                  const ToolCall& call) override;
};

}  // namespace lumect::agent
