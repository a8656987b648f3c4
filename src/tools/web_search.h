// web_search: one search at an outside service (Exa or Tavily with an API key from the
// environment, or the keyless Parallel service reached as a tool of an MCP server over
// streamable HTTP), answered as a numbered list of titles, addresses and snippets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "tools/tool.h"

namespace lumect::tools {

enum class SearchProvider : int { Exa = 0, Tavily = 1, Parallel = 2 };

// All providers, in preference order.
const std::vector<SearchProvider>& SearchProviders();

std::string String(SearchProvider p);  // "exa", "tavily", "parallel"; "unknown" otherwise
std::string EnvKey(SearchProvider p);  // "EXA_API_KEY" ...; empty for other values
std::string APIKey(SearchProvider p);  // the key variable's value, empty when unset
bool Keyless(SearchProvider p);        // parallel only
bool Available(SearchProvider p);      // key set and not empty, or keyless

// The first provider whose name equals the text ignoring letter case.
std::optional<SearchProvider> SearchProviderByName(std::string_view name);
// The first provider with a key, with that key; parallel without a key when none has one.
std::pair<SearchProvider, std::string> PreferredSearchProvider();

// Where the services are. Tests point these at 127.0.0.1.
struct SearchEndpoints {
  std::string exa = "https://api.exa.ai/search";
  std::string tavily = "https://api.tavily.com/search";
  std::string parallel = "https://search-mcp.parallel.ai/mcp";
};

// The body of an MCP answer: the first event's data when it is an event stream, else the body.
std::string ExtractMCPMessage(std::string_view contentType, std::string_view body);

class WebSearchTool : public Tool {
 public:
  // Without a client each request gets its own (30 s for Exa and Tavily, 60 s for Parallel).
  explicit WebSearchTool(SearchEndpoints endpoints = {},
                         std::shared_ptr<base::HttpClient> client = nullptr);

  std::string Description() const override;
  std::string Name() const override { return "web_search"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;

  // The rate-limit identifier sent to the keyless service: made once per tool value.
  std::string ParallelRateLimitID();

 private:
  base::Result<ResultPtr> RunExa(const base::Context& ctx, const std::string& key,
                                 const std::string& query, int count, const Args& args);
  base::Result<ResultPtr> RunTavily(const base::Context& ctx, const std::string& key,
                                    const std::string& query, int count, const Args& args);
  base::Result<ResultPtr> RunParallel(const base::Context& ctx, const std::string& key,
                                      const std::string& query, int count);
  base::Result<std::string> ParallelInitialize(const base::Context& ctx, const std::string& key);
  base::Status ParallelNotifyInitialized(const base::Context& ctx, const std::string& key,
                                         const std::string& sessionID);
  base::Result<base::Json> ParallelRPC(const base::Context& ctx, const std::string& key,
                                       const std::string& sessionID, const base::Json& request);
  // The response with its body still to be read (through Response::stream).
  base::Result<base::Response> ParallelPost(const base::Context& ctx, const std::string& key,
                                            const std::string& sessionID,
                                            const base::Json& request);
  base::Result<base::Response> Send(const base::Context& ctx, base::Request req,
                                    std::chrono::milliseconds timeout);

  SearchEndpoints endpoints_;
  std::shared_ptr<base::HttpClient> client_;
  std::once_flag sessionOnce_;
  std::string sessionID_;
};

ToolPtr NewWebSearchTool();

}  // namespace lumect::tools
