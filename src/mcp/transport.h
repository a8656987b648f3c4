// The three ways an MCP client reaches its server: a child process over standard input and
// output, a server-sent-events endpoint with a separate address for posted messages, and a
// streamable HTTP endpoint. Each hands the JSON-RPC connection two descriptors carrying one
// message per line, so every transport shares the same call matching, cancellation and limits.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace lumect::mcp {

// The largest message taken from a server; the size comes from another program.
inline constexpr size_t kMaxMessageBytes = size_t{32} << 20;

// The two line-framed ends of an open transport: the server's messages are read from incoming,
// ours are written to outgoing.
struct TransportEnds {
  base::PipeEnd incoming;
  base::PipeEnd outgoing;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts the transport. The end of life tears everything down (the process is killed, the
  // streams are aborted); Close does the same and waits.
  virtual base::Result<TransportEnds> Open(const base::Context& life) = 0;
  // The protocol version both sides agreed on; the HTTP transport sends it with every request.
  virtual void SetProtocolVersion(std::string /*version*/) {}
  // Stops the transport and waits for its tasks. The incoming end then reads the end of input.
  // Idempotent.
  virtual void Close() = 0;
};

struct StdioParams {
  std::string name;  // the server's name, for the log lines of its standard error
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to our own environment
};

// The process starts in our current folder with our environment plus the given variables. Its
// standard error goes to the log, never to our own standard streams.
std::unique_ptr<Transport> NewStdioTransport(StdioParams params);
// GET on url opens the event stream; its "endpoint" event names where messages are posted,
// which must be on the same origin.
std::unique_ptr<Transport> NewSseTransport(std::string url);
// Every message is POSTed to url; answers come back as JSON or as an event stream. The session
// id the server hands out is sent back with every later request.
std::unique_ptr<Transport> NewStreamableHttpTransport(std::string url);

// Whether url is an absolute http(s) URL with a host and without user information.
bool ValidHttpURL(const std::string& url);

}  // namespace lumect::mcp
