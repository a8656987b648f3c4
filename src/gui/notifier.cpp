#include "gui/notifier.h"

#include "notifycapture/notifycapture.h"

namespace lumect::gui {
namespace {

class CaptureNotifier final : public Notifier {
 public:
  void Send(const std::string&, const std::string& title, const std::string& body) override {
    // The native service shows the notification here when capture is off.
    (void)notifycapture::Record("desktop", title, body);
  }
  void Configure(std::function<void(const std::string&)>) override {}
};

}  // namespace

std::shared_ptr<Notifier> NewCaptureNotifier() {
  return std::make_shared<CaptureNotifier>();
}

}  // namespace lumect::gui
