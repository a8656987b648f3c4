// A context that the interrupt signal (Ctrl-C) cancels, for as long as the object lives.
#pragma once

#include <thread>

#include "base/context.h"

namespace lumect::cli {

class InterruptContext {
 public:
  explicit InterruptContext(const base::Context& parent);
  // Stops listening for the signal (the previous disposition comes back) and cancels the
  // context.
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  int stopPipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace lumect::cli
