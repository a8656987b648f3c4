/*
 * Collects messages under one lock and wakes the delivering thread once per batch: the push that
 * sets scheduled_ wakes it, and later pushes join that batch until Drain clears the flag.
 */
#include "webview/event_queue.h"

#include <utility>

namespace lumect::webview {

EventQueue::EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void EventQueue::Push(PageMessage message) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_.push_back(std::move(message));
    if (!scheduled_) {
      scheduled_ = true;
      wake = true;
    }
  }
  // Called after the lock is released, so a wake that reaches back into the queue cannot deadlock.
  if (wake) wake_();
}

void EventQueue::Drain(const std::function<void(std::vector<PageMessage>&)>& deliver) {
  std::vector<PageMessage> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    // Cleared before delivering, so a push made by deliver itself schedules another drain.
    scheduled_ = false;
  }
  if (!batch.empty()) deliver(batch);
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  pending_.clear();
}

}  // namespace lumect::webview
