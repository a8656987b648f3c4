/*
 * Finds configuration keys that are not in a fixed tree of known ones. ConfigShape builds that
 * tree once from the small helper functions, and Walk descends the parsed YAML and the tree side
 * by side, adding a line number and dotted path for each key without a match. UnknownConfigKeys
 * parses the text and starts the walk at the root; UnknownConfigFileKeys reads a file and hands
 * its text over. A setting added to the decoder must also be added to the tree, or it is reported
 * as unknown.
 */
#include "config/unknown_keys.h"

#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "base/yaml.h"
#include "provider/config_yaml.h"

namespace lumect::config {

namespace {

// What a key may hold: a leaf (any value), a section with named keys, a map of named records
// each following one shape, or a list of records.
struct Shape {
  // Decides which field below is used. Records and List must have a non-null item, since Walk
  // dereferences it unchecked.
  enum Kind { Leaf, Section, Records, List } kind = Leaf;
  std::map<std::string, std::shared_ptr<const Shape>, std::less<>> keys;  // Section
  std::shared_ptr<const Shape> item;                                      // Records, List
};
using ShapePtr = std::shared_ptr<const Shape>;

ShapePtr Leaf() {
  // A leaf carries no data of its own, so one shared object serves every place in the tree.
  static const ShapePtr leaf = std::make_shared<Shape>();
  return leaf;
}

ShapePtr SectionOf(std::initializer_list<std::pair<std::string, ShapePtr>> keys) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Section;
  for (const auto& [k, v] : keys) s->keys.emplace(k, v);
  return s;
}

ShapePtr LeavesOf(std::initializer_list<std::string_view> names) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Section;
  for (auto n : names) s->keys.emplace(std::string(n), Leaf());
  return s;
}

// Meant for the kinds Records and List, which describe their children through one common shape
// rather than by key.
ShapePtr Wrap(Shape::Kind kind, ShapePtr item) {
  auto s = std::make_shared<Shape>();
  s->kind = kind;
  s->item = std::move(item);
  return s;
}

ShapePtr ProviderShape(std::initializer_list<std::string_view> more = {}) {
  auto s = std::make_shared<Shape>();
  s->kind = Shape::Section;
  // The names come from the provider code, so a key added to that list becomes known in each
  // section built here without an edit in this function.
  for (auto n : provider::ConfigYAMLKeys()) s->keys.emplace(std::string(n), Leaf());
  for (auto n : more) s->keys.emplace(std::string(n), Leaf());
  return s;
}

// The keys the configuration decoder reads, section by section.
const Shape& ConfigShape() {
  // Built on the first call and kept. C++ makes the initialization of a function-local static run
  // once even when threads arrive together.
  static const ShapePtr root = [] {
    ShapePtr hook = LeavesOf({"matcher", "command"});
    // A Leaf stops the check, so whatever lies under it is accepted: the names inside an MCP
    // server's "env" are free and are not reported.
    return SectionOf({
        {"includes", Leaf()},
        {"provider", ProviderShape()},
        {"default_model", Leaf()},
        {"saved_providers", Wrap(Shape::Records, ProviderShape())},
        {"tools", LeavesOf({"auto_approve", "dangerous_auto_approve_all", "allowed_paths",
                            "sandbox_shell", "max_delegate_depth", "subagent_limit"})},
        {"subagent_profiles",
         Wrap(Shape::Records, ProviderShape({"provider", "reasoning_effort"}))},
        {"session", LeavesOf({"directory", "default_workspace_root", "workspace_roots"})},
        {"notifications", LeavesOf({"enabled", "turn_complete", "permission_request", "sound"})},
        {"palette", SectionOf({{"preset", Leaf()},
                               {"colors", LeavesOf({"primary", "secondary", "accent1", "accent2"})},
                               {"action_verb", Leaf()},
                               {"done_verb", Leaf()},
                               {"markdown_code", Leaf()},
                               {"syntax_theme", Leaf()}})},
        {"style", Leaf()},
        {"language", Leaf()},
        {"vim_mode", Leaf()},
        {"save_tokens", Leaf()},
        {"refresh_models_on_startup", Leaf()},
        {"enable_updates", Leaf()},
        {"async_updates", Leaf()},
        {"compress_commands", Leaf()},
        {"mcp_servers",
         Wrap(Shape::Records, LeavesOf({"type", "command", "args", "env", "url", "call_timeout"}))},
        {"hooks", SectionOf({{"PreToolUse", Wrap(Shape::List, hook)},
                             {"PostToolUse", Wrap(Shape::List, hook)},
                             {"UserPromptSubmit", Wrap(Shape::List, hook)}})},
        {"compaction", LeavesOf({"soft_threshold", "hard_threshold", "abort_threshold"})},
        {"cache_miss", LeavesOf({"idle_threshold", "notify_on_model_switch", "noise_floor_tokens",
                                 "notice_tokens", "notice_cost_usd", "require_cache_activity"})},
        {"no_include_thinking", Leaf()},
        {"thinking_staleness", Leaf()},
        {"sandbox", LeavesOf({"directory", "read_only_paths", "environment", "max_memory",
                              "max_processes", "max_disk", "max_cpu"})},
    });
  }();
  return *root;
}

// prefix is empty at the root and otherwise ends in ".", so that a key can be appended directly:
// "provider." and "model" give "provider.model".
void Walk(const YAML::Node& node, const Shape& shape, const std::string& prefix,
          std::vector<UnknownKey>& out) {
  switch (shape.kind) {
    case Shape::Leaf:
      return;
    case Shape::List:
      // A value of the wrong type is not an unknown key, so here and in the two map cases it adds
      // nothing to the result.
      if (!node.IsSequence()) return;
      // Items add no index to the path: an unknown "cmd" in any PreToolUse entry is listed as
      // "hooks.PreToolUse.cmd", and the line number tells the entries apart.
      for (const auto& item : node) Walk(item, *shape.item, prefix, out);
      return;
    case Shape::Records:
      if (!node.IsMap()) return;
      for (auto it = node.begin(); it != node.end(); ++it) {
        // Record names are chosen by the user, so they are not checked and just become part of the
        // path. A name that is itself a list or mapping has no scalar text and shows as "?".
        const std::string name = it->first.IsScalar() ? it->first.Scalar() : "?";
        Walk(it->second, *shape.item, prefix + name + ".", out);
      }
      return;
    case Shape::Section:
      if (!node.IsMap()) return;
      for (auto it = node.begin(); it != node.end(); ++it) {
        // Scalar() is meaningful for scalar keys alone, so a list or mapping used as a key is
        // passed over.
        if (!it->first.IsScalar()) continue;
        const std::string& key = it->first.Scalar();
        auto known = shape.keys.find(key);
        if (known == shape.keys.end()) {
          // yaml-cpp counts lines from 0, so a key on the third line has mark 2 and is reported as
          // 3.
          out.push_back({it->first.Mark().line + 1, prefix + key});
          // An unknown section is reported once, without descending: "tool:" with "auto_approve"
          // under it gives "tool" alone.
          continue;
        }
        Walk(it->second, *known->second, prefix + key + ".", out);
      }
      return;
  }
}

}  // namespace

base::Result<std::vector<UnknownKey>> UnknownConfigKeys(std::string_view text) {
  auto root = base::yaml::Load(text);
  if (!root) return base::Fail(root.error());
  std::vector<UnknownKey> out;
  // Empty text parses to an undefined or null node. That is a configuration with no keys, not an
  // error.
  if (!root->IsDefined() || root->IsNull()) return out;
  if (!root->IsMap()) {
    return base::Fail(
        base::Error(fmt::format("line {}: config must be a mapping", root->Mark().line + 1),
                    base::ErrorKind::Invalid));
  }
  // yaml-cpp reports misuse of a node by throwing. Converting it here keeps exceptions from
  // reaching callers, who expect a Result.
  try {
    Walk(*root, ConfigShape(), "", out);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::yaml::LoadError(e));
  }
  return out;
}

base::Result<std::vector<UnknownKey>> UnknownConfigFileKeys(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // Other read failures are passed on, so an unreadable file is not mistaken for one without
    // unknown keys.
    if (base::Is(text.error(), base::ErrorKind::NotFound)) return std::vector<UnknownKey>{};
    return base::Fail(text.error());
  }
  return UnknownConfigKeys(*text);
}

std::string FormatUnknownKeys(const std::vector<UnknownKey>& keys) {
  std::string out;
  for (const auto& k : keys) {
    // The separator goes in before every entry but the first, so an empty list gives an empty
    // string.
    if (!out.empty()) out += "; ";
    out += fmt::format("line {}: {}", k.Line, k.Path);
  }
  return out;
}

}  // namespace lumect::config
