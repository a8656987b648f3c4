/*
 * Keeps a running session in step with its tool registry and runtime configuration, and answers
 * the tool calls by which a model finds and runs extension tools. A refresh updates the registry
 * first, then copies the settings, the sub-agent profiles and, between turns, the provider into
 * the session; a failure becomes one event until its text changes. After a tool has run, its
 * arguments are turned into paths that the registry is told to invalidate. The layer's state per
 * session is guarded by mu_, which is released before providers are created or events emitted. The
 * calls tool_search and invoke_tool are handled here, and other names are passed over.
 */
#include "agent/session/live_env.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/own_tools/tool_defs.h"
#include "agent/session/session.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "provider/registry.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::agent {
namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on runs of whitespace, so "a  b" gives two words and a blank text gives none.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Counts without overlap, so "aa" occurs twice in "aaaa". The empty word is answered up front
// because the search would otherwise never move forward.
size_t occurrences(std::string_view text, std::string_view word) {
  if (word.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + word.size())) {
    ++n;
  }
  return n;
}

// An empty list of names means the whole group, not nothing.
void appendNamed(std::vector<provider::ToolDef>& out, ToolGroup group,
                 std::initializer_list<std::string_view> only = {}) {
  for (const auto& def : ToolGroupDefs(group)) {
    if (only.size() == 0 || std::find(only.begin(), only.end(), def.Name) != only.end()) {
      out.push_back(def);
    }
  }
}

// The value with the keys of every object in byte order (the schemas come in insertion order).
base::Json sortedKeys(const base::Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, x] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    base::Json out = base::Json::object();
    for (const auto& k : keys) out[k] = sortedKeys(v.at(k));
    return out;
  }
  // Elements keep their order, since it carries meaning in an array; just the objects inside them
  // are sorted.
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& x : v) out.push_back(sortedKeys(x));
    return out;
  }
  return v;
}

// Unwraps an invoke_tool call and runs the tool it names through the session. Names of the agent's
// own tools are refused, so this path serves extension tools alone.
base::Result<tools::ResultPtr> invokeDynamicTool(Session& session, const base::Context& ctx,
                                                 const ToolCall& call) {
  std::string name = tools::StringArg(call.Args, "name").value_or("");
  if (name.empty() || IsAgentOwnedTool(name)) {
    return base::Failf("invoke_tool requires the name of a discovered extension tool");
  }
  // Checked at the time of the call, because a tool found by an earlier search may have left the
  // registry since.
  auto registry = session.Registry();
  if (!registry || !registry->IsDynamic(name)) {
    return base::Failf("tool {} is not a live extension tool", base::Quote(name));
  }
  auto it = call.Args.find("arguments");
  if (it == call.Args.end() || !it->second.is_object()) {
    return base::Failf("invoke_tool arguments must be an object");
  }
  // The inner call keeps the outer ID, so the result still belongs to the call the model made.
  ToolCall inner{.ID = call.ID, .Name = name, .Args = {}, .ArgError = ""};
  for (const auto& [k, v] : it->second.items()) inner.Args[k] = v;
  return session.executeTool(ctx, inner);
}

}  // namespace

// --- reload -------------------------------------------------------------------------------------

LiveEnvironmentLayer::PerSession& LiveEnvironmentLayer::stateLocked(Session& session) {
  // Entries are keyed by address, and a new session may get the address of a destroyed one.
  // Dropping expired owners first keeps it from inheriting the old state. The caller must hold
  // mu_.
  std::erase_if(sessions_, [](const auto& entry) { return entry.second.owner.expired(); });
  auto& st = sessions_[&session];
  // A new map entry has no owner yet, so it counts as expired and is set up here.
  if (st.owner.expired()) {
    st = PerSession{};
    st.owner = session.weak_from_this();
  }
  return st;
}

// Outside a turn this acts like a turn start and may switch the provider; during a turn a changed
// provider has to wait.
void LiveEnvironmentLayer::RefreshLiveEnvironment(Session& session, const base::Context& ctx) {
  refresh(session, ctx, !session.TurnRunning());
}

void LiveEnvironmentLayer::RefreshLiveEnvironmentAtTurnStart(Session& session,
                                                             const base::Context& ctx) {
  refresh(session, ctx, true);
}

void LiveEnvironmentLayer::refresh(Session& session, const base::Context& ctx, bool turnStart) {
  auto registry = session.Registry();
  auto env = session.Environment();
  if (!registry || !env) return;
  // A shared registry is refreshed for its own folder: a child never moves the environment of
  // its parent or of its siblings.
  auto refreshed =
      registry->Refresh(ctx, session.sharesRegistry() ? std::string() : env->WorkingDir());
  // Done before the refresh result is looked at, so it also happens when the refresh failed.
  session.invalidateReplacedToolApprovals();
  // The configuration is applied even after a failed refresh; that failure is reported further
  // down.
  if (auto cfg = registry->RuntimeConfig()) {
    session.UpdateSettings([&](SessionSettings& set) {
      set.ToolsConfig = cfg->Tools;
      set.Hooks = cfg->Hooks;
      set.CompactionCfg = cfg->Compaction;
      set.CacheMissCfg = cfg->CacheMiss;
      set.NoIncludeThinking = cfg->NoIncludeThinking;
      set.ThinkingStaleness = cfg->ThinkingStaleness;
    });
    session.SetSubagentProfiles(cfg->SubagentProfiles);
    // A provider error ends the pass here, so a refresh error from the same pass is not reported
    // as well.
    if (auto st = applyLiveProvider(session, cfg->Provider, !turnStart); !st) {
      reportLiveEnvironmentError(session, st.error());
      return;
    }
  }
  if (!refreshed) {
    reportLiveEnvironmentError(session, refreshed.error());
    return;
  }
  // A clean pass forgets the last error, so the same failure is reported again if it comes back
  // later.
  std::lock_guard lock(mu_);
  stateLocked(session).lastLiveEnvironmentError.clear();
}

bool sameProviderConfig(const provider::Config& a, const provider::Config& b) {
  return a == b;
}

// Compares the new configuration with the last one taken up, not with the session's own. That
// shows whether the live configuration changed, apart from any provider chosen for the session by
// other means.
base::Status LiveEnvironmentLayer::applyLiveProvider(Session& session, const provider::Config& next,
                                                     bool midTurn) {
  std::optional<provider::Config> last;
  {
    // The state is copied out and the lock released, since creating and setting a provider below
    // should not run under mu_.
    std::lock_guard lock(mu_);
    auto& st = stateLocked(session);
    if (!st.lastLiveProvider) {
      // The first live configuration never switches providers.
      st.lastLiveProvider = next;
      return base::Ok();
    }
    last = st.lastLiveProvider;
  }
  if (sameProviderConfig(next, *last)) return base::Ok();
  if (midTurn) return base::Ok();  // seen again, and taken up, when the next turn starts
  // The switch happens only if the session still uses the last live configuration. If it was moved
  // to another provider, that choice stays and the new live configuration is just recorded.
  if (sameProviderConfig(session.ProviderConfig(), *last)) {
    auto created = provider::New(next);
    // Returning before lastLiveProvider is updated means the next refresh between turns tries the
    // same configuration again.
    if (!created) return base::Fail(base::Wrap(created.error(), "applying provider config"));
    session.SetProvider(std::move(*created), next);
  }
  std::lock_guard lock(mu_);
  stateLocked(session).lastLiveProvider = next;
  return base::Ok();
}

void LiveEnvironmentLayer::reportLiveEnvironmentError(Session& session, const base::Error& err) {
  std::string text = fmt::format("Live environment reload failed: {}", err.Text());
  {
    std::lock_guard lock(mu_);
    auto& st = stateLocked(session);
    // Just the latest text is remembered: errors A, A, B, A give three events, for the first A,
    // for B and for the last A.
    if (st.lastLiveEnvironmentError == text) return;
    st.lastLiveEnvironmentError = text;
  }
  base::LogWarn("live environment reload failed", {{"error", err}});
  session.emit(MakeEvent(EventLiveEnvironmentError, text));
}

// Relative paths are taken from the given folder, not from the folder of the process. If no
// absolute form can be had, the cleaned joined path is used.
std::string absoluteMutationPath(const std::string& dir, const std::string& path) {
  std::string joined = path.starts_with("/") ? path : base::Join(dir, path);
  if (auto abs = base::Abs(joined)) return base::Clean(*abs);
  return base::Clean(joined);
}

// No value means the tool is listed as changing no files, so nothing is invalidated. An empty list
// means a tool outside that list for which no path could be read, and it is still passed to the
// registry.
std::optional<std::vector<std::string>> mutationPaths(std::string_view name,
                                                      const tools::Args& args,
                                                      const std::string& dir) {
  static const std::set<std::string_view> untouched = {
      "lsp",          "glob",          "grep",          "skill",         "think",
      "display",      "read_file",     "web_fetch",     "web_search",    "memory_read",
      "read_session", "guide_section", "list_sessions", "list_directory"};
  if (untouched.contains(name)) return std::nullopt;
  std::vector<std::string> paths;
  if (name == "edit_file" || name == "write_file" || name == "notebook_edit" ||
      name == "apply_patch") {
    if (auto p = tools::StringArg(args, "path"); p && !p->empty()) {
      paths.push_back(absoluteMutationPath(dir, *p));
    }
  }
  if (name == "apply_patch") {
    std::istringstream in(tools::StringArg(args, "patch").value_or(""));
    // With dir "/repo", the line "*** Update File: src/a.cpp" yields "/repo/src/a.cpp". A move
    // adds both the old and the new path, as each has a header line of its own.
    for (std::string line; std::getline(in, line);) {
      for (std::string_view prefix :
           {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "}) {
        if (line.starts_with(prefix)) {
          std::string rest = trim(std::string_view(line).substr(prefix.size()));
          if (!rest.empty()) paths.push_back(absoluteMutationPath(dir, rest));
        }
      }
    }
  }
  return paths;
}

void LiveEnvironmentLayer::InvalidateAfterTool(Session& session, std::string_view name,
                                               const tools::Args& args) {
  auto registry = session.Registry();
  auto env = session.Environment();
  if (!registry || !env) return;
  auto paths = mutationPaths(name, args, env->WorkingDir());
  if (!paths) return;
  registry->Invalidate(std::move(*paths));
}

// --- tool search --------------------------------------------------------------------------------

std::vector<provider::ToolDef> collectAllToolDefs(Session& session) {
  std::vector<provider::ToolDef> out;
  if (auto registry = session.Registry()) out = registry->ToProviderDefs();
  // These groups are offered to every session; the ones below depend on its state at the time of
  // the search, so results can differ between two calls.
  for (auto group :
       {ToolGroup::PlanSwitch, ToolGroup::ExploreSwitch, ToolGroup::Worktree, ToolGroup::Tasks,
        ToolGroup::ExitSession, ToolGroup::Background, ToolGroup::Single}) {
    appendNamed(out, group);
  }
  if (session.Parent()) appendNamed(out, ToolGroup::Messaging, {"message_parent"});
  if (session.HasActiveDelegates()) {
    appendNamed(out, ToolGroup::Messaging, {"message_child"});
    appendNamed(out, ToolGroup::SubagentControl);
  }
  if (session.CronScheduler()) appendNamed(out, ToolGroup::Cron);
  if (!session.SessionID().empty()) appendNamed(out, ToolGroup::Traces);
  // The sort gives searches a fixed order by name. Being stable, it leaves a registry tool ahead
  // of an agent tool with the same name.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// Matches parts of words too, so "read" is found in "thread". Case is not folded here; callers
// pass both texts in lower case.
bool containsAnyKeyword(std::string_view text, std::string_view keywords) {
  for (const auto& w : words(keywords)) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Understands three forms: "select:a,b" for exact names, "+name words" for a required name part
// with ranking, and plain words where one match is enough. Problems come back as text for the
// model to read, not as an error.
std::string executeToolSearch(Session& session, const tools::Args& args) {
  std::string query = tools::StringArg(args, "query").value_or("");
  if (query.empty()) return "query parameter is required";
  size_t limit = 5;
  if (auto it = args.find("max_results"); it != args.end() && it->second.is_number()) {
    double v = it->second.get<double>();
    // A value below 1 or one that is not a number leaves the limit at 5; a fraction is cut, so 2.9
    // gives 2.
    if (v >= 1) limit = static_cast<size_t>(v);
  }
  auto candidates = collectAllToolDefs(session);
  std::vector<provider::ToolDef> selected;
  if (query.starts_with("select:")) {
    std::set<std::string> wanted;
    std::istringstream in(query.substr(7));
    // Spaces around a name are dropped, but case must match. The results come in name order, not
    // in the order asked for, and the limit applies here too.
    for (std::string piece; std::getline(in, piece, ',');) wanted.insert(trim(piece));
    for (const auto& c : candidates) {
      if (wanted.contains(c.Name)) selected.push_back(c);
    }
  } else if (query.starts_with("+")) {
    std::string rest = query.substr(1);
    // For "+slack send file" the filter is "slack" and the keywords are "send file". Without a
    // space the whole rest is the filter, and "+ slack" has an empty filter and is refused.
    auto space = rest.find(' ');
    std::string filter = lowerCase(trim(rest.substr(0, space)));
    std::string keywords = space == std::string::npos ? "" : lowerCase(rest.substr(space + 1));
    if (filter.empty()) {
      return "Error: '+' query requires a name filter (e.g. \"+slack send\")";
    }
    std::vector<std::pair<provider::ToolDef, size_t>> scored;
    auto kw = words(keywords);
    for (const auto& c : candidates) {
      std::string name = lowerCase(c.Name);
      if (name.find(filter) == std::string::npos) continue;
      if (kw.empty()) {
        scored.emplace_back(c, 0);
        continue;
      }
      std::string text = name + " " + lowerCase(c.Description);
      if (!containsAnyKeyword(text, keywords)) continue;
      size_t score = 0;
      // For the keyword "send", a tool "slack_send" described as "Send a message" scores 2: once
      // in the name, once in the description.
      for (const auto& w : kw) score += occurrences(text, w);
      scored.emplace_back(c, score);
    }
    // Highest score first; equal scores keep the name order of the candidates.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (auto& [def, score] : scored) selected.push_back(std::move(def));
  } else {
    std::string q = lowerCase(query);
    for (const auto& c : candidates) {
      if (containsAnyKeyword(lowerCase(c.Name) + " " + lowerCase(c.Description), q)) {
        selected.push_back(c);
      }
    }
  }
  if (selected.empty()) return "No tools found matching query: " + query;
  if (selected.size() > limit) selected.resize(limit);
  base::Json entries = base::Json::array();
  for (const auto& def : selected) {
    // Sorted keys make the printed parameters independent of the order in which a schema was
    // built.
    entries.push_back({{"name", def.Name},
                       {"description", def.Description},
                       {"parameters", sortedKeys(def.Parameters)}});
  }
  auto text = base::TryMarshalIndent(entries);
  if (!text) return fmt::format("Error marshaling tool schemas: {}", text.error().Text());
  return fmt::format("Found {} tool(s):\n\n{}", selected.size(), *text);
}

// An empty optional tells the caller that the call is not for this layer. A search always yields a
// text result, while invoke_tool can also yield an error.
std::optional<base::Result<tools::ResultPtr>> LiveEnvironmentLayer::DispatchAgentTool(
    Session& session, const base::Context& ctx, const ToolCall& call) {
  if (call.Name == "tool_search") {
    return base::Result<tools::ResultPtr>(tools::TextOf(executeToolSearch(session, call.Args)));
  }
  if (call.Name == "invoke_tool") return invokeDynamicTool(session, ctx, call);
  return std::nullopt;
}

// The new layer starts with no state, so the first live configuration it sees is recorded without
// switching the provider.
void EnableLiveEnvironment(Session& session) {
  session.AddTurnLayer(std::make_shared<LiveEnvironmentLayer>());
}

}  // namespace lumect::agent
