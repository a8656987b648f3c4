// One running language server: a child process spoken to with JSON-RPC 2.0 in header framing
// over its standard input and output, the initialize handshake, document synchronisation and
// shutdown.
//
// Any number of threads may Call and Notify at once; the connection's read task files each reply
// with the caller that waits for it. Requests from the server are answered with "Method not
// found". Once the read task stops (the server exited, closed its output or sent an unreadable
// frame) the connection is dead: waiting and later calls fail with "LSP server exited".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "jsonrpc/conn.h"

namespace lumect::lsp {

class Server {
 public:
  // Starts the program in the folder and runs the handshake (at most 30 seconds, within ctx).
  // The server is not bound to ctx: it outlives the call. Errors: "start <program>: <cause>",
  // "LSP initialize: <cause>" (the server is shut down first).
  static base::Result<std::shared_ptr<Server>> Start(const base::Context& ctx,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::string& folder);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the read task; a child still running is killed and reaped.
  ~Server();

  // False once the read task has stopped.
  bool Alive() const { return conn_ && conn_->Alive(); }
  // The file: URI of the folder the server was started in.
  const std::string& RootURI() const { return rootURI_; }
  pid_t Pid() const { return pid_; }

  // One request; the raw JSON of the reply's result (the text null for a null result). No time
  // limit of its own: it waits as long as ctx allows. Errors: "LSP server exited",
  // "LSP error <code>: <message>", the context's error, a write failure.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<base::Json>& params = std::nullopt);
  base::Status Notify(std::string_view method,
                      const std::optional<base::Json>& params = std::nullopt);

  // Sends the whole text: didOpen (version 1) the first time, didChange with the next version
  // after that. Documents are never closed.
  base::Status EnsureDocumentOpen(const base::Context& ctx, const std::string& path,
                                  std::string_view languageID, std::string_view text);

  // Asks the server to stop ("shutdown", "exit", input closed), kills it when it has not ended 3
  // seconds later, and reaps it. Idempotent.
  void Shutdown();
  // Ends a server at once (kill and reap); for one that is dead already or misbehaves.
  void Kill();

 private:
  Server() = default;
  base::Status Initialize(const base::Context& ctx);
  // Stops the read task and reaps the child; the child must have ended or be about to.
  void Finish();

  std::optional<base::Process> proc_;
  pid_t pid_ = 0;
  std::string rootURI_;
  std::shared_ptr<jsonrpc::Connection> conn_;

  std::mutex openDocsMu_;
  std::map<std::string, std::int64_t> openDocs_;

  std::mutex finishMu_;  // Shutdown, Kill and the destructor, one at a time
  bool finished_ = false;
};

// The integer of a reply id: a number with its fraction cut off toward zero, 0 for anything else.
std::int64_t JsonRPCIDToInt64(const base::Json& id);

}  // namespace lumect::lsp
