/*
 * Limits concurrent runs with a counting semaphore that has a strict queue. A run enters through
 * gate, which tries for a free slot and otherwise waits with notices; the GateHandle it gets can
 * give the slot back and take it again. A freed slot goes to the head of the queue without
 * becoming free in between. The current semaphore can be swapped, while handles keep the one they
 * came from.
 */
#include "agent/subagents/subagent_gate.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "config/load.h"

namespace lumect::agent {

namespace {

void Notice(const NoticeSink& sink, const std::string& id, bool queued, std::string reason) {
  if (!sink) return;
  sink(MakeEvent(EventSubAgentUpdate,
                 SubAgentData{.ID = id, .Queued = queued, .QueuedReason = std::move(reason)}));
}

struct CurrentGate {
  std::mutex mu;
  std::shared_ptr<SubAgentSem> gate = std::make_shared<SubAgentSem>(defaultSubAgentLimit());
};

CurrentGate& Current() {
  static auto* current = new CurrentGate();  // runs may still pass it during exit
  return *current;
}

}  // namespace

// Zero or a negative capacity becomes 1, as no run could ever pass otherwise.
SubAgentSem::SubAgentSem(int capacity) : capacity_(std::max(capacity, 1)), free_(capacity_) {}

int SubAgentSem::Held() const {
  std::lock_guard lock(mu_);
  return capacity_ - free_;
}

size_t SubAgentSem::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool SubAgentSem::tryAcquire() {
  // waiters_ rises before a waiter joins the queue, so this also holds back newcomers during that
  // gap.
  if (waiters_.load() > 0) return false;
  std::lock_guard lock(mu_);
  if (!queue_.empty() || free_ == 0) return false;
  --free_;
  return true;
}

void SubAgentSem::release() {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    // The slot passes straight to the longest waiter, so a newcomer cannot overtake it.
    queue_.front()->granted = true;
    queue_.pop_front();
    // All waiters share cv_ and each checks its own flag; waking just one could wake the wrong
    // one.
    cv_.notify_all();
    return;
  }
  // The bound keeps a surplus release from raising free_ above the capacity.
  if (free_ < capacity_) ++free_;
}

base::Status SubAgentSem::acquire(const base::Context& ctx) {
  waiters_.fetch_add(1);
  struct Leave {
    std::atomic<int64_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{waiters_};
  if (auto err = ctx.Err()) return base::Fail(std::move(*err));
  Waiter me;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && free_ > 0) {
      --free_;
      return base::Ok();
    }
    // Points into this call's stack frame, so the entry must be gone before returning: release
    // pops it or the erase below removes it.
    queue_.push_back(&me);
  }
  // Registered outside the lock: a context that has already ended calls back at once.
  auto wake = ctx.OnCancel([this] {
    // Taking mu_ keeps the wake-up from falling between a waiter's check and its sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return me.granted || ctx.IsDone(); });
  // Checked before cancellation: a granted slot has already left the pool and would be lost if an
  // error were returned.
  if (me.granted) return base::Ok();
  std::erase(queue_, &me);
  lock.unlock();
  return base::Fail(*ctx.Err());
}

bool SubAgentSem::waitNotify(const base::Context& ctx, const std::string& id,
                             const NoticeSink& sink, const std::string& reason) {
  Notice(sink, id, true, reason);
  if (!acquire(ctx)) {
    Notice(sink, id, false, "queue canceled");
    return false;
  }
  Notice(sink, id, false, "capacity available");
  return true;
}

std::shared_ptr<GateHandle> SubAgentSem::gate(const base::Context& ctx, const std::string& id,
                                              NoticeSink sink) {
  if (!tryAcquire()) {
    const std::string reason =
        fmt::format("waiting for capacity — {} sub-agents already running", capacity_);
    if (!waitNotify(ctx, id, sink, reason)) return nullptr;
  }
  return std::make_shared<GateHandle>(shared_from_this(), id, std::move(sink));
}

bool GateHandle::yield() {
  if (!held_) return false;
  held_ = false;
  sem_->release();
  return true;
}

base::Status GateHandle::Reacquire(const base::Context& ctx) {
  if (held_) return base::Ok();
  if (!sem_->tryAcquire()) {
    const std::string reason =
        fmt::format("waiting for capacity to resume ({} sub-agents running)", sem_->limit());
    if (!sem_->waitNotify(ctx, id_, sink_, reason)) {
      if (auto err = ctx.Err()) return base::Fail(std::move(*err));
      return base::Failf("waiting for sub-agent capacity failed");
    }
  }
  held_ = true;
  return base::Ok();
}

int defaultSubAgentLimit() {
  if (int n = config::SubagentLimitFromEnv(); n > 0) return n;
  unsigned cpus = std::thread::hardware_concurrency();
  // Eight processors give 16; an unknown count, reported as 0, gives 2.
  return 2 * static_cast<int>(cpus == 0 ? 1 : cpus);
}

std::shared_ptr<SubAgentSem> CurrentSubAgentGate() {
  auto& c = Current();
  std::lock_guard lock(c.mu);
  return c.gate;
}

void SetSubAgentConcurrencyLimit(int n) {
  if (n <= 0) return;
  auto& c = Current();
  std::lock_guard lock(c.mu);
  if (c.gate->limit() == n) return;
  c.gate = std::make_shared<SubAgentSem>(n);
}

}  // namespace lumect::agent
