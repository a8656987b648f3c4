// The connections of one conversation: its profiles and their state, the switch between the
// local agent and a remote agent server, and the start and tear-down of the remote backends
// (the server over ssh or kubectl exec, its port forward and the remote client).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_session.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "crash/crash.h"
#include "desktop/agent_link.h"
#include "desktop/app.h"
#include "remote/client.h"
#include "remote/transport.h"
#include "session/trajectory.h"
#include "tools/environment.h"

namespace lumect::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kRemoteCommandLimit = 10s;
// How long the client keeps trying the forwarded port while the forwarder comes up.
constexpr auto kForwardWait = 15s;
constexpr auto kForwardRetry = 100ms;

std::string trimmedText(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// The server runs in the background of the remote shell, and a watcher ends it when our end of
// the session goes away (its standard input closes): neither ssh nor kubectl exec stops a
// command without a terminal when they are killed, so a server would otherwise be left running
// on the remote side. The shell ends when the server does, which is how we hear of it.
std::string watchedServeCommand() {
  return fmt::format(
      // A background command of a shell reads /dev/null unless told otherwise: the watcher
      // gets the session's input through descriptor 3.
      "exec 3<&0; {} </dev/null 3<&- & s=$!; {{ cat <&3 >/dev/null; kill $s; }} >/dev/null 2>&1 & "
      "exec 3<&-; wait $s",
      std::string_view(kServeCommand).substr(std::string_view("exec ").size()));
}

// The standard output of a one-shot command on the remote side; empty on any failure.
std::string runRemoteCommand(std::vector<std::string> argv) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRemoteCommandLimit);
  base::Command cmd;
  cmd.argv = std::move(argv);
  auto out = base::Output(ctx, std::move(cmd));
  cancel();
  if (!out || !out->Check()) return {};
  return out->stdOut;
}

// Reads a child's output to its end and logs each line until the connection is torn down.
void drainProcessOutput(const std::shared_ptr<managedRemoteConnection>& conn, std::string name,
                        base::PipeEnd pipe) {
  if (!pipe.Valid()) return;
  conn->backgroundGroup.Add();
  auto shared = std::make_shared<base::PipeEnd>(std::move(pipe));
  crash::SafeGo([conn, name = std::move(name), shared] {
    base::OnExit leave([&] { conn->backgroundGroup.Done(); });
    std::string pending;
    std::array<char, 4096> chunk{};
    for (;;) {
      auto n = shared->Read(chunk);
      if (!n || *n == 0) break;
      pending.append(chunk.data(), *n);
      size_t nl = 0;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (conn->backgroundCtx.IsDone()) return;
        base::LogInfo("connection process", {{"name", name}, {"line", line}});
      }
    }
  });
}

// Reaps a child of the connection; when it ends on its own while the connection is up, nothing
// can reach the server any more: the connection's context ends, and with it the client.
void watchProcess(const std::shared_ptr<managedRemoteConnection>& conn,
                  const std::shared_ptr<base::Process>& child, std::string name) {
  conn->backgroundGroup.Add();
  crash::SafeGo([conn, child, name = std::move(name)] {
    base::OnExit leave([&] { conn->backgroundGroup.Done(); });
    auto status = child->Wait();
    if (conn->backgroundCtx.IsDone()) return;
    base::LogWarn("remote backend process exited",
                  {{"name", name}, {"status", status ? status->Text() : status.error().Text()}});
    if (conn->backgroundStop) conn->backgroundStop();
  });
}

// Ends what a started connection has running and waits until its tasks are gone.
void tearDown(const std::shared_ptr<managedRemoteConnection>& conn) {
  if (conn->backgroundStop) conn->backgroundStop();
  if (conn->client) (void)conn->client->Close();
  killProcess(conn->tunnelProcess.get());
  killProcess(conn->serverProcess.get());
  conn->backgroundGroup.Wait();
}

}  // namespace

// --- profiles and state ----------------------------------------------------------------------

void App::initConnections() {
  auto loaded = loadConnectionProfiles();
  if (!loaded) {
    base::LogWarn("failed to load gui connection profiles", {{"error", loaded.error()}});
    connections_ = {.ActiveProfileID = std::string(kLocalProfileID), .Profiles = {LocalProfile()}};
  } else {
    connections_ = std::move(*loaded);
  }
  activeProfile_ = LocalProfile();
  for (const auto& p : connections_.Profiles) {
    if (p.ID == connections_.ActiveProfileID) {
      activeProfile_ = p;
      break;
    }
  }
}

void App::startConnections() {
  bool needAccount = false;
  {
    std::lock_guard lock(mu_);
    needAccount = activeProfile_.Kind.empty() ||
                  (activeProfile_.Kind == "local" && activeProfile_.AccountID.empty());
  }
  const std::string account = needAccount ? defaultAccountID(base::Context::Background()) : "";
  ConnectionProfile restore;
  {
    std::lock_guard lock(mu_);
    if (activeProfile_.Kind.empty()) {
      activeProfile_ = LocalProfile();
      activeProfile_.AccountID = account;
    } else if (activeProfile_.Kind == "local" && activeProfile_.AccountID.empty()) {
      activeProfile_.AccountID = account;
    }
    restore = activeProfile_;
  }
  emitConnectionChanged();
  if (restore.Kind.empty() || restore.Kind == "local") return;
  std::weak_ptr<App> weak = weak_from_this();
  crash::SafeGo([weak, restore] {
    if (auto self = weak.lock()) self->restoreProfileOnStartup(restore);
  });
}

void App::restoreProfileOnStartup(const ConnectionProfile& profile) {
  auto st = switchConnection(profile);
  if (st) return;
  base::LogWarn("failed to restore remote connection on startup",
                {{"profile", profile.Name}, {"kind", profile.Kind}, {"error", st.error()}});
  if (auto local = ConnectLocal(); !local) {
    base::LogWarn("failed to restore local connection fallback", {{"error", local.error()}});
  }
}

ConnectionState App::connectionStateLocked() const {
  if (activeProfile_.ID.empty()) {
    return {.ProfileID = "local",
            .ProfileName = "Local",
            .AccountID = defaultAccountID(base::Context::Background()),
            .Kind = "local",
            .KindLabel = "local",
            .TargetLabel = "local",
            .Connected = true};
  }
  ConnectionState s{.ProfileID = activeProfile_.ID,
                    .ProfileName = activeProfile_.Name,
                    .AccountID = trimmedText(activeProfile_.AccountID),
                    .Kind = activeProfile_.Kind,
                    .KindLabel = activeProfile_.Kind,
                    .TargetLabel = "local",
                    .Connected = false};
  if (activeProfile_.Kind == "ssh") {
    s.TargetLabel = "ssh " + trimmedText(activeProfile_.Target);
  } else if (activeProfile_.Kind == "kubectl") {
    s.TargetLabel = "kubectl " + trimmedText(activeProfile_.Target);
  }
  s.Connected = activeProfile_.Kind == "local" || remoteClientLocked() != nullptr;
  return s;
}

std::shared_ptr<remote::Client> App::remoteClientLocked() const {
  if (!remoteConn_ || remoteConn_->lost) return nullptr;
  return remoteConn_->client;
}

bool App::HasRemoteConnection() const {
  std::lock_guard lock(mu_);
  return remoteConn_ != nullptr;
}

ConnectionState App::GetConnectionState() {
  std::lock_guard lock(mu_);
  return connectionStateLocked();
}

base::Result<std::vector<ConnectionProfile>> App::ListConnections() {
  std::lock_guard lock(mu_);
  return connections_.Profiles;
}

void App::emitConnectionChanged() {
  base::Json j;
  to_json(j, GetConnectionState());
  emit("connection:changed", j);
}

void App::upsertConnectionProfileLocked(const ConnectionProfile& profile) {
  for (auto& p : connections_.Profiles) {
    if (p.ID == profile.ID) {
      p = profile;
      return;
    }
  }
  connections_.Profiles.push_back(profile);
}

base::Status App::recordActiveProfileLocked(const ConnectionProfile& profile) {
  upsertConnectionProfileLocked(profile);
  activeProfile_ = profile;
  connections_.ActiveProfileID = profile.ID;
  auto saved = saveConnectionProfiles(connections_.ActiveProfileID, connections_.Profiles);
  if (!saved) return base::Fail(std::move(saved.error()));
  connections_.Profiles = std::move(*saved);
  return base::Ok();
}

base::Result<ConnectionState> App::CreateSSHConnection(CreateSSHConnectionInput in) {
  ConnectionProfile p;
  p.ID = base::NewUUID();
  p.Name = trimmedText(in.Name);
  p.Target = trimmedText(in.User.empty() ? in.Host : in.User + "@" + in.Host);
  p.Kind = "ssh";
  p.SSH = SSHConnectionConfig{.Host = trimmedText(in.Host),
                              .Port = in.Port == 0 ? 22 : in.Port,
                              .User = trimmedText(in.User)};
  if (p.Name.empty()) p.Name = p.Target;
  if (p.SSH->Host.empty()) return base::Failf("ssh host is required");
  if (auto st = switchConnection(std::move(p)); !st) return base::Fail(std::move(st.error()));
  std::lock_guard lock(mu_);
  return connectionStateLocked();
}

base::Result<ConnectionState> App::CreateKubernetesConnection(CreateKubernetesConnectionInput in) {
  ConnectionProfile p;
  p.ID = base::NewUUID();
  p.Name = trimmedText(in.Name);
  p.Kind = "kubectl";
  p.Kubernetes = KubernetesConnectionConfig{.Context = trimmedText(in.Context),
                                            .Namespace = trimmedText(in.Namespace),
                                            .Pod = trimmedText(in.Pod)};
  p.Target = p.Kubernetes->Context;
  if (p.Name.empty()) p.Name = p.Target;
  if (p.Kubernetes->Context.empty() || p.Kubernetes->Namespace.empty() ||
      p.Kubernetes->Pod.empty()) {
    return base::Failf("kubernetes context, namespace, and pod are required");
  }
  if (auto st = switchConnection(std::move(p)); !st) return base::Fail(std::move(st.error()));
  std::lock_guard lock(mu_);
  return connectionStateLocked();
}

base::Status App::SwitchConnection(std::string_view id) {
  std::optional<ConnectionProfile> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : connections_.Profiles) {
      if (p.ID == id) {
        found = p;
        break;
      }
    }
  }
  if (!found) return base::Failf("connection {} not found", base::Quote(id));
  return switchConnection(std::move(*found));
}

base::Status App::ConnectLocal() {
  std::optional<ConnectionProfile> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : connections_.Profiles) {
      if (p.ID == kLocalProfileID) {
        found = p;
        break;
      }
    }
  }
  if (!found) return base::Failf("local profile missing");
  return switchConnection(std::move(*found));
}

// --- the switch ------------------------------------------------------------------------------

base::Status App::switchConnection(ConnectionProfile profile) {
  // Refused before anything runs: such a value would reach ssh or kubectl as an option.
  if (auto bad = checkConnectionValues(profile)) return base::Fail(std::move(*bad));
  if (auto st = beginTransition(); !st) return st;
  base::OnExit scope([this] { endTransition(); });
  (void)disconnectRemote();
  if (profile.Kind == "local") {
    if (auto st = restoreLocalBackend(); !st) return st;
    profile.AccountID = defaultAccountID(base::Context::Background());
    base::Status written = base::Ok();
    {
      std::lock_guard lock(mu_);
      written = recordActiveProfileLocked(profile);
    }
    if (!written) return written;
    emitConnectionChanged();
    return base::Ok();
  }
  if (profile.Kind == "ssh" || profile.Kind == "kubectl") {
    std::string account;
    auto conn = startRemoteConnection(profile, account);
    if (!conn) return base::Fail(std::move(conn.error()));
    return activateRemoteConnection(profile, std::move(*conn), account);
  }
  return base::Failf("unsupported connection kind {}", base::Quote(profile.Kind));
}

base::Status App::activateRemoteConnection(const ConnectionProfile& profile,
                                           std::shared_ptr<managedRemoteConnection> conn,
                                           const std::string& account) {
  ConnectionProfile active = profile;
  active.AccountID = account;
  base::Status written = base::Ok();
  {
    std::lock_guard lock(mu_);
    const auto keptConnections = connections_;
    const auto keptActive = activeProfile_;
    remoteConn_ = conn;
    written = recordActiveProfileLocked(active);
    if (!written) {
      // A connection without its relay would take prompts that nothing ever ends: it goes, and
      // the conversation stays on the profile it had.
      connections_ = keptConnections;
      activeProfile_ = keptActive;
    }
  }
  if (!written) {
    (void)disconnectRemote();
    emitConnectionChanged();
    return written;
  }
  startRemoteEventRelay(conn->client);
  emitConnectionChanged();
  return emitRemoteSessionLoaded(conn->client);
}

base::Status App::restoreLocalBackend() {
  std::string folder = processFolder();
  {
    std::lock_guard lock(mu_);
    if (folder.empty() && env_) folder = env_->WorkingDir();
    sess_ = newRecordLocked(folder);
    draftSession_ = true;
    applyDraftLocationLocked();
    pendingDisplayNotice_ = false;
  }
  auto s = newAgentSession();
  std::string summary;
  std::vector<provider::Message> messages;
  {
    std::shared_ptr<agent::LocalControls> retired;
    std::lock_guard lock(mu_);
    retired = installAgentSessionLocked(std::move(s));
    pendingDisplayNotice_ = sessionNeedsDisplayNotice(sess_->Messages);
    loadRecordIntoAgentLocked();
    summary = sess_->Summary;
    messages = sess_->Messages;
  }
  emit("session:loaded",
       base::Json{
           {"id", ""}, {"summary", summary}, {"items", itemsToJSON(messagesToItems(messages))}});
  return base::Ok();
}

base::Status App::disconnectRemote() {
  std::shared_ptr<managedRemoteConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(remoteConn_);
    remoteConn_.reset();
  }
  if (conn) tearDown(conn);
  return base::Ok();
}

// --- starting a remote backend ---------------------------------------------------------------

base::Result<std::shared_ptr<managedRemoteConnection>> App::startRemoteConnection(
    const ConnectionProfile& profile, std::string& account) {
  const bool ssh = profile.Kind == "ssh";
  if (ssh && !profile.SSH) return base::Failf("ssh config missing");
  if (!ssh && !profile.Kubernetes) return base::Failf("kubernetes config missing");
  const std::string program = ssh ? "ssh" : "kubectl";
  const auto baseArgs = ssh ? sshBaseArgs(profile) : kubectlBaseArgs(profile);
  // The command line of a text run by sh on the remote side. Over ssh the remote login shell
  // splits the line again, so the text travels quoted.
  auto remoteShell = [&](std::string_view text, bool withInput) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), baseArgs.begin(), baseArgs.end());
    if (ssh) {
      argv.insert(argv.end(), {"sh", "-lc", shellQuote(text)});
    } else {
      argv.push_back("exec");
      if (withInput) argv.push_back("-i");
      argv.insert(argv.end(), {profile.Kubernetes->Pod, "--", "sh", "-lc", std::string(text)});
    }
    return argv;
  };

  account = trimmedText(runRemoteCommand(remoteShell(kAccountQuery, false)));
  if (account.empty()) account = ssh ? profile.SSH->User : profile.Kubernetes->Context;

  auto localPort = pickOpenPort();
  if (!localPort) return base::Fail(std::move(localPort.error()));

  auto conn = std::make_shared<managedRemoteConnection>();
  conn->profile = profile;
  conn->accountID = account;
  conn->localPort = *localPort;
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  conn->backgroundCtx = ctx;
  conn->backgroundStop = stop;
  base::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  base::Clock& waits = clock ? *clock : base::RealClock();
  // From here on every failure takes down what was started.
  base::OnExit failed([&] {
    if (conn) tearDown(conn);
  });

  base::Command server;
  server.argv = remoteShell(watchedServeCommand(), true);
  server.stdIn = base::Stdio::Pipe();
  server.stdOut = base::Stdio::Pipe();
  server.stdErr = base::Stdio::Pipe();
  server.newProcessGroup = true;
  auto started = base::Process::Start(ctx, std::move(server));
  if (!started) return base::Fail(std::move(started.error()));
  conn->serverProcess = std::make_shared<base::Process>(std::move(*started));
  const std::string serveName = ssh ? "ssh-serve" : "kubectl-serve";
  // The error output after its first lines belongs to the log; the group counts its reader.
  conn->backgroundGroup.Add();
  struct leaveGroup {
    std::shared_ptr<managedRemoteConnection> conn;
    ~leaveGroup() { conn->backgroundGroup.Done(); }
  };
  auto leave = std::make_shared<leaveGroup>(leaveGroup{conn});
  auto ready = readServeReadyInfo(
      std::move(conn->serverProcess->Stdout()), std::move(conn->serverProcess->Stderr()), waits,
      kServeReadyTimeout, [leave, serveName, ctx](std::string line) {
        if (ctx.IsDone()) return;
        base::LogInfo("connection process", {{"name", serveName}, {"line", line}});
      });
  leave.reset();
  if (!ready) return base::Fail(std::move(ready.error()));
  watchProcess(conn, conn->serverProcess, serveName);

  base::Url url;
  if (auto bad = url.Set(ready->WebSocketURL, CURLU_NON_SUPPORT_SCHEME)) {
    return base::Failf("parsing remote websocket url: {}", *bad);
  }
  const std::string port = url.Part(CURLUPART_PORT);
  conn->remotePort = port.empty() ? 80 : std::atoi(port.c_str());

  base::Command tunnel;
  tunnel.argv = {program};
  if (ssh) {
    // Options go before "--": after it everything is the destination and its command.
    std::vector<std::string> args = {
        "-N", "-L", fmt::format("{}:127.0.0.1:{}", conn->localPort, conn->remotePort)};
    tunnel.argv.insert(tunnel.argv.end(), args.begin(), args.end());
    tunnel.argv.insert(tunnel.argv.end(), baseArgs.begin(), baseArgs.end());
  } else {
    tunnel.argv.insert(tunnel.argv.end(), baseArgs.begin(), baseArgs.end());
    tunnel.argv.insert(tunnel.argv.end(),
                       {"port-forward", "pod/" + profile.Kubernetes->Pod,
                        fmt::format("{}:{}", conn->localPort, conn->remotePort)});
  }
  tunnel.stdErr = base::Stdio::Pipe();
  tunnel.newProcessGroup = true;
  auto forwarding = base::Process::Start(ctx, std::move(tunnel));
  if (!forwarding) return base::Fail(std::move(forwarding.error()));
  conn->tunnelProcess = std::make_shared<base::Process>(std::move(*forwarding));
  drainProcessOutput(conn, ssh ? "ssh-tunnel" : "kubectl-port-forward",
                     std::move(conn->tunnelProcess->Stderr()));
  watchProcess(conn, conn->tunnelProcess, ssh ? "ssh-tunnel" : "kubectl-port-forward");

  const std::string clientURL =
      fmt::format("ws://127.0.0.1:{}/ws?token={}", conn->localPort,
                  remote::internal::QueryValue(url.Part(CURLUPART_QUERY), "token").value_or(""));
  // The forwarder may not accept connections yet: the client tries again while it runs. These
  // are short real waits of a started process, whatever clock the conversation's limits use.
  base::Clock& real = base::RealClock();
  const auto deadline = real.Now() + kForwardWait;
  for (;;) {
    auto client = remote::NewClient(ctx, clientURL);
    if (client) {
      conn->client = std::move(*client);
      // The page reads the server's session, folder and model from its hello right away.
      auto [helloCtx, helloDone] = base::WithTimeout(ctx, kRemoteCommandLimit);
      (void)conn->client->WaitServerHello(helloCtx);
      helloDone();
      break;
    }
    if (ctx.IsDone() || real.Now() >= deadline) return base::Fail(std::move(client.error()));
    (void)real.Sleep(ctx, kForwardRetry);
  }
  auto done = std::move(conn);
  conn.reset();
  return done;
}

}  // namespace lumect::desktop
