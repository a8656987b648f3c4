/*
 * Checks how the client mode picks its server URL, applies notification and palette settings, and
 * ends a turn when the server is gone. The settings tests call the functions directly on a model
 * with a fake session. The last test uses a real WebSocket listener and client, with a fake clock
 * so that reconnection waits take no real time.
 */
#include "cmd/lumect/connect_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "remote/client.h"
#include "remote/transport.h"
#include "tests/support/fake_agent_session.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tui/construct.h"
#include "tui/model/model.h"
#include "tui/screen/notifications.h"

namespace lumect::cli {
namespace {

// A fresh model on a fake session; tests that compare modes or palettes start from its defaults.
tui::model RemoteModel() {
  return tui::NewRemote(std::make_shared<testsupport::FakeAgentSession>(), "remote", "remote",
                        "1.0", "/srv/app", true);
}

// --notify against the configuration's notifications switch: only an absent flag lets the
// switch turn notifications off.
TEST(ConnectSettings, NotifyModeFromFlagAndConfiguration) {
  testsupport::TempHome home;
  struct Case {
    std::string flag;
    std::optional<bool> enabled;
    tui::NotifyMode want;
  };
  // Any flag text other than the empty one overrides the switch, even an unknown word: "sometimes"
  // with the switch off still gives NotifyOn. With an empty flag, an unset switch acts like true.
  for (const Case& c : {
           Case{"always", false, tui::NotifyAlways},
           Case{"off", true, tui::NotifyOff},
           Case{"", false, tui::NotifyOff},
           Case{"", std::nullopt, tui::NotifyOn},
           Case{"", true, tui::NotifyOn},
           Case{"on", false, tui::NotifyOn},
           Case{"sometimes", false, tui::NotifyOn},
       }) {
    SCOPED_TRACE("--notify=" + c.flag);
    // A new model for each case, so a mode set by one case cannot satisfy the next.
    tui::model m = RemoteModel();
    config::Config cfg;
    cfg.Notifications.Enabled = c.enabled;
    applyConnectSettings(m, c.flag, &cfg);
    EXPECT_EQ(m.notifier->mode, c.want);
  }
  // Without a configuration the model keeps its own mode, whatever the flag says.
  tui::model m = RemoteModel();
  applyConnectSettings(m, "off", nullptr);
  EXPECT_EQ(m.notifier->mode, tui::NotifyOn);
}

TEST(ConnectSettings, PaletteOnlyWhenAColourOrSyntaxThemeIsSet) {
  testsupport::TempHome home;
  // Taken from a separate model, as the reference for what stays when no colour is configured.
  const tui::theme::ColorPalette detected = RemoteModel().theme.Palette;

  config::Config verbOnly;
  verbOnly.Palette.ActionVerb = "Brewing";
  tui::model m = RemoteModel();
  applyConnectSettings(m, "", &verbOnly);
  EXPECT_EQ(m.theme.Palette, detected) << "a verb alone keeps the detected theme";

  config::Config primaryOnly;
  primaryOnly.Palette.Colors.Primary = "#123456";
  primaryOnly.Palette.ActionVerb = "Brewing";
  applyConnectSettings(m, "", &primaryOnly);
  EXPECT_EQ(m.theme.Palette.Colors.Primary, "#123456");
  // The configured palette replaces the detected one as a whole; colours it leaves out are not
  // filled in from the detected theme.
  EXPECT_EQ(m.theme.Palette.Colors.Secondary, "") << "the configured values as they stand";
  EXPECT_EQ(m.theme.Palette.ActionVerb, "Brewing");

  config::Config preset;
  preset.Palette.Preset = "ocean";
  preset.Palette.DoneVerb = "Docked";
  applyConnectSettings(m, "", &preset);
  // The expected palette is the preset with the configured verb laid over it. Since m still
  // carries the primaryOnly settings, comparing whole palettes also checks that they do not
  // linger.
  tui::theme::ColorPalette want = tui::theme::PresetPalette("ocean");
  want.DoneVerb = "Docked";
  EXPECT_EQ(m.theme.Palette, want);
}

TEST(ConnectSettings, TargetFromFlagElseEnvironment) {
  testsupport::ScopedEnv env("LUMECT_CONNECT_URL", "ws://127.0.0.1:9/ws?token=env");
  ParsedCommand withFlag;
  withFlag.values["connect"] = "ws://127.0.0.1:8/ws?token=flag";
  EXPECT_EQ(connectTarget(withFlag, true), "ws://127.0.0.1:8/ws?token=flag");
  EXPECT_EQ(connectTarget(withFlag, false), "ws://127.0.0.1:8/ws?token=flag");
  EXPECT_EQ(connectTarget(ParsedCommand{}, true), "ws://127.0.0.1:9/ws?token=env");
  // A headless run keeps its mode whatever the environment holds.
  EXPECT_EQ(connectTarget(ParsedCommand{}, false), "");
  // A null value removes the variable, which covers the branch where getenv finds nothing.
  testsupport::ScopedEnv unset("LUMECT_CONNECT_URL", static_cast<const char*>(nullptr));
  EXPECT_EQ(connectTarget(ParsedCommand{}, true), "");
}

// A server that stays away for good while a turn runs: the interface shows why and stops
// waiting, rather than looking busy for ever.
TEST(ConnectSettings, LostConnectionEndsTheRunningTurnVisibly) {
  using namespace std::chrono_literals;
  testsupport::TempHome home;
  base::Channel<std::shared_ptr<remote::internal::WsConn>> accepted(4);
  auto [serverCtx, stopServer] = base::WithCancel(base::Context::Background());
  auto listener = remote::internal::WsListener::Listen(
      0, "t", {}, [&accepted, ctx = serverCtx](std::shared_ptr<remote::internal::WsConn> c) {
        (void)accepted.TrySend(c);
        // Keeps the handler, and with it its copy of the connection, alive until stopServer
        // cancels the context.
        ctx.Wait();
      });
  ASSERT_TRUE(listener);
  (*listener)->Start();
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A dial that reaches some other program's socket on the freed port gives up soon.
  auto client = remote::NewClient(ctx, "ws://" + (*listener)->Addr() + "/ws?token=t",
                                  {.clock = &clock, .dialTimeout = 1s});
  ASSERT_TRUE(client) << client.error().Text();
  // Also when an assertion ends the test early: the client's read task uses the clock until it
  // has closed its queue.
  struct AwaitClosed {
    // Declared after the clock, so it is destroyed first: it cancels the client and polls up to
    // 5000 times, 1 ms apart, for the queue to close while the clock still exists.
    std::shared_ptr<remote::Client> client;
    std::function<void()> cancel;
    ~AwaitClosed() {
      cancel();
      for (int i = 0; i < 5000 && !client->Events().IsClosed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(client->Events().IsClosed());
    }
  } awaitClosed{*client, cancel};
  auto conn = accepted.Recv(base::Context::Background());
  ASSERT_TRUE(conn);
  // A message from the client shows that the connection worked before it is cut.
  ASSERT_TRUE((*conn)->Read());

  tui::model m = tui::NewRemote(*client, "remote", "remote", "1.0", "/srv/app", true);
  m.clock = &clock;
  m.SetNotifyMode(tui::NotifyOff);
  m.beginTurn();
  ASSERT_TRUE(m.busy);
  // Drops the test's own reference first; stopServer then ends the handler that holds the other,
  // and stopping the listener leaves later dials without a server.
  conn->reset();
  stopServer();
  (*listener)->Stop();
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Waits until the client sleeps on the fake clock before moving it, since time advanced
    // earlier would not count towards that sleep. The 20 rounds of 10 s add up to 200 s of fake
    // time.
    ASSERT_TRUE(clock.BlockUntil(1, 30s)) << "attempt " << attempt + 1;
    clock.Advance(10s);
  }
  for (int round = 0; round < 4 && m.busy; ++round) {
    // Clearing the flag lets the test ask for a new listen command each round and run it by hand,
    // as no program loop is there to do so. Up to four events are handled, fewer once the turn has
    // ended.
    m.eventListenerArmed = false;
    ui::Cmd listen = m.listenForEvents();
    ASSERT_TRUE(listen);
    (void)m.Update(listen());
  }
  EXPECT_FALSE(m.busy);
  bool shown = false;
  for (const auto& it : m.items) {
    // The message may sit anywhere in the list, so other items around it do not matter.
    shown = shown || (it.Kind == tui::itemError && it.Text.starts_with("connection lost"));
  }
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace lumect::cli
