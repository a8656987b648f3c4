// Delegation: the model hands a self-contained task to a child agent session that runs the same
// turn engine on a task of its parent's group, inside the process-wide sub-agent gate, while the
// parent's turn goes on. The child's events climb to the front end through a relay under the
// "/"-joined path of sub-agent ids; its report comes back in the sub-agent-end event. Finished
// children stay in their parent's table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "agent/session/extensions.h"
#include "agent/session/mailbox.h"
#include "agent/subagents/boot_monitor.h"
#include "base/context.h"

namespace lumect::agent {

class Session;

// A session's record of one child. ID, Name, Task and Session never change; the rest changes
// under the record's own lock and is read through the accessors.
class ChildInfo {
 public:
  ChildInfo(std::string id, std::string name, std::string task, std::shared_ptr<Mailbox> inbox,
            std::shared_ptr<agent::Session> session, base::CancelFunc cancel,
            std::shared_ptr<WorkerBootMonitor> monitor)
      : ID(std::move(id)),
        Name(std::move(name)),
        Task(std::move(task)),
        Session(std::move(session)),
        inbox_(std::move(inbox)),
        cancel_(std::move(cancel)),
        monitor_(std::move(monitor)) {}

  const std::string ID;
  const std::string Name;
  const std::string Task;
  const std::shared_ptr<agent::Session> Session;

  bool Done() const;
  std::string Result() const;
  std::shared_ptr<Mailbox> Inbox() const;
  base::CancelFunc Cancel() const;
  std::shared_ptr<WorkerBootMonitor> BootMonitor() const;
  // The child session's history so far; empty without a session.
  std::vector<provider::Message> Messages() const;

  // The run has ended: done, its result kept, the inbox closed.
  void markDone(std::string result);
  // Killed: done at once and the inbox closed, while the cancelled run still winds down.
  void markKilled();
  // A new run of the same child: running again with a fresh inbox, cancel function and monitor.
  void reopen(std::shared_ptr<Mailbox> inbox, base::CancelFunc cancel,
              std::shared_ptr<WorkerBootMonitor> monitor);
  // Waits until the last run has ended (a killed child's engine may still be stopping); false
  // when ctx ended first.
  bool waitRunEnded(const base::Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable endedCv_;
  bool done_ = false;
  bool runEnded_ = false;
  std::string result_;
  std::shared_ptr<Mailbox> inbox_;
  base::CancelFunc cancel_;
  std::shared_ptr<WorkerBootMonitor> monitor_;
};

// The child a relay speaks for, filled in as soon as the child exists.
struct ChildCell {
  std::mutex mu;
  std::weak_ptr<agent::Session> child;
  void Set(const std::shared_ptr<agent::Session>& s) {
    std::lock_guard lock(mu);
    child = s;
  }
  std::shared_ptr<agent::Session> Get() {
    std::lock_guard lock(mu);
    return child.lock();
  }
};

// The callback a child hands every event to: rewrites its origin and number per path, passes
// text, tool, approval, question and nested sub-agent events to the parent, turns cost and
// compaction into sub-agent updates, and drops the rest.
std::function<void(const Event&)> subAgentRelay(const std::shared_ptr<Session>& parent,
                                                std::string id, std::shared_ptr<ChildCell> cell);

// The report of a finished child for its parent's model.
std::string buildSubAgentInjection(Session& parent, const std::string& id, const std::string& name,
                                   const std::string& summary, const std::string& error,
                                   int64_t toolCount, int64_t charCount);
// Emits EventSubAgentEnd on the parent with the report.
void emitSubAgentCompletion(Session& parent, const std::string& id, const std::string& name,
                            const std::string& summary, const std::string& error,
                            const std::string& result, int64_t toolCount, int64_t charCount);

// The display name: the trimmed name, or the task's title without one; at most 80 code points
// (else 77 and "…").
std::string resolveDelegateName(std::string_view name, std::string_view task);
// The task's first line (the whole task when it begins with a line break), shortened likewise.
std::string delegateTitle(std::string_view task);
// The nesting sentence and the system prompt of a child.
std::string delegateNestingSentence(bool explore, int childDepth, int maxDepth, bool web);
std::string delegateSystemPrompt(bool explore, bool web, const std::string& dir,
                                 const std::string& nesting, const std::string& task);

// The layer that answers the delegate tool. Children inherit their parent's layers, so a child
// can delegate in turn (within the depth limit).
class DelegationLayer : public AgentToolHook {
 public:
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session& session,
                                                                  const base::Context& ctx,
                                                                  const ToolCall& call) override;
};

// Adds the delegation layer, with the messaging, sub-agent control and team layers, to the
// session's chains (beside the layers already there).
void EnableDelegation(Session& session);

}  // namespace lumect::agent
