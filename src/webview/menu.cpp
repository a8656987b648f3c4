/*
 * Keeps two replaceable actions in a table indexed by item number, under a mutex shared by
 * installing and running.
 */
#include "webview/menu.h"

#include <mutex>
#include <utility>

#include "base/process_threads.h"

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
    // Copied under the lock, so an install that replaces the slot meanwhile leaves the started
    // action intact.
    fn = menuActions[action];
  }
  if (!fn) return false;
  base::StartOwnedThread(std::move(fn));
  return true;
}

}  // namespace lumect::webview
