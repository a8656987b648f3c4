// Connection profiles of the desktop conversations: the saved backends (the local agent, an
// agent server started over SSH or inside a Kubernetes pod), the file that keeps them, the
// account a backend acts for, and the pieces that start and stop a remote backend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace lumect::remote {
class Client;
struct CurrentSessionData;
}  // namespace lumect::remote

namespace lumect::desktop {

struct SSHConnectionConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;  // left out when empty

  bool operator==(const SSHConnectionConfig&) const = default;
};

struct KubernetesConnectionConfig {
  std::string Context;
  std::string Namespace;
  std::string Pod;

  bool operator==(const KubernetesConnectionConfig&) const = default;
};

// One saved backend. Kind is "local", "ssh" or "kubectl".
struct ConnectionProfile {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string AccountID;  // left out when empty
  std::string Target;     // left out when empty
  std::optional<SSHConnectionConfig> SSH;
  std::optional<KubernetesConnectionConfig> Kubernetes;

  bool operator==(const ConnectionProfile&) const = default;
};
void to_json(base::Json& j, const ConnectionProfile& p);
base::Status from_json(const base::Json& j, ConnectionProfile& p);

// The content of gui-connections.json.
struct persistedConnections {
  std::string ActiveProfileID;
  std::vector<ConnectionProfile> Profiles;
};

struct ConnectionState {
  std::string ProfileID;
  std::string ProfileName;
  std::string AccountID;
  std::string Kind;
  std::string KindLabel;
  std::string TargetLabel;
  bool Connected = false;

  bool operator==(const ConnectionState&) const = default;
};
void to_json(base::Json& j, const ConnectionState& s);

struct CreateSSHConnectionInput {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
};
base::Status from_json(const base::Json& j, CreateSSHConnectionInput& in);

struct CreateKubernetesConnectionInput {
  std::string Name;
  std::string Context;
  std::string Namespace;
  std::string Pod;
};
base::Status from_json(const base::Json& j, CreateKubernetesConnectionInput& in);

inline constexpr std::string_view kLocalProfileID = "local";
inline constexpr std::string_view kConnectionsFile = "gui-connections.json";
inline constexpr std::string_view kServeCommand =
    "exec lumect --serve --port 0 --serve-info-format=json";
inline constexpr std::string_view kAccountQuery =
    "gh api user --jq .login 2>/dev/null || git config user.name 2>/dev/null || git config "
    "user.email 2>/dev/null || whoami";
// How long a started remote server may take to report where it listens.
inline constexpr std::chrono::seconds kServeReadyTimeout{20};
// The text a prompt on a conversation whose remote backend is gone is refused with.
inline constexpr std::string_view kRemoteLostRefusal =
    "the remote connection was lost; switch connections to reconnect";

ConnectionProfile LocalProfile();

std::string connectionsFilePath();
// The active id and the profiles of the file (one local profile when there is none).
base::Result<persistedConnections> loadConnectionProfiles();
// Writes the file (0600, its folder made 0755) with these profiles, plus those another
// conversation saved that this list does not know, so that no conversation drops another's
// profiles. The profiles as written.
base::Result<std::vector<ConnectionProfile>> saveConnectionProfiles(
    const std::string& activeID, const std::vector<ConnectionProfile>& profiles);
void ensureLocalProfile(persistedConnections& file);

// The account of this machine's user: the GitHub login gh has cached, git's identity, USER, or
// "lumect".
std::string defaultAccountID(const base::Context& ctx);
std::string cachedGitHubAccountForOS(std::string_view os);
// The standard output of a command run for at most 5 s; empty on any failure.
std::string runLocalCommand(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args);

// A profile value that would be read as an option of ssh or kubectl: the error, else none.
std::optional<base::Error> checkConnectionValues(const ConnectionProfile& profile);
std::vector<std::string> sshBaseArgs(const ConnectionProfile& profile);
std::vector<std::string> kubectlBaseArgs(const ConnectionProfile& profile);
// A text quoted for a POSIX shell, so that a remote login shell passes it on as one argument.
std::string shellQuote(std::string_view text);

struct ReadyInfo {
  std::string Addr;
  std::string WebSocketURL;
  std::string Token;
};
// Waits for the ready record a starting server writes on its standard output; its error output
// is read to its end, and its first four lines go into the failure texts. What the error output
// says after them is handed to rest, line by line, when it is given.
base::Result<ReadyInfo> readServeReadyInfo(base::PipeEnd out, base::PipeEnd err, base::Clock& clock,
                                           std::chrono::nanoseconds limit,
                                           std::function<void(std::string)> rest = nullptr);
base::Result<int> pickOpenPort();
// SIGTERM to the child's group, then SIGKILL to the child.
void killProcess(base::Process* child);

// A count of tasks that can be waited for.
class WaitGroup {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// One live remote backend of one conversation.
struct managedRemoteConnection {
  ConnectionProfile profile;
  std::string accountID;
  std::shared_ptr<base::Process> serverProcess;
  std::shared_ptr<base::Process> tunnelProcess;
  std::shared_ptr<remote::Client> client;
  int localPort = 0;
  int remotePort = 0;
  base::Context backgroundCtx = base::Context::Background();
  base::CancelFunc backgroundStop;
  WaitGroup backgroundGroup;
  // Set when the relay ended while the connection was still the conversation's: nothing reaches
  // the server any more. Guarded by the conversation's lock.
  bool lost = false;
};

}  // namespace lumect::desktop
