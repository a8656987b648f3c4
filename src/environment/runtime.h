// The environment runtime keeps the extensions of one working folder live while the agent runs:
// the live configuration (files layered, plugin additions applied), the plugin tools and skills,
// the MCP servers of that folder and the remote model catalogues. It plugs into the run mode's
// tool registry through the registry's four hooks (refresh, invalidate, runtime configuration,
// fork), so the agent asks for a reload before each step without knowing the runtime exists.
//
// One pass at a time: the lock mu_ is held for a whole pass. Readers of the published snapshot
// (Config, the status tool) never take it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "environment/catalog.h"
#include "environment/plugin.h"
#include "environment/watch.h"
#include "skills/skills.h"
#include "state/state.h"
#include "tools/registry.h"

namespace lumect::mcp {
class Manager;
}

namespace lumect::environment {

inline constexpr std::string_view kPluginsOwner = "plugins";
inline constexpr std::string_view kMCPOwner = "mcp";
inline constexpr std::string_view kSourcesOwner = "sources";

// The published environment of a working folder.
struct Snapshot {
  config::Config Config;
  std::vector<tools::ToolPtr> Tools;
  std::vector<skills::Skill> Skills;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Builds and wires the runtime and runs the first (forced) pass; the runtime always, with that
  // pass's error. A null skills registry makes one for the folder. The clock times the window
  // that groups a burst of file events into one pass; the real clock when null.
  static std::pair<std::shared_ptr<Runtime>, base::Status> New(
      const std::string& dir, std::shared_ptr<tools::Registry> registry,
      std::shared_ptr<skills::Registry> skills, const config::Config& cfg,
      base::Clock* clock = nullptr);

  // Starts the background loop once.
  void Start(const base::Context& ctx);
  // Stops the loop and withdraws what the runtime published; runs once.
  void Close();
  // A pass that always rescans the sources; one that does only what is due. An empty folder
  // is the current one.
  base::Status Refresh(const base::Context& ctx, const std::string& dir);
  base::Status RefreshPending(const base::Context& ctx, const std::string& dir);

  config::Config Config() const;
  Snapshot Published() const;
  std::shared_ptr<skills::Registry> Skills() const { return skills_; }
  std::shared_ptr<tools::Registry> Tools() const { return reg_; }
  std::shared_ptr<mcp::Manager> MCP() const;
  std::string Dir() const;
  // Passes that scanned the sources (for tests and diagnostics).
  std::uint64_t Scans() const { return scans_.load(); }
  // Passes the background loop ran.
  std::uint64_t Passes() const { return passes_.load(); }

  // Puts a token into the loop's wake queue; never blocks.
  void signal();

 private:
  Runtime() = default;

  base::Status refresh(const base::Context& ctx, const std::string& dir, bool force);
  base::Status refreshResources(const base::Context& ctx);
  std::optional<base::Error> rebuild(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& paths, bool reload);
  base::Status reconcileMCP(const base::Context& ctx);
  void publishMCP();
  void resetForDirectory(const std::string& dir);
  bool catalogDue() const;
  std::optional<std::chrono::steady_clock::time_point> nextWakeLocked() const;
  base::Result<config::Config> loadWatchedConfig(const std::string& dir);
  std::vector<WatchSpec> watchSpecs(const std::string& dir) const;
  void newManagerLocked();
  void installHooks();
  void run(base::Context ctx);
  tools::ForkedRegistry fork(const std::string& dir);
  // Made and wired, without a first pass.
  static std::shared_ptr<Runtime> build(const std::string& dir,
                                        std::shared_ptr<tools::Registry> registry,
                                        std::shared_ptr<skills::Registry> skills,
                                        const config::Config& cfg, base::Clock* clock);
  // The folder the runtime serves, read without waiting for a pass.
  std::string forkDir() const;
  struct ForkPool;

  mutable std::mutex mu_;
  base::Clock* clock_ = nullptr;
  std::string dir_;
  config::Config initial_;
  std::shared_ptr<tools::Registry> reg_;
  std::shared_ptr<skills::Registry> skills_;
  std::unique_ptr<state::State<Snapshot>> state_;
  // Replaced only under mu_ and mcpMu_; readers that must not wait for a pass take mcpMu_.
  std::shared_ptr<mcp::Manager> mcp_;
  mutable std::mutex mcpMu_;
  // Under mcpMu_: dir_ as of the last pass or reset.
  std::string forkDir_;
  // Under mu_: the next pass rescans whatever changed (a fork's first one).
  bool firstPassDue_ = false;
  std::shared_ptr<ForkPool> forks_;
  std::string fingerprint_;
  std::uint64_t mcpRevision_ = 0;
  base::CancelFunc cancel_;
  std::thread loop_;
  bool started_ = false;
  bool closed_ = false;
  bool configSeen_ = false;
  // The last configuration adopted came from a user file with a provider section.
  bool providerSeen_ = false;
  std::map<std::string, std::shared_ptr<CatalogLoader>> catalogs_;
  std::map<std::string, Plugin> catalogSources_;
  std::optional<std::chrono::steady_clock::time_point> mcpRetryAt_;
  unsigned mcpFailures_ = 0;
  std::string mcpFingerprint_;
  std::shared_ptr<SourceSubscription> watch_;
  std::uint64_t processed_ = 0;
  std::vector<std::string> pluginPaths_;
  std::optional<base::Error> lastReloadError_;
  std::optional<base::Error> mcpError_;
  std::optional<std::chrono::steady_clock::time_point> sourceRetryAt_;
  config::Config baseConfig_;
  std::vector<std::string> publishedPaths_;
  std::optional<base::Error> sourceWarnings_;
  bool buildPublished_ = false;
  // Project settings of an untrusted folder that the last configuration load left out.
  std::vector<std::string> ignoredConfig_;
  std::shared_ptr<base::Channel<bool>> wake_ = std::make_shared<base::Channel<bool>>(1);
  std::atomic<std::uint64_t> scans_{0};
  std::atomic<std::uint64_t> passes_{0};
};

// The environment_status tool over a runtime.
tools::ToolPtr NewStatusTool(std::weak_ptr<Runtime> runtime);

// The retry delay after the given number of earlier consecutive MCP failures.
std::chrono::seconds mcpRetryDelay(unsigned failures);

}  // namespace lumect::environment
