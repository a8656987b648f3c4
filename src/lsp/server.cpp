#include "lsp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "lsp/frame.h"
#include "lsp/uri.h"

namespace lumect::lsp {
namespace {

constexpr auto kInitializeTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(3);
constexpr int kMethodNotFound = -32601;

base::Json NoDynamicRegistration() {
  return base::Json{{"dynamicRegistration", false}};
}

base::Error UnmarshalError(std::string_view what) {
  return base::Wrap(base::Error(std::string(what)), "unmarshal");
}

// Checks the members this client relies on; anything else in a message is ignored.
base::Status CheckMessage(const base::Json& m) {
  if (!m.is_object()) return base::Fail(UnmarshalError("message is not a JSON object"));
  if (auto it = m.find("method"); it != m.end() && !it->is_null() && !it->is_string()) {
    return base::Fail(UnmarshalError("method: expected string"));
  }
  if (auto it = m.find("error"); it != m.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(UnmarshalError("error: expected object"));
    if (auto c = it->find("code"); c != it->end() && !c->is_null() && !c->is_number()) {
      return base::Fail(UnmarshalError("error.code: expected number"));
    }
    if (auto t = it->find("message"); t != it->end() && !t->is_null() && !t->is_string()) {
      return base::Fail(UnmarshalError("error.message: expected string"));
    }
  }
  return base::Ok();
}

bool HasID(const base::Json& m) {
  auto it = m.find("id");
  return it != m.end() && !it->is_null();
}

std::string MethodOf(const base::Json& m) {
  auto it = m.find("method");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const base::Json* ErrorOf(const base::Json& m) {
  auto it = m.find("error");
  return it != m.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::int64_t JsonRPCIDToInt64(const base::Json& id) {
  if (id.is_number_integer() && !id.is_number_unsigned()) return id.get<std::int64_t>();
  if (id.is_number_unsigned()) {
    auto u = id.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (id.is_number_float()) {
    double d = std::trunc(id.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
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
  cmd.stdErr = base::Stdio::Null();
  // Its own group, so that killing it also ends whatever it started.
  cmd.newProcessGroup = true;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "pipe"), "start {}", program));
  }
  // Not bound to ctx: the server outlives the call that starts it.
  auto proc = base::Process::Start(std::move(cmd));
  if (!proc) {
    ::close(wake[0]);
    ::close(wake[1]);
    return base::Fail(base::Wrapf(proc.error(), "start {}", program));
  }

  std::shared_ptr<Server> s(new Server());
  s->wakeRead_ = wake[0];
  s->wakeWrite_ = wake[1];
  s->stdin_ = std::move(proc->Stdin());
  s->stdout_ = std::move(proc->Stdout());
  s->pid_ = proc->Pid();
  s->proc_.emplace(std::move(*proc));
  s->rootURI_ = FileToURI(folder.empty() ? std::string(".") : folder);
  // The destructor joins the task, so it never outlives the connection.
  s->reader_ = std::thread([raw = s.get()] { raw->ReadLoop(); });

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
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

base::Status Server::Initialize(const base::Context& ctx) {
  base::Json textDocument = base::Json::object();
  for (const char* name :
       {"definition", "references", "hover", "documentSymbol", "implementation", "callHierarchy"}) {
    textDocument[name] = NoDynamicRegistration();
  }
  base::Json params = base::Json::object();
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = rootURI_;
  params["capabilities"] = base::Json{{"textDocument", std::move(textDocument)},
                                      {"workspace", {{"symbol", NoDynamicRegistration()}}}};
  auto reply = Call(ctx, "initialize", params);
  if (!reply) return base::Fail(reply.error());
  return Notify("initialized", base::Json::object());
}

base::Status Server::SendMessage(std::string_view body) {
  std::lock_guard lk(mu_);
  if (!stdin_.Valid()) {
    return base::Fail(
        base::Error("write to language server: input closed", base::ErrorKind::Closed));
  }
  return stdin_.Write(EncodeFrame(body));
}

void Server::ReadLoop() {
  FrameReader reader(stdout_.Fd(), wakeRead_);
  base::Error why("EOF", base::ErrorKind::Closed);
  for (;;) {
    auto body = reader.ReadFrame();
    if (!body) {
      why = body.error();
      break;
    }
    if (auto st = Dispatch(*body); !st) {
      why = st.error();
      break;
    }
  }
  if (!base::Is(why, base::ErrorKind::Closed) && !base::Is(why, base::ErrorKind::Cancelled)) {
    // A server that breaks the framing cannot be resynchronised, and one that announced a huge
    // frame may go on writing it: end it now; the owner starts a fresh one at the next use.
    base::LogWarn("stopping language server after a bad message", {{"pid", pid_}, {"error", why}});
    if (proc_) (void)proc_->Kill();
  }
  done_.Close();
}

base::Status Server::Dispatch(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "unmarshal"));
  const base::Json& m = *parsed;
  if (m.is_null()) return base::Ok();  // decodes as an empty message
  if (auto st = CheckMessage(m); !st) return st;
  if (!HasID(m)) return base::Ok();  // notifications: diagnostics, progress, logs

  if (!MethodOf(m).empty()) {
    // This client offers the server nothing; every request gets the standard refusal.
    base::Json reply = base::Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = m["id"];
    reply["error"] = base::Json{{"code", kMethodNotFound}, {"message", "Method not found"}};
    (void)SendMessage(base::Marshal(reply));
    return base::Ok();
  }
  if (!m.contains("result") && ErrorOf(m) == nullptr) return base::Ok();

  std::int64_t id = JsonRPCIDToInt64(m["id"]);
  std::shared_ptr<base::Channel<std::string>> slot;
  {
    std::lock_guard lk(pendingMu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      slot = std::move(it->second);
      pending_.erase(it);
    }
  }
  // One slot per request, so this never waits on a caller that has given up.
  if (slot) slot->TrySend(base::Marshal(m));
  return base::Ok();
}

base::Result<std::string> Server::Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<base::Json>& params) {
  std::int64_t id = ++reqID_;
  base::Json req = base::Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = std::string(method);
  if (params) req["params"] = *params;

  auto slot = std::make_shared<base::Channel<std::string>>(1);
  {
    std::lock_guard lk(pendingMu_);
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lk(pendingMu_);
    pending_.erase(id);
  };
  if (auto st = SendMessage(base::Marshal(req)); !st) {
    forget();
    return base::Fail(st.error());
  }

  for (;;) {
    auto ready = base::Select(ctx, *slot, done_);
    if (auto text = slot->TryRecv()) {
      auto reply = base::Parse(*text);
      if (!reply) return base::Fail(reply.error());
      if (const base::Json* err = ErrorOf(*reply)) {
        std::int64_t code = err->contains("code") ? JsonRPCIDToInt64((*err)["code"]) : 0;
        std::string message = err->contains("message") && (*err)["message"].is_string()
                                  ? (*err)["message"].get<std::string>()
                                  : std::string();
        return base::Failf("LSP error {}: {}", code, message);
      }
      auto it = reply->find("result");
      return it == reply->end() ? std::string("null") : base::Marshal(*it);
    }
    if (done_.IsClosed()) {
      forget();
      return base::Failf("LSP server exited");
    }
    if (!ready) {
      forget();
      return base::Fail(ready.error());
    }
  }
}

base::Status Server::Notify(std::string_view method, const std::optional<base::Json>& params) {
  base::Json msg = base::Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = std::string(method);
  if (params) msg["params"] = *params;
  return SendMessage(base::Marshal(msg));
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
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownTimeout);
    (void)Call(ctx, "shutdown");
    cancel();
  }
  (void)Notify("exit");
  {
    std::lock_guard lk(mu_);
    stdin_.Close();
  }
  {
    auto [killCtx, cancelKill] = base::WithTimeout(base::Context::Background(), kShutdownTimeout);
    base::Process* proc = &*proc_;
    auto timer = killCtx.OnCancel([proc] { (void)proc->Kill(); });
    (void)proc_->Wait();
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
  {
    std::lock_guard lk(mu_);
    stdin_.Close();
  }
  if (wakeWrite_ >= 0) {
    char b = 1;
    (void)!::write(wakeWrite_, &b, 1);
  }
  if (reader_.joinable()) reader_.join();
  done_.Close();
  finished_ = true;
}

}  // namespace lumect::lsp
