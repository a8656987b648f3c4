// More work for a sub-agent that has finished: a front end continues one from a history it
// supplies (across restarts too), and message_child re-engages a finished child's own session.
// Both end like a delegated run.
#include <fmt/format.h>

#include "agent/session/session.h"
#include "agent/subagents/subagent_run.h"
#include "agent/subagents/subagents.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace lumect::agent {
namespace {

// The trace a child run saves into: the stored one marked running again (resumed), else a fresh
// one for the child.
std::shared_ptr<SubAgentTraceCell> openChildTrace(const std::string& sessionID,
                                                  const std::string& childID,
                                                  const std::string& name, const std::string& task,
                                                  int depth, const base::Time& now, bool& resumed) {
  auto cell = std::make_shared<SubAgentTraceCell>();
  cell->sessionID = sessionID;
  if (auto stored = session::LoadSubAgentTrace(sessionID, childID)) {
    resumed = true;
    cell->trace = std::move(*stored);
    cell->trace.Status = "running";
    cell->trace.Error.clear();
    return cell;
  }
  resumed = false;
  cell->trace.ID = childID;
  cell->trace.Name = name;
  cell->trace.ParentID = sessionID;
  cell->trace.Task = task;
  cell->trace.Depth = depth;
  cell->trace.Status = "running";
  cell->trace.StartedAt = now;
  return cell;
}

}  // namespace

base::Status Session::ContinueSubAgent(const std::string& childID, const std::string& name,
                                       const std::string& task, const std::string& prompt,
                                       const std::vector<provider::Message>& history) {
  const std::string id(base::TrimSpace(childID));
  if (id.empty()) return base::Failf("child ID is required");
  if (base::TrimSpace(prompt).empty()) return base::Failf("prompt is required");
  if (history.empty()) return base::Failf("sub-agent history is required");
  auto stillRunning = [&]() -> std::optional<base::Error> {
    auto it = children_.find(id);
    if (it != children_.end() && !it->second->Done()) {
      return base::Error(fmt::format("sub-agent {} is still running", base::Quote(id)));
    }
    return std::nullopt;
  };
  {
    std::lock_guard lock(mu_);
    if (auto err = stillRunning()) return base::Fail(std::move(*err));
  }

  auto cell = std::make_shared<ChildCell>();
  auto child = Fork("", "", subAgentRelay(shared_from_this(), id, cell));
  cell->Set(child);
  child->setChildTaskName(name);
  child->LoadMessages(history);
  {
    // Prepared as a prompt would be; nothing else can reach the new child yet.
    std::lock_guard lock(child->mu_);
    auto& msgs = child->messages_;
    if (!msgs.empty() && msgs.back().Role == provider::kRoleUser) {
      msgs.back().Content += "\n\n" + prompt;
    } else {
      provider::Message user;
      user.Role = std::string(provider::kRoleUser);
      user.Content = prompt;
      msgs.push_back(std::move(user));
    }
    child->state_ = State::Thinking;
    child->totals_.turnCostUSD = 0;
    child->pollAttempts_ = 0;
  }
  const std::string taskText = task.empty() ? name : task;

  const std::string sessionID = SessionID();
  std::shared_ptr<SubAgentTraceCell> trace;
  if (!sessionID.empty()) {
    const auto now = base::Time::InLocal(Clock().WallNow());
    bool resumed = false;
    trace = openChildTrace(sessionID, id, name, taskText, Depth() + 1, now, resumed);
    if (resumed) {
      trace->trace.Task = taskText;
      if (trace->trace.Name.empty()) trace->trace.Name = name;
      if (trace->trace.StartedAt.IsZero()) trace->trace.StartedAt = now;
    }
    installTraceSaving(*child, trace);
  }

  auto [childCtx, cancel] = base::WithCancel(base::Context::Background());
  auto monitor = NewWorkerBootMonitor(Clock(), kDefaultStuckTimeout);
  auto record =
      std::make_shared<ChildInfo>(id, name, taskText, child->Inbox(), child, cancel, monitor);
  // The replaced record may hold the last handle of the old session, which closes when it goes:
  // not under this session's lock.
  std::shared_ptr<ChildInfo> replaced;
  {
    std::lock_guard lock(mu_);
    // Two continuations of one id racing: the second finds the first one's run.
    if (auto err = stillRunning()) {
      cancel();
      monitor->Close();
      child->closeLiveRegistry();
      return base::Fail(std::move(*err));
    }
    if (auto it = children_.find(id); it != children_.end()) replaced = std::move(it->second);
    children_[id] = record;
    cachedProviderDefs_.reset();
  }
  replaced.reset();
  startChildRun(std::make_shared<ChildRun>(ChildRun{.child = child,
                                                    .cancel = cancel,
                                                    .monitor = monitor,
                                                    .id = id,
                                                    .ctx = childCtx,
                                                    .trace = trace,
                                                    .name = name,
                                                    .record = record}));
  return base::Ok();
}

std::string Session::reEngageChild(const base::Context& ctx, const std::string& childID,
                                   const std::shared_ptr<ChildInfo>& record,
                                   const std::string& task) {
  const std::shared_ptr<Session>& child = record->Session;
  // A killed child is done before its cancelled engine has stopped: one engine at a time.
  if (!record->waitRunEnded(ctx)) {
    return fmt::format("Child agent {} is still stopping and cannot be re-engaged yet.",
                       base::Quote(record->Name));
  }
  child->reopenLiveRegistry(*this);

  auto inbox = NewMailbox();
  auto [childCtx, cancel] = base::WithCancel(base::Context::Background());
  auto monitor = NewWorkerBootMonitor(Clock(), kDefaultStuckTimeout);
  {
    std::lock_guard lock(mu_);
    record->reopen(inbox, cancel, monitor);
    cachedProviderDefs_.reset();
  }
  {
    std::lock_guard lock(child->mu_);
    child->inbox_ = inbox;
  }

  // The stored trace is read before the follow-up joins the history, so the new interaction
  // starts where the last saved run ended.
  const std::string sessionID = SessionID();
  std::shared_ptr<SubAgentTraceCell> trace;
  if (!sessionID.empty()) {
    const auto now = base::Time::InLocal(Clock().WallNow());
    bool resumed = false;
    trace =
        openChildTrace(sessionID, childID, record->Name, record->Task, Depth() + 1, now, resumed);
    // A fresh trace has no messages yet, so its first interaction starts at 0.
    trace->trace.Interactions.push_back(
        session::Interaction{.Task = task,
                             .StartMsgIdx = static_cast<int64_t>(trace->trace.Messages.size()),
                             .StartedAt = now,
                             .Status = "running"});
  }

  child->InjectContext(
      "[Follow-up task from parent — you are being re-engaged with your previous conversation "
      "intact. Complete this new task.]\n\n" +
      task);
  emit(MakeEvent(EventSubAgentStart, SubAgentData{.ID = childID, .Task = record->Name}));
  if (trace) installTraceSaving(*child, trace);

  startChildRun(std::make_shared<ChildRun>(ChildRun{.child = child,
                                                    .cancel = cancel,
                                                    .monitor = monitor,
                                                    .id = childID,
                                                    .ctx = childCtx,
                                                    .trace = trace,
                                                    .name = record->Name,
                                                    .record = record,
                                                    .reengaged = true}));
  return fmt::format(
      "Child agent {} has been re-engaged with a new task. It will run in the background with "
      "its previous conversation intact. You will be notified when it completes.",
      base::Quote(record->Name));
}

}  // namespace lumect::agent
