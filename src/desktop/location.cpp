// The working location of a conversation: restoring it, deriving a draft's folder from it,
// preparing the folder or sandbox before a prompt, and remembering it once a conversation is saved.
#include "desktop/location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/paths.h"
#include "remote/client.h"
#include "sandbox/sandbox.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"

namespace lumect::desktop {
namespace {

// The location file is a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxLocationFileBytes = 1 << 20;

// Takes names of ASCII letters, digits and underscores that do not start with a digit: "A1" and
// "_x" pass, "1ST" is refused. The empty name is turned away before front() is called, which has
// no meaning on an empty view.
bool validEnvironmentName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Compares what a shell was started under. prepareLocationLocked keeps the running shell only when
// this holds, so a field left out of the comparison would let a shell live on under its old value.
bool sameSandbox(const sandbox::Sandbox& a, const sandbox::Sandbox& b) {
  return a.Root == b.Root && a.Limits.MaxMemory == b.Limits.MaxMemory &&
         a.Limits.MaxProcesses == b.Limits.MaxProcesses && a.Limits.MaxDisk == b.Limits.MaxDisk &&
         a.Limits.MaxCPU == b.Limits.MaxCPU && a.ReadOnlyPaths == b.ReadOnlyPaths &&
         a.Environment == b.Environment;
}

// Replaces the file whole: a temporary file of the folder, renamed over it.
base::Status writeLocationFile(const std::string& data) {
  const std::string dir = config::ConfigDir();
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  auto tmp = base::CreateTempFile(base::Join(dir, ".gui-location-"));
  if (!tmp) return base::Fail(std::move(tmp.error()));
  // The error number comes in as an argument because unlink may overwrite errno before the message
  // is built.
  auto fail = [&](int err, std::string_view op) {
    ::unlink(tmp->path.c_str());
    return base::Fail(base::Error::FromErrno(err, op, tmp->path));
  };
  if (int err = base::WriteAll(tmp->fd, data); err != 0) {
    ::close(tmp->fd);
    return fail(err, "write");
  }
  // The copy keeps the writer's lock on the temporary file until it is renamed.
  const int keep = ::dup(tmp->fd);
  // A close can report a write error that the writes did not, so the rename waits for it and a bad
  // close leaves the old file in place.
  if (::close(tmp->fd) != 0) {
    const int err = errno;
    if (keep >= 0) ::close(keep);
    return fail(err, "close");
  }
  const std::string path = locationFile();
  // Both names lie in the same folder, so the rename replaces the old file in one step and a
  // reader finds either the old text or the new.
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (keep >= 0) ::close(keep);
    return fail(err, "rename");
  }
  if (keep >= 0) ::close(keep);
  return base::Ok();
}

}  // namespace

base::Result<std::string> expandLocation(std::string_view text) {
  std::string path(base::TrimSpace(text));
  if (path == "~" || path.starts_with("~/")) {
    const std::string home = base::HomeDir();
    if (home.empty()) return base::Failf("could not find the home folder");
    // With the home /home/u, "~/notes" loses "~" and then "/" and becomes "/home/u/notes"; "~" and
    // "~/" leave nothing and give the home itself.
    std::string_view rest(path);
    rest.remove_prefix(1);
    if (rest.starts_with("/")) rest.remove_prefix(1);
    // The right side is a finished string before path is assigned, which matters because rest is a
    // view into path.
    path = rest.empty() ? home : home + "/" + std::string(rest);
  }
  if (path.empty() || path.front() != '/') return base::Failf("{}", kAbsoluteFolderRefusal);
  return base::Clean(path);
}

std::string locationFile() {
  return base::Join(config::ConfigDir(), kLocationFile);
}

base::Status from_json(const base::Json& j, SessionLocation& l) {
  base::Decoder d(j);
  d.Get("sandbox", l.Sandbox)
      .Get("path", l.Path)
      .Get("lastPath", l.LastPath)
      .Get("remote", l.Remote);
  return d.Finish();
}

// Later calls return at the flag, so methods call this freely before they read location_. The flag
// is set ahead of the reading: a file that fails to load is not tried again on the next call.
void App::initLocationLocked() const {
  if (locationLoaded_) return;
  locationLoaded_ = true;
  location_ = SessionLocation{};
  // A file that cannot be read or says nothing usable is no error: the stored conversations
  // decide then.
  if (auto text = base::ReadFileLimited(locationFile(), kMaxLocationFileBytes)) {
    if (auto j = base::Parse(*text); j && j->is_object()) {
      SessionLocation stored;
      // from_json leaves missing keys alone, so a file without "sandbox" is read as a folder
      // choice and must then bring an absolute path.
      stored.Sandbox = false;
      // A sandbox entry is accepted without a path, since draftLocationLocked derives the folder
      // from the record's ID.
      if (from_json(*j, stored) &&
          (stored.Sandbox || (!stored.Path.empty() && stored.Path.front() == '/'))) {
        location_ = std::move(stored);
        return;
      }
    }
  }
  // The newest conversation that the user wrote in; of two made at the same instant the one
  // listed first. The claw mode's conversations work elsewhere and are not asked.
  base::Time newest, newestFolder;
  // Both lists share the same two maxima, so the newest conversation wins across them. A list that
  // cannot be read is passed over.
  for (std::string_view suffix : {std::string_view(), session::kSuffixOffice}) {
    auto records = store_.ListWithSuffix(suffix);
    if (!records) continue;
    for (const auto& r : *records) {
      if (r.IsEmpty()) continue;
      // Folder conversations have a maximum of their own: with folders made at 1 and 2 and a
      // sandbox at 3, the sandbox is chosen and LastPath is the folder of 2.
      if (!r.Sandbox && r.CreatedAt > newestFolder) {
        newestFolder = r.CreatedAt;
        location_.LastPath = r.Directory;
      }
      if (r.CreatedAt > newest) {
        newest = r.CreatedAt;
        location_.Sandbox = r.Sandbox.has_value();
        location_.Path = r.Directory;
      }
    }
  }
}

// Lets the preference override the restored place; an empty one or "latest" keeps it. LastPath is
// left alone, so the last folder is still known when the preference is the sandbox.
void App::defaultLocationLocked() {
  initLocationLocked();
  loadSettingsLocked();
  const std::string& preferred = settings_.DefaultLocation;
  if (preferred.empty() || preferred == "latest") return;
  if (preferred == "sandbox") {
    location_.Sandbox = true;
    return;
  }
  // The path is taken as written. Whether it is a folder comes out in prepareLocationLocked,
  // before a prompt.
  location_.Sandbox = false;
  location_.Path = preferred;
}

void App::draftLocationLocked(session::Session& record) {
  initLocationLocked();
  // The old sandbox must not stay with the tools while the record already names another place;
  // prepareLocationLocked sets the new one.
  if (env_) env_->Sandbox.reset();
  if (location_.Sandbox) {
    record.OriginalDir = location_.LastPath;
    const std::string base =
        cfg_.Sandbox.Directory.empty() ? config::SandboxesDir() : cfg_.Sandbox.Directory;
    // The ID gives each record a folder of its own: the base /boxes and the ID abc make
    // /boxes/abc.
    record.Directory = base::Join(base, record.ID);
    // Made when the sandbox is first built, not here.
    record.Sandbox =
        session::SandboxRef{.Root = record.Directory, .MaxMemory = cfg_.Sandbox.MaxMemory};
  } else {
    record.Directory = location_.Path;
    record.Sandbox.reset();
  }
  if (env_) env_->Dir = record.Directory;
}

// The record's folder and sandbox are written over, so this suits a draft and not a conversation
// that was saved elsewhere.
void App::applyDraftLocationLocked() {
  defaultLocationLocked();
  if (sess_) draftLocationLocked(*sess_);
}

// Builds the sandbox afresh from the record and the present configuration. The first unusable
// setting fails the whole build instead of being dropped.
base::Result<sandbox::Sandbox> App::sandboxForSessionLocked(const session::Session& record) const {
  if (!record.Sandbox) return base::Failf("conversation has no sandbox");
  const config::SandboxConfig& c = cfg_.Sandbox;
  // Only the memory limit can come from the record; the other limits follow the configuration.
  const std::string memory =
      record.Sandbox->MaxMemory.empty() ? c.MaxMemory : record.Sandbox->MaxMemory;
  auto box = sandbox::Attach(record.Sandbox->Root, memory, c.MaxProcesses, c.MaxDisk, c.MaxCPU);
  if (!box) return base::Fail(std::move(box.error()));

  std::vector<std::string> readOnly;
  for (const auto& entry : c.ReadOnlyPaths) {
    if (base::TrimSpace(entry).empty()) continue;
    auto path = expandLocation(entry);
    if (!path) return base::Fail(std::move(path.error()));
    struct stat st {};
    // A missing path gets a message of its own, while other failures, such as a folder that may
    // not be searched, keep the system's reason.
    if (::stat(path->c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT)
        return base::Failf("sandbox read-only path unavailable: {}", base::Quote(*path));
      return base::Fail(base::Error::FromErrno(err, "stat", *path));
    }
    readOnly.push_back(std::move(*path));
  }
  if (auto st = box->SetReadOnlyPaths(readOnly); !st) return base::Fail(std::move(st.error()));

  box->Environment.clear();
  for (const auto& [name, value] : c.Environment) {
    if (!validEnvironmentName(name)) {
      return base::Failf("invalid sandbox environment variable {}", base::Quote(name));
    }
    std::string v = value;
    // Only a leading "~" or "~/" is expanded: "~/bin" becomes the home's bin folder, while "~x"
    // and "/a:~/bin" pass through unchanged.
    if (v == "~" || v.starts_with("~/")) {
      auto expanded = expandLocation(v);
      if (!expanded) return base::Fail(std::move(expanded.error()));
      v = std::move(*expanded);
    }
    box->Environment[name] = std::move(v);
  }
  return box;
}

// Checks the place first and touches env_ and the shell only afterwards, so a refused prompt
// leaves the tools where they were.
base::Status App::prepareLocationLocked(session::Session& record) {
  std::string dir;
  std::shared_ptr<const sandbox::Sandbox> built;
  if (record.Sandbox) {
    auto box = sandboxForSessionLocked(record);
    if (!box) return base::Fail(std::move(box.error()));
    built = std::make_shared<const sandbox::Sandbox>(std::move(*box));
    // The limit that was applied is written back, so a record without one keeps it even if the
    // configuration changes later.
    record.Sandbox->MaxMemory = built->Limits.MaxMemory;
    record.Directory = built->Root;
    dir = built->Root;
  } else {
    dir = record.Directory;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      return base::Fail(
          base::Wrap(base::Error::FromErrno(errno, "stat", dir), "working folder unavailable"));
    }
    if (!S_ISDIR(st.st_mode)) return base::Failf("working location is not a folder");
  }
  if (!env_) return base::Ok();
  // A shell started for another place (unconfined in a folder, or in another sandbox) must not
  // serve this one.
  const bool samePlace = shellPlace_ && shellPlace_->dir == dir &&
                         static_cast<bool>(shellPlace_->sandbox) == static_cast<bool>(built) &&
                         (!built || sameSandbox(*shellPlace_->sandbox, *built));
  // With no place noted yet this also counts as a change. A registry without a shell tool yields a
  // null pointer, which the cast passes on as null.
  if (!samePlace) {
    auto tool = toolRegistry_ ? toolRegistry_->Get("shell") : nullptr;
    if (auto* shell = dynamic_cast<tools::ShellTool*>(tool.get())) shell->CloseEnvironment(*env_);
  }
  // The sandbox is copied here first because built is moved from two lines below.
  shellPlace_ = ShellPlace{.dir = dir, .sandbox = built};
  env_->Dir = dir;
  env_->Sandbox = std::move(built);
  return base::Ok();
}

base::Status App::rememberLocationLocked() {
  initLocationLocked();
  if (!sess_) return base::Ok();
  rememberModelLocked();
  location_.Sandbox = sess_->Sandbox.has_value();
  location_.Path = sess_->Directory;
  // A sandbox conversation leaves LastPath at the last real folder.
  if (!location_.Sandbox) location_.LastPath = sess_->Directory;
  base::Json j;
  to_json(j, location_);
  return writeLocationFile(base::Marshal(j));
}

// A remote client's folder comes first, then the open record's, then the remembered choice. It
// takes mu_ itself, so the callers here let go of the lock first.
SessionLocation App::GetSessionLocation() const {
  std::lock_guard lock(mu_);
  initLocationLocked();
  if (auto client = remoteClientLocked()) {
    return SessionLocation{.Sandbox = false,
                           .Path = client->ServerHello().Session.WorkingDir,
                           .LastPath = location_.LastPath,
                           .Remote = true};
  }
  if (sess_) {
    return SessionLocation{.Sandbox = sess_->Sandbox.has_value(),
                           .Path = sess_->Directory,
                           .LastPath = location_.LastPath,
                           .Remote = location_.Remote};
  }
  return location_;
}

base::Result<TerminalPlace> App::GetTerminalPlace() {
  {
    std::lock_guard lock(mu_);
    initLocationLocked();
    if (!location_.Remote && !remoteConn_) {
      if (sess_ && sess_->Sandbox) {
        auto box = sandboxForSessionLocked(*sess_);
        if (!box) return base::Fail(std::move(box.error()));
        auto shared = std::make_shared<const sandbox::Sandbox>(std::move(*box));
        return TerminalPlace{.Folder = shared->Root, .Sandbox = shared};
      }
      // Without a record there is no ID and so no sandbox folder to open yet.
      if (!sess_ && location_.Sandbox) return base::Failf("sandbox session is not ready");
    }
  }
  const SessionLocation loc = GetSessionLocation();
  if (!loc.Remote) {
    // The lock was released after the first check, so a sandbox seen here means the session
    // changed in between.
    if (loc.Sandbox) return base::Failf("session changed; retry opening the sandbox terminal");
    struct stat st {};
    // A folder that is gone falls through to the home folder, as a remote session does, whose path
    // belongs to the other machine.
    if (!loc.Path.empty() && ::stat(loc.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return TerminalPlace{.Folder = loc.Path};
    }
  }
  std::string home = base::HomeDir();
  if (home.empty()) return base::Failf("$HOME is not defined");
  return TerminalPlace{.Folder = std::move(home)};
}

base::Status App::SetSessionLocation(bool sandbox, std::string_view path) {
  if (auto st = beginTransition(); !st) return st;
  base::OnExit end([this] { endTransition(); });
  {
    std::lock_guard lock(mu_);
    if (remoteConn_) return base::Failf("{}", kLocationRemoteRefusal);
  }

  // A sandbox's folder is made by the conversation; a chosen folder must be one already.
  std::string place(path);
  if (!sandbox) {
    auto expanded = expandLocation(path);
    if (!expanded) return base::Fail(std::move(expanded.error()));
    place = std::move(*expanded);
    struct stat st {};
    if (::stat(place.c_str(), &st) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "stat", place));
    }
    if (!S_ISDIR(st.st_mode)) return base::Failf("{}", kNotAFolderRefusal);
  }

  bool madeRecord = false;
  {
    std::lock_guard lock(mu_);
    initLocationLocked();
    if (sess_) {
      // The path is ignored for a sandbox, so any sandbox conversation counts as unchanged.
      // Folders are compared after cleaning: "/w/./" equals "/w".
      const bool unchanged =
          sandbox ? sess_->Sandbox.has_value() : !sess_->Sandbox && sess_->Directory == place;
      if (unchanged) return base::Ok();
    }
    location_.Sandbox = sandbox;
    location_.Path = place;
    // A saved conversation stays where it is, in the store: a new draft takes the new place.
    if (!(draftSession_ && sess_)) {
      sess_ = newRecordLocked(place);
      draftSession_ = true;
      madeRecord = true;
    }
    draftLocationLocked(*sess_);
    pendingDisplayNotice_ = false;
  }
  auto s = newAgentSession();
  {
    // Declared before the lock and so destroyed after it: the old agent session is let go without
    // mu_ held.
    std::shared_ptr<agent::LocalControls> retired;
    std::lock_guard lock(mu_);
    retired = installAgentSessionLocked(std::move(s));
    loadRecordIntoAgentLocked();
  }
  if (madeRecord) emit("session:loaded", base::Json{{"id", ""}, {"items", base::Json::array()}});
  base::Json shown;
  to_json(shown, GetSessionLocation());
  emit("location:changed", shown);
  return base::Ok();
}

}  // namespace lumect::desktop
