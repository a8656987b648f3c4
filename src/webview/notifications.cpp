/*
 * Shows desktop notifications over D-Bus and reports clicks on them by conversation. The first
 * Send starts a thread that connects to the bus and runs a main loop; each Send then posts its
 * work there. Replies and signals arrive on that same thread, so the id maps need no lock, while
 * the posted work and the click handler have one each. Destruction posts a quit, joins the thread
 * and only then frees the loop and its context.
 */
#include "webview/notifications.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"

namespace lumect::webview {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Lumect";

// The bus work runs on a thread of its own with its own main context, so that it needs neither
// the window's loop nor the page's threads: replies and the service's signals arrive there.
class DBusNotifications final : public Notifications {
 public:
  explicit DBusNotifications(std::string address) : address_(std::move(address)) {}

  ~DBusNotifications() override {
    // Without a Send there is no thread, loop or context to release.
    if (!thread_.joinable()) return;
    // Posted so that it runs inside the loop: a quit made before g_main_loop_run has begun would
    // be lost.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // The handler is looked up at each click, so a replacement also applies to notifications already
  // on screen.
  void Configure(ClickFunc onClick) override {
    std::lock_guard lock(mu_);
    onClick_ = std::move(onClick);
  }

  void Send(const std::string& conversationID, const std::string& title,
            const std::string& body) override {
    start();
    // The strings are captured by value because the work runs after Send has returned.
    post([this, id = conversationID, title, body] { notify(id, title, body); });
  }

 private:
  void start() {
    // Concurrent first Sends wait here until ctx_ and loop_ are set, which post relies on.
    std::call_once(started_, [this] {
      ctx_ = g_main_context_new();
      loop_ = g_main_loop_new(ctx_, FALSE);
      thread_ = std::thread([this] {
        // Must come before connect: GDBus delivers signals and replies to the context that is the
        // thread's default when the subscription or call is made.
        g_main_context_push_thread_default(ctx_);
        connect();
        g_main_loop_run(loop_);
        if (bus_ != nullptr) {
          g_dbus_connection_signal_unsubscribe(bus_, actionSub_);
          g_dbus_connection_signal_unsubscribe(bus_, closedSub_);
          g_dbus_connection_close_sync(bus_, nullptr, nullptr);
          g_object_unref(bus_);
          bus_ = nullptr;
        }
        // Replies still queued free their data.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
      });
    });
  }

  // The work goes through a queue under our own lock: GLib's hand-over orders it too, but with
  // locks the thread sanitizer cannot see. The bus thread drains the context before it ends, so
  // no invocation outlives this object.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(postMu_);
      posted_.push_back(std::move(fn));
    }
    // One invocation is queued per post, but the first to run takes all the waiting work. After
    // two quick posts it may run both, and the second then finds an empty queue.
    g_main_context_invoke(
        ctx_,
        [](gpointer self) -> gboolean {
          static_cast<DBusNotifications*>(self)->runPosted();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void runPosted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(postMu_);
      work.swap(posted_);
    }
    // Runs without postMu_, so work may post again.
    for (auto& fn : work) fn();
  }

  // A private connection: nothing else in the process shares its life or its exit-on-close.
  void connect() {
    GError* err = nullptr;
    // The session's bus as the session announces it; never an autolaunched one, which would
    // outlive the program.
    std::string address = address_;
    // An address given to the constructor wins, then DBUS_SESSION_BUS_ADDRESS, then an existing
    // socket in the runtime directory: /run/user/1000 gives unix:path=/run/user/1000/bus. A
    // variable that is set but empty still ends the search.
    if (address.empty()) {
      if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr) {
        address = env;
      } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr) {
        std::string socket = std::string(run) + "/bus";
        if (::access(socket.c_str(), F_OK) == 0) address = "unix:path=" + socket;
      }
    }
    if (!address.empty()) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    }
    if (bus_ == nullptr) {
      // err stays null when no address was found, hence the fallback text. bus_ stays null too,
      // which turns each later notify into a no-op.
      base::LogWarn("desktop notifications unavailable",
                    {{"error", err != nullptr ? err->message : "no session bus"}});
      if (err != nullptr) g_error_free(err);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // Only the service's own signals count: the sender is its name's owner.
    actionSub_ = g_dbus_connection_signal_subscribe(bus_, kService, kInterface, "ActionInvoked",
                                                    kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &DBusNotifications::onAction, this, nullptr);
    closedSub_ = g_dbus_connection_signal_subscribe(
        bus_, kService, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &DBusNotifications::onClosed, this, nullptr);
  }

  // Carries the conversation from a Notify call to its reply. notify allocates it and onNotified
  // frees it.
  struct Pending {
    DBusNotifications* self;
    std::string conversation;
  };

  void notify(const std::string& conversation, const std::string& title, const std::string& body) {
    if (bus_ == nullptr) return;
    // Zero asks for a new notification; a known id replaces the one on screen. If the service
    // answered 7 for a conversation, its next message passes 7.
    uint32_t replaces = 0;
    if (auto it = idOf_.find(conversation); it != idOf_.end()) replaces = it->second;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are pairs of key and label. "default" is the key sent for a click on the
    // notification itself, and onAction accepts no other.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The call takes over the floating parameters, which in turn consume both builders, so nothing
    // is freed here.
    g_dbus_connection_call(bus_, kService, kPath, kInterface, "Notify",
                           g_variant_new("(susssasa{sv}i)", kAppName, replaces, "", title.c_str(),
                                         body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           &DBusNotifications::onNotified, new Pending{this, conversation});
  }

  static void onNotified(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply == nullptr) {
      // No service, or it refused: the notification is dropped.
      g_error_free(err);
      return;
    }
    uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    auto& self = *p->self;
    // Drops the reverse entry of the previous id: going from 7 to 9 removes 7 before 9 is stored.
    // If the service kept 7, the entry is erased and written back below.
    if (auto old = self.idOf_.find(p->conversation); old != self.idOf_.end()) {
      self.conversationOf_.erase(old->second);
    }
    self.idOf_[p->conversation] = id;
    self.conversationOf_[id] = p->conversation;
  }

  static void onAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
    auto& self = *static_cast<DBusNotifications*>(data);
    // g_variant_get needs a format that matches the value, so a signal of another shape is
    // ignored.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    uint32_t id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the string from params, so action is not freed.
    g_variant_get(params, "(u&s)", &id, &action);
    if (std::string_view(action) != "default") return;
    auto it = self.conversationOf_.find(id);
    // An id without an entry, such as another program's notification, is ignored.
    if (it == self.conversationOf_.end()) return;
    ClickFunc handler;
    {
      std::lock_guard lock(self.mu_);
      // Copied so that the handler runs without mu_ and may itself call Configure. It runs on the
      // bus thread, so a slow one delays later notifications and signals.
      handler = self.onClick_;
    }
    if (handler) handler(it->second);
  }

  static void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
    auto& self = *static_cast<DBusNotifications*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
    uint32_t id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    auto it = self.conversationOf_.find(id);
    if (it == self.conversationOf_.end()) return;
    // Goes first because its key is read through the iterator that the next line invalidates. With
    // both entries gone, the conversation's next message starts a new notification.
    self.idOf_.erase(it->second);
    self.conversationOf_.erase(it);
  }

  const std::string address_;
  std::once_flag started_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex postMu_;
  std::deque<std::function<void()>> posted_;
  // Used on the bus thread only.
  GDBusConnection* bus_ = nullptr;
  guint actionSub_ = 0, closedSub_ = 0;
  // The two maps mirror each other and change together: this one finds the id to replace, the
  // other finds the conversation a signal belongs to.
  std::map<std::string, uint32_t> idOf_;
  std::map<uint32_t, std::string> conversationOf_;

  std::mutex mu_;  // guards onClick_
  ClickFunc onClick_;
};

}  // namespace

// Nothing connects until the first Send; an empty address leaves the choice of bus to connect.
std::shared_ptr<Notifications> Notifications::New(std::string busAddress) {
  return std::make_shared<DBusNotifications>(std::move(busAddress));
}

}  // namespace lumect::webview
