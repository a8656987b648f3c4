// What a child's background run carries (delegation, continuation and re-engagement share it).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/session/session.h"
#include "agent/subagents/boot_monitor.h"
#include "agent/subagents/subagents.h"
#include "base/context.h"
#include "session/trace.h"

namespace lumect::agent {

// A trace that the running child changes from its own thread while the run's end writes it too:
// every save works on a copy taken under the lock.
struct SubAgentTraceCell {
  std::mutex mu;
  session::SubAgentTrace trace;
  std::string sessionID;

  template <typename Fn>
  session::SubAgentTrace Update(Fn&& fn) {
    std::lock_guard lock(mu);
    fn(trace);
    return trace;
  }
};

struct Session::ChildRun {
  std::shared_ptr<Session> child;
  base::CancelFunc cancel;
  std::shared_ptr<WorkerBootMonitor> monitor;
  std::string id;
  base::Context ctx;
  std::shared_ptr<SubAgentTraceCell> trace;
  std::string name;
  std::shared_ptr<ChildInfo> record;
  // A re-engagement: the trace's counts grow by this run's and its last interaction is closed.
  bool reengaged = false;
};

// Makes the child save its trace: debounced on every history change, at once at checkpoints.
void installTraceSaving(Session& child, const std::shared_ptr<SubAgentTraceCell>& trace);

}  // namespace lumect::agent
