// The desktop program's native services as the bound object uses them: notifications through a
// notification service on a private session bus, and the self-update of an installed folder
// from a loopback release feed.
#include <fcntl.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/file.h"
#include "desktopcli/build_identity.h"
#include "desktopcli/elf_test_util.h"
#include "gui/desktop.h"
#include "gui/notifier.h"
#include "gui/test_fixture.h"
#include "tests/support/scoped_env.h"
#include "update/archive_test_util.h"
#include "update/feed_test_util.h"
#include "update/release.h"
#include "webview/runtime.h"

namespace lumect::gui::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Polls on the caller's thread for about 20 seconds (2000 rounds of 10 ms, plus the time ok()
// takes). The extra call at the end covers a condition that became true during the last sleep.
bool soonTrue(const std::function<bool()>& ok) {
  for (int i = 0; i < 2000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

// --- notifications -------------------------------------------------------------------------------

// A private bus (a dbus-daemon of the test's own) and a notification service on it that records
// every Notify and can click a notification.
class NotificationService {
 public:
  // Holds copies of the Notify arguments that the tests look at. Icon, hints and timeout are read
  // from the message but not kept.
  struct Call {
    std::string app, summary, body;
    uint32_t replaces = 0;
    std::vector<std::string> actions;
  };

  // Starts the bus, then a thread that serves on it, and returns once run() has reported success
  // or failure or 20 seconds have passed. Callers must ask Ready() before relying on the service.
  // The context and loop are created before the thread because run() uses them at once.
  NotificationService() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so a report that came before this line is not
    // missed.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return owned_ || failed_; });
  }
  // Tears down in the reverse order of use: stop the loop, join the thread, and only then free
  // what run() was working with. The bus goes down after the join because run() closes its
  // connections on the way out.
  ~NotificationService() {
    // The quit is queued as a source on the loop's own context and runs inside the loop. A direct
    // g_main_loop_quit() from here could come before g_main_loop_run() and be lost, since running
    // the loop sets it going again.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Needs no lock: the address is set before the thread starts and does not change afterwards.
  const std::string& Address() const { return address_; }
  bool Ready() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // Returns a copy made under the lock, so a test can index into it while the service thread goes
  // on recording.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Emits ActionInvoked from the service's own connection, or from a stranger's.
  void Invoke(uint32_t id, const std::string& action, bool stranger = false) {
    // Both connections send the same path, interface, signal and arguments; only the sender's
    // unique bus name differs. That is what lets a test tell whether the receiver looks at who
    // sent the signal.
    GDBusConnection* from = stranger ? other_ : conn_;
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    // Emitting only queues the message; the flush waits until it has been written to the bus.
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

 private:
  // GDBus checks incoming calls against this description before it hands them on, so the argument
  // types here must stay in step with the format string that onCall() unpacks.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";

  // Opens a new connection on each call, where the g_bus_get functions would hand out a shared
  // one. The service and the stranger therefore get different unique names. Errors are not
  // collected; failure shows as a null result.
  GDBusConnection* connect() {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // Body of the service thread: connect, register the object, claim the name, report the outcome,
  // then serve until the destructor quits the loop.
  void run() {
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered. Without this push they would go to the global default context, which this loop
    // does not run, and Notify would go unanswered.
    g_main_context_push_thread_default(ctx_);
    conn_ = connect();
    other_ = connect();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationService::onCall, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name taken
    // already finds the object there. A registration id of 0 means failure.
    bool ok = conn_ != nullptr && other_ != nullptr &&
              g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                                info->interfaces[0], &vtable, this, nullptr,
                                                nullptr) != 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ok = r != nullptr;
      if (r != nullptr) g_variant_unref(r);
    }
    {
      // Publishes the outcome under the lock. conn_ and other_ were set earlier on this thread, so
      // a test that has seen Ready() return true can use them through Invoke().
      std::lock_guard lock(mu_);
      owned_ = ok;
      failed_ = !ok;
    }
    cv_.notify_all();
    // Runs after a failed setup too, so the destructor can stop and join the thread in the same
    // way in both cases.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    for (GDBusConnection* c : {conn_, other_}) {
      // Either connection may be null if connect() failed.
      if (c == nullptr) continue;
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  // Runs on the service thread for each method call. It records a Notify and answers with the
  // notification's id, which the caller can pass back later to replace that notification.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto& self = *static_cast<NotificationService*>(data);
    if (std::string_view(method) != "Notify") return;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    int32_t timeout = 0;
    // The "&s" values point into params and are not freed. The "as" iterator and the "@a{sv}"
    // hints are handed over to this function, hence the free and unref below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    // Copies the borrowed strings, which live only as long as params. The actions are filled in
    // next, from a flat list that alternates key and label, such as "default", "Open".
    Call call{app, summary, body, replaces, {}};
    const gchar* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) call.actions.push_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    uint32_t id = 0;
    {
      std::lock_guard lock(self.mu_);
      // A replacement keeps its id; a new notification takes the next number. The first Notify
      // with replaces 0 gets 1, a second with replaces 1 gets 1 again, and next_ stays at 1.
      // Counting starts at 1 because 0 stands for replacing nothing.
      id = replaces != 0 ? replaces : ++self.next_;
      self.calls_.push_back(std::move(call));
    }
    // The answer goes out after the call is stored, so a client that has its id can count on the
    // call being in calls_.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Written by run() and closed there; conn_ owns the service name, other_ plays the stranger.
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* other_ = nullptr;
  // Guards the two startup flags and the recorded calls, which the service thread writes and the
  // test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  // A separate failure flag lets the constructor stop waiting at once when setup fails, instead of
  // sitting out the full 20 seconds.
  bool owned_ = false, failed_ = false;
  uint32_t next_ = 0;
  std::vector<Call> calls_;
};

class NativeNotificationsTest : public DesktopTest {};

TEST_F(NativeNotificationsTest, AFinishedBackgroundConversationIsNotifiedAndAClickBringsItForward) {
  NotificationService service;
  ASSERT_TRUE(service.Ready()) << "no private session bus (dbus-daemon)";
  auto window = std::make_shared<FakeWindow>(rec_);
  auto d = Make(window, NewDesktopNotifier(service.Address()));
  auto p = TwoConversations();

  // Conversation A is in the background because B is the selected one, as the selection check
  // further down confirms.
  p.a->emit("agent:done");
  ASSERT_TRUE(soonTrue([&] { return service.Calls().size() == 1; }));
  auto first = service.Calls()[0];
  EXPECT_EQ(first.app, "Lumect");
  EXPECT_EQ(first.summary, "Lumect");
  EXPECT_EQ(first.body, "Conversation finished");
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_THAT(first.actions, ElementsAre("default", "Open"));
  // The next one of the same conversation replaces it.
  p.a->emit("agent:done");
  ASSERT_TRUE(soonTrue([&] { return service.Calls().size() == 2; }));
  // 1 is the id the service gave the first notification, so the notifier must have remembered it
  // for this conversation.
  EXPECT_EQ(service.Calls()[1].replaces, 1u);
  // Sending a notification does not move the selection; that takes a click.
  EXPECT_EQ(d->GetConversationSelection().at("key"), p.keyB);

  // A stranger's signal and another action do nothing; the service's "default" selects it.
  service.Invoke(1, "default", true);
  // Each of these two signals is wrong in one point only: the first has the right id and action
  // but a foreign sender, the second the right sender but another action.
  service.Invoke(1, "dismiss");
  // That nothing happens cannot be polled for, so the test gives a wrong reaction a fixed time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window->shown, 0);
  service.Invoke(1, "default");
  ASSERT_TRUE(soonTrue([&] { return window->shown == 1; }));
  EXPECT_EQ(window->unminimised, 1);
  EXPECT_EQ(d->GetConversationSelection().at("key"), p.keyA);
}

TEST_F(NativeNotificationsTest, CaptureRecordsAndShowsNothing) {
  NotificationService service;
  ASSERT_TRUE(service.Ready());
  const std::string capture = home_.Root() + "/notifications.jsonl";
  // Set before the notifier is created and still in force when Send() runs.
  testsupport::ScopedEnv env("LUMECT_VERIFY_NOTIFICATIONS", capture);
  auto notifier = NewDesktopNotifier(service.Address());
  notifier->Send("aaaa", "Lumect", "Conversation needs attention");
  // Read straight after Send() with no polling, so the record has to be complete in the file by
  // the time Send() returns.
  EXPECT_EQ(base::ReadFile(capture).value_or(""),
            "{\"Kind\":\"desktop\",\"Title\":\"Lumect\",\"Body\":"
            "\"Conversation needs attention\"}\n");
  // A missing service drops notifications without a word.
  auto nowhere = NewDesktopNotifier("unix:path=" + home_.Root() + "/no-bus");
  {
    // The outer setting still applies here. Unless it is turned off, Send() would write to the
    // capture file and never try the missing bus.
    testsupport::ScopedEnv off("LUMECT_VERIFY_NOTIFICATIONS", nullptr);
    nowhere->Send("aaaa", "Lumect", "Conversation finished");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Covers the captured notification as well: it went to the file and did not reach the running
  // service.
  EXPECT_TRUE(service.Calls().empty());
}

// --- self-update ---------------------------------------------------------------------------------

class DesktopUpdateTest : public DesktopTest {
 protected:
  // Lays out an installed folder, opt/Lumect, with fake ELF files for the desktop and terminal
  // programs. The "old" and "new" endings leave the ELF part alike but make the bytes differ, so a
  // test can tell from the content which version is in place.
  DesktopUpdateTest() {
    opt_ = fs::path(home_.Root()) / "opt";
    installed_ = opt_ / "Lumect";
    oldApp_ = desktopcli::FakeElf(desktopcli::kDesktopMainPackage) + "old";
    desktopcli::WriteFakeElf((installed_ / "lumect-cli").string(),
                             desktopcli::kTerminalMainPackage);
    std::ofstream(installed_ / "Lumect", std::ios::binary) << oldApp_;
    fs::permissions(installed_ / "Lumect", fs::perms(0755));
    newApp_ = desktopcli::FakeElf(desktopcli::kDesktopMainPackage) + "new";
    newCli_ = desktopcli::FakeElf(desktopcli::kTerminalMainPackage) + "new";
    exe_ = (installed_ / "Lumect").string();
    // The hook is stored here and runs when a test makes its Desktop. The lookup reads exe_ each
    // time it is called, so a test can point it elsewhere by assigning exe_.
    beforeStartup_ = [this](Desktop& d) {
      d.SetExecutableLookup([this]() -> base::Result<std::string> { return exe_; });
      d.SetStartupInfo("1.0.0", {});
    };
  }

  // Returns the bytes of a freshly written archive. The counter gives each one its own file name,
  // so several can be built in one test.
  std::string archive(const std::vector<update::TestEntry>& entries) {
    std::string tgz = home_.Root() + "/release-" + std::to_string(++n_) + ".tar.gz";
    EXPECT_TRUE(update::WriteTestArchive(tgz, entries, true));
    return *base::ReadFile(tgz);
  }
  std::string goodArchive() {
    return archive({{"Lumect/", "", AE_IFDIR, 0755},
                    {"Lumect/Lumect", newApp_, AE_IFREG, 0755},
                    {"Lumect/lumect-cli", newCli_, AE_IFREG, 0755}});
  }
  // Publishes v2.0.0 with the desktop archive (served unless content is empty) under its feed
  // record (by default the content's).
  void publish(const std::string& content, std::string record = {}) {
    // An empty content leaves served empty too, so the caller must then pass a record and set up
    // the download route itself. A record given along with content replaces the true one, which is
    // how a test makes the feed disagree with the file.
    const std::string name = update::DesktopArchiveName("v2.0.0", update::kArch);
    std::string served = content.empty() ? "" : site_.Serve("v2.0.0", name, content);
    // The entry also lists a second archive beside the desktop one, so the updater has to pick its
    // own out of several.
    site_.SetFeed("[" +
                  update::FeedEntry("v2.0.0", "2026-03-01T00:00:00Z",
                                    (record.empty() ? served : record) + "," +
                                        update::FileRecord(fmt::format(
                                            "lumect-2.0.0-linux-{}.tar.gz", update::kArch))) +
                  "]");
  }
  // The statuses pushed until one in a final phase arrived.
  std::vector<base::Json> statusesUntilDone() {
    // Rebuilds the list on each poll and stops at "ready", "error" or "current". After a timeout
    // it returns whatever has arrived, so callers check the last phase. The recorder must be
    // cleared between two checks, or the final status of the first would end the second wait at
    // once.
    std::vector<base::Json> out;
    soonTrue([&] {
      out.clear();
      for (const auto& e : rec_->Named("update:status")) out.push_back(e.value);
      if (out.empty()) return false;
      std::string phase = out.back()["phase"];
      return phase == "ready" || phase == "error" || phase == "current";
    });
    return out;
  }
  // Sorted because directory order is unspecified. A dot sorts before "L", so a hidden staging
  // folder comes first and "Lumect" after it.
  std::vector<std::string> besideInstalled() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(opt_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  update::FeedSite site_;
  fs::path opt_, installed_;
  std::string exe_, oldApp_, newApp_, newCli_;
  int n_ = 0;
};

TEST_F(DesktopUpdateTest, ChecksDownloadsInstallsAndCleansUpAtTheNextStart) {
  // A slow download, written in parts, shows its progress at most every 150 ms.
  const std::string content = goodArchive();
  const std::string name = update::DesktopArchiveName("v2.0.0", update::kArch);
  // Written by hand because publish() is called below with no content and so has no record of its
  // own to use.
  std::string record = fmt::format(R"({{"name":"{}","sha256":"{}","size":{}}})", name,
                                   base::Sha256Hex(content), content.size());
  site_.Http().On("GET", fmt::format("/releases/v2.0.0/{}", name), [content](const auto&) {
    testsupport::ScriptedResponse r;
    r.headers.Set("Content-Type", "application/octet-stream");
    r.headers.Set("Content-Length", std::to_string(content.size()));
    r.chunked = false;
    // Rounding up gives at most four parts: 1000 bytes make parts of 251, 251, 251 and 247. The
    // first goes out at once and the others after 200 ms each, longer than the 150 ms between
    // reports, so progress has time to show.
    const size_t part = content.size() / 4 + 1;
    for (size_t at = 0; at < content.size(); at += part) {
      r.stream.push_back({content.substr(at, part), std::chrono::milliseconds(at ? 200 : 0)});
    }
    return r;
  });
  publish("", record);
  auto window = std::make_shared<FakeWindow>(rec_);
  auto d = Make(window);
  // Before any check there is nothing to install, and asking for it is an error, not a quit.
  EXPECT_EQ(d->QuitToInstallUpdate().error().Text(), kNothingReady);

  // Returns while the work is still going on; the outcome is read from the statuses pushed later.
  ASSERT_TRUE(d->CheckDesktopUpdates());
  // A second check while this one runs changes nothing.
  ASSERT_TRUE(d->CheckDesktopUpdates());
  auto statuses = statusesUntilDone();
  ASSERT_FALSE(statuses.empty());
  ASSERT_EQ(statuses.back()["phase"], "ready") << statuses.back().dump();
  EXPECT_EQ(statuses.front()["phase"], "checking");
  EXPECT_EQ(statuses.front()["current"], "1.0.0");
  EXPECT_EQ(statuses.front()["message"], kUpdateChecking);
  std::vector<base::Json> progress;
  for (const auto& s : statuses) {
    if (s["phase"] == "downloading") progress.push_back(s);
  }
  ASSERT_GE(progress.size(), 3u);  // the phase change, then the reports
  // The total is already known when the download phase begins, before the first byte is counted.
  EXPECT_EQ(progress[0]["received"], 0);
  EXPECT_EQ(progress[0]["total"], static_cast<int64_t>(content.size()));
  EXPECT_EQ(progress[0]["latest"], "v2.0.0");
  int64_t last = 0;
  for (size_t i = 1; i < progress.size(); ++i) {
    // Since last starts at 0, the first report must already show some bytes, and each later one
    // must show more than the one before.
    EXPECT_GT(progress[i]["received"].get<int64_t>(), last);
    last = progress[i]["received"];
    EXPECT_GT(progress[i]["bytesPerSecond"].get<double>(), 0);
  }
  EXPECT_EQ(statuses.back()["received"], static_cast<int64_t>(content.size()));
  EXPECT_EQ(statuses.back()["total"], static_cast<int64_t>(content.size()));
  EXPECT_EQ(statuses.back()["secondsRemaining"], 0);
  EXPECT_EQ(statuses.back()["message"], kUpdateReady);
  // Nothing is installed before the user chooses to.
  EXPECT_EQ(*base::ReadFile(exe_), oldApp_);
  // Two entries are expected beside each other: the staging folder with the unpacked update, and
  // the installed folder. Its name is kept for the checks after the installation.
  auto beside = besideInstalled();
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_TRUE(beside[0].starts_with(".lumect-update-") && beside[0].ends_with(".noindex"));

  ASSERT_TRUE(d->QuitToInstallUpdate());
  EXPECT_EQ(window->quits, 1);
  EXPECT_EQ(*base::ReadFile(exe_), newApp_);
  EXPECT_EQ(*base::ReadFile((installed_ / "lumect-cli").string()), newCli_);
  // The replaced program is moved into the same staging folder and stays there until the next
  // start.
  EXPECT_EQ(*base::ReadFile((opt_ / beside[0] / "previous.disabled" / "Lumect").string()), oldApp_);
  // The first Desktop has to be shut down and released before Make() can stand for the next start
  // of the program.
  d->Shutdown(nullptr);
  desk_.reset();

  // The next start removes what the installation left.
  rec_->Clear();
  // The folder is checked right after Make() returns, so the clean-up has to be finished by the
  // end of startup.
  Make(window);
  EXPECT_THAT(besideInstalled(), ElementsAre("Lumect"));
}

TEST_F(DesktopUpdateTest, RefusedDownloadsLeaveTheInstalledProgramAlone) {
  const std::string name = update::DesktopArchiveName("v2.0.0", update::kArch);
  // The publishing step is a function because each case sets a new feed and must do so just before
  // its own check.
  struct Case {
    std::string what;
    std::function<void()> publish;
    std::string want;
  } cases[] = {
      {"a wrong digest",
       [&] {
         std::string content = goodArchive();
         // Size and form of the digest are right, 64 hex digits, so only the comparison with the
         // downloaded bytes can fail.
         publish(content, fmt::format(R"({{"name":"{}","sha256":"{}","size":{}}})", name,
                                      std::string(64, 'a'), content.size()));
       },
       "download SHA-256 mismatch"},
      {"an oversized asset",
       [&] {
         // One byte above 512 MiB, that is 536870913. Only the record claims this size; the served
         // archive stays small.
         publish(goodArchive(), fmt::format(R"({{"name":"{}","sha256":"{}","size":{}}})", name,
                                            std::string(64, 'a'), 512LL * 1024 * 1024 + 1));
       },
       // The feed's own check refuses it before any download.
       "invalid public release asset metadata"},
      {"a parent entry",
       [&] {
         // A valid program comes first, so the refusal has to come from the second entry, whose
         // path climbs out of the Lumect folder.
         publish(archive({{"Lumect/Lumect", newApp_, AE_IFREG, 0755},
                          {"Lumect/../escaped", "x", AE_IFREG, 0644}}));
       },
       "unsafe app archive path: \"Lumect/../escaped\""},
      {"a link out of the staging folder",
       [&] {
         publish(archive({{"Lumect/lib", "", AE_IFLNK, 0777, "../../outside"},
                          {"Lumect/Lumect", newApp_, AE_IFREG, 0755}}));
       },
       "unsupported app archive entry"},
      {"a foreign executable",
       [&] {
         // The file has the right name and mode but is a shell script, so the archive unpacks and
         // the check of the program itself refuses it.
         publish(archive({{"Lumect/Lumect", "#!/bin/sh\n", AE_IFREG, 0755},
                          {"Lumect/lumect-cli", newCli_, AE_IFREG, 0755}}));
       },
       "app does not support this machine: not an ELF file"},
  };
  // One Desktop goes through all the cases, which also shows that a failed update does not block
  // the next check.
  auto d = Make(std::make_shared<FakeWindow>(rec_));
  for (const auto& c : cases) {
    // Without this the "error" status of the previous case would end the wait before the new check
    // had run.
    rec_->Clear();
    c.publish();
    ASSERT_TRUE(d->CheckDesktopUpdates());
    auto statuses = statusesUntilDone();
    ASSERT_FALSE(statuses.empty()) << c.what;
    EXPECT_EQ(statuses.back()["phase"], "error") << c.what;
    EXPECT_EQ(statuses.back()["message"], c.want) << c.what;
    EXPECT_EQ(*base::ReadFile(exe_), oldApp_) << c.what;
    // No staging folder may remain after a refusal, whether it came before the download or after
    // unpacking.
    EXPECT_THAT(besideInstalled(), ElementsAre("Lumect")) << c.what;
    EXPECT_FALSE(fs::exists(opt_ / "escaped")) << c.what;
    EXPECT_FALSE(fs::exists(home_.Root() + "/outside")) << c.what;
    EXPECT_EQ(d->QuitToInstallUpdate().error().Text(), kNothingReady) << c.what;
  }
}

TEST_F(DesktopUpdateTest, ADevelopmentBuildAndAnUpToDateProgram) {
  // This path lies outside the installed folder. A newer release is on offer, so the check fails
  // on where the program runs from and not for want of an update.
  exe_ = home_.Root() + "/build/src/Lumect";
  publish(goodArchive());
  auto d = Make(std::make_shared<FakeWindow>(rec_));
  ASSERT_TRUE(d->CheckDesktopUpdates());
  auto statuses = statusesUntilDone();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["phase"], "error");
  EXPECT_EQ(statuses.back()["message"], kRunInstalled);

  rec_->Clear();
  // With no releases in the feed the same path gives "current": where the program runs from
  // matters only once there is something to install.
  site_.SetFeed("[]");
  ASSERT_TRUE(d->CheckDesktopUpdates());
  statuses = statusesUntilDone();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["phase"], "current");
  EXPECT_EQ(statuses.back()["message"], kUpdateCurrent);
  EXPECT_EQ(d->GetDesktopUpdateStatus().Phase, "current");
}

TEST_F(DesktopUpdateTest, TheStartupCheckAnnouncesANewerRelease) {
  // Without asynchronous updates the refreshed result is shown at once.
  fs::create_directories(home_.ConfigDir());
  // Must be written before Make(), so that the setting is in place when the program starts.
  std::ofstream(home_.ConfigDir() + "/config.yaml") << "async_updates: false\n";
  publish(goodArchive());
  auto d = Make(std::make_shared<FakeWindow>(rec_));
  d->DomReady(nullptr);
  d->DomReady(nullptr);  // at most once per run
  std::vector<std::string> phases;
  ASSERT_TRUE(soonTrue([&] {
    phases.clear();
    for (const auto& e : rec_->Named("update:status")) phases.push_back(e.value["phase"]);
    return !phases.empty() && phases.back() == "available";
  }));
  // A second startup check would push another "checking", so the exact list shows that the
  // repeated DomReady() started none.
  EXPECT_THAT(phases, ElementsAre("checking", "available"));
  auto status = d->GetDesktopUpdateStatus();
  // The release keeps the "v" of its tag, while the running version is shown as it was given to
  // SetStartupInfo().
  EXPECT_EQ(status.Latest, "v2.0.0");
  EXPECT_EQ(status.Current, "1.0.0");
  EXPECT_EQ(status.Message, kUpdateAvailable);
  // Nothing was downloaded.
  EXPECT_THAT(besideInstalled(), ElementsAre("Lumect"));
}

// Reads the real desktop binary, where the update tests use fake ELF files. Both rely on the same
// package name, so a program built without it would be caught here.
TEST(BuildIdentityTest, TheDesktopProgramCarriesItsIdentity) {
  auto id = desktopcli::ReadElfIdentity(LUMECT_DESKTOP_BINARY);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->mainPackage, desktopcli::kDesktopMainPackage);
  EXPECT_EQ(id->machine, desktopcli::ElfMachine(update::kArch));
}

// --- the menu -----------------------------------------------------------------------------------

TEST_F(DesktopUpdateTest, TheMenuItemsOpenTheViewsOfTheirActions) {
  site_.SetFeed("[]");
  // Switching the start-up check off leaves the menu's check working.
  fs::create_directories(home_.ConfigDir());
  std::ofstream(home_.ConfigDir() + "/config.yaml") << "enable_updates: false\n";
  std::function<void()> check, settings;
  std::mutex mu;
  int installs = 0;
  // Wraps the fixture's hook instead of replacing it, so the executable lookup and version stay
  // set. The old hook is captured by value; through a reference, first would be the new hook and
  // call itself without end.
  beforeStartup_ = [&, first = beforeStartup_](Desktop& d) {
    first(d);
    d.SetMenuInstaller([&](std::function<void()> c, std::function<void()> s) {
      // The installer may be called on another thread, so it takes the lock, and the test polls
      // the count under the same lock.
      std::lock_guard lock(mu);
      check = std::move(c);
      settings = std::move(s);
      ++installs;
    });
  };
  auto d = Make(std::make_shared<FakeWindow>(rec_));
  // A reload of the page installs the actions again.
  d->DomReady(nullptr);
  d->DomReady(nullptr);
  ASSERT_TRUE(soonTrue([&] {
    std::lock_guard lock(mu);
    return installs == 2;
  }));
  rec_->Clear();
  // Called without the lock, as both expected installs have arrived and check is not assigned
  // again.
  check();
  auto statuses = statusesUntilDone();
  // One click opens the updates view once and also runs a check to its end, although
  // enable_updates is false.
  EXPECT_EQ(rec_->Named("settings:updates").size(), 1u);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["phase"], "current");
  settings();
  EXPECT_TRUE(rec_->WaitFor("settings:open"));
}

}  // namespace
}  // namespace lumect::gui::testing
