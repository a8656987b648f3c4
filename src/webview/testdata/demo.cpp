// The demo program of the window and bridge tests: the demo page with a test bound object.
//
//   webview_demo [--web-bridge] [--data-dir DIR] [--simulate-drop PATH] [--cancel-dialogs]
//                [--export-pdf DOCUMENT OUT WIDTH]...
//
// The page's reports come out on standard output as "REPORT <key> <json>" lines. In the window,
// --simulate-drop sends an external drop of PATH through the web view's GTK drag signal once the
// page is ready, and --cancel-dialogs answers every file dialog with Cancel. Each --export-pdf
// turns the HTML file DOCUMENT into the PDF file OUT at WIDTH CSS pixels once the window runs,
// and reports "pdf-<n>" (n counting from 1) with "ok" or the error's text.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/process_threads.h"
#include "webview/app.h"
#include "webview/bridge.h"
#include "webview/pdf_export.h"

namespace lumect::webview::demo {
std::optional<std::string_view> DemoAsset(std::string_view path);
}

namespace {

using namespace lumect;
using lumect::base::Json;

std::mutex outMu;
void Print(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct PDFExport {
  std::string document;
  std::string out;
  double width = 0;
};

struct Settings {
  bool bridge = false;
  std::string dataDir;
  std::string dropPath;
  bool cancelDialogs = false;
  std::vector<PDFExport> exports;
};

// The widget of the given type under a widget, depth first.
GtkWidget* FindWidget(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = FindWidget(GTK_WIDGET(c->data), type);
  g_list_free(children);
  return found;
}

// An external drop through the drag signals the window listens to: the drop, then the data it
// asks for, as GTK delivers them. The selection data comes from a private selection that this
// process owns, which is how a test obtains one.
void SimulateDrop(const std::string& path) {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* view = nullptr;
  for (GList* t = tops; t && !view; t = t->next) {
    view = FindWidget(GTK_WIDGET(t->data), g_type_from_name("WebKitWebView"));
  }
  g_list_free(tops);
  if (!view) {
    Print("REPORT simulate-drop \"no web view\"");
    return;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string list = std::string(uri ? uri : "") + "\r\n";
  g_free(uri);
  GdkAtom selectionAtom = gdk_atom_intern_static_string("LUMECT_TEST_DROP");
  GtkClipboard* clipboard = gtk_clipboard_get(selectionAtom);
  static std::string held;
  held = list;
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_clipboard_set_with_data(
      clipboard, &target, 1,
      [](GtkClipboard*, GtkSelectionData* sel, guint, gpointer) {
        gtk_selection_data_set(sel, gdk_atom_intern_static_string("text/uri-list"), 8,
                               reinterpret_cast<const guchar*>(held.data()),
                               static_cast<gint>(held.size()));
      },
      nullptr, nullptr);
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"));
  if (!data) {
    Print("REPORT simulate-drop \"no selection data\"");
    return;
  }
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "drag-drop", nullptr, 40, 60, GDK_CURRENT_TIME, &handled);
  g_signal_emit_by_name(view, "drag-data-received", nullptr, 40, 60, data, 0u, GDK_CURRENT_TIME);
  gtk_selection_data_free(data);
}

gboolean CancelDialogs(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
      gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(tops);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  base::ProcessThreadsScope threads;
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--web-bridge") {
      settings.bridge = true;
    } else if (a == "--data-dir" && i + 1 < argc) {
      settings.dataDir = argv[++i];
    } else if (a == "--simulate-drop" && i + 1 < argc) {
      settings.dropPath = argv[++i];
    } else if (a == "--cancel-dialogs") {
      settings.cancelDialogs = true;
    } else if (a == "--export-pdf" && i + 3 < argc) {
      settings.exports.push_back({argv[i + 1], argv[i + 2], std::stod(argv[i + 3])});
      i += 3;
    } else {
      fmt::print(stderr, "unknown argument {}\n", a);
      return 2;
    }
  }

  auto runtimeHolder = std::make_shared<std::shared_ptr<webview::Runtime>>();
  auto binding = std::make_shared<webview::Binding>();
  auto runtime = [runtimeHolder] { return *runtimeHolder; };

  binding->Register("Echo", [](const Json& args) -> base::Result<Json> {
    return args.empty() ? Json(nullptr) : args[0];
  });
  binding->Register("Fail", [](const Json& args) -> base::Result<Json> {
    return base::Fail(base::Error(args.empty() ? "failed" : args[0].get<std::string>()));
  });
  binding->Register("Sleep", [](const Json& args) -> base::Result<Json> {
    int ms = args.empty() ? 0 : args[0].get<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Json(ms);
  });
  binding->Register("Emit", [runtime](const Json& args) -> base::Result<Json> {
    if (args.size() != 2 || !args[0].is_string()) return base::Failf("Emit takes a name and a value");
    runtime()->EventsEmit(args[0].get<std::string>(), args[1]);
    return Json(nullptr);
  });
  // Events from several threads at once; each carries a sequence number taken together with its
  // push, so the page can check that the order of pushing is the order of arrival.
  binding->Register("PushEvents", [runtime](const Json& args) -> base::Result<Json> {
    int threadCount = args.size() > 0 ? args[0].get<int>() : 4;
    int each = args.size() > 1 ? args[1].get<int>() : 50;
    auto rt = runtime();
    std::mutex mu;
    int next = 0;
    std::vector<std::thread> pushers;
    for (int t = 0; t < threadCount; ++t) {
      pushers.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          std::lock_guard lock(mu);
          rt->EventsEmit("demo:seq", Json{{"seq", next++}, {"thread", t}, {"i", i}});
        }
      });
    }
    for (auto& p : pushers) p.join();
    rt->EventsEmit("demo:seq-done", Json(next));
    return Json(next);
  });
  binding->Register("OpenFolder", [runtime](const Json&) -> base::Result<Json> {
    auto path = runtime()->OpenDirectoryDialog({.title = "Choose a folder"});
    if (!path) return base::Fail(path.error());
    return Json(*path);
  });
  binding->Register("SaveFile", [runtime](const Json&) -> base::Result<Json> {
    auto path = runtime()->SaveFileDialog(
        {.title = "Save", .defaultFilename = "demo.txt", .filters = {{"Text", "*.txt"}}});
    if (!path) return base::Fail(path.error());
    return Json(*path);
  });
  binding->Register("Quit", [runtime](const Json&) -> base::Result<Json> {
    runtime()->Quit();
    return Json(nullptr);
  });
  std::string dropPath = settings.dropPath;
  bool bridge = settings.bridge;
  binding->Register("Report", [dropPath, bridge](const Json& args) -> base::Result<Json> {
    if (args.size() != 2 || !args[0].is_string()) return base::Failf("Report takes a key and a value");
    std::string key = args[0].get<std::string>();
    Print(fmt::format("REPORT {} {}", key, base::Marshal(args[1])));
    if (key == "ready" && !dropPath.empty() && !bridge) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            SimulateDrop(*static_cast<std::string*>(p));
            return G_SOURCE_REMOVE;
          },
          new std::string(dropPath), [](gpointer p) { delete static_cast<std::string*>(p); });
    }
    return Json(nullptr);
  });

  webview::AppOptions app;
  app.title = "Lumect";
  app.assets = webview::demo::DemoAsset;
  app.binding = binding;
  app.dataDir = settings.dataDir;
  auto exports = settings.exports;
  app.startup = [runtimeHolder, exports](std::shared_ptr<webview::Runtime> rt) {
    *runtimeHolder = rt;
    Print("REPORT startup true");
    // Together, on threads of their own: each export waits for the main loop it runs on.
    for (size_t n = 0; n < exports.size(); ++n) {
      std::thread([e = exports[n], n] {
        auto doc = base::ReadFile(e.document);
        auto st = doc ? webview::ExportPDF(*doc, e.out, e.width) : base::Status(base::Fail(doc.error()));
        Print(fmt::format("REPORT pdf-{} {}", n + 1, base::Marshal(Json(st ? "ok" : st.error().Text()))));
      }).detach();
    }
  };
  app.domReady = [](std::shared_ptr<webview::Runtime>) { Print("REPORT dom-ready true"); };
  app.shutdown = [](std::shared_ptr<webview::Runtime>) { Print("REPORT shutdown true"); };

  base::Status st = base::Ok();
  if (settings.bridge) {
    webview::BridgeOptions options;
    if (const char* answer = std::getenv("LUMECT_BRIDGE_DIALOG_ANSWER")) options.dialogAnswer = answer;
    st = webview::RunBridge(std::move(app), std::move(options), std::cout);
  } else {
    if (settings.cancelDialogs) {
      gtk_init(nullptr, nullptr);
      g_timeout_add(100, CancelDialogs, nullptr);
    }
    st = webview::RunWindow(std::move(app));
  }
  if (!st) {
    fmt::print(stderr, "Error: {}\n", st.error().Text());
    return 1;
  }
  return 0;
}
