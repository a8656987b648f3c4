// Records the model is built with whose full behaviour lives elsewhere: the notifier's settings.
// The prompt history and the slash-command usage counts come from their own headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tui/item.h"
#include "tui/prompt_history.h"
#include "tui/slash_suggest.h"
#include "ui/program.h"

namespace lumect::tui {

// When notifications go out: only while the interface has no focus, always, or never.
enum NotifyMode : int { NotifyOn = 0, NotifyAlways = 1, NotifyOff = 2 };

struct notifier {
  NotifyMode mode = NotifyOn;
  std::string directory;  // the folder the model was built for
  bool focused = false;   // the terminal reported focus
  config::NotificationConfig config;
};
std::shared_ptr<notifier> newNotifier(std::string directory);

}  // namespace lumect::tui
