/*
 * Merges a base tool map and per-owner dynamic lists into one published map that lookups read. A
 * change to the base or to an owner's list is made under mu_ and ends in PublishLocked, which
 * hands the state container a fresh list of transforms, base first and owners after. ReplaceOwner
 * also stamps changed names with a revision before it publishes; the revision queries read those
 * stamps under the same lock, so a tool and its stamp belong together. Hooks are copied out under
 * mu_ and run from the copy.
 */
#include "tools/registry.h"

#include <set>

namespace lumect::tools {

namespace {

std::vector<ToolPtr> Values(const ToolMap& m) {
  std::vector<ToolPtr> out;
  out.reserve(m.size());
  for (const auto& [name, tool] : m) out.push_back(tool);
  return out;
}

// By name; a later tool of the same name replaces an earlier one.
ToolMap IndexByName(const std::vector<ToolPtr>& tools) {
  ToolMap m;
  for (const auto& t : tools) {
    if (t) m[t->Name()] = t;
  }
  return m;
}

// Two tools count as the same only when both report an approval identity and the texts are equal.
// A tool without one differs even from itself, so ReplaceOwner stamps its name on every call.
bool SameByApprovalIdentity(const Tool& a, const Tool& b) {
  const auto* ia = AsApprovalIdentity(a);
  const auto* ib = AsApprovalIdentity(b);
  return ia != nullptr && ib != nullptr && ia->ApprovalIdentity() == ib->ApprovalIdentity();
}

std::vector<provider::ToolDef> Definitions(const std::vector<ToolPtr>& tools) {
  std::vector<provider::ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(ToolDefinition(*t));
  return out;
}

}  // namespace

provider::ToolDef ToolDefinition(const Tool& tool) {
  provider::ToolDef def;
  def.Name = tool.Name();
  def.Description = tool.Description();
  if (const auto* s = AsInputSchema(tool)) {
    def.Parameters = base::Json::object();
    // A private deep copy, so that no provider can change the tool's own schema.
    if (auto schema = s->InputSchema()) {
      // The copy goes through JSON text. If writing or parsing fails, Parameters stays the empty
      // object set above.
      if (auto text = base::TryMarshal(*schema)) {
        if (auto parsed = base::Parse(*text)) def.Parameters = std::move(*parsed);
      }
    }
  } else {
    def.Parameters = ParamsToJSONSchema(tool.Params());
  }
  return def;
}

Registry::Registry()
    : state_([] { return ToolMap{}; }, [](const ToolMap& m) { return ToolMap(m); }) {}

std::shared_ptr<Registry> NewRegistry(const std::vector<ToolPtr>& tools) {
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr owner is what
  // lets Fork call shared_from_this.
  std::shared_ptr<Registry> r(new Registry());
  std::lock_guard lock(r->mu_);
  r->base_ = IndexByName(tools);
  r->PublishLocked();
  return r;
}

// The caller must hold mu_, since base_ and dynamic_ are read here. The transforms capture copies
// of both, so later edits to the members do not reach a set already published.
void Registry::PublishLocked() {
  using Transform = state::State<ToolMap>::Transform;
  std::vector<Transform> transforms;
  transforms.reserve(dynamic_.size() + 1);
  ToolMap base = base_;
  transforms.push_back([base](ToolMap& v) {
    for (const auto& [name, tool] : base) v[name] = tool;
    return base::Ok();
  });
  // Owners in sorted order, so the owner whose name sorts last wins a clash among them.
  std::set<std::string> baseNames;
  // Owners run after the base and would overwrite its entries, so each one skips the names
  // collected here.
  for (const auto& [name, tool] : base) baseNames.insert(name);
  for (const auto& [owner, list] : dynamic_) {
    transforms.push_back([list, baseNames](ToolMap& v) {
      for (const auto& t : list) {
        std::string name = t->Name();
        if (!baseNames.contains(name)) v[name] = t;
      }
      return base::Ok();
    });
  }
  // These transforms cannot fail.
  (void)state_.Replace("tools", std::move(transforms));
}

void Registry::Add(ToolPtr tool) {
  if (!tool) return;
  std::lock_guard lock(mu_);
  // std::move is only a cast here; the pointer is emptied inside the assignment, after Name() has
  // been read.
  base_[tool->Name()] = std::move(tool);
  PublishLocked();
}

void Registry::Remove(std::string_view name) {
  std::lock_guard lock(mu_);
  base_.erase(std::string(name));
  PublishLocked();
}

void Registry::ReplaceOwner(std::string_view owner, std::vector<ToolPtr> tools) {
  // Null entries go first because the identity comparison and PublishLocked dereference every tool
  // left in the list.
  std::erase(tools, nullptr);
  std::lock_guard lock(mu_);
  ToolMap oldSet;
  if (auto it = dynamic_.find(owner); it != dynamic_.end()) oldSet = IndexByName(it->second);
  ToolMap newSet = IndexByName(tools);

  // Compares by name, with the last tool of a repeated name standing for it. Going from {a:a1,
  // b:b1} to {a:a1, b:b2, c:c1} collects b in the first loop and c in the second; a keeps its old
  // stamp.
  std::vector<std::string> changed;
  for (const auto& [name, oldTool] : oldSet) {
    auto it = newSet.find(name);
    if (it == newSet.end() || !SameByApprovalIdentity(*oldTool, *it->second)) {
      changed.push_back(name);
    }
  }
  for (const auto& [name, tool] : newSet) {
    if (!oldSet.contains(name)) changed.push_back(name);
  }
  if (!changed.empty()) {
    // One call takes one revision however many names changed, and a call that changes nothing
    // takes none.
    ++dynamicRevision_;
    for (const auto& name : changed) dynamicChanged_[name] = dynamicRevision_;
  }
  if (!tools.empty()) {
    dynamic_[std::string(owner)] = std::move(tools);
  } else if (auto it = dynamic_.find(owner); it != dynamic_.end()) {
    // Only the tools go; the names' stamps stay in dynamicChanged_, so DynamicChangesSince can
    // still report the removal.
    dynamic_.erase(it);
  }
  PublishLocked();
}

ToolPtr Registry::Get(std::string_view name) const {
  auto [m, version] = state_.Snapshot();
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : it->second;
}

std::pair<ToolPtr, std::uint64_t> Registry::GetWithRevision(std::string_view name) const {
  // Held across both reads, so no ReplaceOwner can slip between the snapshot and the stamp.
  std::lock_guard lock(mu_);
  auto [m, version] = state_.Snapshot();
  auto it = m.find(std::string(name));
  if (it == m.end()) return {nullptr, 0};
  auto stamp = dynamicChanged_.find(name);
  return {it->second, stamp == dynamicChanged_.end() ? 0 : stamp->second};
}

bool Registry::IsCurrentRevision(std::string_view name, std::uint64_t revision) const {
  std::lock_guard lock(mu_);
  auto [m, version] = state_.Snapshot();
  if (!m.contains(std::string(name))) return false;
  auto stamp = dynamicChanged_.find(name);
  // A name that was never stamped matches revision 0, as a base tool that no owner has offered
  // does.
  return (stamp == dynamicChanged_.end() ? 0 : stamp->second) == revision;
}

std::pair<std::uint64_t, std::vector<std::string>> Registry::DynamicChangesSince(
    std::uint64_t revision) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  // The map keeps just the latest stamp of a name, so a name changed several times is listed once,
  // and its key order sorts the result.
  for (const auto& [name, stamp] : dynamicChanged_) {
    if (stamp > revision) names.push_back(name);
  }
  return {dynamicRevision_, std::move(names)};
}

std::vector<ToolPtr> Registry::All() const {
  return Values(state_.Snapshot().first);
}

std::vector<ToolPtr> Registry::StaticTools() const {
  std::lock_guard lock(mu_);
  return Values(base_);
}

std::vector<provider::ToolDef> Registry::ToProviderDefs() const {
  return Definitions(All());
}

std::vector<provider::ToolDef> Registry::StaticProviderDefs() const {
  return Definitions(StaticTools());
}

bool Registry::IsDynamic(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (base_.contains(std::string(name))) return false;
  for (const auto& [owner, list] : dynamic_) {
    for (const auto& t : list) {
      if (t->Name() == name) return true;
    }
  }
  return false;
}

std::uint64_t Registry::Version() const {
  return state_.Snapshot().second;
}

void Registry::SetRefresh(RefreshHook hook) {
  std::lock_guard lock(mu_);
  refresh_ = std::move(hook);
}
void Registry::SetInvalidate(InvalidateHook hook) {
  std::lock_guard lock(mu_);
  invalidate_ = std::move(hook);
}
void Registry::SetRuntimeConfig(RuntimeConfigHook hook) {
  std::lock_guard lock(mu_);
  runtimeConfig_ = std::move(hook);
}
void Registry::SetFork(ForkHook hook) {
  std::lock_guard lock(mu_);
  fork_ = std::move(hook);
}

base::Status Registry::Refresh(const base::Context& ctx, const std::string& dir) {
  RefreshHook hook;
  {
    std::lock_guard lock(mu_);
    hook = refresh_;
  }
  if (!hook) return base::Ok();
  return hook(ctx, dir);
}

void Registry::Invalidate(std::vector<std::string> paths) {
  InvalidateHook hook;
  {
    std::lock_guard lock(mu_);
    hook = invalidate_;
  }
  if (hook) hook(paths);
}

std::optional<config::Config> Registry::RuntimeConfig() {
  RuntimeConfigHook hook;
  {
    std::lock_guard lock(mu_);
    hook = runtimeConfig_;
  }
  if (!hook) return std::nullopt;
  return hook();
}

ForkedRegistry Registry::Fork(const std::string& dir) {
  ForkHook hook;
  {
    std::lock_guard lock(mu_);
    hook = fork_;
  }
  // The release is an empty lambda rather than an empty function, so a caller can call it without
  // a check.
  if (!hook) return {shared_from_this(), [] {}, std::nullopt};
  return hook(dir);
}

}  // namespace lumect::tools
