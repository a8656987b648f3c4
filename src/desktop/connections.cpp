/*
 * Stores the connection profiles as JSON and supplies the building blocks from which a remote
 * backend is started and stopped. Loading always puts a local profile in the list, while saving
 * merges the caller's list with the stored one under a file lock. For a remote start, the
 * profile's values are checked first, then turned into ssh or kubectl arguments, and the started
 * server's output is scanned for its ready record. That scan runs in two background tasks that
 * share a small locked state and may outlive the call that began them. The wait group lets
 * tear-down block until such tasks are gone.
 */
#include "desktop/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "config/paths.h"
#include "crash/crash.h"

namespace lumect::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kLocalCommandLimit = 5s;
constexpr size_t kMaxLine = 64 * 1024;
// The first lines of error output go into the failure message; later ones are passed to the
// caller's callback.
constexpr size_t kKeptErrorLines = 4;

std::string trimmedValue(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// Unset and empty look the same to callers, which just test for an empty string.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Lines of a pipe, at most kMaxLine bytes each (a longer one comes in pieces).
class LineReader {
 public:
  // Keeps a reference, so the pipe has to outlive the reader.
  explicit LineReader(base::PipeEnd& pipe) : pipe_(pipe) {}

  // Gives nullopt once the stream has ended and the buffer is empty. A last line without a newline
  // still counts: "a\nb" yields "a", then "b", then nullopt.
  std::optional<std::string> Next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Without this cut, output that has no newline would grow the buffer without limit.
      if (buf_.size() >= kMaxLine) {
        std::string line = buf_.substr(0, kMaxLine);
        buf_.erase(0, kMaxLine);
        return line;
      }
      if (ended_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, {});
      }
      std::array<char, 4096> chunk{};
      auto n = pipe_.Read(chunk);
      // A read error is treated like the end of the stream; one more round hands out what is still
      // buffered.
      if (!n || *n == 0) {
        ended_ = true;
        continue;
      }
      buf_.append(chunk.data(), *n);
    }
  }

 private:
  base::PipeEnd& pipe_;
  std::string buf_;
  bool ended_ = false;
};

base::Json profileList(const std::vector<ConnectionProfile>& profiles) {
  base::Json list = base::Json::array();
  for (const auto& p : profiles) {
    base::Json j;
    to_json(j, p);
    list.push_back(std::move(j));
  }
  return list;
}

// One bad profile fails the whole file, whereas a missing or null "profiles" gives an empty list.
// The local profile is not added here; loadConnectionProfiles does that afterwards.
base::Result<persistedConnections> decodeFile(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  persistedConnections file;
  base::Decoder d(*parsed);
  d.Get("activeProfileId", file.ActiveProfileID);
  if (const base::Json* list = d.Find("profiles"); list && !list->is_null()) {
    if (!list->is_array()) return base::Failf("profiles: want an array");
    for (const auto& entry : *list) {
      ConnectionProfile p;
      if (auto st = from_json(entry, p); !st) return base::Fail(std::move(st.error()));
      file.Profiles.push_back(std::move(p));
    }
  }
  if (auto st = d.Finish(); !st) return base::Fail(std::move(st.error()));
  return file;
}

// Makes one line for an error message: "a" and "b" become "a | b".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

// A value that ssh or kubectl would take for an option.
bool optionLike(std::string_view value) {
  return !value.empty() && value.front() == '-';
}

}  // namespace

// --- records -------------------------------------------------------------------------------

void to_json(base::Json& j, const ConnectionProfile& p) {
  j = base::Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["kind"] = p.Kind;
  // Empty optional values are left out of the JSON, and from_json accepts their absence.
  if (!p.AccountID.empty()) j["accountId"] = p.AccountID;
  if (!p.Target.empty()) j["target"] = p.Target;
  if (p.SSH) {
    base::Json s = base::Json::object();
    s["host"] = p.SSH->Host;
    s["port"] = p.SSH->Port;
    if (!p.SSH->User.empty()) s["user"] = p.SSH->User;
    j["ssh"] = std::move(s);
  }
  if (p.Kubernetes) {
    j["kubernetes"] = base::Json{{"context", p.Kubernetes->Context},
                                 {"namespace", p.Kubernetes->Namespace},
                                 {"pod", p.Kubernetes->Pod}};
  }
}

// Writes into p as it goes, so p may be partly filled when the status is a failure; decodeFile
// then drops the profile.
base::Status from_json(const base::Json& j, ConnectionProfile& p) {
  base::Decoder d(j);
  d.Get("id", p.ID).Get("name", p.Name).Get("kind", p.Kind).Get("accountId", p.AccountID);
  d.Get("target", p.Target);
  if (const base::Json* s = d.Find("ssh"); s && !s->is_null()) {
    // Decoded into a local first, so p.SSH is set only from a complete object. A missing or null
    // "ssh" leaves it untouched.
    SSHConnectionConfig c;
    base::Decoder sd(*s);
    sd.Get("host", c.Host).Get("port", c.Port).Get("user", c.User);
    if (auto st = sd.Finish(); !st) return st;
    p.SSH = std::move(c);
  }
  if (const base::Json* k = d.Find("kubernetes"); k && !k->is_null()) {
    KubernetesConnectionConfig c;
    base::Decoder kd(*k);
    kd.Get("context", c.Context).Get("namespace", c.Namespace).Get("pod", c.Pod);
    if (auto st = kd.Finish(); !st) return st;
    p.Kubernetes = std::move(c);
  }
  return d.Finish();
}

void to_json(base::Json& j, const ConnectionState& s) {
  j = base::Json{{"profileId", s.ProfileID}, {"profileName", s.ProfileName},
                 {"accountId", s.AccountID}, {"kind", s.Kind},
                 {"kindLabel", s.KindLabel}, {"targetLabel", s.TargetLabel},
                 {"connected", s.Connected}};
}

// Checks types but not meaning: App::CreateSSHConnection trims the texts, turns port 0 into 22 and
// refuses an empty host.
base::Status from_json(const base::Json& j, CreateSSHConnectionInput& in) {
  base::Decoder d(j);
  d.Get("name", in.Name).Get("host", in.Host).Get("port", in.Port).Get("user", in.User);
  return d.Finish();
}

base::Status from_json(const base::Json& j, CreateKubernetesConnectionInput& in) {
  base::Decoder d(j);
  d.Get("name", in.Name)
      .Get("context", in.Context)
      .Get("namespace", in.Namespace)
      .Get("pod", in.Pod);
  return d.Finish();
}

// The account stays empty here; App::startConnections looks one up when the active local profile
// has none.
ConnectionProfile LocalProfile() {
  return {.ID = std::string(kLocalProfileID),
          .Name = "Local",
          .Kind = "local",
          .AccountID = {},
          .Target = {},
          .SSH = std::nullopt,
          .Kubernetes = std::nullopt};
}

// --- the file ------------------------------------------------------------------------------

std::string connectionsFilePath() {
  return base::Join(config::ConfigDir(), kConnectionsFile);
}

// Repairs the first profile with the local ID, or inserts a new one at the front. An active ID
// that matches no profile is left alone; App::initConnections then falls back to the local
// profile.
void ensureLocalProfile(persistedConnections& file) {
  bool found = false;
  for (auto& p : file.Profiles) {
    if (p.ID != kLocalProfileID) continue;
    // App::ConnectLocal finds this profile by its ID, but the switch picks the backend by Kind, so
    // the two have to agree.
    p.Kind = "local";
    if (base::TrimSpace(p.Name).empty()) p.Name = "Local";
    found = true;
    break;
  }
  if (!found) file.Profiles.insert(file.Profiles.begin(), LocalProfile());
  if (file.ActiveProfileID.empty()) file.ActiveProfileID = std::string(kLocalProfileID);
}

// A missing file is the normal first start and gives just the local profile. Other read errors and
// undecodable content are returned, and App::initConnections then carries on with the local
// profile alone.
base::Result<persistedConnections> loadConnectionProfiles() {
  if (auto st = base::MkdirAll(config::ConfigDir(), 0755); !st) return base::Fail(st.error());
  auto text = base::ReadFile(connectionsFilePath());
  if (!text) {
    if (base::Is(text.error(), base::ErrorKind::NotFound)) {
      return persistedConnections{.ActiveProfileID = std::string(kLocalProfileID),
                                  .Profiles = {LocalProfile()}};
    }
    return base::Fail(std::move(text.error()));
  }
  auto file = decodeFile(*text);
  if (!file) return base::Fail(std::move(file.error()));
  ensureLocalProfile(*file);
  return std::move(*file);
}

// Returns the merged list, which the caller takes over as its own. For the same ID the caller's
// version wins: stored A and B with given A' and C become A', C, B. Leaving a profile out of the
// argument therefore does not delete it from the file. The active ID is not merged; the last
// writer sets it.
base::Result<std::vector<ConnectionProfile>> saveConnectionProfiles(
    const std::string& activeID, const std::vector<ConnectionProfile>& profiles) {
  if (auto st = base::MkdirAll(config::ConfigDir(), 0755); !st) return base::Fail(st.error());
  const std::string path = connectionsFilePath();
  // Conversations of this program and of others read, merge and write under one lock.
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(std::move(lock.error()));
  std::vector<ConnectionProfile> merged = profiles;
  if (auto text = base::ReadFile(path)) {
    // A file that no longer decodes is replaced: it holds nothing we could keep.
    if (auto stored = decodeFile(*text)) {
      for (auto& p : stored->Profiles) {
        const bool known = std::any_of(merged.begin(), merged.end(),
                                       [&](const ConnectionProfile& m) { return m.ID == p.ID; });
        // Stored entries without an ID are dropped, since nothing could tell them apart in the
        // next merge.
        if (!known && !p.ID.empty()) merged.push_back(std::move(p));
      }
    }
  }
  base::Json j = base::Json::object();
  j["activeProfileId"] = activeID;
  j["profiles"] = profileList(merged);
  base::WriteFileOptions options;
  options.mode = 0600;
  if (auto st = base::WriteFileAtomic(path, base::MarshalIndent(j), options); !st) {
    return base::Fail(st.error());
  }
  return merged;
}

// --- the account ---------------------------------------------------------------------------

std::string runLocalCommand(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) {
  // The command ends with the caller's context or after the limit, whichever comes first. Failures
  // give an empty string, so the caller can simply try its next source.
  auto [limited, cancel] = base::WithTimeout(ctx, kLocalCommandLimit);
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = base::Output(limited, std::move(cmd));
  cancel();
  if (!out || !out->Check()) return {};
  return out->stdOut;
}

// Takes the login from the GitHub CLI's own hosts.yml without running the tool. GH_CONFIG_DIR wins
// over XDG_CONFIG_HOME, which wins over .config in the home folder. Whatever is missing or has an
// unexpected shape leads to an empty result, not an error.
std::string cachedGitHubAccountForOS(std::string_view) {
  // The folder rules are the same on every system this program runs on.
  std::string dir = envOr("GH_CONFIG_DIR");
  if (dir.empty()) {
    if (std::string xdg = envOr("XDG_CONFIG_HOME"); !xdg.empty()) {
      dir = base::Join(xdg, "gh");
    } else if (std::string home = base::HomeDir(); !home.empty()) {
      dir = base::Join(base::Join(home, ".config"), "gh");
    }
  }
  if (dir.empty()) return {};
  auto text = base::ReadFile(base::Join(dir, "hosts.yml"));
  if (!text) return {};
  auto node = base::yaml::Load(*text);
  if (!node) return {};
  auto hosts = base::yaml::ToJson(*node);
  if (!hosts || !hosts->is_object()) return {};
  std::string host = envOr("GH_HOST");
  if (host.empty()) host = "github.com";
  // The file maps each host to an object, and the login is that object's "user" text.
  auto entry = hosts->find(host);
  if (entry == hosts->end() || !entry->is_object()) return {};
  auto user = entry->find("user");
  if (user == entry->end() || !user->is_string()) return {};
  return trimmedValue(user->get<std::string>());
}

// Tries the sources in order and never returns an empty string, because the last one is a
// constant. It may run git twice, each run limited by kLocalCommandLimit, so a call can block for
// about 10 seconds.
std::string defaultAccountID(const base::Context& ctx) {
  if (auto login = trimmedValue(cachedGitHubAccountForOS("linux")); !login.empty()) return login;
  if (auto name = trimmedValue(runLocalCommand(ctx, "git", {"config", "user.name"}));
      !name.empty()) {
    return name;
  }
  if (auto mail = trimmedValue(runLocalCommand(ctx, "git", {"config", "user.email"}));
      !mail.empty()) {
    return mail;
  }
  if (auto user = trimmedValue(envOr("USER")); !user.empty()) return user;
  return "lumect";
}

// --- commands ------------------------------------------------------------------------------

std::optional<base::Error> checkConnectionValues(const ConnectionProfile& profile) {
  // Reports the first bad value and lets empty ones pass; the Create methods refuse missing values
  // themselves. "-x" is refused, "a-x" is not.
  auto refuse = [](std::string_view what, std::string_view value) {
    return base::Error(fmt::format("{} must not start with \"-\": {}", what, base::Quote(value)));
  };
  if (profile.SSH) {
    if (optionLike(profile.SSH->Host)) return refuse("ssh host", profile.SSH->Host);
    if (optionLike(profile.SSH->User)) return refuse("ssh user", profile.SSH->User);
  }
  if (profile.Kubernetes) {
    const auto& k = *profile.Kubernetes;
    if (optionLike(k.Context)) return refuse("kubernetes context", k.Context);
    if (optionLike(k.Namespace)) return refuse("kubernetes namespace", k.Namespace);
    // The pod is a plain argument placed before the "--" of kubectl exec, so no separator would
    // keep a leading dash from being read as a flag.
    if (optionLike(k.Pod)) return refuse("kubernetes pod", k.Pod);
  }
  return std::nullopt;
}

// Port 2222, user bob and host box give: -p 2222 -- bob@box. The remote command can be appended
// directly, but further ssh options have to come before these arguments. A port of 0 or less
// leaves -p out, and ssh uses its own setting.
std::vector<std::string> sshBaseArgs(const ConnectionProfile& profile) {
  std::vector<std::string> args;
  if (!profile.SSH) return args;
  if (profile.SSH->Port > 0) {
    args.push_back("-p");
    args.push_back(std::to_string(profile.SSH->Port));
  }
  // Everything after "--" is the destination and the command: never an option.
  args.push_back("--");
  args.push_back(profile.SSH->User.empty() ? profile.SSH->Host
                                           : profile.SSH->User + "@" + profile.SSH->Host);
  return args;
}

// These flags are valid in front of any kubectl subcommand, so exec and port-forward share them.
std::vector<std::string> kubectlBaseArgs(const ConnectionProfile& profile) {
  if (!profile.Kubernetes) return {};
  return {"--context", profile.Kubernetes->Context, "-n", profile.Kubernetes->Namespace};
}

// Inside single quotes a shell treats everything literally except the quote itself. Each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', which still counts as one argument.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// --- the ready record ----------------------------------------------------------------------

namespace {

// Held by shared_ptr in both reader tasks, because they can run on after the call has returned.
// The mutex guards the kept lines and errEnded.
struct readyShared {
  std::mutex mu;
  std::vector<std::string> kept;
  bool errEnded = false;
  std::condition_variable errDone;
};

// When err is set, info is empty and must not be used.
struct scanResult {
  ReadyInfo info;
  std::optional<base::Error> err;
};

}  // namespace

// One task reads error output, the other looks for the ready record, and the caller waits for the
// result or the time limit. Both tasks go on reading until their pipe ends, so rest may be called
// long after this function has returned. After a timeout the caller has to end the child; nothing
// here does.
base::Result<ReadyInfo> readServeReadyInfo(base::PipeEnd out, base::PipeEnd err, base::Clock& clock,
                                           std::chrono::nanoseconds limit,
                                           std::function<void(std::string)> rest) {
  auto shared = std::make_shared<readyShared>();
  // Room for one result lets the scanning task deliver and finish even when the caller has already
  // timed out.
  auto outcome = std::make_shared<base::Channel<scanResult>>(1);
  auto errPipe = std::make_shared<base::PipeEnd>(std::move(err));
  auto outPipe = std::make_shared<base::PipeEnd>(std::move(out));

  // The task owns the callback and whatever it captured until error output ends.
  // App::startRemoteConnection relies on this: its wait group count drops when the callback is
  // destroyed.
  crash::SafeGo([shared, errPipe, rest = std::move(rest)] {
    LineReader lines(*errPipe);
    while (auto line = lines.Next()) {
      bool kept = false;
      {
        std::lock_guard lock(shared->mu);
        if (shared->kept.size() < kKeptErrorLines) {
          shared->kept.push_back(*line);
          kept = true;
        }
      }
      // Called after the lock is released, so a slow callback does not hold up the other users of
      // the shared state.
      if (!kept && rest) rest(std::move(*line));
    }
    std::lock_guard lock(shared->mu);
    shared->errEnded = true;
    shared->errDone.notify_all();
  });

  crash::SafeGo([shared, outPipe, outcome] {
    LineReader lines(*outPipe);
    bool found = false;
    while (auto raw = lines.Next()) {
      // Once the record came, the rest is read and dropped, so the server never stalls.
      if (found) continue;
      std::string line = trimmedValue(*raw);
      if (line.empty()) continue;
      auto parsed = base::Parse(line);
      // A login shell may print other text first, so lines that are not a JSON object with a
      // websocket_url are skipped rather than treated as failures.
      if (!parsed || !parsed->is_object()) continue;
      ReadyInfo info;
      base::Decoder d(*parsed);
      d.Get("addr", info.Addr).Get("websocket_url", info.WebSocketURL).Get("token", info.Token);
      if (!d.Finish() || info.WebSocketURL.empty()) continue;
      found = true;
      (void)outcome->TrySend(scanResult{.info = std::move(info), .err = std::nullopt});
    }
    if (found) return;
    // Output ended without a record. Waiting for the end of error output as well gets the lines
    // that explain the exit into the message; if that takes too long, the caller's timer decides.
    std::unique_lock lock(shared->mu);
    shared->errDone.wait(lock, [&] { return shared->errEnded; });
    base::Error e = shared->kept.empty()
                        ? base::Error("remote backend exited before reporting ready state")
                        : base::Error("remote backend exited: " + joinLines(shared->kept));
    (void)outcome->TrySend(scanResult{.info = {}, .err = std::move(e)});
  });

  auto timer = clock.After(limit);
  auto first = base::Select(base::Context::Background(), *outcome, *timer);
  // Index 0 is the outcome channel; the timer or a failed wait falls through to the timeout error.
  if (first && *first == 0) {
    if (auto r = outcome->TryRecv()) {
      if (r->err) return base::Fail(std::move(*r->err));
      return std::move(r->info);
    }
  }
  // The error reader may still be adding lines, so they are joined under the lock.
  std::lock_guard lock(shared->mu);
  return base::Failf("timed out waiting for remote backend startup: {}", joinLines(shared->kept));
}

// Binding to port 0 on the loopback address makes the kernel choose a free port, which getsockname
// reads back. The socket is closed again so that the forwarder can bind the number itself.
base::Result<int> pickOpenPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "listen tcp 127.0.0.1:0"));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Accepts null, since tear-down also runs for connections whose children were not all started. The
// group gets SIGTERM, then the child itself SIGKILL. It does not wait for the exit.
void killProcess(base::Process* child) {
  if (child == nullptr) return;
  if (child->Pgid() != 0) (void)child->SignalGroup(SIGTERM);
  (void)child->Signal(SIGKILL);
}

// --- the wait group ------------------------------------------------------------------------

void WaitGroup::Add() {
  // Has to happen before the counted task starts; otherwise Wait could see zero and return while
  // the task is still to run.
  std::lock_guard lock(mu_);
  ++count_;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) zero_.notify_all();
}

// Returns at once when nothing is counted. The tasks have to be told to stop first, and a counted
// task must not call this, as it would wait for itself.
void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ <= 0; });
}

}  // namespace lumect::desktop
