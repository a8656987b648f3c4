// The slot a session holds of the process-wide sub-agent gate, as the waits of the session see it.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace lumect::agent {

// A session's handle on a slot of the process-wide sub-agent gate. The gate itself lives with the
// sub-agents; the retry layer only lends the slot back while it waits.
class GateSlot {
 public:
  virtual ~GateSlot() = default;
  // Whether the session holds its slot now.
  virtual bool Held() const = 0;
  // Marks the slot as not held and gives it back to the gate.
  virtual void Yield() = 0;
  // Takes a slot again; may wait (and report the queueing itself). Fails when the context ends.
  virtual base::Status Reacquire(const base::Context& ctx) = 0;
};

}  // namespace lumect::agent
