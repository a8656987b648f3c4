// The desktop program: a window whose embedded web page holds the conversations.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/process_threads.h"
#include "cmd/Lumect/options.h"
#include "cmd/Lumect/page.h"
#include "config/paths.h"
#include "gui/startup.h"
#include "webview/app.h"
#include "webview/bridge.h"

int main(int argc, char** argv) {
  using namespace lumect;
  base::ProcessThreadsScope threads;
  base::IgnoreSigpipe();
  auto options = desktopapp::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    fmt::print(stderr, "Error: {}\n", options.error().Text());
    return 2;
  }
  // Configuration and provider are checked before any window is shown: a broken config.yaml
  // ends the program here with its message.
  auto parts = gui::PrepareStartup();
  if (!parts) {
    std::fputs(parts.error().c_str(), stderr);
    return 1;
  }

  webview::AppOptions app;
  app.title = "Lumect";
  app.aboutMessage = "AI coding assistant — version dev";
  app.assets = desktopapp::PageAsset;
  // The bound object; its methods come with the conversation backend.
  app.binding = std::make_shared<webview::Binding>();
  app.dataDir = (std::filesystem::path(config::StateDir()) / "webview").string();

  base::Status run = base::Ok();
  if (options->webBridge) {
    webview::BridgeOptions bridge;
    if (const char* answer = std::getenv("LUMECT_BRIDGE_DIALOG_ANSWER"))
      bridge.dialogAnswer = answer;
    run = webview::RunBridge(std::move(app), std::move(bridge), std::cout);
  } else {
    run = webview::RunWindow(std::move(app));
  }
  if (!run) {
    fmt::print(stderr, "Error: {}\n", run.error().Text());
    return 1;
  }
  // Closes the log file: records from here on go to standard error.
  base::SetDefaultLogger(base::Logger(base::StderrSink()));
  parts->log.reset();
  return 0;
}
