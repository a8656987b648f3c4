/*
 * Sends a search query to one of three web services and renders the hits as a numbered text list.
 * Run checks the arguments, picks the provider and its key, and hands over to the provider's own
 * method. Exa and Tavily take one JSON POST each, while Parallel speaks MCP and needs three in
 * order: initialize, the initialized notification, then the tool call, with the session id from
 * the first carried by the other two. Every request goes out through Send, and every body is read
 * through ReadCapped. An unknown or unconfigured provider comes back as ordinary result text,
 * while transport, status and decoding problems come back as errors.
 */
#include "tools/web_search.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/random.h"
#include "base/utf8.h"
#include "tools/web_fetch.h"

namespace lumect::tools {
namespace {

constexpr std::size_t kMaxAnswerBytes = 1u << 20;  // 1 MiB
// Counted in bytes, not characters, so a snippet in a non-Latin script is cut after fewer
// characters.
constexpr std::size_t kMaxSnippetBytes = 500;
constexpr auto kKeyedTimeout = std::chrono::seconds(30);
// Used for each post to Parallel, with or without a key. A single search makes three such posts
// one after the other, and each gets its own timeout.
constexpr auto kKeylessTimeout = std::chrono::seconds(60);
// Sent both in the header of each Parallel post and in the body of initialize, so the two always
// name the same version.
constexpr const char* kMCPProtocolVersion = "2025-06-18";

// One hit, whichever provider it came from. A field stays empty when the answer lacks it or holds
// null.
struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

// Numbers the hits from 1 in the order the provider gave them. An empty title or URL still gets
// its line, but an empty snippet gets none.
std::string ResultText(const std::string& query, const std::vector<SearchHit>& hits) {
  if (hits.empty()) return "No results found for: " + query;
  std::string out = fmt::format("Search results for: {}\n\n", query);
  int n = 0;
  for (const auto& h : hits) {
    out += fmt::format("{}. {}\n   URL: {}\n", ++n, h.title, h.url);
    if (!h.snippet.empty()) {
      // 500 bytes pass whole. From 501 on, at most 500 are kept and "..." is added, so the printed
      // line can be slightly longer than the limit.
      if (h.snippet.size() > kMaxSnippetBytes) {
        // Cut on a character boundary so that the snippet stays valid UTF-8.
        out += fmt::format("   {}...\n", base::TruncateUTF8(h.snippet, kMaxSnippetBytes));
      } else {
        out += fmt::format("   {}\n", h.snippet);
      }
    }
    out += "\n";
  }
  return out;
}

// The first limit bytes of a body; the rest is left unread (and the transfer dropped).
base::Result<std::string> ReadCapped(base::Response& resp) {
  std::string out;
  // A response without a stream counts as an empty body, not as a failure.
  if (!resp.stream) return out;
  char buf[16384];
  while (out.size() < kMaxAnswerBytes) {
    // Never asks for more than the cap still allows. After short reads the remainder can be
    // smaller than the buffer, and without the minimum the result could grow past the cap.
    std::size_t want = std::min(sizeof buf, kMaxAnswerBytes - out.size());
    auto n = resp.stream->Read(std::span<char>(buf, want));
    if (!n) {
      // Dropped on failure as well, so the stream is gone on each path out of this function.
      // Status and headers are left alone, and callers still read them afterwards.
      resp.stream.reset();
      return base::Fail(n.error());
    }
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  resp.stream.reset();
  return out;
}

// A member that must be text when present (null counts as absent).
base::Status ReadText(const base::Json& obj, const char* name, std::string& out) {
  // When the member is absent, out keeps what it had; callers pass a fresh, empty string. They
  // also check beforehand that obj is an object.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::Failf("cannot decode {} of type {} as a string", name, it->type_name());
  }
  out = it->get<std::string>();
  return base::Ok();
}

// The "results" list of a search answer, each element's title, url and the named snippet.
base::Result<std::vector<SearchHit>> DecodeHits(std::string_view body, const char* snippetName) {
  auto doc = base::Parse(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Failf("answer is not a JSON object");
  std::vector<SearchHit> hits;
  auto it = doc->find("results");
  // No list at all is treated like an empty one, and ResultText then reports that nothing was
  // found.
  if (it == doc->end() || it->is_null()) return hits;
  if (!it->is_array()) return base::Failf("results is not a list");
  for (const auto& r : *it) {
    // One malformed element fails the whole answer; the hits decoded so far are discarded.
    if (!r.is_object()) return base::Failf("a result is not a JSON object");
    SearchHit h;
    // Pairs each member name with the field it fills. Only the snippet's name differs between
    // providers: "text" for Exa and "content" for Tavily.
    for (auto [name, out] : {std::pair{"title", &h.title}, std::pair{"url", &h.url},
                             std::pair{snippetName, &h.snippet}}) {
      if (auto st = ReadText(r, name, *out); !st) return base::Fail(st.error());
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

// Tests equality without regard to ASCII case, not containment: "EXA" matches "exa", but "ex" does
// not, because the lengths must agree first. The casts are needed because std::tolower is
// undefined for negative values, which a plain char can hold.
bool ContainsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string JoinNames(const std::vector<SearchProvider>& ps) {
  std::string out;
  for (auto p : ps) {
    if (!out.empty()) out += ", ";
    out += String(p);
  }
  return out;
}

}  // namespace

// The order is also the order of preference, since PreferredSearchProvider takes the first entry
// that has a key. Lists of names in messages and in the parameter's choices follow it too. The
// vector is built once, on first use, and lives until the program ends, so callers may keep the
// reference.
const std::vector<SearchProvider>& SearchProviders() {
  static const std::vector<SearchProvider> kAll = {SearchProvider::Exa, SearchProvider::Tavily,
                                                   SearchProvider::Parallel};
  return kAll;
}

// These names are both shown to the caller and matched by SearchProviderByName, so changing one
// changes what the provider argument accepts.
std::string String(SearchProvider p) {
  switch (p) {
    case SearchProvider::Exa:
      return "exa";
    case SearchProvider::Tavily:
      return "tavily";
    case SearchProvider::Parallel:
      return "parallel";
  }
  return "unknown";
}

// The empty string for a value outside the enum makes APIKey return before it asks the
// environment.
std::string EnvKey(SearchProvider p) {
  switch (p) {
    case SearchProvider::Exa:
      return "EXA_API_KEY";
    case SearchProvider::Tavily:
      return "TAVILY_API_KEY";
    case SearchProvider::Parallel:
      return "PARALLEL_API_KEY";
  }
  return "";
}

// Reads the environment on each call and keeps no copy. A variable that is unset and one set to
// nothing both give "", which the callers take as "no key".
std::string APIKey(SearchProvider p) {
  std::string name = EnvKey(p);
  if (name.empty()) return "";
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

bool Keyless(SearchProvider p) {
  return p == SearchProvider::Parallel;
}

// Exa and Tavily depend on their key. Parallel counts as available whether its key is set or not,
// so a list of available providers is never empty.
bool Available(SearchProvider p) {
  switch (p) {
    case SearchProvider::Exa:
    case SearchProvider::Tavily:
      return !APIKey(p).empty();
    case SearchProvider::Parallel:
      return true;
  }
  return false;
}

// Ignores case, so "Tavily" and "TAVILY" both find the provider. An empty name matches nothing.
std::optional<SearchProvider> SearchProviderByName(std::string_view name) {
  for (auto p : SearchProviders()) {
    if (ContainsFold(String(p), name)) return p;
  }
  return std::nullopt;
}

// With keys for Tavily and Parallel set, the loop returns Tavily. With only Parallel's set, it
// returns Parallel together with that key. With none set, the last line gives Parallel and an
// empty key, and the requests then go out without an Authorization header.
std::pair<SearchProvider, std::string> PreferredSearchProvider() {
  for (auto p : SearchProviders()) {
    std::string key = APIKey(p);
    if (!key.empty()) return {p, key};
  }
  return {SearchProvider::Parallel, ""};
}

// An MCP server may answer with plain JSON or with a server-sent event stream. For a stream, this
// returns the data of the first event that has any, its data lines joined by newlines: "event:
// message", "data: {}" and a blank line give "{}". Any other content type returns the body
// unchanged.
std::string ExtractMCPMessage(std::string_view contentType, std::string_view body) {
  if (contentType.find("text/event-stream") == std::string_view::npos) return std::string(body);
  // Views into body, copied only when they are joined at the end, so body must stay alive
  // throughout the function.
  std::vector<std::string_view> data;
  std::string_view rest = body;
  while (true) {
    std::size_t nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes all that is left. The loop ends only
    // after that line has been handled, so a final data line without a newline still counts.
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      // At most one blank after the colon belongs to the framing; further blanks are part of the
      // data.
      if (line.starts_with(' ')) line.remove_prefix(1);
      data.push_back(line);
    } else if (line.empty() && !data.empty()) {
      // A blank line ends an event, but it stops the loop only once data was seen. Blank lines at
      // the start and events without data are passed over, and later events are ignored.
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // With no data line found, the raw body goes back, so the caller's parser reports on what was
  // received.
  if (data.empty()) return std::string(body);
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += '\n';
    out += data[i];
  }
  return out;
}

// A null client is allowed: Send then builds one for each request.
WebSearchTool::WebSearchTool(SearchEndpoints endpoints, std::shared_ptr<base::HttpClient> client)
    : endpoints_(std::move(endpoints)), client_(std::move(client)) {}

std::string WebSearchTool::Description() const {
  // The "~500 char" promised here corresponds to kMaxSnippetBytes, and the default of 5 to the one
  // in Run; change them together.
  return "Search the web for current information. Returns results with title, URL, and content "
         "snippet.\n\n"
         "- Queries should be natural language or keyword phrases, not URLs\n"
         "- search_depth=\"advanced\" for niche queries; \"basic\" (default) for common topics\n"
         "- topic=\"news\" for recent events or announcements\n"
         "- Returns up to max_results (default 5) results, each with a ~500 char content snippet";
}

std::vector<Param> WebSearchTool::Params() const {
  std::vector<std::string> names;
  // The allowed values come from SearchProviders, so a new provider appears among them by itself.
  // The description of the provider parameter below is fixed text and has to be edited by hand.
  for (auto p : SearchProviders()) names.push_back(String(p));
  return {
      Param{.Name = "query", .Description = "The search query", .Required = true},
      Param{.Name = "provider",
            .Description = "Search provider to use: 'exa', 'tavily', or 'parallel'. If omitted, "
                           "the preferred available provider is used ('parallel' is free and "
                           "always available).",
            .Enum = names},
      Param{.Name = "max_results",
            .Type = ParamType::Number,
            .Description = "Maximum number of results to return (1-20, default 5)"},
      Param{.Name = "search_depth",
            .Description = "Search depth: 'basic' (fast) or 'advanced' (thorough). Default: basic",
            .Enum = {"basic", "advanced"}},
      Param{.Name = "topic",
            .Description = "Search topic: 'general' or 'news'. Default: general",
            .Enum = {"general", "news"}},
  };
}

base::Result<ResultPtr> WebSearchTool::Run(const base::Context& ctx, Environment&,
                                           const Args& args) {
  std::string query = StringArg(args, "query").value_or("");
  if (query.empty()) return base::Failf("query is required");

  SearchProvider provider;
  std::string key;
  std::string name = StringArg(args, "provider").value_or("");
  if (!name.empty()) {
    // The name is matched before any key is looked at, so a misspelt name and a missing key give
    // different texts. Both are results and not errors, and both tell the caller which providers
    // can be used instead.
    auto p = SearchProviderByName(name);
    if (!p) {
      return TextOf(fmt::format("Unknown search provider {}. Available: {}",
                                base::MarshalString(name), JoinNames(SearchProviders())));
    }
    provider = *p;
    key = APIKey(provider);
    // Parallel passes here with an empty key. Exa and Tavily stop, because their requests carry
    // the key unconditionally.
    if (key.empty() && !Keyless(provider)) {
      std::vector<SearchProvider> available;
      for (auto q : SearchProviders()) {
        if (Available(q)) available.push_back(q);
      }
      return TextOf(fmt::format(
          "Search provider {} is not configured. Set {} to enable it.\nAvailable providers: "
          "{}\nCurrent preferred provider: {}",
          base::MarshalString(String(provider)), EnvKey(provider), JoinNames(available),
          String(PreferredSearchProvider().first)));
    }
  } else {
    // With no provider named, one is always found, so this branch has no failure of its own.
    std::tie(provider, key) = PreferredSearchProvider();
  }

  int count = 5;
  // A missing, zero or negative number keeps the default of 5.
  if (auto n = NumberArg(args, "max_results"); n && *n > 0) {
    // The comparison comes before the cast because converting a double too large for int is
    // undefined. 1e12 becomes 20 this way, and 7.9 is cut to 7.
    count = *n >= 20 ? 20 : static_cast<int>(*n);
    if (count == 0) count = 5;  // 0 < n < 1 cuts to 0, which asks for the default
  }

  switch (provider) {
    case SearchProvider::Exa:
      return RunExa(ctx, key, query, count, args);
    case SearchProvider::Parallel:
      // Parallel gets no args: search_depth and topic have no effect there.
      return RunParallel(ctx, key, query, count);
    default:
      return RunTavily(ctx, key, query, count, args);
  }
}

// Callers read the response's stream after this returns, when a client built here is already gone,
// so the response must not depend on that client staying alive.
base::Result<base::Response> WebSearchTool::Send(const base::Context& ctx, base::Request req,
                                                 std::chrono::milliseconds timeout) {
  // A client given at construction is used with its own settings, and the timeout argument is then
  // ignored.
  if (client_) return client_->DoStream(ctx, std::move(req));
  base::HttpOptions opts;
  opts.timeout = timeout;
  base::HttpClient client(opts);
  return client.DoStream(ctx, std::move(req));
}

base::Result<ResultPtr> WebSearchTool::RunExa(const base::Context& ctx, const std::string& key,
                                              const std::string& query, int count,
                                              const Args& args) {
  // A missing search_depth compares unequal to "advanced", so it gives "auto" just like "basic"
  // does. The topic argument is not used for Exa.
  std::string type = StringArg(args, "search_depth") == "advanced" ? "deep" : "auto";
  base::Json body = base::Json::object();
  body["query"] = query;
  if (count != 0) body["numResults"] = count;
  body["type"] = type;
  // Asks for page text of up to 1000 characters per hit. ResultText later shortens it to
  // kMaxSnippetBytes.
  body["contents"] = {{"text", {{"maxCharacters", 1000}}}};
  auto text = base::TryMarshal(body);
  if (!text) return base::Fail(base::Wrap(text.error(), "marshaling request"));

  base::Request req{.method = "POST", .url = endpoints_.exa, .body = std::move(*text)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-api-key", key);
  auto resp = Send(ctx, std::move(req), kKeyedTimeout);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "search request failed"));
  // The body is read before the status is checked, so that the error below can quote what the
  // service said.
  auto answer = ReadCapped(*resp);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "reading response"));
  if (resp->status != 200)
    return base::Failf("exa API error (status {}): {}", resp->status, *answer);
  auto hits = DecodeHits(*answer, "text");
  if (!hits) return base::Fail(base::Wrap(hits.error(), "parsing response"));
  return TextOf(ResultText(query, *hits));
}

base::Result<ResultPtr> WebSearchTool::RunTavily(const base::Context& ctx, const std::string& key,
                                                 const std::string& query, int count,
                                                 const Args& args) {
  std::string depth = StringArg(args, "search_depth").value_or("");
  std::string topic = StringArg(args, "topic").value_or("");
  base::Json body = base::Json::object();
  body["query"] = query;
  // The depth is passed on as given, unlike for Exa, where it is mapped to that service's own
  // words.
  body["search_depth"] = depth.empty() ? "basic" : depth;
  if (count != 0) body["max_results"] = count;
  // Left out when empty, so the service applies its own default.
  if (!topic.empty()) body["topic"] = topic;
  auto text = base::TryMarshal(body);
  if (!text) return base::Fail(base::Wrap(text.error(), "marshaling request"));

  base::Request req{.method = "POST", .url = endpoints_.tavily, .body = std::move(*text)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + key);
  auto resp = Send(ctx, std::move(req), kKeyedTimeout);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "search request failed"));
  auto answer = ReadCapped(*resp);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "reading response"));
  if (resp->status != 200) {
    return base::Failf("tavily API error (status {}): {}", resp->status, *answer);
  }
  // Tavily puts the snippet in "content"; the other two members have the same names as for Exa.
  auto hits = DecodeHits(*answer, "content");
  if (!hits) return base::Fail(base::Wrap(hits.error(), "parsing response"));
  return TextOf(ResultText(query, *hits));
}

// One id per tool object, made on first use and then sent with each Parallel search. It is
// separate from the MCP session id, which is new for each search.
std::string WebSearchTool::ParallelRateLimitID() {
  // call_once keeps concurrent searches from creating two ids. An exception leaving the lambda
  // would reach the caller and leave the flag unset, so it is caught here and a fixed id takes its
  // place.
  std::call_once(sessionOnce_, [this] {
    try {
      sessionID_ = "lumect-" + base::RandomHex(16);
    } catch (const std::exception&) {
      sessionID_ = "lumect-parallel-session";
    }
  });
  return sessionID_;
}

base::Result<base::Response> WebSearchTool::ParallelPost(const base::Context& ctx,
                                                         const std::string& key,
                                                         const std::string& sessionID,
                                                         const base::Json& request) {
  auto text = base::TryMarshal(request);
  if (!text) return base::Fail(base::Wrap(text.error(), "marshaling request"));
  base::Request req{.method = "POST", .url = endpoints_.parallel, .body = std::move(*text)};
  req.headers.Set("Content-Type", "application/json");
  // Both forms are accepted, which is why ParallelRPC passes the answer through ExtractMCPMessage.
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.headers.Set("MCP-Protocol-Version", kMCPProtocolVersion);
  // Empty only for initialize, since the server hands out the session id in its answer to that
  // call.
  if (!sessionID.empty()) req.headers.Set("Mcp-Session-Id", sessionID);
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
  return Send(ctx, std::move(req), kKeylessTimeout);
}

base::Result<std::string> WebSearchTool::ParallelInitialize(const base::Context& ctx,
                                                            const std::string& key) {
  base::Json request = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", kMCPProtocolVersion},
                          {"capabilities", base::Json::object()},
                          {"clientInfo", {{"name", "lumect"}, {"version", "1.0.0"}}}}}};
  auto resp = ParallelPost(ctx, key, "", request);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "parallel initialize failed"));
  (void)ReadCapped(*resp);  // the answer itself is not needed, only its session header
  if (resp->status != 200)
    return base::Failf("parallel initialize error (status {})", resp->status);
  // Still readable after the body was dropped. Without this id the two later posts could not name
  // their session, so a missing one ends the search here.
  std::string id = resp->headers.Get("Mcp-Session-Id").value_or("");
  if (id.empty()) return base::Failf("parallel initialize returned no session id");
  return id;
}

base::Status WebSearchTool::ParallelNotifyInitialized(const base::Context& ctx,
                                                      const std::string& key,
                                                      const std::string& sessionID) {
  // A JSON-RPC notification has no "id" member, so no result is expected for it. For the same
  // reason any 2xx status is accepted, while the other calls insist on 200.
  base::Json request = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  auto resp = ParallelPost(ctx, key, sessionID, request);
  if (!resp)
    return base::Fail(base::Wrap(resp.error(), "parallel initialized notification failed"));
  // The body serves only the error message, so a failure to read it becomes an empty text and does
  // not hide the status.
  std::string body = ReadCapped(*resp).value_or("");
  if (resp->status < 200 || resp->status > 299) {
    return base::Failf("parallel initialized notification error (status {}): {}", resp->status,
                       body);
  }
  return base::Ok();
}

// Returns the "result" member of the reply. Failures are sorted out in layers: transport, HTTP
// status, JSON, then the protocol's own "error" member. A failure inside the search tool is none
// of these; it arrives as a normal result flagged isError, which RunParallel handles.
base::Result<base::Json> WebSearchTool::ParallelRPC(const base::Context& ctx,
                                                    const std::string& key,
                                                    const std::string& sessionID,
                                                    const base::Json& request) {
  auto resp = ParallelPost(ctx, key, sessionID, request);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "parallel request failed"));
  auto body = ReadCapped(*resp);
  if (!body) return base::Fail(base::Wrap(body.error(), "reading parallel response"));
  if (resp->status != 200) {
    return base::Failf("parallel API error (status {}): {}", resp->status, *body);
  }
  std::string message = ExtractMCPMessage(resp->headers.Get("Content-Type").value_or(""), *body);
  auto doc = base::Parse(message);
  // Turns valid JSON of the wrong kind into an error, so that the next line reports both cases
  // with the same prefix.
  if (doc && !doc->is_object()) doc = base::Fail(base::Errorf("answer is not a JSON object"));
  if (!doc) return base::Fail(base::Wrap(doc.error(), "parsing parallel response"));
  if (auto e = doc->find("error"); e != doc->end() && !e->is_null()) {
    // These defaults stand when the error member is not an object or lacks a usable field. The
    // call still fails then, with code 0 and an empty message.
    std::int64_t code = 0;
    std::string msg;
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_number()) code = c->get<std::int64_t>();
      if (auto m = e->find("message"); m != e->end() && m->is_string()) msg = m->get<std::string>();
    }
    return base::Failf("parallel RPC error {}: {}", code, msg);
  }
  auto r = doc->find("result");
  // A null value stands for a missing result, and RunParallel reads it as "nothing found".
  if (r == doc->end()) return base::Json();
  return *r;
}

base::Result<ResultPtr> WebSearchTool::RunParallel(const base::Context& ctx, const std::string& key,
                                                   const std::string& query, int count) {
  // The three steps must run in this order, and each search opens a session of its own. A failure
  // in either of the first two ends the search before the query is sent.
  auto session = ParallelInitialize(ctx, key);
  if (!session) return base::Fail(session.error());
  if (auto st = ParallelNotifyInitialized(ctx, key, *session); !st) return base::Fail(st.error());
  // The query goes out twice, as the objective and as a list with one search phrase. The wanted
  // count is not part of the request, so the limit is applied below, while the hits are read.
  base::Json request = {{"jsonrpc", "2.0"},
                        {"id", 3},
                        {"method", "tools/call"},
                        {"params",
                         {{"name", "web_search"},
                          {"arguments",
                           {{"objective", query},
                            {"search_queries", base::Json::array({query})},
                            {"session_id", ParallelRateLimitID()}}}}}};
  auto result = ParallelRPC(ctx, key, *session, request);
  if (!result) return base::Fail(result.error());

  // The tool result: content [{type, text}] and isError.
  bool isError = false;
  std::vector<std::string> texts;
  {
    const base::Json& r = *result;
    if (!r.is_null() && !r.is_object()) {
      return base::Failf("parsing parallel result: result is not a JSON object");
    }
    if (r.is_object()) {
      if (auto e = r.find("isError"); e != r.end() && !e->is_null()) {
        if (!e->is_boolean()) return base::Failf("parsing parallel result: isError is not a flag");
        isError = e->get<bool>();
      }
      if (auto c = r.find("content"); c != r.end() && !c->is_null()) {
        if (!c->is_array()) return base::Failf("parsing parallel result: content is not a list");
        for (const auto& item : *c) {
          std::string t;
          if (!item.is_object()) {
            return base::Failf("parsing parallel result: content element is not an object");
          }
          if (auto st = ReadText(item, "text", t); !st) {
            return base::Fail(base::Wrap(st.error(), "parsing parallel result"));
          }
          // An element without text is kept as an empty string, so texts[0] is the first element
          // of the list and not the first that has text.
          texts.push_back(std::move(t));
        }
      }
    }
  }
  // Checked only after the content was read, because the tool puts its error message there.
  if (isError) {
    return base::Failf("parallel search error: {}", texts.empty() ? "unknown error" : texts[0]);
  }
  if (texts.empty() || texts[0].empty()) return TextOf("No results found for: " + query);

  // The text is itself a JSON document and needs a second parse. Only the first content element is
  // used.
  auto payload = base::Parse(texts[0]);
  if (payload && !payload->is_object()) {
    payload = base::Fail(base::Errorf("payload is not a JSON object"));
  }
  if (!payload) return base::Fail(base::Wrap(payload.error(), "parsing parallel search payload"));
  std::vector<SearchHit> hits;
  if (auto rs = payload->find("results"); rs != payload->end() && !rs->is_null()) {
    if (!rs->is_array())
      return base::Failf("parsing parallel search payload: results is not a list");
    for (const auto& item : *rs) {
      // Stops before looking at the next element, so anything wrong beyond the wanted count does
      // not fail the search.
      if (static_cast<int>(hits.size()) >= count) break;
      if (!item.is_object()) {
        return base::Failf("parsing parallel search payload: a result is not a JSON object");
      }
      SearchHit h;
      for (auto [name, out] : {std::pair{"title", &h.title}, std::pair{"url", &h.url}}) {
        if (auto st = ReadText(item, name, *out); !st) {
          return base::Fail(base::Wrap(st.error(), "parsing parallel search payload"));
        }
      }
      // Excerpts are treated more leniently than title and url: a missing, empty or oddly typed
      // list just leaves the snippet empty. Only the first excerpt is used.
      if (auto ex = item.find("excerpts");
          ex != item.end() && ex->is_array() && !ex->empty() && (*ex)[0].is_string()) {
        // TrimWebSpace returns a view into the temporary string, which lives until the end of this
        // statement, so the copy has to be made here.
        h.snippet = std::string(TrimWebSpace((*ex)[0].get<std::string>()));
      }
      hits.push_back(std::move(h));
    }
  }
  return TextOf(ResultText(query, hits));
}

ToolPtr NewWebSearchTool() {
  return std::make_shared<WebSearchTool>();
}

}  // namespace lumect::tools
