/*
 * Keeps a connection per configured server and routes tool calls to it. Reconcile opens, replaces
 * and drops connections to match the wanted configurations; RefreshTools lists the tools again,
 * also after a server announces a change. New connections and changed lists move a revision, which
 * lets callTool refuse a call meant for an older list. mu_ guards the maps and the counters in
 * each connection and is not held during network work; reconcileMu_ lets one Reconcile or Close
 * run at a time. A replaced connection is closed on its own thread after its last call has ended.
 */
#include "mcp/manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process_threads.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "crash/crash.h"

namespace lumect::mcp {
namespace {

// The bound of the refresh that follows a server's announcement of a changed tool list.
constexpr auto kRefreshTimeout = std::chrono::seconds(15);

}  // namespace

// The flag stays set, so a Wait that starts after Fire returns at once.
void oneShot::Fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void oneShot::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
}

void Manager::TaskCount::Add() {
  std::lock_guard lk(mu);
  ++n;
}

void Manager::TaskCount::Done() {
  {
    std::lock_guard lk(mu);
    --n;
  }
  cv.notify_all();
}

void Manager::TaskCount::WaitZero() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return n == 0; });
}

std::vector<ToolInfo> cloneTools(const std::vector<ToolInfo>& tools) {
  // Plain values: a copy shares nothing with the original.
  return tools;
}

// The manager must live in a shared_ptr, because shared_from_this and weak_from_this are used on
// it. No connection is opened yet; Start does that.
std::shared_ptr<Manager> NewManager(const std::map<std::string, ServerConfig>& configs) {
  return std::shared_ptr<Manager>(new Manager(configs));
}

Manager::Manager(std::map<std::string, ServerConfig> configs) : configs_(std::move(configs)) {
  std::tie(shutdownCtx_, shutdownCancel_) = base::WithCancel(base::Context::Background());
}

Manager::~Manager() {
  Close();
}

// Gives a context that ends with ctx or with the shutdown, whichever comes first. The caller has
// to call the returned function when done: it takes the registration off shutdownCtx_, which lives
// as long as the manager, and cancels the context.
std::pair<base::Context, base::CancelFunc> Manager::withShutdown(const base::Context& ctx) const {
  auto [c, cancel] = base::WithCancel(ctx);
  auto reg = std::make_shared<base::CancelRegistration>(shutdownCtx_.OnCancel(cancel));
  return {c, [cancel, reg] {
            reg->Reset();
            cancel();
          }};
}

// On the first start servers_ is empty, so Reconcile finds no old connection and connects each
// server even though the configurations are equal.
void Manager::Start(const base::Context& ctx) {
  std::map<std::string, ServerConfig> initial;
  {
    std::shared_lock lk(mu_);
    initial = configs_;
  }
  (void)Reconcile(ctx, initial);
}

base::Result<ConnPtr> Manager::connectServer(const base::Context& ctx, const std::string& name,
                                             const ServerConfig& cfg) {
  std::unique_ptr<Transport> transport;
  if (cfg.Type == "sse" || cfg.Type == "http") {
    if (!ValidHttpURL(cfg.URL)) {
      return base::Fail(base::Errorf(
          "MCP server {}: a valid http(s) URL is required for {} transport", name, cfg.Type));
    }
    transport = cfg.Type == "sse" ? NewSseTransport(cfg.URL) : NewStreamableHttpTransport(cfg.URL);
  } else if (cfg.Type == "stdio" || cfg.Type.empty()) {
    if (cfg.Command.empty()) {
      return base::Fail(
          base::Errorf("MCP server {}: command is required for stdio transport", name));
    }
    transport = NewStdioTransport({name, cfg.Command, cfg.Args, cfg.Env});
  } else {
    return base::Fail(
        base::Errorf("MCP server {}: unsupported transport type {}", name, base::Quote(cfg.Type)));
  }

  ClientOptions opts;
  // Weak, because the manager holds the session that holds this callback; a shared pointer would
  // keep both alive.
  opts.OnToolsChanged = [weak = weak_from_this(), name] {
    if (auto self = weak.lock()) self->onServerToolsChanged(name);
  };
  // The connection outlives the operation that opens it, but not the manager; until start-up is
  // over, the operation's end ends it too.
  auto [life, lifeEnd] = base::WithCancel(shutdownCtx_);
  auto untilStarted = ctx.OnCancel(lifeEnd);
  auto session = ClientSession::Connect(life, std::move(transport), std::move(opts));
  if (!session) {
    lifeEnd();
    return base::Fail(base::Wrapf(session.error(), "connecting to MCP server {}", name));
  }
  auto tools = (*session)->ListTools(ctx);
  if (!tools) {
    lifeEnd();
    (void)(*session)->Close();
    return base::Fail(base::Wrapf(tools.error(), "listing tools from MCP server {}", name));
  }
  // From here the caller's end no longer reaches the connection. It may have come just before, so
  // both contexts are checked afterwards; otherwise a connection already cut off would be handed
  // out as working.
  untilStarted.Reset();
  std::optional<base::Error> late = ctx.Err();
  if (!late) late = life.Err();
  if (late) {
    lifeEnd();
    (void)(*session)->Close();
    return base::Fail(base::Wrapf(*late, "connecting to MCP server {}", name));
  }
  base::LogInfo("MCP server connected",
                {{"name", name}, {"tools", static_cast<int64_t>(tools->size())}});
  auto conn = std::make_shared<serverConn>();
  conn->session = std::move(*session);
  conn->lifetimeEnd = lifeEnd;
  conn->tools = std::move(*tools);
  return conn;
}

// A server that fails does not stop the others: its error is collected, and the errors are
// returned joined after the rest has been applied.
base::Status Manager::Reconcile(const base::Context& callerCtx,
                                const std::map<std::string, ServerConfig>& desiredIn) {
  std::lock_guard rlk(reconcileMu_);
  // Checked after the lock, as the wait for another Reconcile may have outlasted the caller.
  if (auto err = callerCtx.Err()) return base::Fail(*err);
  auto [ctx, release] = withShutdown(callerCtx);
  const std::map<std::string, ServerConfig> desired = desiredIn;
  std::map<std::string, ServerConfig> current;
  {
    std::shared_lock lk(mu_);
    current = configs_;
  }
  std::vector<base::Error> errs;
  for (const auto& [name, cfg] : desired) {
    ConnPtr old;
    {
      std::shared_lock lk(mu_);
      if (auto it = servers_.find(name); it != servers_.end()) old = it->second;
    }
    auto cur = current.find(name);
    // A server that went away on its own is connected again, as a failed one is.
    if (old && !old->err && old->session->Alive() && cur != current.end() && cur->second == cfg) {
      continue;
    }

    // Connecting may take long and runs without mu_, so calls go on using the old connection until
    // the swap below.
    auto conn = connectServer(ctx, name, cfg);
    ConnPtr next;
    if (!conn) {
      errs.push_back(conn.error());
      base::LogWarn("MCP server connection failed", {{"name", name}, {"error", conn.error()}});
      // A working connection keeps serving with its old configuration; the next Reconcile
      // tries again, since the configurations still differ.
      if (old && !old->err && old->session->Alive()) continue;
      next = std::make_shared<serverConn>();
      next->err = conn.error();
    } else {
      next = *conn;
    }
    std::unique_lock lk(mu_);
    servers_[name] = next;
    configs_[name] = cfg;
    if (!next->err) {
      // At revision 4 a new connection gets toolRevision 5. When a refresh later finds a different
      // list it becomes 6, and a tool bound to 5 is refused by callTool.
      ++revision_;
      next->toolRevision = revision_;
    }
    retireConnLocked(name, old);
  }
  {
    std::unique_lock lk(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (desired.contains(it->first)) {
        ++it;
        continue;
      }
      ConnPtr gone = it->second;
      std::string name = it->first;
      it = servers_.erase(it);
      configs_.erase(name);
      ++revision_;
      retireConnLocked(name, gone);
    }
  }
  release();
  if (auto joined = base::Join(std::move(errs))) return base::Fail(*joined);
  return base::Ok();
}

base::Status Manager::RefreshTools(const base::Context& callerCtx) {
  auto [ctx, release] = withShutdown(callerCtx);
  std::vector<std::pair<std::string, ConnPtr>> pinned;
  {
    std::unique_lock lk(mu_);
    for (const auto& [name, conn] : servers_) {
      if (conn->err || !conn->session) continue;
      // Counted as in flight, so a Reconcile in the meantime cannot close the session while its
      // tools are listed. The loop below releases each one, whether or not its listing worked.
      ++conn->inFlight;
      pinned.emplace_back(name, conn);
    }
  }
  std::vector<base::Error> errs;
  for (const auto& [name, conn] : pinned) {
    auto tools = conn->session->ListTools(ctx);
    // Held to the end of the round, as releaseConn needs it. The connection may have been replaced
    // during the listing, so the list is stored just when conn is still the current one; an equal
    // list leaves the revision alone.
    std::unique_lock lk(mu_);
    if (!tools) {
      errs.push_back(base::Wrapf(tools.error(), "listing tools from MCP server {}", name));
    } else if (auto it = servers_.find(name);
               it != servers_.end() && it->second == conn && *tools != conn->tools) {
      conn->tools = std::move(*tools);
      ++revision_;
      conn->toolRevision = revision_;
    }
    releaseConn(conn);
  }
  release();
  if (auto joined = base::Join(std::move(errs))) return base::Fail(*joined);
  return base::Ok();
}

std::uint64_t Manager::Revision() const {
  std::shared_lock lk(mu_);
  return revision_;
}

void Manager::SetToolsChangedHandler(std::function<void()> handler) {
  std::unique_lock lk(mu_);
  onToolsChanged_ = std::move(handler);
}

std::vector<ServerStatus> Manager::Status() const {
  std::shared_lock lk(mu_);
  std::vector<ServerStatus> out;
  for (const auto& [name, conn] : servers_) {
    ServerStatus st;
    st.Name = name;
    // A failed start carries err; a connection that ended later has none and gets its text below.
    st.Connected = conn->session && !conn->err && conn->session->Alive();
    st.Tools = cloneTools(conn->tools);
    if (conn->err) {
      st.Error = conn->err->Text();
    } else if (!st.Connected) {
      st.Error = fmt::format("MCP server {}: connection closed", name);
    }
    out.push_back(std::move(st));
  }
  return out;
}

base::Result<CallToolResult> Manager::CallTool(const base::Context& ctx, const std::string& server,
                                               const std::string& tool, const base::Json& args) {
  return callTool(ctx, server, tool, args, nullptr, 0);
}

// Calls the tool on the server's current connection. With expected set, that must still be the
// same connection at the same tool revision; CallTool passes null and 0, which skips the check.
base::Result<CallToolResult> Manager::callTool(const base::Context& callerCtx,
                                               const std::string& server, const std::string& tool,
                                               const base::Json& args, const ConnPtr& expected,
                                               std::uint64_t expectedRevision) {
  ConnPtr conn;
  std::chrono::nanoseconds limit = kDefaultCallTimeout;
  {
    std::unique_lock lk(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return base::Fail(base::Errorf("unknown MCP server: {}", server));
    conn = it->second;
    if (conn->err || !conn->session) {
      return base::Fail(base::Errorf("MCP server {} is not connected", server));
    }
    if (expected && (conn != expected || conn->toolRevision != expectedRevision)) {
      return base::Fail(base::Errorf("MCP tool {}/{} changed before execution", server, tool));
    }
    if (auto c = configs_.find(server); c != configs_.end() && c->second.CallTimeout.count() > 0) {
      limit = c->second.CallTimeout;
    }
    // Raised under the lock that found conn, so a retirement that comes next waits for this call.
    ++conn->inFlight;
  }
  // A server that never answers would hold the turn forever: past the limit the call is
  // cancelled (the server is told) and reported.
  auto [limited, stopLimit] = base::WithTimeout(callerCtx, limit);
  auto [ctx, release] = withShutdown(limited);
  auto result = conn->session->CallTool(ctx, tool, args);
  // Worked out before stopLimit, which ends limited as well and would make other failures look
  // like a timeout. An end of the caller or a shutdown is not reported as one.
  const bool timedOut =
      !result && limited.IsDone() && !callerCtx.IsDone() && !shutdownCtx_.IsDone();
  release();
  stopLimit();
  if (timedOut) {
    result = base::Fail(
        base::Error(fmt::format("MCP tool {}/{} did not answer within {}; the call was cancelled",
                                server, tool, base::FormatDuration(limit)),
                    base::ErrorKind::Timeout));
  }
  {
    std::unique_lock lk(mu_);
    releaseConn(conn);
  }
  return result;
}

std::map<std::string, std::vector<ToolInfo>> Manager::ServerTools() const {
  std::map<std::string, std::vector<ToolInfo>> out;
  for (auto& [name, set] : serverToolSets()) out[name] = std::move(set.tools);
  return out;
}

std::map<std::string, serverToolSet> Manager::serverToolSets() const {
  std::shared_lock lk(mu_);
  std::map<std::string, serverToolSet> out;
  for (const auto& [name, conn] : servers_) {
    if (conn->err || conn->tools.empty()) continue;
    out[name] = serverToolSet{cloneTools(conn->tools), conn, conn->toolRevision};
  }
  return out;
}

// Needs mu_ held exclusively. A failed entry has nothing to close, and a connection retires once.
// With no call in flight the signal fires at once, otherwise the last releaseConn fires it.
// Closing waits for the session's tasks, so it runs on its own thread and not under mu_.
void Manager::retireConnLocked(const std::string& name, const ConnPtr& conn) {
  if (!conn || conn->err || !conn->session || conn->retired) return;
  conn->retired = true;
  conn->retireReady = std::make_shared<oneShot>();
  if (conn->inFlight == 0) conn->retireReady->Fire();
  // Counted before the thread starts; otherwise WaitZero could see 0 and return with a close still
  // to come.
  retireWG_->Add();
  base::StartOwnedThread([name, conn, ready = conn->retireReady, wg = retireWG_] {
    crash::Guard([&] {
      ready->Wait();
      closeConn(name, conn);
    });
    wg->Done();
  });
}

// Needs mu_ held exclusively. With 2 calls in flight on a retired connection, the first release
// leaves 1 and the second fires the signal its closing thread waits for.
void Manager::releaseConn(const ConnPtr& conn) {
  --conn->inFlight;
  if (conn->retired && conn->inFlight == 0 && conn->retireReady) conn->retireReady->Fire();
}

void Manager::closeConn(const std::string& name, const ConnPtr& conn) {
  if (!conn->session) return;
  if (auto st = conn->session->Close(); !st) {
    base::LogWarn("MCP server close error", {{"name", name}, {"error", st.error()}});
  }
  if (conn->lifetimeEnd) conn->lifetimeEnd();
}

void Manager::onServerToolsChanged(const std::string& name) {
  // Announcements coalesce: while a server's refresh runs, any number of further announcements
  // leave one more refresh to run after it, so a server that keeps announcing holds at most one
  // task.
  {
    std::lock_guard lk(refreshMu_);
    auto& st = refreshing_[name];
    if (st.running) {
      st.again = true;
      return;
    }
    st.running = true;
    st.again = false;
  }
  // Never blocks the connection that brought the announcement.
  base::StartOwnedThread([self = shared_from_this(), name]() mutable {
    crash::Guard([&] {
      for (;;) {
        self->refreshAfterAnnouncement(name);
        // Reading again and erasing the entry happen under one lock, so an announcement either
        // sets again in time or finds no entry and starts a new thread. Four announcements, three
        // of them during the first refresh, give two refreshes.
        std::lock_guard lk(self->refreshMu_);
        auto& st = self->refreshing_[name];
        if (!st.again || self->shutdownCtx_.IsDone()) {
          self->refreshing_.erase(name);
          return;
        }
        st.again = false;
      }
    });
  });
}

void Manager::refreshAfterAnnouncement(const std::string& name) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRefreshTimeout);
  auto st = RefreshTools(ctx);
  cancel();
  if (!st) {
    base::LogWarn("MCP tool refresh failed", {{"name", name}, {"error", st.error()}});
    return;
  }
  std::function<void()> handler;
  {
    std::shared_lock lk(mu_);
    // Copied so that it runs without mu_ and can call methods of the manager that take it.
    handler = onToolsChanged_;
  }
  if (handler) handler();
}

int Manager::refreshTasks() const {
  std::lock_guard lk(refreshMu_);
  return static_cast<int>(refreshing_.size());
}

void Manager::Close() {
  // Cancelled first: a running Reconcile holds reconcileMu_ until its connecting ends, and this
  // cuts it short.
  shutdownCancel_();
  {
    std::lock_guard rlk(reconcileMu_);
    {
      std::unique_lock lk(mu_);
      for (const auto& [name, conn] : servers_) retireConnLocked(name, conn);
      servers_.clear();
      configs_.clear();
    }
    // mu_ is released by now, because calls still in flight need it for releaseConn before their
    // connections can close.
    retireWG_->WaitZero();
  }
}

}  // namespace lumect::mcp
