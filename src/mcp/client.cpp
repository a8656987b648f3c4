/*
 * Speaks the client side of the protocol over JSON-RPC. Connect opens the transport, starts the
 * connection on its two ends, sends initialize, checks the version in the answer and confirms with
 * notifications/initialized; a session is handed out once all of that has worked. From then on the
 * list, call and ping methods go through Request, which turns failures into errors naming the
 * method. What the server starts by itself arrives in the callbacks set up in Connect. Close ends
 * the connection and then the transport, and the destructor calls it too.
 */
#include "mcp/client.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "jsonrpc/conn.h"

namespace lumect::mcp {
namespace {

// Refers into m, or to a shared null when m is no object or lacks the key, so m has to outlive the
// reference. Callers can test the type without looking for the key first.
const base::Json& Member(const base::Json& m, const char* key) {
  static const base::Json null;
  if (!m.is_object()) return null;
  auto it = m.find(key);
  return it == m.end() ? null : *it;
}

std::string StringMember(const base::Json& m, const char* key) {
  const base::Json& v = Member(m, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

// Empty fields are left out; from_json reads a missing member back as empty or null, so a ToolInfo
// survives the round trip.
void to_json(base::Json& j, const ToolInfo& t) {
  j = base::Json::object();
  j["name"] = t.Name;
  if (!t.Description.empty()) j["description"] = t.Description;
  if (!t.InputSchema.is_null()) j["inputSchema"] = t.InputSchema;
}

void from_json(const base::Json& j, ToolInfo& t) {
  t.Name = StringMember(j, "name");
  t.Description = StringMember(j, "description");
  t.InputSchema = Member(j, "inputSchema");
}

base::Result<std::shared_ptr<ClientSession>> ClientSession::Connect(
    const base::Context& life, std::unique_ptr<Transport> transport, ClientOptions options) {
  std::shared_ptr<ClientSession> s(new ClientSession);
  s->transport_ = std::move(transport);
  auto ends = s->transport_->Open(life);
  if (!ends) {
    // conn_ is not set yet, so the transport is closed directly. The destructor closes it once
    // more when s goes, so a transport has to bear a second Close.
    s->transport_->Close();
    return base::Fail(ends.error());
  }

  jsonrpc::Options o;
  o.framing = jsonrpc::Framing::Line;
  o.maxMessageBytes = kMaxMessageBytes;
  o.readBufferBytes = size_t{64} << 10;
  o.onRequest = [](jsonrpc::Connection& c, const jsonrpc::Request& r) {
    // We offer the server nothing but liveness: no roots, sampling or elicitation.
    if (r.method == "ping") {
      (void)c.Respond(r.id, base::Json::object());
    } else {
      (void)c.RespondError(r.id, {jsonrpc::kMethodNotFound, "Method not found", {}});
    }
  };
  // The callback is copied, since options is gone when Connect returns while the connection goes
  // on.
  o.onNotification = [onTools = options.OnToolsChanged](jsonrpc::Connection&,
                                                        const jsonrpc::Request& r) {
    if (r.method == "notifications/tools/list_changed" && onTools) onTools();
  };
  o.onInvalid = [](jsonrpc::Connection&, const base::Error& err) -> base::Status {
    // A line that is not a message (a stray print) is dropped; the connection goes on.
    base::LogWarn("MCP server sent an unreadable message", {{"error", err}});
    return base::Ok();
  };
  // Runs for a call given up before its answer came; the id tells the server which work it can
  // stop.
  o.onCallCancelled = [](jsonrpc::Connection& c, std::int64_t id) {
    (void)c.Notify("notifications/cancelled",
                   base::Json{{"requestId", id}, {"reason", "the client gave up"}});
  };
  auto conn = jsonrpc::Connection::Start(std::move(ends->incoming), std::move(ends->outgoing),
                                         std::move(o));
  if (!conn) {
    s->transport_->Close();
    return base::Fail(conn.error());
  }
  s->conn_ = *conn;

  base::Json params = {{"protocolVersion", kProtocolVersion},
                       {"capabilities", base::Json::object()},
                       {"clientInfo", {{"name", options.Name}, {"version", options.Version}}}};
  auto init = s->Request(life, "initialize", params);
  if (!init) {
    (void)s->Close();
    return base::Fail(init.error());
  }
  std::string version = StringMember(*init, "protocolVersion");
  const auto& supported = SupportedProtocolVersions();
  // The server may pick another version than the one asked for: "2024-11-05" is accepted because
  // it is in the list. A missing version reads as "" and ends the handshake like an unknown one.
  if (std::find(supported.begin(), supported.end(), version) == supported.end()) {
    (void)s->Close();
    return base::Fail(
        base::Errorf("server answered with unsupported protocol version {}", base::Quote(version)));
  }
  s->protocolVersion_ = version;
  s->serverInfo_ = Member(*init, "serverInfo");
  // Set before the next message goes out, so the transport already knows the agreed version when
  // notifications/initialized is sent.
  s->transport_->SetProtocolVersion(version);
  if (auto st = s->conn_->Notify("notifications/initialized"); !st) {
    (void)s->Close();
    return base::Fail(base::Wrap(st.error(), "sending notifications/initialized"));
  }
  return s;
}

ClientSession::~ClientSession() {
  (void)Close();
}

// Three things count as failure: no response, an error in the response, and a result that does not
// parse to a JSON object. On success the callers can therefore look up members without checking
// the type again.
base::Result<base::Json> ClientSession::Request(const base::Context& ctx, const char* method,
                                                const base::Json& params) {
  auto resp = conn_->Call(ctx, method, params);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "calling {}", base::Quote(method)));
  if (resp->error) {
    return base::Fail(base::Errorf("calling {}: {} (code {})", base::Quote(method),
                                   resp->error->message, resp->error->code));
  }
  auto parsed = base::Parse(resp->result);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "calling {}", base::Quote(method)));
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("calling {}: the result is not an object", base::Quote(method)));
  }
  return std::move(*parsed);
}

base::Result<ClientSession::ToolPage> ClientSession::ListToolsPage(const base::Context& ctx,
                                                                   const std::string& cursor) {
  base::Json params = base::Json::object();
  if (!cursor.empty()) params["cursor"] = cursor;
  auto result = Request(ctx, "tools/list", params);
  if (!result) return base::Fail(result.error());
  ToolPage page;
  const base::Json& tools = Member(*result, "tools");
  // A missing or null list is an empty page; any other type is an error.
  if (!tools.is_array() && !tools.is_null()) {
    return base::Fail(base::Error("tools/list: tools is not a list"));
  }
  if (tools.is_array()) {
    for (const auto& t : tools) {
      ToolInfo info = t.get<ToolInfo>();
      // Tools are called by name, so one without a name fails the whole page instead of being
      // skipped.
      if (info.Name.empty()) return base::Fail(base::Error("tools/list: a tool has no name"));
      page.Tools.push_back(std::move(info));
    }
  }
  page.NextCursor = StringMember(*result, "nextCursor");
  return page;
}

base::Result<std::vector<ToolInfo>> ClientSession::ListTools(const base::Context& ctx) {
  std::vector<ToolInfo> all;
  std::string cursor;
  // A server that hands out a cursor it gave before would be asked for the same pages forever.
  std::set<std::string> seen;
  do {
    auto page = ListToolsPage(ctx, cursor);
    if (!page) return base::Fail(page.error());
    for (auto& t : page->Tools) all.push_back(std::move(t));
    cursor = std::move(page->NextCursor);
    // With cursors "a", "b", "a" the third insert finds "a" in the set, and the listing fails
    // without returning the tools gathered so far.
    if (!cursor.empty() && !seen.insert(cursor).second) {
      return base::Fail(
          base::Errorf("tools/list: the server repeated the cursor {}", base::Quote(cursor)));
    }
  } while (!cursor.empty());
  return all;
}

base::Result<CallToolResult> ClientSession::CallTool(const base::Context& ctx,
                                                     const std::string& name,
                                                     const base::Json& arguments) {
  base::Json params = {{"name", name},
                       {"arguments", arguments.is_null() ? base::Json::object() : arguments}};
  auto result = Request(ctx, "tools/call", params);
  if (!result) return base::Fail(result.error());
  CallToolResult out;
  const base::Json& content = Member(*result, "content");
  if (content.is_array()) {
    for (const auto& item : content) out.Content.push_back(item);
  }
  if (auto it = result->find("structuredContent"); it != result->end() && !it->is_null()) {
    out.StructuredContent = *it;
  }
  const base::Json& isError = Member(*result, "isError");
  // Anything but the boolean true, even the string "true", counts as no error.
  out.IsError = isError.is_boolean() && isError.get<bool>();
  return out;
}

base::Status ClientSession::Ping(const base::Context& ctx) {
  auto result = Request(ctx, "ping", base::Json::object());
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

bool ClientSession::Alive() const {
  return conn_ && conn_->Alive();
}

base::Status ClientSession::Close() {
  // Held for the whole close: a second caller waits here until the first has finished, then sees
  // closed_ and returns.
  std::lock_guard lk(closeMu_);
  if (std::exchange(closed_, true)) return base::Ok();
  // The connection first: it stops reading, so nothing the transport still hands over can
  // block it; then the transport with its process or streams.
  if (conn_) conn_->Close();
  if (transport_) transport_->Close();
  return base::Ok();
}

}  // namespace lumect::mcp
