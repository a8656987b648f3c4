// Our side of the Model Context Protocol: the handshake with version negotiation, tool lists
// with continuation cursors, tool calls, pings both ways, cancellation of abandoned calls and the
// server's announcements of a changed tool list, over any transport.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/transport.h"

namespace lumect::jsonrpc {
class Connection;
}

namespace lumect::mcp {

// The version we ask for, and every version we can speak, newest first.
inline constexpr const char* kProtocolVersion = "2025-06-18";
const std::vector<std::string>& SupportedProtocolVersions();

// One tool as the server describes it.
struct ToolInfo {
  std::string Name;
  std::string Description;
  base::Json InputSchema;  // null when the server gave none

  bool operator==(const ToolInfo&) const = default;
};
void to_json(base::Json& j, const ToolInfo& t);
void from_json(const base::Json& j, ToolInfo& t);

// The answer to a tool call. Content items stay JSON objects: their kind is their "type".
struct CallToolResult {
  std::vector<base::Json> Content;
  std::optional<base::Json> StructuredContent;
  bool IsError = false;
};

struct ClientOptions {
  std::string Name = "lumect";
  std::string Version = "1.0.0";
  // The server announced a changed tool list. Called on the connection's read task: hand the
  // work to a task of its own.
  std::function<void()> OnToolsChanged;
};

// One live connection to a server.
class ClientSession {
 public:
  // Opens the transport and performs the handshake. life bounds the connection: once it ends the
  // transport is torn down and every waiting call fails.
  static base::Result<std::shared_ptr<ClientSession>> Connect(const base::Context& life,
                                                              std::unique_ptr<Transport> transport,
                                                              ClientOptions options);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The version the server agreed to and what it said about itself.
  const std::string& ProtocolVersion() const { return protocolVersion_; }
  const base::Json& ServerInfo() const { return serverInfo_; }

  struct ToolPage {
    std::vector<ToolInfo> Tools;
    std::string NextCursor;
  };
  base::Result<ToolPage> ListToolsPage(const base::Context& ctx, const std::string& cursor);
  // Every page until the cursor is empty.
  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const base::Json& arguments);
  base::Status Ping(const base::Context& ctx);
  // False once the connection has ended (the server went away, the life ended, Close).
  bool Alive() const;
  // Ends the connection and the transport; waits for their tasks. Idempotent.
  base::Status Close();

 private:
  ClientSession() = default;
  base::Result<base::Json> Request(const base::Context& ctx, const char* method,
                                   const base::Json& params);

  std::unique_ptr<Transport> transport_;
  std::shared_ptr<jsonrpc::Connection> conn_;
  std::string protocolVersion_;
  base::Json serverInfo_;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace lumect::mcp
