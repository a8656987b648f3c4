/*
 * Implements a closable message queue shared between threads: one mutex covers both queue and
 * closed flag, so a send is either queued before the close or refused.
 */
#include "agent/session/mailbox.h"

namespace lumect::agent {

bool Mailbox::Send(InterAgentMessage msg) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (msg.Timestamp == base::WallTime{}) msg.Timestamp = base::RealClock().WallNow();
  queue_.push_back(std::move(msg));
  return true;
}

std::vector<InterAgentMessage> Mailbox::Drain() {
  std::lock_guard lock(mu_);
  std::vector<InterAgentMessage> out;
  // Swapping hands the messages over without copies.
  out.swap(queue_);
  return out;
}

bool Mailbox::HasMessages() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

void Mailbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool Mailbox::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace lumect::agent
