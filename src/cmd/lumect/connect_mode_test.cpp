#include "cmd/lumect/connect_mode.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/fake_agent_session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tui/construct.h"
#include "tui/model/model.h"
#include "tui/screen/notifications.h"

namespace lumect::cli {
namespace {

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
  EXPECT_EQ(m.theme.Palette.Colors.Secondary, "") << "the configured values as they stand";
  EXPECT_EQ(m.theme.Palette.ActionVerb, "Brewing");

  config::Config preset;
  preset.Palette.Preset = "ocean";
  preset.Palette.DoneVerb = "Docked";
  applyConnectSettings(m, "", &preset);
  tui::theme::ColorPalette want = tui::theme::PresetPalette("ocean");
  want.DoneVerb = "Docked";
  EXPECT_EQ(m.theme.Palette, want);
}

TEST(ConnectSettings, TargetFromFlagElseEnvironment) {
  testsupport::ScopedEnv env("LUMECT_CONNECT_URL", "ws://127.0.0.1:9/ws?token=env");
  ParsedCommand withFlag;
  withFlag.values["connect"] = "ws://127.0.0.1:8/ws?token=flag";
  EXPECT_EQ(connectTarget(withFlag), "ws://127.0.0.1:8/ws?token=flag");
  EXPECT_EQ(connectTarget(ParsedCommand{}), "ws://127.0.0.1:9/ws?token=env");
  testsupport::ScopedEnv unset("LUMECT_CONNECT_URL", static_cast<const char*>(nullptr));
  EXPECT_EQ(connectTarget(ParsedCommand{}), "");
}

}  // namespace
}  // namespace lumect::cli
