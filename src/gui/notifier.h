// The native notifications of the desktop program, as the bound object needs them: a
// notification is a conversation id, a title and a body, and a click on one hands the id back.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumect::gui {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; called on a task of its own, may block.
  virtual void Send(const std::string& conversationID, const std::string& title,
                    const std::string& body) = 0;
  // The handler of a click on a notification that carries a conversation id.
  virtual void Configure(std::function<void(const std::string& conversationID)> onClick) = 0;
};

// With LUMECT_VERIFY_NOTIFICATIONS set each notification is recorded there with the kind
// "desktop"; otherwise it is dropped. Nothing is ever clicked.
std::shared_ptr<Notifier> NewCaptureNotifier();

// The system's notifications (the freedesktop service on the session bus, or the bus at
// busAddress), one per conversation; a click selects the conversation. Capture as above replaces
// showing them.
std::shared_ptr<Notifier> NewDesktopNotifier(std::string busAddress = {});

}  // namespace lumect::gui
