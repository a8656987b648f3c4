// A context that the signals which ask a run to stop (SIGINT from Ctrl-C, SIGTERM, SIGHUP) cancel,
// for as long as the object lives, and the signal that did.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"

namespace lumect::base {

class InterruptContext {
 public:
  explicit InterruptContext(const Context& parent);
  // Stops listening for the signals (their previous dispositions come back) and cancels the
  // context.
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  // The first of the signals that arrived, or 0.
  int Signal() const { return signal_->load(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<std::atomic<int>> signal_ = std::make_shared<std::atomic<int>>(0);
  int stopPipe_[2] = {-1, -1};
  std::thread watcher_;
};

// "SIGINT", "SIGTERM", "SIGHUP"; "signal N" for another.
std::string SignalName(int sig);

}  // namespace lumect::base
