// The editor protocol agent: JSON-RPC 2.0, one message per line, between the editor that started
// the program and one agent session. The server answers the session methods, turns the agent's
// events into session updates and asks the editor before a tool runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "provider/message.h"
#include "session/session.h"

namespace lumect::jsonrpc {
class Connection;
struct Response;
}  // namespace lumect::jsonrpc

namespace lumect::acp {

// What the server drives of the agent.
class Agent {
 public:
  virtual ~Agent() = default;
  // Starts a turn on the agent's own task and returns at once.
  virtual void Prompt(const base::Context& ctx, const std::string& text) = 0;
  virtual base::Channel<agent::Event>& Events() = 0;
  virtual void SetWorkingDir(const std::string& dir) = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual void SetExploreMode(bool on) = 0;
  virtual bool PlanMode() const = 0;
  virtual bool ExploreMode() const = 0;
  virtual std::string SessionID() const = 0;
  virtual std::optional<base::Error> Compact(const base::Context& ctx,
                                             const std::vector<std::string>& focus) = 0;
  virtual void InjectContext(const std::string& text) = 0;
  // Keeps only the leading system message.
  virtual void ClearMessages() = 0;
  // Replaces the whole history as given.
  virtual void LoadMessages(std::vector<provider::Message> messages) = 0;
};

// The runner's operations on stored sessions; unset ones are answered "not supported".
struct Hooks {
  // Makes the stored session the prefix names the agent's history and the record it saves into.
  std::function<base::Result<session::Session>(const std::string& prefix)> LoadSession;
  // Gives the agent a fresh history saved into a new record; the record's id.
  std::function<base::Result<std::string>()> NewSession;
  // Every stored session, most recently updated first.
  std::function<base::Result<std::vector<session::Session>>()> ListSessions;
  // The skills advertised as commands: name and description, in order.
  std::vector<std::pair<std::string, std::string>> Skills;
};

// The tool kind and title an editor shows for a call.
std::string ToolKind(std::string_view tool);
std::string ToolTitle(std::string_view tool, const base::Json& args);

// One message the relay writes for an event.
struct Outgoing {
  std::string method;
  base::Json params;
};

// Keeps what later events need: the last context size, for usage updates that carry a cost.
struct RelayState {
  int64_t usedTokens = 0;
  int64_t maxTokens = 0;
};

// The notifications for one event; none for the kinds that are not forwarded and for the ones
// the relay handles itself (approval requests, questions, turn ends).
std::vector<Outgoing> MapEvent(const agent::Event& ev, const std::string& sessionID,
                               RelayState& state);

// The three permission options in their wire form.
base::Json PermissionOptions();
// What the editor's answer to a permission request grants; refused unless an allow option was
// chosen.
agent::ApprovalResponse DecidePermission(const jsonrpc::Response& answer);

class Server {
 public:
  Server(std::shared_ptr<Agent> agent, std::string version, Hooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the input ends (success), reading fails, or ctx ends (its error). Every task it
  // started has ended when it returns.
  base::Status Serve(const base::Context& ctx, base::PipeEnd input, base::PipeEnd output);

 private:
  struct Incoming;
  void handleRequest(const base::Context& ctx, const Incoming& in);
  void handleNotification(const Incoming& in);
  void prompt(const base::Context& ctx, const Incoming& in);
  // The "_lumect/" methods; false for a name that is none of them.
  bool extension(const Incoming& in);
  void relay(const base::Context& ctx);
  void askPermission(const base::Context& ctx, agent::ApprovalRequest req);
  void notify(const std::string& method, const base::Json& params);
  void spawn(std::function<void()> fn);
  base::Json sessionResult(const std::string& id) const;
  base::Json configOptions() const;
  std::string currentMode() const;
  void applyMode(const std::string& mode);
  std::string sessionID() const;
  void setSessionID(std::string id);

  std::shared_ptr<Agent> agent_;
  const std::string version_;
  const Hooks hooks_;
  std::shared_ptr<jsonrpc::Connection> conn_;

  mutable std::mutex idMu_;
  std::string sessionID_;

  // The running prompt: its cancel function, the signal the turn's end closes, and the context
  // a permission wait of that turn ends with.
  std::mutex promptMu_;
  bool promptRunning_ = false;
  std::function<void()> promptCancel_;
  std::shared_ptr<base::Channel<bool>> promptDone_;
  std::optional<base::Context> promptCtx_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

}  // namespace lumect::acp
