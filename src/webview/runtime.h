// What the program may do with its window and the page: the context the hooks receive and keep.
// The window implements it on GTK; the loopback bridge implements it with recording doubles.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lumect::webview {

struct FileFilter {
  std::string name;     // "PDF document"
  std::string pattern;  // "*.pdf"
};

struct DialogOptions {
  std::string title;
  std::string defaultDirectory;  // empty: the toolkit's choice
  std::string defaultFilename;   // save dialog only
  std::vector<FileFilter> filters;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Sends a named event with one JSON value to the page. Callable from any thread; never blocks
  // and never calls back into the caller; events reach the page in the order they were emitted.
  virtual void EventsEmit(std::string name, base::Json value) = 0;
  // Opens an address (http, https or mailto) in the default browser.
  virtual base::Status BrowserOpenURL(std::string url) = 0;
  // Sets the clipboard text; false when there is no clipboard.
  virtual bool ClipboardSetText(std::string text) = 0;
  // The native dialogs. Called from a worker thread (never the main thread); they block until the
  // user answers. A cancelled dialog gives "".
  virtual base::Result<std::string> OpenDirectoryDialog(DialogOptions options) = 0;
  virtual base::Result<std::string> SaveFileDialog(DialogOptions options) = 0;
  virtual void WindowShow() = 0;
  virtual void WindowUnminimise() = 0;
  // Ends the application: the shutdown hook runs, then the event loop returns.
  virtual void Quit() = 0;
};

}  // namespace lumect::webview
