// The inbox every agent session owns: an unbounded queue of messages from other agents, drained
// by the receiver at its step boundaries. A closed inbox refuses new messages; what it already
// holds can still be drained.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace lumect::agent {

struct InterAgentMessage {
  std::string SenderID;
  std::string Content;
  base::WallTime Timestamp{};  // stamped on sending when zero
  bool Final = false;
  // Sent by one of the receiver's own children (message_parent), whatever its name says.
  bool FromChild = false;
};

class Mailbox {
 public:
  // False when closed.
  bool Send(InterAgentMessage msg);
  // Every waiting message in sending order; the inbox is empty afterwards.
  std::vector<InterAgentMessage> Drain();
  bool HasMessages() const;
  void Close();
  bool IsClosed() const;

 private:
  mutable std::mutex mu_;
  std::vector<InterAgentMessage> queue_;
  bool closed_ = false;
};

inline std::shared_ptr<Mailbox> NewMailbox() {
  return std::make_shared<Mailbox>();
}

}  // namespace lumect::agent
