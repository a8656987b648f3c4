#include "webview/menu.h"

#include <mutex>
#include <thread>
#include <utility>

namespace lumect::webview {
namespace {

std::mutex menuMu;
std::function<void()> menuActions[2];

}  // namespace

void InstallMenuActions(std::function<void()> checkForUpdates, std::function<void()> settings) {
  std::lock_guard lock(menuMu);
  menuActions[kMenuCheckForUpdates] = std::move(checkForUpdates);
  menuActions[kMenuSettings] = std::move(settings);
}

bool RunMenuAction(int action) {
  std::function<void()> fn;
  {
    std::lock_guard lock(menuMu);
    if (action != kMenuCheckForUpdates && action != kMenuSettings) return false;
    fn = menuActions[action];
  }
  if (!fn) return false;
  std::thread(std::move(fn)).detach();
  return true;
}

}  // namespace lumect::webview
