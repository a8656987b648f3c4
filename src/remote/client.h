// The client end of the remote agent protocol: one WebSocket connection to an agent server that
// greets it with a hello, reads every server message on one task, matches replies to the
// requests waiting for them, and reconnects after a drop, asking the server to replay what it
// missed. It also stands in for a local agent session (AgentSession): operations that change the
// session become one-way commands, operations that read it answer from mirrors the server's
// messages keep current, and approvals and questions come through as events that carry a reply
// slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_session.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol.h"

namespace lumect::remote {

namespace internal {
class WsConn;
}

// The text of "Resume" as a prompt: the remote session has no turn start without one.
inline constexpr std::string_view kResumePromptText =
    "[Continue processing — present sub-agent results.]";

// The text pending requests fail with once the client has given up on the server.
inline constexpr std::string_view kConnectionLost = "connection lost";

struct ClientOptions {
  // The waits between reconnection attempts (the real clock when null); it must outlive the
  // client.
  base::Clock* clock = nullptr;
  // Delays of the reconnection: the first, its ceiling, and the number of attempts.
  std::chrono::nanoseconds firstDelay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds maxDelay = std::chrono::seconds(10);
  int maxAttempts = 20;
  // The connect and the handshake of one dial.
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(10);
};

class Client final : public agent::AgentSession, public std::enable_shared_from_this<Client> {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the current connection (its error). The read task then reconnects unless the
  // client's context has ended.
  base::Status Close();
  ServerHelloData ServerHello() const;
  // Waits until a server hello is stored; the context's error (and a zero hello) when it ends
  // first.
  base::Result<ServerHelloData> WaitServerHello(const base::Context& ctx);
  BackendStatusData ServerStatus() const;
  // The highest server message number received so far.
  uint64_t LastEventSeq() const;

  // Requests: one command with a fresh id ("req-1", "req-2", ...), answered by one reply. The
  // context is the only time limit; once the client has given up on the server every request
  // fails with "connection lost".
  base::Result<std::vector<SessionSummary>> ListSessions(const base::Context& ctx);
  base::Result<BackendStatusData> GetServerStatus(const base::Context& ctx);
  base::Result<CurrentSessionData> GetCurrentSession(const base::Context& ctx);
  base::Result<CurrentSessionData> CreateSession(const base::Context& ctx,
                                                 const std::string& folder);
  base::Result<CurrentSessionData> AttachSession(const base::Context& ctx,
                                                 const std::string& sessionID);
  // The open session's metadata with the peeked session's messages; the mirrors stay.
  base::Result<CurrentSessionData> PeekSession(const base::Context& ctx,
                                               const std::string& sessionID);
  base::Result<CurrentSessionData> DeleteSession(const base::Context& ctx,
                                                 const std::string& sessionID);
  base::Result<WorkspacesData> ListWorkspaces(const base::Context& ctx);
  base::Result<ConfigData> GetConfig(const base::Context& ctx);
  base::Result<ConfigValidateData> ValidateConfig(const base::Context& ctx,
                                                  const std::string& yaml);
  base::Result<ConfigData> SaveConfig(const base::Context& ctx, const std::string& yaml);

  // The agent session. Nothing here waits for the server.
  void ClearMessages() override;
  // Sends the first focus text only; the outcome arrives as events. Never an error.
  std::optional<base::Error> Compact(const base::Context& ctx,
                                     const std::vector<std::string>& focus = {}) override;
  int64_t ContextPercent() const override;
  agent::ContextUsageInfo ContextUsage() const override;
  // All zero: the protocol carries no cost breakdown.
  agent::CostBreakdown CostBreakdownReport() const override;
  base::Channel<agent::Event>& Events() override;
  bool InWorktree() const override;
  void InjectContext(const std::string& text) override;
  void LoadAnalytics(double sessionCostUSD, agent::TurnUsage tokens, int64_t costTurns) override;
  void LoadMessages(std::vector<provider::Message> messages) override;
  std::vector<provider::Message> Messages() const override;
  void Prompt(const base::Context& ctx, const std::string& text) override;
  // Images do not cross the wire: only the text is sent.
  void PromptWithParts(const base::Context& ctx, const std::string& text,
                       const std::vector<provider::ContentPart>& parts) override;
  void Resume(const base::Context& ctx) override;
  void SetExploreMode(bool on) override;
  void SetPlanMode(bool on) override;
  void SetWorkingDir(const std::string& dir) override;
  // Local only: drops the last mirrored message when it is the user's.
  void UndoLastUserMessage() override;
  std::pair<std::string, std::string> WorktreeInfo() const override;

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(const base::Context&, std::string,
                                                         ClientOptions);
  Client(const base::Context& ctx, std::string url, ClientOptions options);

  base::Result<std::shared_ptr<internal::WsConn>> dial() const;
  base::Status sendHello();
  base::Status write(const std::string& bytes);
  // A one-way command: a failed write is logged and dropped (trySend also says whether it went).
  void send(std::string_view type, std::optional<std::string> data);
  base::Status trySend(std::string_view type, std::optional<std::string> data);
  base::Result<ServerMsg> request(const base::Context& ctx, std::string_view type,
                                  std::optional<std::string> data, std::string_view expected);
  template <typename T>
  base::Result<T> requestRecord(const base::Context& ctx, std::string_view type,
                                std::optional<std::string> data, std::string_view expected);

  void readLoop();
  bool reconnect();
  void failPending();
  void dispatch(ServerMsg m);
  void handleEvent(const ServerMsg& m);
  void handleHello(const ServerMsg& m);
  void handleApprovalRequest(const ServerMsg& m);
  void handleQuestionRequest(const ServerMsg& m);
  void applyCurrentSessionData(const CurrentSessionData& d);
  // Puts an event on the queue, waiting while it is full; false once the client's context ended.
  bool deliver(agent::Event e);

  const base::Context ctx_;
  const std::string url_;
  const ClientOptions options_;
  base::Clock& clock_;
  base::Channel<agent::Event> events_;

  mutable std::mutex wsMu_;
  std::shared_ptr<internal::WsConn> ws_;

  mutable std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<base::Channel<ServerMsg>>> pendingReplies_;
  uint64_t nextRequestID_ = 0;
  bool stopped_ = false;

  mutable std::mutex mu_;
  ServerHelloData serverHello_{.ProtocolVersion = 0, .ServerName = {}};
  BackendStatusData serverStatus_;
  uint64_t lastEventSeq_ = 0;
  std::vector<provider::Message> messages_;
  bool inWorktree_ = false;
  std::string worktreePath_;
  std::string worktreeBranch_;
  int64_t contextUsed_ = 0;
  int64_t contextMax_ = 0;
  bool contextEstimated_ = false;
};

// Dials the server, sends the hello and starts the read task; it does not wait for the server's
// hello. "connecting to %s: %w" (the URL with its token redacted) or "sending hello: %w".
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, std::string url,
                                                ClientOptions options = {});

}  // namespace lumect::remote
