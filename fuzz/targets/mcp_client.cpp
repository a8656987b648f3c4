// The MCP client over a scripted server. The input is the server's side of the exchange: pieces
// separated by form feeds, the next piece written each time the client sends a request (the
// handshake, the tool-list pages, a tool call, a ping). Each piece may hold several line-framed
// messages: answers, requests and notifications of the server, or anything else. A request the
// piece leaves unanswered gets an error answer after it, so that the client never waits for a
// server that has nothing more to say; once the pieces are used up the server closes its end.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "mcp/client.h"

using namespace lumect;

namespace lumect::fuzz::mcp_client {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class ScriptedTransport final : public mcp::Transport {
 public:
  explicit ScriptedTransport(std::string_view script) : script_(script) {}
  ~ScriptedTransport() override { Close(); }

  base::Result<mcp::TransportEnds> Open(const base::Context&) override {
    int toClient[2], toServer[2];
    if (::pipe2(toClient, O_CLOEXEC) != 0 || ::pipe2(toServer, O_CLOEXEC) != 0) std::abort();
    server_ = std::thread([this, in = toServer[0], out = toClient[1]] { Serve(in, out); });
    return mcp::TransportEnds{base::PipeEnd(toClient[0]), base::PipeEnd(toServer[1])};
  }

  void Close() override {
    if (server_.joinable()) server_.join();
  }

 private:
  // Answers each request line of the client with the next piece; the client's end of input
  // comes when the script is used up. Reads on until the client closes its end.
  void Serve(int in, int out) {
    std::string_view rest = script_;
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line.push_back(buf[i]);
          continue;
        }
        auto message = base::Parse(line);
        line.clear();
        if (!message || !message->is_object() || !message->contains("method") ||
            !message->contains("id") || out < 0) {
          continue;
        }
        size_t cut = rest.find('\f');
        std::string_view piece = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        bool last = cut == std::string_view::npos;
        // An answer to an id that was already answered is dropped by the client.
        std::string fallback = "\n{\"jsonrpc\":\"2.0\",\"id\":" + base::Marshal((*message)["id"]) +
                               ",\"error\":{\"code\":-32000,\"message\":\"no answer\"}}\n";
        if (!WriteAll(out, piece) || !WriteAll(out, fallback) || last) {
          ::close(out);
          out = -1;
        }
      }
    }
    if (out >= 0) ::close(out);
    ::close(in);
  }

  std::string_view script_;
  std::thread server_;
};

LUMECT_FUZZ_TARGET(mcp_client) {
  auto ctx = base::Context::Background();
  auto session = mcp::ClientSession::Connect(
      ctx, std::make_unique<ScriptedTransport>(fuzz::AsText(data, size)), {});
  if (!session) return 0;
  (void)(*session)->ProtocolVersion();
  if (auto tools = (*session)->ListTools(ctx); tools) {
    for (const auto& t : *tools) (void)base::Marshal(t.InputSchema);
  }
  if (auto result = (*session)->CallTool(ctx, "echo", base::Json{{"text", "hi"}}); result) {
    for (const auto& c : result->Content) (void)base::Marshal(c);
  }
  (void)(*session)->Ping(ctx);
  (void)(*session)->Close();
  return 0;
}

}  // namespace lumect::fuzz::mcp_client
