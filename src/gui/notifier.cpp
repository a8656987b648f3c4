/*
 * Offers each desktop notification to the capture hook first and, in the desktop variant, passes
 * it to the native service only when the hook did not take it. A click travels the other way: the
 * native service calls a wrapper with the conversation id, and the wrapper starts the configured
 * handler on a task of its own.
 */
#include "gui/notifier.h"

#include "crash/crash.h"
#include "notifycapture/notifycapture.h"
#include "webview/notifications.h"

namespace lumect::gui {
namespace {

class CaptureNotifier final : public Notifier {
 public:
  void Send(const std::string&, const std::string& title, const std::string& body) override {
    (void)notifycapture::Record("desktop", title, body);
  }
  void Configure(std::function<void(const std::string&)>) override {}
};

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(std::shared_ptr<webview::Notifications> native)
      : native_(std::move(native)) {}

  void Send(const std::string& conversationID, const std::string& title,
            const std::string& body) override {
    // With capture on the notification is only recorded.
    if (notifycapture::Record("desktop", title, body)) return;
    native_->Send(conversationID, title, body);
  }

  void Configure(std::function<void(const std::string&)> onClick) override {
    // The click arrives on the bus thread, which must not wait for the conversation to load.
    native_->Configure([onClick = std::move(onClick)](const std::string& id) {
      // The task can outlive this call, so it holds its own copies of the handler and the id. An
      // empty handler starts no task.
      if (onClick) crash::SafeGo([onClick, id] { onClick(id); });
    });
  }

 private:
  std::shared_ptr<webview::Notifications> native_;
};

}  // namespace

std::shared_ptr<Notifier> NewCaptureNotifier() {
  return std::make_shared<CaptureNotifier>();
}

std::shared_ptr<Notifier> NewDesktopNotifier(std::string busAddress) {
  return std::make_shared<DesktopNotifier>(webview::Notifications::New(std::move(busAddress)));
}

}  // namespace lumect::gui
