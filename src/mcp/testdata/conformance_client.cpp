// The client the MCP conformance runner starts: it connects to the URL given last over
// streamable HTTP, lists the tools and, in the tool-call scenario, calls the adding tool.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/process_threads.h"
#include "mcp/client.h"

int main(int argc, char** argv) {
  using namespace lumect;
  base::ProcessThreadsScope threads;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  std::string name = scenario ? scenario : "";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto session = mcp::ClientSession::Connect(ctx, mcp::NewStreamableHttpTransport(argv[argc - 1]),
                                             mcp::ClientOptions{});
  if (!session) {
    std::fprintf(stderr, "connect: %s\n", session.error().Text().c_str());
    return 1;
  }
  int rc = 0;
  auto tools = (*session)->ListTools(ctx);
  if (!tools) {
    std::fprintf(stderr, "tools/list: %s\n", tools.error().Text().c_str());
    rc = 1;
  } else if (name == "tools_call") {
    for (const auto& t : *tools) {
      if (t.Name != "add_numbers") continue;
      auto r = (*session)->CallTool(ctx, t.Name, base::Json{{"a", 5}, {"b", 3}});
      if (!r || r->IsError) {
        std::fprintf(stderr, "tools/call failed\n");
        rc = 1;
      }
    }
  }
  (void)(*session)->Close();
  cancel();
  return rc;
}
