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
#include "webview/app.h"
#include "webview/bridge.h"

namespace {

using namespace lumect;

// Opens "Lumect.log" in the log folder as the default logger; on failure records keep going to
// standard error.
std::shared_ptr<base::LogSink> OpenLog() {
  std::error_code ec;
  std::string dir = config::LogDir();
  std::filesystem::create_directories(dir, ec);
  if (ec) return nullptr;
  auto sink = base::OpenLogFile((std::filesystem::path(dir) / "Lumect.log").string());
  if (!sink) return nullptr;
  return *sink;
}

}  // namespace

int main(int argc, char** argv) {
  base::ProcessThreadsScope threads;
  base::IgnoreSigpipe();
  auto options = desktopapp::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    fmt::print(stderr, "Error: {}\n", options.error().Text());
    return 2;
  }
  if (auto sink = OpenLog()) base::SetDefaultLogger(base::Logger(sink));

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
  return 0;
}
