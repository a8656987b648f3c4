// The manager of a run's MCP servers: one live connection per configured server, brought in line
// with the configuration without disturbing running calls, each server's tool list kept current,
// and one revision counting every change of the published tool lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/client.h"

namespace lumect::mcp {

// One server as configured under mcp_servers.
struct ServerConfig {
  std::string Type;  // "stdio" or empty, "sse", "http"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  // The longest one tool call may take; zero: kDefaultCallTimeout.
  std::chrono::nanoseconds CallTimeout{0};

  bool operator==(const ServerConfig&) const = default;
};

inline constexpr std::chrono::seconds kDefaultCallTimeout{120};

struct ServerStatus {
  std::string Name;
  bool Connected = false;
  std::vector<ToolInfo> Tools;
  std::string Error;
};

// A signal that fires once and stays fired.
struct oneShot {
  void Fire();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// One connection record. Its address is its identity: bridged tools are bound to it.
struct serverConn {
  std::shared_ptr<ClientSession> session;  // null in a failure record
  base::CancelFunc lifetimeEnd;
  std::vector<ToolInfo> tools;
  std::uint64_t toolRevision = 0;
  std::optional<base::Error> err;  // set in a failure record
  int inFlight = 0;
  bool retired = false;
  // Fires when the retired connection has no user left.
  std::shared_ptr<oneShot> retireReady;
};
using ConnPtr = std::shared_ptr<serverConn>;

// What the bridge receives per server.
struct serverToolSet {
  std::vector<ToolInfo> tools;
  ConnPtr conn;
  std::uint64_t toolRevision = 0;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  friend std::shared_ptr<Manager> NewManager(const std::map<std::string, ServerConfig>& configs);

  // Reconciles to the configurations given at construction; errors are dropped.
  void Start(const base::Context& ctx);
  // Brings the live servers in line with desired; the connection errors joined.
  base::Status Reconcile(const base::Context& ctx,
                         const std::map<std::string, ServerConfig>& desired);
  // Lists the tools of every live server again.
  base::Status RefreshTools(const base::Context& ctx);
  std::uint64_t Revision() const;
  void SetToolsChangedHandler(std::function<void()> handler);
  std::vector<ServerStatus> Status() const;
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& server,
                                        const std::string& tool, const base::Json& args);
  // The call of a bridged tool: it fails when the server's record or tool list changed since
  // the tool was built.
  base::Result<CallToolResult> callTool(const base::Context& ctx, const std::string& server,
                                        const std::string& tool, const base::Json& args,
                                        const ConnPtr& expected, std::uint64_t expectedRevision);
  std::map<std::string, std::vector<ToolInfo>> ServerTools() const;
  std::map<std::string, serverToolSet> serverToolSets() const;
  // The servers whose announcement refresh is running (for tests).
  int refreshTasks() const;
  // Shuts everything down and waits for the connections to close. The manager is not used again.
  void Close();

 private:
  explicit Manager(std::map<std::string, ServerConfig> configs);

  base::Result<ConnPtr> connectServer(const base::Context& ctx, const std::string& name,
                                      const ServerConfig& cfg);
  // Under the write lock.
  void retireConnLocked(const std::string& name, const ConnPtr& conn);
  void releaseConn(const ConnPtr& conn);
  static void closeConn(const std::string& name, const ConnPtr& conn);
  void onServerToolsChanged(const std::string& name);
  void refreshAfterAnnouncement(const std::string& name);
  std::pair<base::Context, base::CancelFunc> withShutdown(const base::Context& ctx) const;

  std::mutex reconcileMu_;
  mutable std::shared_mutex mu_;
  struct TaskCount {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void Add();
    void Done();
    void WaitZero();
  };
  // Retirement tasks not yet finished.
  std::shared_ptr<TaskCount> retireWG_ = std::make_shared<TaskCount>();
  base::Context shutdownCtx_;
  base::CancelFunc shutdownCancel_;
  std::map<std::string, ConnPtr> servers_;
  std::map<std::string, ServerConfig> configs_;
  std::function<void()> onToolsChanged_;
  // Per server, whether a refresh after an announcement runs and whether another is due.
  struct refreshState {
    bool running = false;
    bool again = false;
  };
  mutable std::mutex refreshMu_;
  std::map<std::string, refreshState> refreshing_;
  std::uint64_t revision_ = 0;
};

std::shared_ptr<Manager> NewManager(const std::map<std::string, ServerConfig>& configs = {});

// Copies of tool descriptions through their JSON form.
std::vector<ToolInfo> cloneTools(const std::vector<ToolInfo>& tools);

}  // namespace lumect::mcp
