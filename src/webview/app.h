// The options of the desktop application: its window, its page and the bound object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webview/binding.h"
#include "webview/runtime.h"

namespace lumect::webview {

// The embedded page: a file's bytes by its path inside the built page folder ("index.html",
// "assets/index-3f2a.js"), or nullopt.
using Assets = std::function<std::optional<std::string_view>(std::string_view path)>;

using Hook = std::function<void(std::shared_ptr<Runtime>)>;

struct AppOptions {
  std::string title = "Lumect";
  int width = 1200;
  int height = 800;
  int minWidth = 800;
  int minHeight = 600;
  // Shown by the menu's About item.
  std::string aboutMessage;
  Assets assets;
  std::shared_ptr<const Binding> binding;
  // Called once the native side is ready and before the page loads (on the main thread), once
  // the page has loaded (on a task of its own), and when the application quits (on a task of its
  // own; the event loop returns after it).
  Hook startup;
  Hook domReady;
  Hook shutdown;
  // The page's persistent website data (localStorage) lives here; empty: nothing is kept.
  std::string dataDir;
  // External file drops go to the page's drop callback with absolute paths.
  bool fileDrop = true;
};

// Runs the window and its event loop on the calling thread (the process's main thread) until the
// application quits.
base::Status RunWindow(AppOptions options);

}  // namespace lumect::webview
