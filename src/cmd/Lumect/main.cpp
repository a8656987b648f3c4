// The desktop program: a window whose embedded web page holds the conversations.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/process_threads.h"
#include "cmd/Lumect/options.h"
#include "cmd/Lumect/page.h"
#include "config/paths.h"
#include "desktopcli/desktopcli.h"
#include "gui/desktop.h"
#include "gui/notifier.h"
#include "gui/pdf_exporter.h"
#include "gui/startup.h"
#include "webview/app.h"
#include "webview/bridge.h"

// The build's version text; a build without one shows "dev".
#ifndef LUMECT_DESKTOP_VERSION
#define LUMECT_DESKTOP_VERSION ""
#endif

namespace {

// Through the loopback bridge the export writes no file: the bridge records the document, the
// chosen path and the width, for a test to read back.
class BridgePDFExporter final : public lumect::gui::PDFExporter {
 public:
  explicit BridgePDFExporter(std::weak_ptr<lumect::webview::Runtime> rt) : rt_(std::move(rt)) {}
  lumect::base::Status Export(const std::string& document, const std::string& path,
                              double width) override {
    auto rt = rt_.lock();
    lumect::base::Json call = {{"document", document}, {"path", path}, {"width", width}};
    if (!rt || !lumect::webview::RecordBridgeCall(*rt, "ExportResponsePDF", std::move(call))) {
      return lumect::base::Failf("the bridge is closed");
    }
    return lumect::base::Ok();
  }

 private:
  std::weak_ptr<lumect::webview::Runtime> rt_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace lumect;
  base::ProcessThreadsScope threads;
  base::IgnoreSigpipe();
  auto options = desktopapp::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    fmt::print(stderr, "Error: {}\n", options.error().Text());
    return 2;
  }
  if (options->webBridge) {
    // The bridge's handler takes SIGINT and SIGTERM and shuts down as the page's Quit does.
    // Blocked before start-up's first thread (the memory watch, the conversation's tasks), which
    // inherits the mask: a signal that came before the handler is in place then waits for it
    // instead of ending the process without the shutdown that saves the conversations.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  // Configuration and provider are checked before any window is shown: a broken config.yaml
  // ends the program here with its message.
  auto parts = gui::PrepareStartup();
  if (!parts) {
    std::fputs(parts.error().c_str(), stderr);
    return 1;
  }

  // The installed program makes its bundled terminal program the user's `lumect` command. (A
  // held key repeats in GTK already: there is no per-program default to set for that here.)
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const char* home = std::getenv("HOME");
  if (!ec && home != nullptr && *home != '\0') {
    if (auto st = desktopcli::Install(exe.string(), home); !st) {
      base::LogWarn("command-line installation", {{"error", st.error().Text()}});
      parts->notices.push_back("Command-line installation: " + st.error().Text());
    }
  }

  const std::string version = LUMECT_DESKTOP_VERSION;
  auto desk = gui::NewDesktop(parts->provider, parts->registry, parts->env, parts->systemPrompt,
                              parts->cfg);
  desk->SetStartupInfo(version, parts->notices);
  desk->SetNotifier(gui::NewDesktopNotifier());

  webview::AppOptions app;
  app.title = "Lumect";
  app.width = 1200;
  app.height = 800;
  app.minWidth = 800;
  app.minHeight = 600;
  app.aboutMessage = "AI coding assistant — version " + (version.empty() ? "dev" : version);
  app.assets = desktopapp::PageAsset;
  app.fileDrop = true;
  auto binding = std::make_shared<webview::Binding>();
  desk->Bind(*binding);
  app.binding = binding;
  // The Desktop's own events go to the runtime the start-up hook hands it.
  const bool bridged = options->webBridge;
  app.startup = [desk, bridged](std::shared_ptr<webview::Runtime> rt) {
    desk->SetPDFExporter(
        bridged ? std::shared_ptr<gui::PDFExporter>(std::make_shared<BridgePDFExporter>(rt))
                : gui::NewWindowPDFExporter());
    desk->Startup(std::move(rt));
  };
  app.domReady = [desk](std::shared_ptr<webview::Runtime> rt) { desk->DomReady(std::move(rt)); };
  app.shutdown = [desk](std::shared_ptr<webview::Runtime> rt) { desk->Shutdown(std::move(rt)); };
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
