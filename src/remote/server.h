// The agent server: one agent session on the remote protocol, on 127.0.0.1 only. It checks each
// client's token, greets each connection with a hello and the numbered messages it missed,
// relays every agent event to all connected clients, turns approval requests and questions into
// messages any client may answer, publishes the backend status whenever it changes, and stops
// itself after an idle time.
//
// Threads: one I/O thread for the sockets, one thread per connection (hello, replay, then that
// connection's commands in order), the event relay and the idle monitor. All of them belong to
// the server and are joined before ListenAndServe returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol.h"
#include "remote/served_session.h"

namespace lumect::remote {

// Where a started server listens; its JSON keys are addr, websocket_url and token.
struct ReadyInfo {
  std::string Addr;
  std::string WebSocketURL;
  std::string Token;
};
void to_json(base::Json& j, const ReadyInfo& r);

// A URL with the value of its token parameter replaced, for logs and error texts.
std::string RedactToken(std::string_view url);

// The session operations the serve runner provides (a folder or a session id in, the new
// current session out).
using SessionOp = std::function<base::Result<CurrentSessionData>(const std::string&)>;
using CurrentSessionFunc = std::function<base::Result<CurrentSessionData>()>;
using WorkspacesFunc = std::function<WorkspacesData()>;

// The configuration file behind get_config, validate_config and save_config. Unset members make
// those commands fail as unsupported.
struct ConfigAccess {
  // The file's path.
  std::function<std::string()> path;
  // The file's text; nullopt when it does not exist; an error when it cannot be read.
  std::function<base::Result<std::optional<std::string>>()> read;
  // The YAML form of the default configuration (what get_config shows without a file).
  std::function<std::string()> defaults;
  // Parses the text over the defaults; the parse error when it does not parse.
  std::function<base::Status(const std::string&)> validate;
  // Writes the text as the file.
  std::function<base::Status(const std::string&)> save;
};

// The saved sessions for list_sessions, newest first (archived ones are left out by the server).
using ListSessionsFunc = std::function<base::Result<std::vector<SessionSummary>>()>;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Token() const;
  static std::vector<std::string> Capabilities();

  // All setters are called before ListenAndServe.
  void SetIdleTimeout(std::chrono::nanoseconds timeout);
  void SetSessionControl(SessionOp create, SessionOp attach, SessionOp peek, SessionOp del);
  void SetSessionQuery(CurrentSessionFunc current, WorkspacesFunc workspaces);
  void SetOnReady(std::function<void(const ReadyInfo&)> onReady);
  void SetConfigAccess(ConfigAccess access);
  void SetSessionLister(ListSessionsFunc list);
  // Checks the folder of set_working_dir and gives the one to use; its error is answered as
  // "setting working dir: %v" and the folder stays.
  void SetWorkingDirCheck(std::function<base::Result<std::string>(const std::string&)> check);
  // The clock of the idle monitor and the hello deadline (the real one by default); it must
  // outlive the server.
  void SetClock(base::Clock& clock);
  // A connection that sends no hello within this time is closed (10 s by default).
  void SetHelloTimeout(std::chrono::nanoseconds timeout);
  // Bounds of each client's outbound queue and of one write (see TransportLimits).
  void SetClientLimits(size_t maxQueuedMessages, size_t maxQueuedBytes,
                       std::chrono::milliseconds writeTimeout);

  // Listens on 127.0.0.1:port and serves until ctx ends or the idle shutdown fires; no error
  // then. "listen %s: %v" when the port cannot be bound.
  base::Status ListenAndServe(const base::Context& ctx);

  // The status as a client would get it now.
  BackendStatusData StatusSnapshot() const;
  // The seq numbers held for replay, oldest first.
  std::vector<uint64_t> ReplaySeqs() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServedSession>, int);
  Server();
  std::shared_ptr<Impl> impl_;
};

// Draws the token ("generating token: %v" if the random source fails).
base::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServedSession> session, int port);

}  // namespace lumect::remote
