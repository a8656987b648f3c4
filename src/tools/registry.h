// The published tool set of an agent: the run mode's base tools plus dynamic sets that other
// parts (plugins, MCP servers) contribute under an owner name. Base tools win a name clash.
// Every dynamic change stamps the changed names with a new revision, so the agent can tell
// whether the tool it is about to run, or that the user approved, is still the one it saw.
//
// Lock order: the registry's own lock before the locks of its state container. Hooks are read
// under the registry's lock and called after it is released, so a hook may call back in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/message.h"
#include "state/state.h"
#include "tools/tool.h"

namespace lumect::tools {

class Registry;

// The answer of Fork: a registry for another folder and what to call when it is no longer
// needed. A failed fork may still hand back a registry.
struct ForkedRegistry {
  std::shared_ptr<Registry> registry;
  std::function<void()> release;
  std::optional<base::Error> error;
};

using ToolMap = std::map<std::string, ToolPtr>;

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  using RefreshHook = std::function<base::Status(const base::Context& ctx, const std::string& dir)>;
  using InvalidateHook = std::function<void(const std::vector<std::string>& paths)>;
  using RuntimeConfigHook = std::function<config::Config()>;
  using ForkHook = std::function<ForkedRegistry(const std::string& dir)>;

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A registry whose base holds the tools (a later tool of a used name replaces the earlier
  // one), already published.
  friend std::shared_ptr<Registry> NewRegistry(const std::vector<ToolPtr>& tools);

  // Base tools: put in (replacing one of the same name) or take out; both republish.
  void Add(ToolPtr tool);
  void Remove(std::string_view name);
  // Replaces the owner's dynamic set (an empty set removes the owner), stamps the names that
  // were added, removed or replaced by a tool of another approval identity, and republishes.
  void ReplaceOwner(std::string_view owner, std::vector<ToolPtr> tools);

  // The published tool of that name, or null.
  ToolPtr Get(std::string_view name) const;
  // The published tool (or null) and the name's stamp (0 when it has none), taken together.
  std::pair<ToolPtr, std::uint64_t> GetWithRevision(std::string_view name) const;
  // Whether the name is published and its stamp equals revision.
  bool IsCurrentRevision(std::string_view name, std::uint64_t revision) const;
  // The current revision and the names stamped after the given one, sorted.
  std::pair<std::uint64_t, std::vector<std::string>> DynamicChangesSince(
      std::uint64_t revision) const;
  // Every published tool, sorted by name.
  std::vector<ToolPtr> All() const;
  // The base tools, sorted by name.
  std::vector<ToolPtr> StaticTools() const;
  // Tool definitions of All / StaticTools, in that order.
  std::vector<provider::ToolDef> ToProviderDefs() const;
  std::vector<provider::ToolDef> StaticProviderDefs() const;
  // False for a base tool's name; else whether some owner's set holds a tool of that name.
  bool IsDynamic(std::string_view name) const;
  // The version of the published set (grows with every Add, Remove and ReplaceOwner).
  std::uint64_t Version() const;

  // Hooks; an empty function removes one.
  void SetRefresh(RefreshHook hook);
  void SetInvalidate(InvalidateHook hook);
  void SetRuntimeConfig(RuntimeConfigHook hook);
  void SetFork(ForkHook hook);

  // The refresh hook's answer; no hook: no error.
  base::Status Refresh(const base::Context& ctx, const std::string& dir);
  // Hands the paths to the invalidate hook; no hook: nothing.
  void Invalidate(std::vector<std::string> paths);
  // The hook's configuration; nullopt without a hook.
  std::optional<config::Config> RuntimeConfig();
  // The hook's answer; without a hook this registry and a release that does nothing.
  ForkedRegistry Fork(const std::string& dir);

 private:
  Registry();
  void PublishLocked();

  mutable std::mutex mu_;
  state::State<ToolMap> state_;
  ToolMap base_;
  std::map<std::string, std::vector<ToolPtr>, std::less<>> dynamic_;
  std::uint64_t dynamicRevision_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> dynamicChanged_;
  RefreshHook refresh_;
  InvalidateHook invalidate_;
  RuntimeConfigHook runtimeConfig_;
  ForkHook fork_;
};

std::shared_ptr<Registry> NewRegistry(const std::vector<ToolPtr>& tools);

// The definition a provider receives: name, description, and the tool's InputSchema (a deep
// copy; {} when it has none) or the schema of its Params.
provider::ToolDef ToolDefinition(const Tool& tool);

}  // namespace lumect::tools
