// The assembly of an agent for a run mode. Every mode builds its agent from the same parts, in
// the same order, from one typed options record; the mode then runs its own loop on the result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "provider/config.h"

namespace lumect::agent {
class AgentSession;
class LocalControls;
class Session;
}  // namespace lumect::agent
namespace lumect::base {
class Clock;
}
namespace lumect::environment {
class Runtime;
}
namespace lumect::provider {
class Provider;
}
namespace lumect::runlog {
class Store;
}
namespace lumect::session {
struct Session;
class SessionLock;
}  // namespace lumect::session
namespace lumect::skills {
class Registry;
}
namespace lumect::tools {
class Environment;
class LocalEnvironment;
class Registry;
class ShellTool;
class Tool;
}  // namespace lumect::tools

namespace lumect::app {

class SessionSaver;

// Values given on the command line that replace the configured provider's; empty keeps it.
struct ProviderOverrides {
  std::string Model;
  std::string Type;
  std::string APIKey;
  std::string BaseURL;
};

// The static tools a mode offers.
enum class ToolSet {
  Headless,    // shell, files, search, lsp, think, sessions and memory
  FullScreen,  // the same and `configure`, with which the model changes the saved settings
  Server,      // the full-screen set without `lsp` (the agent server's)
};

struct RunLimits {
  int64_t MaxTurns = 0;  // inferences per run; 0 for no limit
};

struct Options {
  ProviderOverrides Provider;
  // Empty for the process's current folder.
  std::string WorkingDir;
  // An id prefix of a stored session to continue, or the id of a stored session to copy into a
  // new one; at most one is used, the resume first.
  std::string Resume;
  std::string Fork;
  ToolSet Tools = ToolSet::Headless;
  bool WebTools = true;
  // Whether the model may hand work to sub-agents (the delegate and team tools, then messaging
  // and control of the children). The interactive modes offer it; the headless run does not.
  bool Delegate = false;
  bool AutoApprove = false;
  RunLimits Limits;
  // Whether the secrets file of the configuration folder is applied first.
  bool LoadSecrets = false;
  // The run ledger; null for the one in the state folder.
  std::shared_ptr<runlog::Store> RunLedger;
  // The clock of the agent's waits (its retries among them); null for the real clock. It must
  // outlive the agent.
  base::Clock* Clock = nullptr;
  // The mode's notice path: the resume and fork lines and failed saves, one line each without
  // its line feed. Null drops them.
  std::function<void(const std::string&)> Notice;
  // Whether the mode starts the default shell itself (Agent::StartShell), once its first request
  // has left, so that the start of bash does not compete with that request's preparation.
  // Otherwise the assembly starts it at its end.
  bool ShellStartOnRequest = false;
};

// One assembled agent. It holds its persisted session's lock, so no other lumect writes that
// session meanwhile. Destroying it closes the session, writes the last state of the
// conversation, lets go of the lock and closes the shell tool, in that order.
class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  agent::Session& Session() const { return *session_; }
  // The same session as a front end drives it.
  agent::AgentSession& Front() const;
  std::shared_ptr<agent::Session> SessionHandle() const { return session_; }
  // The same session with the operations only a session in this process offers.
  std::shared_ptr<agent::LocalControls> Controls() const;
  const config::Config& Config() const { return cfg_; }
  const provider::Config& ProviderConfig() const { return prov_; }
  const std::string& Dir() const { return dir_; }
  // The persisted session's id.
  const std::string& SessionID() const { return sessionID_; }
  SessionSaver& Saver() const { return *saver_; }
  // The skills of the working folder (for the slash commands and skill pickers of front ends).
  const std::shared_ptr<skills::Registry>& Skills() const { return skills_; }

  // Stops the session and writes what is still pending; the result of the last writes.
  base::Status Close();

  // Starts the default shell session of the shell tool in the background, once; nothing when the
  // tool set has no shell or the agent is closed.
  void StartShell();

 private:
  friend base::Result<std::unique_ptr<Agent>> Assemble(const Options& opts);

  // The configured provider settings with the command line's overrides. A provider type given
  // without a model takes that provider's default model rather than keeping the configured one of
  // another type; a base URL the chosen adapter cannot use is an error at once.
  base::Result<provider::Config> ApplyProviderOverrides(provider::Config configured,
                                                        const ProviderOverrides& overrides);
  Agent() = default;

  config::Config cfg_;
  provider::Config prov_;
  std::string dir_;
  std::string sessionID_;
  std::shared_ptr<tools::ShellTool> shell_;
  // The environment the default shell starts in; null when the tool set has no shell.
  std::shared_ptr<tools::LocalEnvironment> shellEnv_;
  // Starts the default shell while the first request goes out; joined before the shell closes.
  std::thread shellStart_;
  std::shared_ptr<SessionSaver> saver_;
  std::shared_ptr<skills::Registry> skills_;
  // Held from before the first save until the last one is written.
  std::unique_ptr<session::SessionLock> lock_;
  std::shared_ptr<agent::Session> session_;
  // Keeps the working folder's configuration, skills, plugins and MCP servers live.
  std::shared_ptr<environment::Runtime> runtime_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<Agent>> Assemble(const Options& opts);

// The configured provider settings with the command line's overrides. A provider type given
// without a model takes that provider's default model rather than keeping the configured one of
// another type; a base URL the chosen adapter cannot use is an error at once.
base::Result<provider::Config> ApplyProviderOverrides(provider::Config configured,
                                                      const ProviderOverrides& overrides);

// What an agent session of a mode is built from.
struct SessionParts {
  std::shared_ptr<provider::Provider> Provider;
  std::shared_ptr<tools::Registry> Registry;
  std::shared_ptr<tools::Environment> Env;
  std::string SystemPrompt;
  // Whether the model may hand work to sub-agents: the delegate and team tools (added to the
  // registry when it has no delegate tool yet) and the delegation layer.
  bool Delegate = false;
};

// The agent session of every mode, with every layer the mode asks for, built in this one place
// so that no mode can miss one: delegation when asked, and always the live environment (plugin
// and MCP tools reached through tool_search and invoke_tool, configuration changes taken up by
// the running session).
std::shared_ptr<agent::Session> NewAgentSession(SessionParts parts);
// The same for a front end that drives it through AgentSession and its local controls.
std::shared_ptr<agent::LocalControls> NewLocalAgentSession(SessionParts parts);

// The working folder of an agent mode: the given folder checked, or the process's current one.
base::Result<std::string> ResolveWorkingDir(const std::string& dir);

// The steps each mode composes its agent from; Assemble runs them for the headless run, the
// full-screen mode runs them in its own order around the isolation of its session.

// The static tools of a set, in the order the model is shown them, the shell tool first.
std::vector<std::shared_ptr<tools::Tool>> StaticTools(ToolSet set,
                                                      std::shared_ptr<tools::ShellTool> shell);

// The persisted session of a run, locked for this process: the stored session whose id begins
// with resume, else a new one for the folder holding a copy of fork's messages (fork empty: none).
// announce gets the line that tells which ("Resuming session <id>", or the fork's), else stays
// empty. A resumed session is read again when it changed between the lookup and the lock (its
// last holder's final save).
base::Result<session::Session> OpenPersistedSession(
    const std::string& resume, const std::string& fork, const provider::Config& prov,
    const std::string& dir, session::SessionLock& lock, std::string& announce);

// The tool environment of the agent's folder with the configured path limits and switches.
std::shared_ptr<tools::LocalEnvironment> NewToolEnvironment(const config::Config& cfg,
                                                            const std::string& dir);

// The environment runtime of the agent's folder, started in the background. Its start-up
// problems are logged: the agent runs with what it could load. Those the user must act on (the
// project's settings were ignored because the folder is not trusted) are also added to notices
// when given, for a front end to show.
std::shared_ptr<environment::Runtime> StartEnvironmentRuntime(
    const std::string& dir, std::shared_ptr<tools::Registry> registry,
    std::shared_ptr<skills::Registry> skills, const config::Config& cfg,
    std::vector<std::string>* notices = nullptr);

// The full-screen mode's overrides of the provider settings. "codex" as the provider, and a model
// for a codex provider, are resolved as model references (against the saved providers for the
// provider, without them for the model); otherwise as ApplyProviderOverrides.
base::Result<provider::Config> ApplyInteractiveOverrides(const config::Config& cfg,
                                                         const ProviderOverrides& overrides);

// Adds or removes the web tools after the static tools and gives an existing delegate tool the
// matching web permission.
void ConfigureWebTools(bool web, tools::Registry& registry);

}  // namespace lumect::app
