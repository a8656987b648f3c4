// The process-wide gate that bounds how many sub-agent runs work at once, across every agent
// session of the process. A run takes a slot before its engine starts and gives it back when it
// ends; while it only waits (an approval, its background jobs, a retry pause) it lends the slot
// to others and takes one again before it goes on. Runs that find no free slot queue first come,
// first served and say so on their parent's event stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/events.h"
#include "agent/session/gate_slot.h"
#include "base/context.h"
#include "base/error.h"

namespace lumect::agent {

// Where queue notices go: the parent session's emit.
using NoticeSink = std::function<void(Event)>;

class GateHandle;

class SubAgentSem : public std::enable_shared_from_this<SubAgentSem> {
 public:
  explicit SubAgentSem(int capacity);
  SubAgentSem(const SubAgentSem&) = delete;
  SubAgentSem& operator=(const SubAgentSem&) = delete;

  int limit() const { return capacity_; }
  // Takes a slot without waiting, and only while nobody waits.
  bool tryAcquire();
  // Gives a slot back; the longest waiter gets it directly.
  void release();
  // Waits in line until a slot is held or ctx ends (then its error).
  base::Status acquire(const base::Context& ctx);
  // A held handle; null when ctx ended while queued (after the "queue canceled" notice).
  std::shared_ptr<GateHandle> gate(const base::Context& ctx, const std::string& id,
                                   NoticeSink sink);
  // Queues with the notices around the wait; whether a slot was taken.
  bool waitNotify(const base::Context& ctx, const std::string& id, const NoticeSink& sink,
                  const std::string& reason);
  // Tasks waiting now.
  int64_t Waiting() const { return waiters_.load(); }
  // Of those, the ones in the queue: a waiter counts as waiting a moment before it joins the
  // queue, which decides its turn.
  size_t Queued() const;
  // Slots held now.
  int Held() const;

 private:
  struct Waiter {
    bool granted = false;
  };

  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  std::deque<Waiter*> queue_;
  std::atomic<int64_t> waiters_{0};
};

// One run's passage through the gate. Used by that run's task only (its engine, its tools and
// its final Close), so the held flag needs no lock.
class GateHandle : public GateSlot {
 public:
  GateHandle(std::shared_ptr<SubAgentSem> sem, std::string id, NoticeSink sink)
      : sem_(std::move(sem)), id_(std::move(id)), sink_(std::move(sink)) {}

  bool Held() const override { return held_; }
  void Yield() override { (void)yield(); }
  base::Status Reacquire(const base::Context& ctx) override;

  // Gives the slot back when held; whether it did.
  bool yield();
  void close() { (void)yield(); }

 private:
  std::shared_ptr<SubAgentSem> sem_;  // the gate that granted the slot
  std::string id_;
  NoticeSink sink_;
  bool held_ = true;
};

// The sub-agent limit of LUMECT_SUBAGENT_LIMIT when it is a positive integer, else twice the
// logical processors.
int defaultSubAgentLimit();
// The gate new runs use.
std::shared_ptr<SubAgentSem> CurrentSubAgentGate();
// Replaces the current gate by one of capacity n; zero or less, or the current capacity, changes
// nothing. Runs holding or awaiting a slot of the old gate keep using it.
void SetSubAgentConcurrencyLimit(int n);

}  // namespace lumect::agent
