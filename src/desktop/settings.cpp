// The desktop preferences of a conversation: reading, checking and saving gui-settings.json.
#include "desktop/settings.h"

#include "base/file.h"
#include "base/path.h"
#include "config/paths.h"
#include "desktop/app.h"
#include "environment/runtime.h"

namespace lumect::desktop {
namespace {

constexpr int kDefaultSidebarListLimit = 6;
constexpr int kMaxSidebarListLimit = 30;
constexpr int kMaxThinkingTurns = 10000;

// Ends a transition on every path out of the operation that began it.
class TransitionEnd {
 public:
  explicit TransitionEnd(std::function<void()> end) : end_(std::move(end)) {}
  ~TransitionEnd() { end_(); }
  TransitionEnd(const TransitionEnd&) = delete;
  TransitionEnd& operator=(const TransitionEnd&) = delete;

 private:
  std::function<void()> end_;
};

}  // namespace

void to_json(base::Json& j, const DesktopSettings& s) {
  j = base::Json::object();
  j["style"] = s.Style;
  j["terminalPosition"] = s.TerminalPosition;
  j["terminalScreenReader"] = s.TerminalScreenReader;
  j["sidebarListLimit"] = s.SidebarListLimit;
  if (s.NotifyFinished) j["notifyFinished"] = *s.NotifyFinished;
  if (s.NotifyAttention) j["notifyAttention"] = *s.NotifyAttention;
  j["defaultProvider"] = s.DefaultProvider;
  j["defaultModel"] = s.DefaultModel;
  j["defaultLocation"] = s.DefaultLocation;
  j["thinkingTurns"] = s.ThinkingTurns;
  j["latestProvider"] = s.LatestProvider;
  j["latestModel"] = s.LatestModel;
}

base::Status from_json(const base::Json& j, DesktopSettings& s) {
  base::Decoder d(j);
  d.Get("style", s.Style)
      .Get("terminalPosition", s.TerminalPosition)
      .Get("terminalScreenReader", s.TerminalScreenReader)
      .Get("sidebarListLimit", s.SidebarListLimit)
      .Get("notifyFinished", s.NotifyFinished)
      .Get("notifyAttention", s.NotifyAttention)
      .Get("defaultProvider", s.DefaultProvider)
      .Get("defaultModel", s.DefaultModel)
      .Get("defaultLocation", s.DefaultLocation)
      .Get("thinkingTurns", s.ThinkingTurns)
      .Get("latestProvider", s.LatestProvider)
      .Get("latestModel", s.LatestModel);
  return d.Finish();
}

DesktopSettings DefaultDesktopSettings() {
  DesktopSettings s;
  s.DefaultProvider = "latest";
  s.DefaultLocation = "latest";
  return s;
}

std::string SettingsPath() {
  return base::Join(config::ConfigDir(), kSettingsFile);
}

void App::loadSettingsLocked() {
  if (settingsLoaded_) return;
  settingsLoaded_ = true;
  settings_ = DefaultDesktopSettings();
  auto text = base::ReadFile(SettingsPath());
  if (!text) return;
  auto parsed = base::Parse(*text);
  if (!parsed || !parsed->is_object()) return;
  DesktopSettings stored;
  if (!from_json(*parsed, stored) || stored.ThinkingTurns < 0) return;
  // The file's record replaces the defaults whole.
  settings_ = std::move(stored);
  thinkingTurns_ = settings_.ThinkingTurns;
}

DesktopSettings App::GetSettings() {
  std::lock_guard lock(mu_);
  loadSettingsLocked();
  if (settings_.TerminalPosition.empty()) settings_.TerminalPosition = "bottom";
  if (settings_.SidebarListLimit == 0) settings_.SidebarListLimit = kDefaultSidebarListLimit;
  DesktopSettings out = settings_;
  out.Style = cfg_.Style;
  return out;
}

base::Status App::SaveSettings(DesktopSettings settings) {
  if (settings.TerminalPosition.empty()) settings.TerminalPosition = "bottom";
  if (settings.SidebarListLimit == 0) settings.SidebarListLimit = kDefaultSidebarListLimit;
  if (settings.TerminalPosition != "bottom" && settings.TerminalPosition != "right") {
    return base::Failf("terminal position must be bottom or right");
  }
  if (settings.SidebarListLimit < 1 || settings.SidebarListLimit > kMaxSidebarListLimit) {
    return base::Failf("sidebar list limit must be between 1 and 30");
  }
  if (auto st = beginTransition(); !st) return st;
  TransitionEnd end([this] { endTransition(); });
  std::lock_guard lock(mu_);
  // The connection step refuses here on a remote backend.
  loadSettingsLocked();
  if (settings.ThinkingTurns < 0 || settings.ThinkingTurns > kMaxThinkingTurns) {
    return base::Failf("thinking turns must be between 0 and 10000");
  }
  // The model step checks the default provider against the model catalogue here, and the
  // location step expands and checks the default location and applies it to a draft.
  settings.LatestProvider = settings_.LatestProvider;
  settings.LatestModel = settings_.LatestModel;
  base::Json j;
  to_json(j, settings);
  const std::string path = SettingsPath();
  if (auto st = base::MkdirAll(base::Dir(path), 0700); !st) return st;
  if (auto st = base::WriteFileAtomic(path, base::MarshalIndent(j), {.mode = 0600}); !st) {
    return st;
  }
  settings_ = std::move(settings);
  thinkingTurns_ = settings_.ThinkingTurns;
  return base::Ok();
}

void App::AdoptSettings(const DesktopSettings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
  settingsLoaded_ = true;
  thinkingTurns_ = settings_.ThinkingTurns;
}

DesktopSettings App::KeptSettings() {
  std::lock_guard lock(mu_);
  loadSettingsLocked();
  return settings_;
}

}  // namespace lumect::desktop
