// The desktop preferences of a conversation: reading, checking and saving gui-settings.json,
// and the default and remembered provider and model of new conversations.
#include "desktop/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "agent/agent_session.h"
#include "base/file.h"
#include "base/on_exit.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "desktop/agent_link.h"
#include "desktop/app.h"
#include "desktop/location.h"
#include "environment/runtime.h"
#include "provider/registry.h"
#include "tools/environment.h"

namespace lumect::desktop {
namespace {

constexpr int kDefaultSidebarListLimit = 6;
// SaveSettings spells out this limit and the next one in its refusal texts, which have to change
// along with them.
constexpr int kMaxSidebarListLimit = 30;
constexpr int kMaxThinkingTurns = 10000;

std::string encodeSettings(const DesktopSettings& s) {
  base::Json j;
  to_json(j, s);
  return base::MarshalIndent(j);
}

}  // namespace

// The two notification flags are written only when set, so that "unset" survives saving and
// loading. JourneyOtherService is left out when off, which reads back as off.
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
  if (s.JourneyOtherService) j["journeyOtherService"] = true;
  j["latestProvider"] = s.LatestProvider;
  j["latestModel"] = s.LatestModel;
}

// Success is known only at Finish, when s may already hold some of the values. Callers that must
// not end up with a mixture decode into a record of their own, as loadSettingsLocked does.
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
      .Get("journeyOtherService", s.JourneyOtherService)
      .Get("latestProvider", s.LatestProvider)
      .Get("latestModel", s.LatestModel);
  return d.Finish();
}

// Position and list limit stay empty and 0 here; GetSettings and SaveSettings turn them into
// "bottom" and 6.
DesktopSettings DefaultDesktopSettings() {
  DesktopSettings s;
  s.DefaultProvider = "latest";
  s.DefaultLocation = "latest";
  return s;
}

std::string SettingsPath() {
  return base::Join(config::ConfigDir(), kSettingsFile);
}

base::Status writeSettingsFile(const std::string& path, std::string_view data) {
  const std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  // Created beside the target, because a rename replaces a file in one step only within the same
  // file system.
  auto tmp = base::CreateTempFile(base::Join(dir, ".settings-"));
  if (!tmp) return base::Fail(std::move(tmp.error()));
  auto removeTemp = [&] { ::unlink(tmp->path.c_str()); };
  if (int err = base::WriteAll(tmp->fd, data); err != 0) {
    ::close(tmp->fd);
    removeTemp();
    return base::Fail(base::Error::FromErrno(err, "write " + tmp->path));
  }
  // Flushed before the rename, so that a crash leaves the old content or the new, never a
  // truncated file under the target's name.
  if (::fsync(tmp->fd) != 0) {
    // Copied at once, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(tmp->fd);
    removeTemp();
    return base::Fail(base::Error::FromErrno(err, "sync " + tmp->path));
  }
  // The lock on the temporary file lasts until the rename: close through a copy of the
  // descriptor, so that close's own error is seen.
  const int keep = ::dup(tmp->fd);
  // If dup failed, keep is -1 and the write goes on without the second descriptor; hence the check
  // before each close of it.
  if (::close(tmp->fd) != 0) {
    const int err = errno;
    if (keep >= 0) ::close(keep);
    removeTemp();
    return base::Fail(base::Error::FromErrno(err, "close " + tmp->path));
  }
  // Success takes the temporary name away, so removeTemp is needed on the failure path alone.
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    removeTemp();
    if (keep >= 0) ::close(keep);
    return base::Fail(base::Error::FromErrno(err, "rename " + tmp->path + " " + path));
  }
  if (keep >= 0) ::close(keep);
  return base::Ok();
}

// Needs mu_ held. The flag is set before the file is read, so a missing or malformed file is not
// tried again and leaves the defaults in place for this App.
void App::loadSettingsLocked() {
  if (settingsLoaded_) return;
  settingsLoaded_ = true;
  settings_ = DefaultDesktopSettings();
  auto text = base::ReadFile(SettingsPath());
  if (!text) return;
  auto parsed = base::Parse(*text);
  if (!parsed || !parsed->is_object()) return;
  // Decoded apart from settings_: a wrong type or a negative turn count then discards the whole
  // file instead of leaving half of it applied.
  DesktopSettings stored;
  if (!from_json(*parsed, stored) || stored.ThinkingTurns < 0) return;
  // The file's record replaces the defaults whole.
  settings_ = std::move(stored);
  thinkingTurns_ = settings_.ThinkingTurns;
}

DesktopSettings App::GetSettings() {
  std::lock_guard lock(mu_);
  loadSettingsLocked();
  // These two replacements go into settings_ itself, so KeptSettings returns them afterwards. The
  // configuration's style goes into the copy alone.
  if (settings_.TerminalPosition.empty()) settings_.TerminalPosition = "bottom";
  if (settings_.SidebarListLimit == 0) settings_.SidebarListLimit = kDefaultSidebarListLimit;
  DesktopSettings out = settings_;
  out.Style = cfg_.Style;
  return out;
}

// The checks run in a fixed order and the first failure is returned. The file is written before
// anything in memory changes, so a refused or failed save leaves the settings in use as they were.
base::Status App::SaveSettings(DesktopSettings settings) {
  if (settings.TerminalPosition.empty()) settings.TerminalPosition = "bottom";
  if (settings.SidebarListLimit == 0) settings.SidebarListLimit = kDefaultSidebarListLimit;
  if (settings.TerminalPosition != "bottom" && settings.TerminalPosition != "right") {
    return base::Failf("terminal position must be bottom or right");
  }
  // A 0 has become 6 by now, so it is accepted, while -1 and 31 are refused.
  if (settings.SidebarListLimit < 1 || settings.SidebarListLimit > kMaxSidebarListLimit) {
    return base::Failf("sidebar list limit must be between 1 and 30");
  }
  if (auto st = beginTransition(); !st) return st;
  // Ends the transition on every return from here on, refusals included.
  base::OnExit end([this] { endTransition(); });
  std::optional<SessionLocation> moved;
  {
    std::lock_guard lock(mu_);
    if (remoteConn_) return base::Failf("settings apply to local connections only");
    loadSettingsLocked();
    if (settings.ThinkingTurns < 0 || settings.ThinkingTurns > kMaxThinkingTurns) {
      return base::Failf("thinking turns must be between 0 and 10000");
    }
    // An empty name is not "latest" and has to pass the lookup like any other.
    if (settings.DefaultProvider != "latest" &&
        !modelProvidersLocked().contains(settings.DefaultProvider)) {
      return base::Failf("provider unavailable");
    }
    if (settings.DefaultLocation != "latest" && settings.DefaultLocation != "sandbox") {
      // The expanded path is what gets stored: with the home folder /home/u, " ~/proj/../proj/ "
      // is kept as /home/u/proj.
      auto folder = expandLocation(settings.DefaultLocation);
      if (!folder) return base::Fail(std::move(folder.error()));
      if (!base::DirExists(*folder)) return base::Failf("location must be an existing folder");
      settings.DefaultLocation = std::move(*folder);
    }
    // Whatever the page sent for these two is replaced, as they record the model last used and are
    // not the user's to set.
    settings.LatestProvider = settings_.LatestProvider;
    settings.LatestModel = settings_.LatestModel;
    if (auto st = writeSettingsFile(SettingsPath(), encodeSettings(settings)); !st) return st;
    // Has to be worked out before settings_ is replaced, after which the two would be equal.
    const bool locationChanged = settings.DefaultLocation != settings_.DefaultLocation;
    settings_ = std::move(settings);
    thinkingTurns_ = settings_.ThinkingTurns;
    // A new default moves a conversation that is still a draft; one that has begun stays in its
    // folder.
    if (locationChanged && draftSession_ && sess_) {
      applyDraftLocationLocked();
      if (agentSession_) {
        auto front = detail::Front(agentSession_);
        // The system message names the working folder, so it is rebuilt for the new one while the
        // other messages are kept.
        front->LoadMessages(PlaceSystemMessage(front->Messages(), effectiveSystemPromptLocked()));
      }
      moved = SessionLocation{.Sandbox = sess_->Sandbox.has_value(),
                              .Path = sess_->Directory,
                              .LastPath = location_.LastPath,
                              .Remote = false};
    }
    if (agentSession_) detail::SetThinkingTurns(*agentSession_, thinkingTurns_);
  }
  // Sent after mu_ is released, so that a listener calling back into the App does not meet a lock
  // held by its own caller. The transition is still open at this point.
  if (moved) {
    base::Json j;
    to_json(j, *moved);
    emit("location:changed", j);
  }
  return base::Ok();
}

// Needs mu_ held. With "latest", both name and model come from the remembered pair: "other" and
// "y" win even if DefaultModel says something else. An empty model keeps the provider's own. A
// name that is not found, such as one since removed from the configuration, leaves the configured
// provider in place.
void App::applyModelDefaultLocked() {
  loadSettingsLocked();
  std::string name = settings_.DefaultProvider;
  std::string model = settings_.DefaultModel;
  if (name == "latest") {
    name = settings_.LatestProvider;
    model = settings_.LatestModel;
  }
  const auto providers = modelProvidersLocked();
  auto found = providers.find(name);
  if (found == providers.end()) return;
  provider::Config chosen = found->second;
  if (!model.empty()) chosen.ModelID = model;
  // The model catalogue's listed choices (provider settings per model key) take precedence
  // here once the catalogue keeps them.
  if (name == provider::kOpenRouterFree) {
    // OpenRouter takes max_price as the most it may charge, so zeros restrict routing to free
    // offers. The assignment replaces a "provider" entry the configuration may have had.
    chosen.ExtraBody["provider"] = base::Json{{"max_price", {{"prompt", 0}, {"completion", 0}}}};
  }
  // Created before any member changes, so that a failure leaves prov_, provCfg_ and cfg_.Provider
  // agreeing with one another.
  auto created = provider::New(chosen);
  if (!created) return;
  prov_ = std::move(*created);
  provCfg_ = chosen;
  cfg_.Provider = std::move(chosen);
}

// Needs mu_ held. Memory is updated first, so this App keeps the hint even when the file cannot be
// written.
void App::rememberModelLocked() {
  loadSettingsLocked();
  settings_.LatestProvider = provCfg_.EffectiveName();
  settings_.LatestModel = provCfg_.ModelID;
  // Only a hint for the next conversation: a failed write loses nothing the user set.
  (void)writeSettingsFile(SettingsPath(), encodeSettings(settings_));
}

// Takes the record as given, without checks and without writing it. Marking it as loaded keeps a
// later call from replacing it with the file's content.
void App::AdoptSettings(const DesktopSettings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
  settingsLoaded_ = true;
  thinkingTurns_ = settings_.ThinkingTurns;
}

// Unlike GetSettings, returns the record with its stored style and fills in no replacements.
DesktopSettings App::KeptSettings() {
  std::lock_guard lock(mu_);
  loadSettingsLocked();
  return settings_;
}

}  // namespace lumect::desktop
