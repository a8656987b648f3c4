// The desktop window on GTK 3 and WebKitGTK 4.1.
//
// Threads: GTK and WebKit are used on the main thread only. The page's calls run on worker
// threads (calls.h) and their answers, the pushed events and the dialogs come back to the main
// thread through g_idle_add, which is safe from any thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/process_threads.h"
#include "webview/app.h"
#include "webview/assets.h"
#include "webview/calls.h"
#include "webview/event_queue.h"
#include "webview/menu.h"
#include "webview/protocol.h"

namespace lumect::webview {
namespace {

constexpr const char* kScheme = "lumect";
constexpr const char* kStartURL = "lumect://app/index.html";
// The name under which the page finds the message handler. The signal detail in RunWindow, after
// the "::", has to be the same word.
constexpr const char* kHandler = "lumect";

using Task = std::function<void()>;

// Runs fn on the main thread's loop, soon. Safe from any thread.
void PostToMain(Task fn) {
  // The task lives on the heap and belongs to the idle source, whose destroy function deletes it
  // after the run, and also when the source is removed without running. Tasks posted at this one
  // priority run in the order they were posted.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // One run for each post; returning CONTINUE would repeat the task on every turn of the
        // loop.
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(fn)), [](gpointer data) { delete static_cast<Task*>(data); });
}

struct Window;

// The runtime the hooks and the bound object keep. It holds the window weakly: a task that
// outlives the window finds it gone and does nothing.
class GtkRuntime final : public Runtime {
 public:
  // The main thread's id is kept so that the clipboard and dialog methods can tell whether they
  // are already on that thread.
  explicit GtkRuntime(std::weak_ptr<Window> window, std::thread::id mainThread)
      : window_(std::move(window)), mainThread_(mainThread) {}

  void EventsEmit(std::string name, base::Json value) override;
  base::Status BrowserOpenURL(std::string url) override;
  bool ClipboardSetText(std::string text) override;
  base::Result<std::string> OpenDirectoryDialog(DialogOptions options) override;
  base::Result<std::string> SaveFileDialog(DialogOptions options) override;
  void WindowShow() override;
  void WindowUnminimise() override;
  void Quit() override;

 private:
  // Blocks the calling worker until the user answers; an empty string means cancelled.
  base::Result<std::string> RunDialog(bool save, DialogOptions options);
  std::weak_ptr<Window> window_;
  std::thread::id mainThread_;
};

// The state of one window run. RunWindow holds the owning pointer while the main loop runs, so GTK
// callbacks may use a raw pointer to it; posted tasks and workers hold it weakly, apart from the
// shutdown task, which keeps it alive on purpose.
struct Window : std::enable_shared_from_this<Window> {
  AppOptions options;
  GtkWidget* window = nullptr;
  // Belongs to the window it is packed into. Set to null before that window is destroyed, which
  // tells late tasks there is no page left.
  WebKitWebView* view = nullptr;
  // The runtime points back weakly, so the two do not keep each other alive.
  std::shared_ptr<GtkRuntime> runtime;
  std::unique_ptr<EventQueue> queue;
  // Replies the page waits for, by call id, with the script context of the page that asked (a
  // reloaded page has a new one) (main thread only).
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::map<std::int64_t, PendingReply> replies;
  // Counts up over the whole run and is not reset by a page reload, so an old call's answer cannot
  // match a newer call.
  std::int64_t nextCallId = 1;
  // Set once by BeginShutdown and never cleared. Main thread only, hence no lock.
  bool shuttingDown = false;
  // Keeps the domReady hook to the first finished load; a reload finishes loading again.
  bool domReadyCalled = false;
  bool painted = false;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  // A native drop whose data was asked for (main thread only).
  bool dropPending = false;
  int dropX = 0;
  int dropY = 0;

  // Calls never answered still hold a reference to their reply and context; answered ones have
  // left the map already.
  ~Window() {
    for (auto& [id, pending] : replies) {
      webkit_script_message_reply_unref(pending.reply);
      g_object_unref(pending.context);
    }
  }

  void Deliver(std::vector<PageMessage>& batch) {
    // A drain posted before the teardown may run after it, when the view is gone.
    if (!view) return;
    // The messages are joined as text into one script: A and B become receive([A,B]), so the page
    // gets the batch in a single call and in order. If the page has not set up its receiver, the
    // && makes the script do nothing.
    std::string script = "window.__lumectRuntime&&window.__lumectRuntime.receive([";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i) script += ',';
      script += batch[i];
    }
    script += "]);";
    // The length is passed explicitly and no callback is given: the script's result is of no
    // interest.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Answers a call on the main thread; the reply goes back as the JSON text of protocol.h.
  void Answer(std::int64_t id, const base::Result<base::Json>& result) {
    auto it = replies.find(id);
    if (it == replies.end()) return;
    PendingReply pending = it->second;
    // Taken out of the map before it is released below; the destructor releases whatever is still
    // in there and would otherwise do it a second time.
    replies.erase(it);
    std::string text = EncodeReply(id, result);
    // The value has to belong to the context that asked, which after a reload is no longer the
    // context of the page on show.
    JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }

  void BeginShutdown() {
    // The close button, the menu, the keys, signals and the page's Quit all end up here; the first
    // one wins and the hook runs once.
    if (shuttingDown) return;
    shuttingDown = true;
    // The hook may wait for conversations to end, which may push events: it runs on a task of
    // its own so the main loop keeps delivering them, and the loop ends once it returns.
    auto self = shared_from_this();
    // The captured pointer keeps the window's state alive for as long as the hook takes.
    base::StartOwnedThread([self] {
      if (self->options.shutdown) self->options.shutdown(self->runtime);
      // Posted, because the loop has to be ended from the main thread and not from this task.
      PostToMain([] { gtk_main_quit(); });
    });
  }

  void HandleRuntimeCall(const Request& req);
};

std::string ArgText(const base::Json& args, size_t i) {
  // A missing argument and one of another type both give the empty string: for args [5], index 0
  // and index 1 return the same.
  if (i < args.size() && args[i].is_string()) return args[i].get<std::string>();
  return "";
}

// Serves the calls the page addresses to the runtime, on the main thread and without a worker.
// Each branch either sets the result or leaves it null, and all of them reach the one Answer at
// the end, so the page's promise is settled in every case.
void Window::HandleRuntimeCall(const Request& req) {
  base::Result<base::Json> result = base::Json(nullptr);
  if (req.runtime == "BrowserOpenURL") {
    auto st = runtime->BrowserOpenURL(ArgText(req.args, 0));
    if (!st) result = base::Fail(st.error());
  } else if (req.runtime == "ClipboardSetText") {
    // This runs on the main thread, so the text is set at once and the result tells whether it
    // worked.
    result = base::Json(runtime->ClipboardSetText(ArgText(req.args, 0)));
  } else if (req.runtime == "WindowShow") {
    runtime->WindowShow();
  } else if (req.runtime == "WindowUnminimise") {
    runtime->WindowUnminimise();
  } else if (req.runtime == "Quit") {
    // Only begins the shutdown: the hook runs on its own task, so the answer below still goes out
    // straight away.
    BeginShutdown();
  } else if (req.runtime == "FirstPaint") {
    // A reloaded page reports its first paint again; only the first is timed, from the creation of
    // this object.
    if (!painted) {
      painted = true;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - created);
      base::LogInfo("page painted", {{"ms", std::to_string(ms.count())}});
    }
  } else {
    result = base::Failf("unknown runtime call {}", req.runtime);
  }
  Answer(req.id, result);
}

// --- the custom scheme ---------------------------------------------------------------------

void ServeAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> name = AssetName(path ? path : "");
  std::optional<std::string_view> bytes;
  // A name that AssetName rejects and a program without an asset hook both end as "not found",
  // like a file that does not exist.
  if (name && self->options.assets) bytes = self->options.assets(*name);
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes are embedded in the program and live as long as it does: no copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string type(MimeType(*name));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response took references of their own, so ours are given up here.
  g_object_unref(response);
  g_object_unref(stream);
}

// --- calls from the page -------------------------------------------------------------------

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Anything but a string becomes empty text, which ParseRequest refuses, so one error path covers
  // both cases.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto req = ParseRequest(text ? text : "");
  g_free(text);
  if (!req) {
    // Nothing has been stored for this call yet, so the error goes straight to the reply and the
    // page's promise is rejected.
    webkit_script_message_reply_return_error_message(reply, req.error().Text().c_str());
    return TRUE;
  }
  // The page's own ids may repeat across reloads: the reply is kept under an id of ours.
  std::int64_t id = self->nextCallId++;
  // WebKit lends the reply and the context only for the length of this handler. The references
  // taken here let a worker's answer use them later; Answer or the destructor gives them back.
  self->replies[id] = {webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // From here on the request carries our id, which the worker hands back and Answer looks up.
  // Without this, call 1 of a reloaded page could be confused with call 1 of the page before.
  req->id = id;
  if (!req->runtime.empty()) {
    self->HandleRuntimeCall(*req);
    return TRUE;
  }
  // A call may outlast the window, so its answer must not keep the window alive or touch it once
  // it is gone.
  std::weak_ptr<Window> weak = self->weak_from_this();
  StartCall(self->options.binding, std::move(*req),
            [weak](std::int64_t callId, base::Result<base::Json> result) {
              // The result is moved into a task for the main thread, since the script engine may
              // not be used from the worker that produced it.
              PostToMain([weak, callId, result = std::move(result)] {
                if (auto w = weak.lock()) w->Answer(callId, result);
              });
            });
  return TRUE;
}

// --- file drops ----------------------------------------------------------------------------

// A drag that started outside the program: its files become a native drop. Drags inside the page
// have the web view as their source and stay the page's HTML drag and drop.
bool IsExternalFileDrag(GtkWidget* widget, GdkDragContext* context) {
  // GTK knows the source widget only for drags that began in this program; for one from outside it
  // is null.
  if (context && gtk_drag_get_source_widget(context) != nullptr) return false;
  GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
  // Without a context there is nothing to inspect, so the drop is accepted. The two handlers below
  // allow for a null context in the same way.
  if (!context) return true;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    // Atoms are interned, so equal names are the same atom and comparing them is enough.
    if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
  }
  (void)widget;
  return false;
}

gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                    gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (!self->options.fileDrop || !IsExternalFileDrag(widget, context)) return FALSE;
  // Set before the data is asked for, so that it is in place when the data arrives.
  self->dropPending = true;
  self->dropX = x;
  self->dropY = y;
  if (context) {
    // Only asks: the file list arrives later in OnDragDataReceived.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  // Keeps the web view's own drop handler from running as well, which would treat the files as an
  // ordinary web drop.
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void OnDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                        GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Data asked for while the pointer moves is WebKit's, to tell the page what is dragged.
  if (!self->dropPending) return;
  // Cleared first, so one drop takes one delivery of data and the next delivery is left to WebKit
  // again.
  self->dropPending = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (selection) {
    const guchar* bytes = gtk_selection_data_get_data(selection);
    gint length = gtk_selection_data_get_length(selection);
    // GTK reports a failed transfer with a negative length, which must not reach the cast to
    // size_t.
    if (bytes && length > 0) {
      paths = PathsFromUriList(
          std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    }
  }
  // Tells the source whether the drop was used. The FALSE says it must not delete its data, since
  // the files are only read and not moved.
  if (context) gtk_drag_finish(context, !paths.empty(), FALSE, time);
  // The data may come with no position; then the one remembered at the drop is used. A drop at
  // exactly 0,0 gets the same values either way.
  if (x == 0 && y == 0) {
    x = self->dropX;
    y = self->dropY;
  }
  if (!paths.empty()) self->queue->Push(EncodeDrop(x, y, paths));
}

// --- navigation ----------------------------------------------------------------------------

// The window shows the embedded page only: a link or a script that would take the view elsewhere
// (or open a window) is refused, so outside content never runs with the page's bound object.
// Links to open go through BrowserOpenURL.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those on responses, are left to WebKit's default by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string_view target = uri ? uri : "";
  if (target.starts_with("lumect://app/") || target == "about:blank") return FALSE;
  base::LogWarn("refused a navigation away from the page", {{"uri", target}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- window life ---------------------------------------------------------------------------

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // The signal comes for every stage of a load; only the end of the first one counts.
  if (event != WEBKIT_LOAD_FINISHED || self->domReadyCalled) return;
  self->domReadyCalled = true;
  if (!self->options.domReady) return;
  // The hook and the runtime are copied, so the task needs nothing from the window's state. On a
  // thread of its own the hook may also open dialogs, which the main thread cannot.
  auto hook = self->options.domReady;
  auto runtime = self->runtime;
  base::StartOwnedThread([hook, runtime] { hook(runtime); });
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->BeginShutdown();
  return TRUE;  // the window goes once the shutdown hook returned
}

void AddMenuItem(GtkWidget* menu, const char* label, guint key, GdkModifierType mods,
                 std::function<void()> action) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  if (key) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    // This only draws the key beside the label. The web view handles the editing keys itself, and
    // Quit and Settings are bound through the accelerator group in BuildHeaderBar.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
  }
  // A C signal can carry only a pointer, so the action goes on the heap; the closure's destroy
  // function deletes it together with the item.
  auto* fn = new std::function<void()>(std::move(action));
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer d) { (*static_cast<std::function<void()>*>(d))(); }),
      fn, [](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); },
      GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// The header bar's menu: the program's Settings and Check for Updates items, the standard edit
// entries (the web view itself answers their keys) and About and Quit.
void BuildHeaderBar(const std::shared_ptr<Window>& self) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), self->options.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  std::weak_ptr<Window> weak = self;
  // Makes an action for one editing command. The commands are string constants, so keeping the
  // bare pointer is enough.
  auto edit = [weak](const char* command) {
    return [weak, command] {
      if (auto w = weak.lock(); w && w->view) {
        webkit_web_view_execute_editing_command(w->view, command);
      }
    };
  };
  auto ctrl = GDK_CONTROL_MASK;
  auto ctrlShift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  // Menu actions are looked up when the item is chosen, so a page that installs newer ones needs
  // no new menu.
  AddMenuItem(menu, "_Settings…", GDK_KEY_comma, ctrl, [] { RunMenuAction(kMenuSettings); });
  AddMenuItem(menu, "Check for _Updates…", 0, GdkModifierType(0),
              [] { RunMenuAction(kMenuCheckForUpdates); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  AddMenuItem(menu, "_Undo", GDK_KEY_z, ctrl, edit(WEBKIT_EDITING_COMMAND_UNDO));
  AddMenuItem(menu, "_Redo", GDK_KEY_z, ctrlShift, edit(WEBKIT_EDITING_COMMAND_REDO));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  AddMenuItem(menu, "Cu_t", GDK_KEY_x, ctrl, edit(WEBKIT_EDITING_COMMAND_CUT));
  AddMenuItem(menu, "_Copy", GDK_KEY_c, ctrl, edit(WEBKIT_EDITING_COMMAND_COPY));
  AddMenuItem(menu, "_Paste", GDK_KEY_v, ctrl, edit(WEBKIT_EDITING_COMMAND_PASTE));
  AddMenuItem(menu, "Paste and _Match Style", GDK_KEY_v, GdkModifierType(ctrlShift),
              edit(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT));
  AddMenuItem(menu, "_Delete", 0, GdkModifierType(0), edit("Delete"));
  AddMenuItem(menu, "Select _All", GDK_KEY_a, ctrl, edit(WEBKIT_EDITING_COMMAND_SELECT_ALL));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  AddMenuItem(menu, "_About", 0, GdkModifierType(0), [weak] {
    auto w = weak.lock();
    if (!w) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", w->options.title.c_str());
    if (!w->options.aboutMessage.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                               w->options.aboutMessage.c_str());
    }
    // The dialog destroys itself on any response. It is shown without a nested loop, so events
    // keep flowing meanwhile.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
  AddMenuItem(menu, "_Quit", GDK_KEY_q, ctrl, [weak] {
    if (auto w = weak.lock()) w->BeginShutdown();
  });
  // The menu is a popup outside the window's widget tree, so showing the window later does not
  // show its items.
  gtk_widget_show_all(menu);
  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  // The title bar has to be in place before the window is realized, which is why this function is
  // called before the window is shown.
  gtk_window_set_titlebar(GTK_WINDOW(self->window), bar);

  // Quit's key works wherever the focus is.
  GtkAccelGroup* accel = gtk_accel_group_new();
  // The closure owns this weak pointer and deletes it when it goes; the callback thus does nothing
  // for a window that is gone.
  auto* quit = new std::weak_ptr<Window>(weak);
  GClosure* closure = g_cclosure_new(
      G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer d) -> gboolean {
        if (auto w = static_cast<std::weak_ptr<Window>*>(d)->lock()) w->BeginShutdown();
        return TRUE;
      }),
      quit, [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<Window>*>(d); });
  gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, closure);
  GClosure* settings = g_cclosure_new(
      G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) -> gboolean {
        // Without an installed action the key counts as unhandled and can go on to the focused
        // widget.
        return RunMenuAction(kMenuSettings) ? TRUE : FALSE;
      }),
      nullptr, nullptr);
  gtk_accel_group_connect(accel, GDK_KEY_comma, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, settings);
  gtk_window_add_accel_group(GTK_WINDOW(self->window), accel);
  g_object_unref(accel);
}

WebKitWebContext* NewContext(const std::string& dataDir) {
  WebKitWebsiteDataManager* data = nullptr;
  // Without a folder the page's storage lives in memory only and ends with the program.
  if (dataDir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string cache = (std::filesystem::path(dataDir) / "cache").string();
    // The cache gets a subfolder of its own: for "/d" the data is under "/d" and the cache under
    // "/d/cache".
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

}  // namespace

// --- the runtime ---------------------------------------------------------------------------

void GtkRuntime::EventsEmit(std::string name, base::Json value) {
  // May be called from any thread: encoding happens on the caller's and the queue brings the text
  // to the main thread. Once the window is gone the event is dropped.
  if (auto w = window_.lock()) w->queue->Push(EncodeEvent(name, value));
}

base::Status GtkRuntime::BrowserOpenURL(std::string url) {
  // The only failure the caller sees. Success means the address was acceptable, not that a browser
  // opened; a failed start is just logged.
  if (auto st = CheckOpenableURL(url); !st) return st;
  // The platform opener with one full address; it takes no "--", which is why a leading "-" was
  // refused above.
  base::StartOwnedThread([url = std::move(url)] {
    base::Command cmd;
    cmd.argv = {"xdg-open", url};
    auto proc = base::Process::Start(std::move(cmd));
    if (!proc) {
      base::LogWarn("opening an address", {{"error", proc.error().Text()}});
      return;
    }
    (void)proc->Wait();
  });
  return base::Ok();
}

bool GtkRuntime::ClipboardSetText(std::string text) {
  auto set = [text = std::move(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return false;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks the clipboard manager to keep the text, so that it can outlast this program.
    gtk_clipboard_store(clipboard);
    return true;
  };
  // On the main thread the true outcome is returned. From another thread the work is posted, and
  // true only means that the window still existed at that moment.
  if (std::this_thread::get_id() == mainThread_) return set();
  if (window_.expired()) return false;
  PostToMain([set = std::move(set)] { (void)set(); });
  return true;
}

void GtkRuntime::WindowShow() {
  std::weak_ptr<Window> weak = window_;
  PostToMain([weak] {
    if (auto w = weak.lock(); w && w->window) gtk_window_present(GTK_WINDOW(w->window));
  });
}

void GtkRuntime::WindowUnminimise() {
  std::weak_ptr<Window> weak = window_;
  PostToMain([weak] {
    if (auto w = weak.lock(); w && w->window) gtk_window_deiconify(GTK_WINDOW(w->window));
  });
}

void GtkRuntime::Quit() {
  std::weak_ptr<Window> weak = window_;
  // BeginShutdown reads and sets a flag that has no lock, so it is reached through the main loop.
  PostToMain([weak] {
    if (auto w = weak.lock()) w->BeginShutdown();
  });
}

base::Result<std::string> GtkRuntime::OpenDirectoryDialog(DialogOptions options) {
  return RunDialog(false, std::move(options));
}

base::Result<std::string> GtkRuntime::SaveFileDialog(DialogOptions options) {
  return RunDialog(true, std::move(options));
}

base::Result<std::string> GtkRuntime::RunDialog(bool save, DialogOptions options) {
  // The wait below would stop the very loop that has to show the dialog and deliver its answer, so
  // the call is refused here instead of hanging.
  if (std::this_thread::get_id() == mainThread_) {
    return base::Failf("a dialog cannot be opened from the main thread");
  }
  // Shared because the task and the dialog's handler both need it, and because a Task must be
  // copyable while a promise is not.
  auto answer = std::make_shared<std::promise<base::Result<std::string>>>();
  auto future = answer->get_future();
  std::weak_ptr<Window> weak = window_;
  PostToMain([weak, save, options = std::move(options), answer] {
    auto w = weak.lock();
    // Checked when the task runs, since the window may have closed between the request and this
    // moment.
    if (!w || !w->window || w->shuttingDown) {
      answer->set_value(base::Failf("the window is closed"));
      return;
    }
    GtkFileChooserAction action =
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    const char* title =
        options.title.empty() ? (save ? "Save" : "Open Folder") : options.title.c_str();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, GTK_WINDOW(w->window), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.defaultDirectory.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
    }
    if (save && !options.defaultFilename.empty()) {
      gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
    }
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // A shared pointer on the heap, owned by the signal closure. It is emptied once the answer has
    // been given, which is the mark the destroy function below goes by.
    auto* held = new std::shared_ptr<std::promise<base::Result<std::string>>>(answer);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& promise =
              *static_cast<std::shared_ptr<std::promise<base::Result<std::string>>>*>(data);
          // Stays empty for Cancel, for a closed dialog and for a choice without a local path; the
          // caller sees all three as cancelled.
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = file;
              g_free(file);
            }
          }
          if (promise) {
            promise->set_value(path);
            // Destroying the dialog next runs the closure's destroy function, which answers any
            // promise still held; a second set_value would throw.
            promise.reset();
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held,
        [](gpointer data, GClosure*) {
          auto* p = static_cast<std::shared_ptr<std::promise<base::Result<std::string>>>*>(data);
          // A dialog destroyed without an answer (the window went) counts as cancelled.
          if (*p) (*p)->set_value(std::string());
          delete p;
        },
        GConnectFlags(0));
    // Destroyed with the window, which answers it as cancelled.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
  });
  // A window that is gone before it could show the dialog answers nothing: the wait looks for
  // that rather than blocking the worker for good.
  while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
    if (window_.expired()) return base::Failf("the window is closed");
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::Failf("the window is closed");
  }
}

// --- the run -------------------------------------------------------------------------------

base::Status RunWindow(AppOptions options) {
  // The checking form returns false without a display, where plain gtk_init would end the program.
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Failf("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  if (!options.dataDir.empty()) {
    std::error_code ec;
    // A folder that already exists is no error; ec is set only if it cannot be made.
    std::filesystem::create_directories(options.dataDir, ec);
    if (ec) return base::Failf("website data folder {}: {}", options.dataDir, ec.message());
  }
  auto self = std::make_shared<Window>();
  self->options = std::move(options);
  self->runtime = std::make_shared<GtkRuntime>(self, std::this_thread::get_id());
  std::weak_ptr<Window> weak = self;
  // The queue calls this on whichever thread pushed, so it only posts. The drain and the delivery
  // then happen on the main thread.
  self->queue = std::make_unique<EventQueue>([weak] {
    PostToMain([weak] {
      if (auto w = weak.lock()) {
        w->queue->Drain([&w](std::vector<PageMessage>& batch) { w->Deliver(batch); });
      }
    });
  });

  WebKitWebContext* context = NewContext(self->options.dataDir);
  // The scheme has to be known before the first load. The raw pointer stays valid because this
  // function holds the window's state until the loop has ended.
  webkit_web_context_register_uri_scheme(context, kScheme, ServeAsset, self.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of a custom scheme do not count as a secure origin by default, and some web features are
  // kept from such pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a listener.
  g_signal_connect(content, "script-message-with-reply-received::lumect",
                   G_CALLBACK(OnScriptMessage), self.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);

  // The context and the content manager can only be given at construction, hence g_object_new with
  // properties.
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), self->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window), self->options.width, self->options.height);
  gtk_widget_set_size_request(self->window, self->options.minWidth, self->options.minHeight);
  BuildHeaderBar(self);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "delete-event", G_CALLBACK(OnDelete), self.get());
  g_signal_connect(self->view, "load-changed", G_CALLBACK(OnLoadChanged), self.get());
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(self->view, "drag-drop", G_CALLBACK(OnDragDrop), self.get());
  g_signal_connect(self->view, "drag-data-received", G_CALLBACK(OnDragDataReceived), self.get());

  // Runs on the main thread before the page loads and before the loop starts, so a dialog opened
  // directly from this hook is refused.
  if (self->options.startup) self->options.startup(self->runtime);
  webkit_web_view_load_uri(self->view, kStartURL);
  gtk_widget_show_all(self->window);
  gtk_widget_grab_focus(GTK_WIDGET(self->view));
  // SIGINT and SIGTERM quit as the window's close button does: the shutdown hook runs and the
  // page's data is written out.
  auto onSignal = +[](gpointer data) -> gboolean {
    // GLib delivers the signal through the main loop and not inside a signal handler, so ordinary
    // code may run here.
    static_cast<Window*>(data)->BeginShutdown();
    // The source stays installed, so a second signal during the shutdown lands here and is
    // ignored, and the removal after the loop still finds it.
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, onSignal, self.get());
  guint sigterm = g_unix_signal_add(SIGTERM, onSignal, self.get());
  // Returns after the shutdown hook has finished and its posted gtk_main_quit has run.
  gtk_main();
  g_source_remove(sigint);
  g_source_remove(sigterm);

  // From here on pushes are dropped, and the null view makes a drain that was already posted do
  // nothing. Both come before the widgets are destroyed.
  self->queue->Close();
  self->view = nullptr;
  // Takes the view with it, and a dialog still open, whose waiting worker then gets its answer as
  // cancelled.
  gtk_widget_destroy(self->window);
  self->window = nullptr;
  // Let the web process and the pending idle tasks settle.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return base::Ok();
}

}  // namespace lumect::webview
