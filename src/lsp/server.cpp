/*
 * Runs a language server as a child process and talks JSON-RPC to it over its pipes. Start spawns
 * the program, hands both pipe ends to a connection and completes the handshake before the caller
 * gets the server, so later requests find an initialized peer. Requests and notifications share
 * that one connection, and open documents carry version counters under a lock of their own.
 * Shutdown and Kill both end in Finish; finishMu_ and finished_ let the first of them do the work,
 * and a later one returns at once.
 */
#include "lsp/server.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "lsp/uri.h"

namespace lumect::lsp {
namespace {

constexpr auto kInitializeTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(3);

// With false, a server may not register these features later by a client/registerCapability
// request, which the connection would refuse.
base::Json NoDynamicRegistration() {
  return base::Json{{"dynamicRegistration", false}};
}

}  // namespace

std::int64_t JsonRPCIDToInt64(const base::Json& id) {
  auto parsed = jsonrpc::IdFromJson(id);
  return parsed ? parsed->Integer().value_or(0) : 0;
}

base::Result<std::shared_ptr<Server>> Server::Start(const base::Context& ctx,
                                                    const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::string& folder) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = folder;
  cmd.stdIn = base::Stdio::Pipe();
  cmd.stdOut = base::Stdio::Pipe();
  // Nothing here reads the error output, and an unread pipe could fill up and block the child.
  cmd.stdErr = base::Stdio::Null();
  // Its own group, so that killing it also ends whatever it started.
  cmd.newProcessGroup = true;

  // Not bound to ctx: the server outlives the call that starts it.
  auto proc = base::Process::Start(std::move(cmd));
  if (!proc) return base::Fail(base::Wrapf(proc.error(), "start {}", program));
  // The pipe ends are taken out before proc is moved into the server, because the connection takes
  // them over below.
  base::PipeEnd toServer = std::move(proc->Stdin());
  base::PipeEnd fromServer = std::move(proc->Stdout());

  std::shared_ptr<Server> s(new Server());
  s->pid_ = proc->Pid();
  s->proc_.emplace(std::move(*proc));
  s->rootURI_ = FileToURI(folder.empty() ? std::string(".") : folder);

  jsonrpc::Options options;
  options.framing = jsonrpc::Framing::ContentLength;
  // The server's requests get the connection's standard refusal and its notifications
  // (diagnostics, progress, logs) are ignored: this client offers the server nothing.
  // The connection's read task is joined by Finish, so it never outlives the server.
  options.onClose = [raw = s.get()](const base::Error& why) {
    // These are the ordinary ends; the child is left for Shutdown or Kill to end and reap.
    if (base::Is(why, base::ErrorKind::Closed) || base::Is(why, base::ErrorKind::Cancelled)) {
      return;
    }
    // A server that breaks the framing cannot be resynchronised, and one that announced a huge
    // frame may go on writing it: end it now; the owner starts a fresh one at the next use.
    base::LogWarn("stopping language server after a bad message",
                  {{"pid", raw->pid_}, {"error", why}});
    (void)raw->proc_->Kill();
  };
  auto conn =
      jsonrpc::Connection::Start(std::move(fromServer), std::move(toServer), std::move(options));
  if (!conn) {
    // conn_ is still empty here, which Finish allows for.
    s->Kill();
    return base::Fail(base::Wrapf(conn.error(), "start {}", program));
  }
  s->conn_ = std::move(*conn);

  auto [initCtx, cancel] = base::WithTimeout(ctx, kInitializeTimeout);
  auto st = s->Initialize(initCtx);
  cancel();
  if (!st) {
    s->Shutdown();
    return base::Fail(base::Wrap(st.error(), "LSP initialize"));
  }
  return s;
}

Server::~Server() {
  Kill();
}

base::Status Server::Initialize(const base::Context& ctx) {
  base::Json textDocument = base::Json::object();
  for (const char* name :
       {"definition", "references", "hover", "documentSymbol", "implementation", "callHierarchy"}) {
    textDocument[name] = NoDynamicRegistration();
  }
  base::Json params = base::Json::object();
  // LSP servers may watch this process and exit when it is gone.
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = rootURI_;
  params["capabilities"] = base::Json{{"textDocument", std::move(textDocument)},
                                      {"workspace", {{"symbol", NoDynamicRegistration()}}}};
  // The capabilities in the reply are not kept; only success matters, and initialized must follow
  // it.
  auto reply = Call(ctx, "initialize", params);
  if (!reply) return base::Fail(reply.error());
  return Notify("initialized", base::Json::object());
}

base::Result<std::string> Server::Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<base::Json>& params) {
  auto reply = params ? conn_->Call(ctx, method, *params) : conn_->Call(ctx, method);
  if (!reply) {
    if (jsonrpc::IsConnectionClosed(reply.error())) return base::Failf("LSP server exited");
    return base::Fail(reply.error());
  }
  // A reply can arrive and still carry an error: code -32000 with the message boom becomes "LSP
  // error -32000: boom".
  if (reply->error)
    return base::Failf("LSP error {}: {}", reply->error->code, reply->error->message);
  return std::move(reply->result);
}

base::Status Server::Notify(std::string_view method, const std::optional<base::Json>& params) {
  return params ? conn_->Notify(method, *params) : conn_->Notify(method);
}

base::Status Server::EnsureDocumentOpen(const base::Context& /*ctx*/, const std::string& path,
                                        std::string_view languageID, std::string_view text) {
  std::string uri = FileToURI(path);
  // Held while sending, so that two callers' updates reach the server in version order.
  std::lock_guard lk(openDocsMu_);
  auto it = openDocs_.find(uri);
  if (it != openDocs_.end()) {
    std::int64_t version = it->second + 1;
    it->second = version;
    // A change without a range replaces the whole document. Opening sends version 1, so the first
    // change sends 2 and the next 3.
    base::Json params{
        {"textDocument", {{"uri", uri}, {"version", version}}},
        {"contentChanges", base::Json::array({base::Json{{"text", std::string(text)}}})},
    };
    return Notify("textDocument/didChange", params);
  }
  openDocs_[uri] = 1;
  base::Json params{{"textDocument",
                     {{"uri", uri},
                      {"languageId", std::string(languageID)},
                      {"version", 1},
                      {"text", std::string(text)}}}};
  return Notify("textDocument/didOpen", params);
}

void Server::Shutdown() {
  std::lock_guard fl(finishMu_);
  if (finished_) return;
  {
    // This wait and the one for the exit below have 3 seconds each, so a silent server can hold
    // the caller for about 6.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownTimeout);
    (void)Call(ctx, "shutdown");
    cancel();
  }
  (void)Notify("exit");
  // End of input also stops a server that ignores exit but reads until its input closes.
  conn_->CloseOutput();
  {
    auto [killCtx, cancelKill] = base::WithTimeout(base::Context::Background(), kShutdownTimeout);
    base::Process* proc = &*proc_;
    auto timer = killCtx.OnCancel([proc] { (void)proc->Kill(); });
    (void)proc_->Wait();
    // The timer is dropped before cancelKill, which would otherwise run it and kill a process that
    // has been reaped already.
    timer.Reset();
    cancelKill();
  }
  Finish();
}

void Server::Kill() {
  std::lock_guard fl(finishMu_);
  if (finished_) return;
  if (proc_) {
    (void)proc_->Kill();
    (void)proc_->Wait();
  }
  Finish();
}

void Server::Finish() {
  // Shutdown and Kill hold finishMu_ here, which guards finished_. Close comes after the child has
  // been waited for.
  if (conn_) conn_->Close();
  finished_ = true;
}

}  // namespace lumect::lsp
