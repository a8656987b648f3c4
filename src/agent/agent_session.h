// What a front end may do with an agent session. The local Session implements it, and so will the
// client of an agent running in another process, so a front end written against this interface
// runs unchanged on either. Front ends include this header (and, for a session in their own
// process, local_controls.h) rather than the session's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "agent/records.h"
#include "agent/turn_usage.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace lumect::agent {

class AgentSession {
 public:
  virtual ~AgentSession() = default;

  virtual void ClearMessages() = 0;
  // Only the first focus text is used.
  virtual std::optional<base::Error> Compact(const base::Context& ctx,
                                             const std::vector<std::string>& focus = {}) = 0;
  virtual int64_t ContextPercent() const = 0;
  virtual ContextUsageInfo ContextUsage() const = 0;
  virtual CostBreakdown CostBreakdownReport() const = 0;
  // All progress of the session arrives here.
  virtual base::Channel<Event>& Events() = 0;
  virtual bool InWorktree() const = 0;
  virtual void InjectContext(const std::string& text) = 0;
  virtual void LoadAnalytics(double sessionCostUSD, TurnUsage tokens, int64_t costTurns) = 0;
  virtual void LoadMessages(std::vector<provider::Message> messages) = 0;
  virtual std::vector<provider::Message> Messages() const = 0;
  // The three turn starters return at once; the turn reports through Events.
  virtual void Prompt(const base::Context& ctx, const std::string& text) = 0;
  virtual void PromptWithParts(const base::Context& ctx, const std::string& text,
                               const std::vector<provider::ContentPart>& parts) = 0;
  virtual void Resume(const base::Context& ctx) = 0;
  virtual void SetExploreMode(bool on) = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual void SetWorkingDir(const std::string& dir) = 0;
  virtual void UndoLastUserMessage() = 0;
  // The worktree's path and branch; both empty outside one.
  virtual std::pair<std::string, std::string> WorktreeInfo() const = 0;
};

}  // namespace lumect::agent
