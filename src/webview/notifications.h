// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications). One notification per conversation: a newer one of the same
// conversation replaces the older one, and the service's "default" action (a click on the
// notification) hands the conversation id back.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumect::webview {

class Notifications {
 public:
  using ClickFunc = std::function<void(const std::string& conversationID)>;

  // Talks to the bus at busAddress, or to the session bus of the environment when it is empty.
  // Nothing connects before the first Send.
  static std::shared_ptr<Notifications> New(std::string busAddress = {});
  virtual ~Notifications() = default;

  // Replaces the click handler. It runs on the notifier's own thread and must not block.
  virtual void Configure(ClickFunc onClick) = 0;
  // Shows the notification; returns at once. A missing or failing service drops it silently.
  virtual void Send(const std::string& conversationID, const std::string& title,
                    const std::string& body) = 0;
};

}  // namespace lumect::webview
