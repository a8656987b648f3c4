/*
 * Keeps the live environment of one folder (configuration, plugin tools, skills, MCP servers) in
 * step with its configuration files and plugin manifests. Work is done in passes through refresh:
 * it checks what is due, scans the sources, and rebuild turns them into transforms that are tried
 * on a scratch snapshot, then published to the state, the skills and the tool registry before the
 * MCP servers are reconciled. A background thread starts passes on file events, wake signals and
 * retry times, and registry hooks start them on demand. mu_ lets one pass run at a time, while
 * mcpMu_ covers just the MCP manager pointer and forkDir_. New builds the runtime and runs a first
 * pass, Start adds the thread, and Close ends both and takes the published tools and skills back
 * out.
 */
#include "environment/runtime.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/yaml.h"
#include "config/config_yaml.h"
#include "config/load.h"
#include "config/paths.h"
#include "environment/sources.h"
#include "mcp/bridge.h"
#include "mcp/manager.h"
#include "skills/skill_tool.h"

namespace lumect::environment {
namespace {

using Clock = std::chrono::steady_clock;
using Transform = state::State<Snapshot>::Transform;

constexpr auto kSourceRetry = std::chrono::seconds(30);
constexpr auto kDebounce = std::chrono::milliseconds(75);
constexpr auto kFirstPassLimit = std::chrono::seconds(30);
// The reconcile runs while mu_ is held, so other passes and Dir() wait for as long as it takes.
constexpr auto kMCPReconcileLimit = std::chrono::seconds(10);

// The state store uses this as its copy function. A field added to Snapshot must be copied here
// too, or it is left at its default in each clone.
Snapshot cloneSnapshot(const Snapshot& s) {
  Snapshot out;
  out.Config = s.Config;
  out.Tools = s.Tools;
  out.Skills = s.Skills;
  return out;
}

// Empty slots are dropped before the join, so callers can list every possible error source without
// testing each one first.
std::optional<base::Error> joined(std::vector<std::optional<base::Error>> errs) {
  std::vector<base::Error> present;
  for (auto& e : errs) {
    if (e) present.push_back(std::move(*e));
  }
  return base::Join(std::move(present));
}

base::Status asStatus(std::optional<base::Error> err) {
  if (err) return base::Fail(std::move(*err));
  return base::Ok();
}

std::optional<base::Error> asError(const base::Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

// Whether a configuration text (one that parses) holds a provider section with settings in it.
bool hasProviderSection(const std::optional<std::string>& text) {
  // Absent text, text that does not parse, a root that is not a map and an empty "provider:" key
  // all count as no section. loadWatchedConfig relies on this to notice a half-written file.
  if (!text) return false;
  auto root = base::yaml::Load(*text);
  if (!root || !root->IsMap()) return false;
  for (const auto& kv : *root) {
    if (kv.first.IsScalar() && kv.first.Scalar() == "provider") {
      return kv.second.IsMap() && kv.second.size() > 0;
    }
  }
  return false;
}

// An interval that does not parse falls back to the default. Loading, the due check and the wake
// time all go through here, so they agree on the same value for a manifest.
std::chrono::nanoseconds catalogInterval(const std::string& text) {
  auto d = parseCatalogInterval(text);
  return d ? *d : std::chrono::nanoseconds(kDefaultCatalogInterval);
}

// The manifest transform: what one manifest adds to the snapshot.
void applyPlugin(Snapshot& snap, const std::string& path, const Plugin& p) {
  // Tools and skills are appended, while agents, models and MCP servers below are stored by key,
  // so for those a later manifest replaces an earlier entry of the same name.
  for (const auto& spec : p.Tools) snap.Tools.push_back(NewPluginTool(spec, path));
  for (const auto& [name, text] : p.Skills) {
    snap.Skills.push_back(
        {.Name = name, .Description = "Plugin skill", .Content = text, .Source = path});
  }
  for (const auto& [name, text] : p.Commands) {
    snap.Skills.push_back(
        {.Name = name, .Description = "Plugin command", .Content = text, .Source = path});
  }
  auto& cfg = snap.Config;
  for (const auto& [name, profile] : p.Agents) cfg.SubagentProfiles[name] = profile;
  for (const auto& [key, model] : p.Models) cfg.SavedProviders[key] = model;
  // The loop covers all providers gathered so far, including those from the configuration and from
  // manifests applied earlier, not just this manifest's own. The order of the manifests therefore
  // affects the result.
  for (auto it = cfg.SavedProviders.begin(); it != cfg.SavedProviders.end();) {
    const std::string& key = it->first;
    // For "acme::large" the head is "acme", so excluding "acme" removes all of its models. A key
    // without "::" is its own head, since find returns npos and substr then takes the whole key.
    std::string head = key.substr(0, key.find("::"));
    const auto& prov = it->second;
    bool excluded = std::any_of(
        p.ExcludeProviders.begin(), p.ExcludeProviders.end(), [&](const std::string& x) {
          return x == key || x == head || x == prov.Type || x == prov.DisplayName;
        });
    if (excluded) {
      it = cfg.SavedProviders.erase(it);
      continue;
    }
    if (p.OutputLimitScale && it->second.MaxTokens) {
      // The product is cut down to a whole number and kept at 1 or more: 8000 scaled by 0.5 gives
      // 4000, and 1 scaled by 0.5 gives 0, which becomes 1. Scales of several manifests multiply,
      // so a second 0.5 leaves 2000.
      auto scaled =
          static_cast<int64_t>(static_cast<double>(*it->second.MaxTokens) * *p.OutputLimitScale);
      it->second.MaxTokens = scaled <= 0 ? 1 : scaled;
    }
    ++it;
  }
  for (const auto& [name, server] : p.MCPServers) cfg.MCPServers[name] = server;
  for (const auto& [name, spec] : p.Formatters) {
    ToolSpec s = spec;
    // The prefix keeps formatters apart from plain tools: a formatter "go" becomes the tool
    // "format_go". The spec is copied first because the manifest is const here.
    s.Name = "format_" + name;
    snap.Tools.push_back(NewPluginTool(std::move(s), path));
  }
}

std::map<std::string, mcp::ServerConfig> serverSet(const config::Config& cfg) {
  std::map<std::string, mcp::ServerConfig> out;
  for (const auto& [name, m] : cfg.MCPServers)
    out[name] = {m.Type, m.Command, m.Args, m.Env, m.URL, m.CallTimeout};
  return out;
}

// The text serves as a fingerprint for reconcileMCP. The map is ordered by name, so equal sets
// give equal text; a server field missing here could change without causing a reconcile.
std::string canonicalServerSet(const std::map<std::string, mcp::ServerConfig>& set) {
  base::Json j = base::Json::object();
  for (const auto& [name, s] : set) {
    j[name] = {{"type", s.Type}, {"command", s.Command}, {"args", s.Args},
               {"env", s.Env},   {"url", s.URL},         {"call_timeout", s.CallTimeout.count()}};
  }
  return base::Marshal(j);
}

// Reports what is live right now. It holds the runtime weakly because the tool sits in a registry
// that the runtime itself owns a share of; a strong pointer would form a cycle and keep both
// alive.
class StatusTool : public tools::Tool {
 public:
  explicit StatusTool(std::weak_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  std::string Name() const override { return "environment_status"; }
  std::string Description() const override {
    return "List live plugin tools, skills, commands, agent profiles, models and MCP servers. "
           "Extensions reload automatically from .lumect/plugins/*.yaml or *.json. Load the "
           "extend skill for the manifest format. Discover extension schemas with tool_search "
           "and execute them with invoke_tool.";
  }
  std::vector<tools::Param> Params() const override { return {}; }
  base::Result<tools::ResultPtr> Run(const base::Context&, tools::Environment&,
                                     const tools::Args&) override {
    auto rt = rt_.lock();
    base::Json out = base::Json::object();
    // All five arrays are created up front, so an empty category, or a runtime that is already
    // gone, still shows as an empty list instead of a missing key.
    out["agents"] = base::Json::array();
    out["mcp_servers"] = base::Json::array();
    out["models"] = base::Json::array();
    out["skills"] = base::Json::array();
    out["tools"] = base::Json::array();
    if (rt) {
      // Models and agents come from one snapshot. Tools, skills and server states are read from
      // their own registries afterwards, so a pass running at the same time can show in one part
      // and not in another.
      Snapshot snap = rt->Published();
      for (const auto& [k, v] : snap.Config.SavedProviders) out["models"].push_back(k);
      for (const auto& [k, v] : snap.Config.SubagentProfiles) out["agents"].push_back(k);
      std::vector<std::string> names;
      for (const auto& t : rt->Tools()->All()) {
        // Static tools are left out; the report is about tools that can come and go.
        if (rt->Tools()->IsDynamic(t->Name())) names.push_back(t->Name());
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) out["tools"].push_back(n);
      auto skillNames = rt->Skills()->Names();
      std::sort(skillNames.begin(), skillNames.end());
      for (const auto& n : skillNames) out["skills"].push_back(n);
      if (auto m = rt->MCP()) {
        for (const auto& s : m->Status()) {
          out["mcp_servers"].push_back(
              {{"connected", s.Connected}, {"error", s.Error}, {"name", s.Name}});
        }
      }
    }
    auto text = base::TryMarshalIndent(out);
    if (!text) return base::Fail(text.error());
    return tools::TextOf(std::move(*text));
  }

 private:
  std::weak_ptr<Runtime> rt_;
};

}  // namespace

// Doubles from one second: 0 earlier failures give 1s, 3 give 8s, 5 give 32s, and from 6 on the
// delay stays at 60s. The cap is tested first, which also keeps the shift small.
std::chrono::seconds mcpRetryDelay(unsigned failures) {
  if (failures >= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(1LL << failures);
}

tools::ToolPtr NewStatusTool(std::weak_ptr<Runtime> runtime) {
  return std::make_shared<StatusTool>(std::move(runtime));
}

Runtime::~Runtime() {
  Close();
}

// The runtime is returned even when the first pass fails or has warnings; the status carries them
// and later passes can still recover. The background thread is not running yet, so the caller has
// to call Start.
std::pair<std::shared_ptr<Runtime>, base::Status> Runtime::New(
    const std::string& dir, std::shared_ptr<tools::Registry> registry,
    std::shared_ptr<skills::Registry> skills, const config::Config& cfg, base::Clock* clock) {
  auto rt = build(dir, std::move(registry), std::move(skills), cfg, clock);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFirstPassLimit);
  base::Status first = rt->refresh(ctx, dir, true);
  cancel();
  return {rt, std::move(first)};
}

// Sets up a runtime without reading its manifests. The order matters: state_ must exist before
// watchSpecs reads Config(), watch_ before installHooks takes a weak pointer to it, and the shared
// pointer before weak_from_this is used.
std::shared_ptr<Runtime> Runtime::build(const std::string& dir,
                                        std::shared_ptr<tools::Registry> registry,
                                        std::shared_ptr<skills::Registry> skills,
                                        const config::Config& cfg, base::Clock* clock) {
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->forkDir_ = dir;
  rt->clock_ = clock ? clock : &base::RealClock();
  rt->skills_ = skills ? std::move(skills) : skills::NewRegistry(dir);
  rt->reg_ = std::move(registry);
  rt->initial_ = cfg;
  rt->dir_ = dir;
  rt->forks_ = std::make_shared<ForkPool>();
  rt->baseConfig_ = cfg;
  rt->state_ = std::make_unique<state::State<Snapshot>>(
      [initial = cfg] { return Snapshot{.Config = initial}; }, cloneSnapshot);
  rt->newManagerLocked();
  rt->reg_->Add(std::make_shared<skills::SkillTool>(rt->skills_));
  rt->reg_->Add(NewStatusTool(rt));
  auto [sub, err] = SubscribeSources(rt->watchSpecs(dir));
  rt->watch_ = std::move(sub);
  if (!rt->watch_->Native()) {
    base::LogWarn("native environment watcher unavailable; using slow reconciliation",
                  {{"error", err ? base::Error("no native watcher") : err.error()}});
  } else if (!err) {
    base::LogWarn("environment watch registration incomplete", {{"error", err.error()}});
  }
  rt->installHooks();
  return rt;
}

// Takes mcpMu_ itself, so the caller must not hold it. resetForDirectory calls it with mu_ held;
// build calls it before the runtime is shared. The handler just signals the loop, leaving the new
// tools to be published by the next pass.
void Runtime::newManagerLocked() {
  auto manager = mcp::NewManager({});
  std::weak_ptr<Runtime> weak = weak_from_this();
  manager->SetToolsChangedHandler([weak] {
    if (auto rt = weak.lock()) rt->signal();
  });
  std::lock_guard lock(mcpMu_);
  mcp_ = std::move(manager);
}

// The hooks hold weak pointers because the runtime owns a share of the registry that stores them.
// Once the runtime is gone, a refresh reports success, the configuration is a default one and a
// fork is empty.
void Runtime::installHooks() {
  std::weak_ptr<Runtime> weak = weak_from_this();
  reg_->SetRefresh([weak](const base::Context& ctx, const std::string& dir) -> base::Status {
    if (auto rt = weak.lock()) return rt->RefreshPending(ctx, dir);
    return base::Ok();
  });
  std::weak_ptr<SourceSubscription> sub = watch_;
  reg_->SetInvalidate([sub](const std::vector<std::string>& paths) {
    if (auto s = sub.lock()) s->Invalidate(paths);
  });
  reg_->SetRuntimeConfig([weak]() -> config::Config {
    if (auto rt = weak.lock()) return rt->Config();
    return config::Config{};
  });
  reg_->SetFork([weak](const std::string& dir) -> tools::ForkedRegistry {
    if (auto rt = weak.lock()) return rt->fork(dir);
    return {};
  });
}

// The runtimes of the other folders children work in, one each, kept while a child uses it.
struct Runtime::ForkPool {
  struct Entry {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<tools::Registry> registry;
    int users = 0;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

tools::ForkedRegistry Runtime::fork(const std::string& dir) {
  // A child in this runtime's own folder works with this registry: the same plugin and MCP
  // tools, and no second copy of any MCP server.
  if (base::Clean(dir) == base::Clean(forkDir())) return {.registry = reg_};
  const std::string key = base::Clean(dir);
  std::shared_ptr<ForkPool> pool = forks_;
  // Each fork's release must run once: users goes 2 to 1 to 0 for two children in a folder, and
  // the last one removes the entry. It captures the pool, not this runtime, so it still works
  // after the parent is gone.
  auto release = [pool, key] {
    std::shared_ptr<Runtime> closing;
    {
      std::lock_guard lock(pool->mu);
      auto it = pool->entries.find(key);
      if (it == pool->entries.end() || --it->second.users > 0) return;
      closing = std::move(it->second.runtime);
      pool->entries.erase(it);
    }
    // Closed after pool->mu is given back, since Close can wait for a running pass and would
    // otherwise hold up forks of unrelated folders.
    closing->Close();
  };
  std::lock_guard lock(pool->mu);
  auto& entry = pool->entries[key];
  if (!entry.runtime) {
    // Its first pass runs on the child's first refresh, on the child's own task: a fork never
    // waits for the sources or the MCP servers of its folder.
    entry.registry = tools::NewRegistry(reg_->StaticTools());
    entry.runtime = build(dir, entry.registry, nullptr, initial_, clock_);
    entry.runtime->firstPassDue_ = true;
  }
  ++entry.users;
  return {.registry = entry.registry, .release = release};
}

// Kept apart from dir_ under the short-lived mcpMu_, so that fork does not have to wait for mu_,
// which a pass holds from start to end.
std::string Runtime::forkDir() const {
  std::lock_guard lock(mcpMu_);
  return forkDir_;
}

// Does nothing on a second call or after Close. The thread holds a shared pointer, so the runtime
// lives until its loop ends, through Close or the end of ctx.
void Runtime::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  loop_ = std::thread([self = shared_from_this(), loopCtx] { self->run(loopCtx); });
}

void Runtime::Close() {
  base::CancelFunc cancel;
  {
    // Only the flag and the cancel function are handled under mu_. The join below must happen
    // without it, because the loop takes mu_ in refresh and could otherwise never finish.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();
  if (loop_.joinable()) {
    // The loop thread may drop the last reference itself, which runs the destructor and this
    // method on that thread. A thread cannot join itself, so it is detached.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  // A pass that began before closed_ was set ends first, so nothing is published after this.
  { std::lock_guard barrier(mu_); }
  if (watch_) watch_->Close();
  if (auto m = MCP()) m->Close();
  if (reg_) {
    reg_->SetRefresh(nullptr);
    reg_->SetInvalidate(nullptr);
    reg_->SetRuntimeConfig(nullptr);
    reg_->SetFork(nullptr);
    reg_->ReplaceOwner(kPluginsOwner, {});
    reg_->ReplaceOwner(kMCPOwner, {});
  }
  if (skills_) (void)skills_->RemoveOwner(skills::kPluginsOwner);
}

base::Status Runtime::Refresh(const base::Context& ctx, const std::string& dir) {
  return refresh(ctx, dir, true);
}

base::Status Runtime::RefreshPending(const base::Context& ctx, const std::string& dir) {
  return refresh(ctx, dir, false);
}

// Reads state_ without mu_. refresh and rebuild call this while they hold mu_, so locking it here
// would block them on themselves.
config::Config Runtime::Config() const {
  return state_->Snapshot().first.Config;
}

Snapshot Runtime::Published() const {
  return state_->Snapshot().first;
}

std::shared_ptr<mcp::Manager> Runtime::MCP() const {
  std::lock_guard lock(mcpMu_);
  return mcp_;
}

std::string Runtime::Dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

void Runtime::signal() {
  (void)wake_->TrySend(true);
}

std::vector<WatchSpec> Runtime::watchSpecs(const std::string& dir) const {
  return watchSpecsForConfig(dir, Config());
}

void Runtime::run(base::Context ctx) {
  // Starting at the present time makes the first wait end at once, so the loop begins with a pass.
  std::optional<Clock::time_point> timer = Clock::now();
  // Groups a burst of file events: each event restarts it, the pass runs once it fires, and any
  // pass closes it.
  std::shared_ptr<base::Channel<base::TimePoint>> window;
  std::string lastLogged;
  while (!ctx.IsDone()) {
    base::Context waitCtx = ctx;
    base::CancelFunc stopWait;
    if (timer) std::tie(waitCtx, stopWait) = base::WithDeadline(ctx, *timer);
    // The index tells what woke the loop: 0 a signal, 1 a file event, 2 the end of the debounce
    // window. No index with ctx still live means the timer ran out.
    auto which = window ? base::Select(waitCtx, *wake_, watch_->Events(), *window)
                        : base::Select(waitCtx, *wake_, watch_->Events());
    if (stopWait) stopWait();
    if (ctx.IsDone()) break;
    if (which && *which == 1) {
      (void)watch_->Events().TryRecv();
      window = clock_->After(kDebounce);
      // Dropping the timer loses no retry: the pass that follows the window computes the next wake
      // time again from the stored retry times.
      timer.reset();
      continue;
    }
    if (which && *which == 0) (void)wake_->TryRecv();
    window.reset();
    auto st = refresh(ctx, "", false);
    ++passes_;
    if (!st) {
      std::string text = st.error().Text();
      // The same warning text is logged once and not on each retry; a pass without errors clears
      // the memory, so a problem that returns is logged again.
      if (text != lastLogged) {
        base::LogWarn("environment reload warning", {{"error", st.error()}});
        lastLogged = text;
      }
    } else {
      lastLogged.clear();
    }
    std::lock_guard lock(mu_);
    auto next = nextWakeLocked();
    if (!next) {
      timer.reset();
    } else {
      // A time already past is moved to 1 ms ahead, so an overdue entry that a pass did not settle
      // cannot turn the loop into a busy spin.
      timer = std::max(*next, Clock::now() + std::chrono::milliseconds(1));
    }
  }
}

// Picks the earliest of the MCP retry, the source retry and the next attempt of each catalog;
// empty means the loop waits for events alone. The caller holds mu_.
std::optional<Clock::time_point> Runtime::nextWakeLocked() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](std::optional<Clock::time_point> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(mcpRetryAt_);
  consider(sourceRetryAt_);
  for (const auto& [path, plugin] : catalogSources_) {
    auto it = catalogs_.find(path);
    if (it == catalogs_.end() || plugin.CatalogURL.empty()) continue;
    consider(it->second->nextAttempt(plugin.CatalogURL, catalogInterval(plugin.RefreshInterval)));
  }
  return next;
}

bool Runtime::catalogDue() const {
  for (const auto& [path, plugin] : catalogSources_) {
    auto it = catalogs_.find(path);
    if (it == catalogs_.end() || plugin.CatalogURL.empty()) continue;
    if (it->second->Due(plugin.CatalogURL, catalogInterval(plugin.RefreshInterval))) return true;
  }
  return false;
}

// One pass, run wholly under mu_. An empty folder means the current one, and a different folder
// resets everything first. After Close it succeeds without doing anything.
base::Status Runtime::refresh(const base::Context& ctx, const std::string& folder, bool force) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  std::string dir = folder.empty() ? dir_ : folder;
  if (dir != dir_) {
    resetForDirectory(dir);
    force = true;
  }
  if (std::exchange(firstPassDue_, false)) force = true;
  // Read before the scan on purpose. A file that changes during the scan moves the version past
  // the one stored in processed_, so the next pass scans again instead of missing it.
  const std::uint64_t version = watch_->Version();
  const auto now = Clock::now();
  const bool retryDue = sourceRetryAt_ && *sourceRetryAt_ <= now;
  const bool sourcesDue = force || version != processed_ || retryDue;
  bool catalogs = catalogDue();
  // The cheap path: with no source or catalog due, only MCP work is looked at. The last reload
  // error is returned again, so callers keep seeing a problem that still stands.
  if (!sourcesDue && !catalogs) {
    auto res = refreshResources(ctx);
    return asStatus(joined({lastReloadError_, asError(res)}));
  }
  // Wakes the loop however this pass ends, so that it works out its timer again even when the pass
  // ran on another thread. The pass this causes normally takes the cheap path above, which returns
  // before this object exists.
  struct WakeAtEnd {
    Runtime& rt;
    ~WakeAtEnd() { rt.signal(); }
  } wakeAtEnd{*this};

  std::optional<SourceScan> scan;
  if (sourcesDue) {
    auto scanned = scanSources(dir, Config());
    ++scans_;
    processed_ = version;
    if (!scanned) {
      lastReloadError_ = scanned.error();
      sourceWarnings_ = scanned.error();
      sourceRetryAt_ = Clock::now() + kSourceRetry;
      // A failed scan does not hold back catalogs. They are rebuilt from the manifests published
      // last, and the scan error stays in the result through sourceWarnings_.
      if (catalogs) lastReloadError_ = rebuild(ctx, dir, publishedPaths_, false);
      return asStatus(joined({lastReloadError_, mcpError_}));
    }
    scan = std::move(*scanned);
    // pluginPaths_ is what the latest scan found, while publishedPaths_ is what the last
    // successful reload used; catalog-only rebuilds take the latter.
    pluginPaths_ = scan->Manifests;
    // Matching sources skip the rebuild even in a forced pass. A pending retry overrides the
    // match, because then the same files may not have been published yet.
    if (scan->Fingerprint == fingerprint_ && !catalogs && !sourceRetryAt_) {
      auto res = refreshResources(ctx);
      return asStatus(joined({lastReloadError_, asError(res)}));
    }
  }
  lastReloadError_ = sourcesDue ? rebuild(ctx, dir, pluginPaths_, true)
                                : rebuild(ctx, dir, publishedPaths_, false);
  if (sourcesDue && !buildPublished_) {
    sourceWarnings_ = lastReloadError_;
    if (catalogDue()) lastReloadError_ = rebuild(ctx, dir, publishedPaths_, false);
  }
  if (sourcesDue) {
    if (buildPublished_) {
      sourceRetryAt_.reset();
    } else {
      sourceRetryAt_ = Clock::now() + kSourceRetry;
    }
  }
  if (scan) fingerprint_ = scan->Fingerprint;
  return asStatus(joined({lastReloadError_, mcpError_}));
}

// Reconciles only when a retry time has come; otherwise it just picks up tool changes that the
// connected servers have announced.
base::Status Runtime::refreshResources(const base::Context& ctx) {
  if (mcpRetryAt_ && *mcpRetryAt_ <= Clock::now()) {
    auto st = reconcileMCP(ctx);
    mcpError_ = asError(st);
    return st;
  }
  publishMCP();
  return base::Ok();
}

// With reload set, configuration and manifests are read again from disk; without it, the last
// loaded ones are reused and only catalogs are loaded anew. Catalog and manifest problems become
// warnings, while a configuration error returns before anything is published.
std::optional<base::Error> Runtime::rebuild(const base::Context& ctx, const std::string& dir,
                                            const std::vector<std::string>& paths, bool reload) {
  buildPublished_ = false;
  config::Config cfg = baseConfig_;
  std::vector<std::string> ignored;
  if (reload) {
    auto loaded = loadWatchedConfig(dir);
    if (!loaded) return loaded.error();
    cfg = std::move(*loaded);
  }
  const bool trusted = isTrustedFolder(dir);
  std::vector<Transform> transforms;
  transforms.push_back([cfg](Snapshot& s) {
    s.Config = cfg;
    return base::Ok();
  });
  std::vector<std::optional<base::Error>> warnings;
  // A catalog-only pass does not read the sources again, so it carries over the warnings of the
  // last reload, which would otherwise vanish from the result.
  if (!reload) warnings.push_back(sourceWarnings_);
  std::vector<std::optional<base::Error>> catalogErrors;
  std::map<std::string, Plugin> recorded;
  std::vector<std::string> published;
  for (const auto& path : paths) {
    std::optional<Plugin> manifest;
    if (auto prev = catalogSources_.find(path); prev != catalogSources_.end()) {
      manifest = prev->second;
    }
    if (reload) {
      Plugin fresh;
      // A manifest that cannot be read keeps its last good version when there is one, so a
      // half-saved file does not remove its tools. A new manifest that fails is skipped with a
      // warning.
      if (auto st = readPlugin(path, fresh); !st) {
        warnings.push_back(st.error());
        if (!manifest) continue;
      } else {
        // A project manifest in an untrusted folder is cut down before it is stored, so the
        // recorded copy that later passes fall back on is the restricted one.
        if (!trusted && isProjectManifest(dir, path)) {
          std::vector<std::string> dropped;
          restrictProjectManifest(fresh, dropped);
          for (const auto& d : dropped) ignored.push_back(base::Base(path) + ": " + d);
        }
        manifest = std::move(fresh);
      }
    }
    if (!manifest) continue;
    published.push_back(path);
    if (!manifest->CatalogURL.empty()) {
      auto& loader = catalogs_[path];
      if (!loader) loader = std::make_shared<CatalogLoader>();
      auto [entries, err] =
          loader->Load(ctx, manifest->CatalogURL, catalogInterval(manifest->RefreshInterval));
      if (err) catalogErrors.push_back(base::Wrapf(*err, "plugin {} catalog", path));
      // Queued ahead of the manifest's own transform, so that the manifest's models win over
      // catalog entries with the same key and its exclusions and output scale apply to catalog
      // entries too.
      transforms.push_back([entries = std::move(entries)](Snapshot& s) {
        for (const auto& [k, v] : entries) s.Config.SavedProviders[k] = v;
        return base::Ok();
      });
    }
    recorded[path] = *manifest;
    transforms.push_back([path, plugin = *manifest](Snapshot& s) {
      applyPlugin(s, path, plugin);
      return base::Ok();
    });
  }
  if (!ignored.empty() || !ignoredConfig_.empty()) {
    std::vector<std::string> all = ignoredConfig_;
    all.insert(all.end(), ignored.begin(), ignored.end());
    if (reload) {
      warnings.push_back(base::Errorf(
          "untrusted project settings ignored: {} (run `lumect trust` in {} to allow them)",
          fmt::join(all, ", "), dir));
    }
  }
  // Dry run: the manifests' contributions alone, without touching the published state.
  Snapshot scratch;
  for (const auto& t : transforms) {
    if (auto st = t(scratch); !st) return st.error();
  }
  if (reload) {
    if (auto st = skills_->Reload(dir); !st) {
      warnings.push_back(base::Wrap(st.error(), "reload skills"));
    }
  }
  // The state store gets the whole list under one owner, replacing the previous one. The skills
  // and tools published next come from the scratch snapshot, not from the store.
  if (auto st = state_->Replace(kSourcesOwner, transforms); !st) return st.error();
  if (auto st = skills_->ReplaceOwner(skills::kPluginsOwner, scratch.Skills); !st) {
    return st.error();
  }
  reg_->ReplaceOwner(kPluginsOwner, scratch.Tools);
  catalogSources_ = recorded;
  if (reload) {
    baseConfig_ = cfg;
    publishedPaths_ = published;
    // Catalog errors are kept out of this stored set. They belong to a single pass, and storing
    // them would repeat an old failure after the catalog has loaded again.
    sourceWarnings_ = joined(warnings);
    if (auto st = watch_->Update(watchSpecsForConfig(dir, cfg)); !st) {
      base::LogWarn("environment watch registration incomplete", {{"error", st.error()}});
    }
  }
  // Drops loaders whose manifest is gone or no longer names a catalog; the others stay, along with
  // what they hold between passes.
  for (auto it = catalogs_.begin(); it != catalogs_.end();) {
    auto src = catalogSources_.find(it->first);
    if (src == catalogSources_.end() || src->second.CatalogURL.empty()) {
      it = catalogs_.erase(it);
    } else {
      ++it;
    }
  }
  buildPublished_ = true;
  // Must follow the state update, because reconcileMCP takes its server set from the published
  // configuration. Its error is kept apart, and refresh adds it to the result.
  mcpError_ = asError(reconcileMCP(ctx));
  dir_ = dir;
  {
    std::lock_guard mcpLock(mcpMu_);
    forkDir_ = dir;
  }
  std::vector<std::optional<base::Error>> all = std::move(catalogErrors);
  all.insert(all.end(), warnings.begin(), warnings.end());
  return joined(std::move(all));
}

// Loads user and project configuration so that the files they include are watched before they are
// read. It guesses the includes, registers the watches, loads, and accepts the result only if the
// includes match the guess, with three attempts at most.
base::Result<config::Config> Runtime::loadWatchedConfig(const std::string& dir) {
  const bool trusted = isTrustedFolder(dir);
  auto readOpt = [](const std::string& path) -> base::Result<std::optional<std::string>> {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
    auto text = base::ReadRegularFile(path, config::kMaxConfigFileBytes);
    if (!text) return base::Fail(text.error());
    return std::optional<std::string>(std::move(*text));
  };
  const std::string userPath = config::ConfigFilePath();
  const std::string projectPath = projectConfigPath(dir);
  config::Config previous = initial_;
  // This first decode only finds out which includes to watch. Its list of dropped settings is
  // thrown away, as the real load below collects them again.
  for (const auto& path : {userPath, projectPath}) {
    auto text = readOpt(path);
    if (!text) return base::Fail(text.error());
    if (!*text) continue;
    std::vector<std::string> unused;
    auto st = path == projectPath ? decodeProjectConfig(**text, trusted, previous, unused)
                                  : config::DecodeConfigText(**text, previous);
    if (!st) return base::Fail(base::Wrapf(st.error(), "config {}", path));
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto specs = watchSpecs(dir);
    auto more = watchSpecsForConfig(dir, previous);
    // The old and the new files are watched together while the load is unsettled; rebuild narrows
    // the watches to the final configuration after publishing.
    specs.insert(specs.end(), more.begin(), more.end());
    if (auto st = watch_->Update(specs); !st) {
      base::LogWarn("environment watch registration incomplete; slow reconciliation remains active",
                    {{"error", st.error()}});
    }
    config::Config record = initial_;
    std::error_code ec;
    std::optional<std::string> userText;
    // Once the user file has been seen, its absence no longer means the initial settings: the load
    // is still attempted, so a file replaced by an editor is not mistaken for a removed one.
    if (std::filesystem::exists(userPath, ec) || configSeen_) {
      configSeen_ = true;
      LUMECT_TRY(validateIncludes());
      auto before = readOpt(userPath);
      if (!before) return base::Fail(before.error());
      auto loaded = config::Load();
      if (!loaded) return base::Fail(loaded.error());
      auto after = readOpt(userPath);
      if (!after) return base::Fail(after.error());
      // Saved meanwhile: what Load read is not known; read again.
      if (*before != *after) continue;
      userText = std::move(*after);
      record = std::move(*loaded);
    }
    // An editor that saves in place leaves the file empty or cut for a moment; a file that once
    // named a provider and now names none is taken for such a moment, not for a wish to fall
    // back on the default provider's public endpoint.
    const bool withProvider = hasProviderSection(userText);
    if (providerSeen_ && !withProvider) {
      return base::Failf(
          "config {}: the provider section is missing; keeping the last good configuration",
          userPath);
    }
    auto text = readOpt(projectPath);
    if (!text) return base::Fail(text.error());
    std::vector<std::string> ignored;
    if (*text) {
      if (auto st = decodeProjectConfig(**text, trusted, record, ignored); !st) {
        return base::Fail(base::Wrap(st.error(), "project config"));
      }
    }
    // The result is kept only when the loaded includes equal the watched ones. If a.yaml was
    // watched and the load now names a.yaml and b.yaml, another round runs with both;
    // providerSeen_ and ignoredConfig_ stay unchanged until a round settles.
    if (record.Includes == previous.Includes) {
      providerSeen_ = withProvider;
      ignoredConfig_.clear();
      for (const auto& name : ignored) ignoredConfig_.push_back(".lumect/config.yaml: " + name);
      return record;
    }
    previous = std::move(record);
  }
  return base::Failf("config files or includes changed repeatedly during reload");
}

// Brings the MCP servers in line with the published configuration. A changed set clears the
// failure count and is tried at once; an unchanged set waits for its retry time.
base::Status Runtime::reconcileMCP(const base::Context& ctx) {
  struct PublishOnExit {
    Runtime& rt;
    // Runs on each way out, failures included, so tools of servers that did connect are published
    // even when another server failed.
    ~PublishOnExit() { rt.publishMCP(); }
  } publish{*this};
  auto set = serverSet(Config());
  std::string encoded = canonicalServerSet(set);
  if (encoded == mcpFingerprint_) {
    if (mcpRetryAt_ && *mcpRetryAt_ > Clock::now()) return base::Ok();
  } else {
    mcpFingerprint_ = encoded;
    mcpFailures_ = 0;
    mcpRetryAt_.reset();
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, kMCPReconcileLimit);
  auto st = mcp_->Reconcile(rctx, set);
  cancel();
  if (!st) {
    // The delay uses the count before it is raised, so the first failure waits 1s, the second 2s
    // and the third 4s.
    auto delay = mcpRetryDelay(mcpFailures_);
    ++mcpFailures_;
    mcpRetryAt_ = Clock::now() + delay;
    return base::Fail(base::Wrap(st.error(), "reconcile MCP servers"));
  }
  mcpFailures_ = 0;
  mcpRetryAt_.reset();
  return base::Ok();
}

void Runtime::publishMCP() {
  // Read before the tools are gathered. If the manager's revision moves on in the meantime, the
  // older number is stored and the next pass publishes again.
  std::uint64_t rev = mcp_->Revision();
  if (rev == mcpRevision_) return;
  // Tools are collected in a scratch registry and then swapped in as one owner's set, so tools of
  // servers that went away disappear as well.
  auto scratch = tools::NewRegistry({});
  mcp::BridgeTools(mcp_, *scratch);
  reg_->ReplaceOwner(kMCPOwner, scratch->All());
  mcpRevision_ = rev;
}

// Clears what belongs to the old folder before anything of the new one is read, so a failed first
// build there leaves the initial configuration and not the old folder's plugins. The caller holds
// mu_ and goes on with a forced pass.
void Runtime::resetForDirectory(const std::string& dir) {
  (void)state_->Replace(kSourcesOwner, {[initial = initial_](Snapshot& s) {
                          s = Snapshot{.Config = initial};
                          return base::Ok();
                        }});
  reg_->ReplaceOwner(kPluginsOwner, {});
  (void)skills_->ResetToBuiltins();
  catalogs_.clear();
  catalogSources_.clear();
  // The old servers are closed before the manager is replaced, since mcp_ is this runtime's way to
  // reach them. The fingerprint is cleared below so that an identical server set is still started
  // in the new manager.
  mcp_->Close();
  newManagerLocked();
  reg_->ReplaceOwner(kMCPOwner, {});
  mcpRevision_ = 0;
  mcpFingerprint_.clear();
  mcpFailures_ = 0;
  mcpRetryAt_.reset();
  dir_ = dir;
  {
    std::lock_guard mcpLock(mcpMu_);
    forkDir_ = dir;
  }
  // An empty fingerprint keeps the old folder's scan result from being taken as a match for the
  // new folder.
  fingerprint_.clear();
  pluginPaths_.clear();
  publishedPaths_.clear();
  baseConfig_ = initial_;
  sourceWarnings_.reset();
  lastReloadError_.reset();
  mcpError_.reset();
  sourceRetryAt_.reset();
  ignoredConfig_.clear();
  if (auto st = watch_->Update(watchSpecsForConfig(dir, initial_)); !st) {
    base::LogWarn("environment watch registration incomplete", {{"error", st.error()}});
  }
}

}  // namespace lumect::environment
