// The loopback bridge: the same page and the same bound object served to a browser on
// 127.0.0.1, so the page can be driven by a test as a person uses it. Started only by an explicit
// flag. The WebSocket needs the random token of the printed address and the page's own Origin,
// and serves one page at a time. The native facilities are doubles: dialogs answer a set path,
// the opener and the clipboard are recorded, drops are injected by a test call.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "webview/app.h"
#include "webview/runtime.h"

namespace lumect::webview {

struct BridgeOptions {
  // What every dialog answers until the page's test call changes it; "" is a cancelled dialog.
  std::string dialogAnswer;
};

class Bridge {
 public:
  // Listens on a free port of 127.0.0.1 and runs the startup hook.
  static base::Result<std::unique_ptr<Bridge>> Start(AppOptions options, BridgeOptions bridge = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "http://127.0.0.1:<port>/?token=<token>": the page's address.
  std::string Url() const;
  int Port() const;
  std::string Token() const;
  // The runtime the hooks get, for code that pushes events from outside the page.
  std::shared_ptr<Runtime> GetRuntime() const;
  // Blocks until the application quits (the page's Quit, Runtime::Quit or Stop) and the shutdown
  // hook returned.
  void Wait();
  // Runs the shutdown hook (once) and stops serving.
  void Stop();

  struct State;

 private:
  explicit Bridge(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Records a call of a native facility the bridge stands in for (the PDF export, say) under kind,
// for the page's "TestRecorded" to show; false when rt is not a bridge's runtime.
bool RecordBridgeCall(Runtime& rt, const std::string& kind, base::Json value);

// `--web-bridge`: starts the bridge, writes its address as one line to out, and serves until the
// application quits or the process gets SIGINT or SIGTERM.
base::Status RunBridge(AppOptions options, BridgeOptions bridge, std::ostream& out);

}  // namespace lumect::webview
