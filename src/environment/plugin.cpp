/*
 * Turns a manifest's text into a Plugin and turns its tool declarations into tools that run shell
 * commands. readPlugin loads the file, decodePlugin parses it and fills the destination through
 * decodeDocument, and readPlugin then checks what the syntax alone cannot show, such as name
 * clashes and number ranges. Decoding mostly records a problem on the Reader and carries on, so
 * the destination can be partly filled when an error comes back. ParamSpec::parameter holds the
 * rules for a parameter and serves the load-time check, the list a tool offers and the check of
 * each call's arguments.
 */
#include "environment/plugin.h"

#include <charconv>
#include <cmath>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "environment/catalog.h"
#include "environment/json_schema.h"
#include "provider/config_yaml.h"
#include "tools/shell_session.h"
#include "tools/shell_tool.h"

namespace lumect::environment {

namespace yaml = base::yaml;
using base::Json;
using yaml::Reader;

namespace {

// Far beyond any manifest; a bound so that a stray large file is refused, not read.
constexpr size_t kMaxPluginBytes = 4u << 20;

// Must agree with what decodeDocument reads: a key read there but not listed here is refused as
// unknown, and a key listed here but not read there is accepted and silently dropped.
constexpr std::string_view kPluginKeys[] = {"tools",
                                            "skills",
                                            "commands",
                                            "agents",
                                            "models",
                                            "exclude_providers",
                                            "output_limit_scale",
                                            "mcp_servers",
                                            "formatters",
                                            "catalog_url",
                                            "refresh_interval"};
// Formatters are decoded with this list too, so "name" is accepted in one, although readPlugin
// derives the formatter's tool name from its map key.
constexpr std::string_view kToolKeys[] = {"name", "description", "command", "params"};
constexpr std::string_view kParamKeys[] = {"name",     "type",  "description",
                                           "required", "items", "enum"};
constexpr std::string_view kMCPKeys[] = {"type", "command", "args", "env", "url", "call_timeout"};
// Allowed in an agent on top of the provider configuration's keys; decodeDocument reads these two
// itself, after the provider part.
constexpr std::string_view kProfileOwnKeys[] = {"provider", "reasoning_effort"};

// yaml-cpp counts lines from zero, while messages count from one.
int lineOf(const YAML::Node& n) {
  return n.Mark().line + 1;
}

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::Invalid);
}

// An empty path stands for the top level and adds nothing; "tools[0]" gives " in tools[0]".
std::string where(std::string_view path) {
  return path.empty() ? std::string() : fmt::format(" in {}", path);
}

// The keys of a mapping: each must be one of the allowed lists and appear once. A null node
// (an empty entry) has none.
std::optional<base::Error> checkKeys(
    const YAML::Node& n, std::string_view path,
    std::initializer_list<std::span<const std::string_view>> allowed) {
  // Only a mapping has keys to check; any other node passes here unjudged.
  if (!n.IsMap()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) {
      return invalid(fmt::format("line {}: keys must be texts{}", lineOf(kv.first), where(path)));
    }
    const std::string& key = kv.first.Scalar();
    bool known = false;
    // One match in any of the lists is enough, which lets an agent combine the provider's keys
    // with its own without a merged table.
    for (auto list : allowed) {
      for (auto k : list) known = known || key == k;
    }
    if (!known) {
      return invalid(fmt::format("line {}: unknown key {}{}", lineOf(kv.first), base::Quote(key),
                                 where(path)));
    }
    if (!seen.insert(key).second) {
      return invalid(fmt::format("line {}: key {} appears twice{}", lineOf(kv.first),
                                 base::Quote(key), where(path)));
    }
  }
  return std::nullopt;
}

std::span<const std::string_view> providerKeys() {
  return provider::ConfigYAMLKeys();
}

// The path of the entry a nested reader decodes ("agents.reviewer"): its prefix without the dot.
std::string entryPath(const Reader& sub) {
  std::string path = sub.Path("");
  // "agents.reviewer." becomes "agents.reviewer"; an empty prefix stays empty, which where()
  // treats as the top level.
  if (!path.empty() && path.back() == '.') path.pop_back();
  return path;
}

// Appends one ParamSpec for each mapping in the list and records problems on the reader. An entry
// that is not a mapping is reported and skipped, so out can be shorter than the list, while the
// index in messages still counts positions in the manifest.
void decodeParams(Reader& r, const YAML::Node& node, std::string_view path,
                  std::vector<ParamSpec>& out) {
  if (!node.IsDefined() || node.IsNull()) return;
  if (!node.IsSequence()) return r.Fail(node, "params", "a list");
  for (size_t i = 0; i < node.size(); ++i) {
    YAML::Node p = node[i];
    std::string at = fmt::format("{}.params[{}]", path, i);
    if (!p.IsMap()) {
      r.Fail(invalid(fmt::format("line {}: {}: cannot read a parameter that is not a mapping",
                                 lineOf(p), at)));
      continue;
    }
    // An unknown key does not end the entry: the known keys are still read and the parameter is
    // still appended.
    if (auto err = checkKeys(p, at, {kParamKeys})) r.Fail(*err);
    ParamSpec spec;
    Reader sub = r.Nested(p, at + ".");
    sub.Text("name", spec.Name);
    sub.Text("type", spec.Type);
    sub.Text("description", spec.Description);
    sub.Number("required", spec.Required, "a boolean");
    sub.List("enum", spec.Enum);
    // Absent or null leaves spec.Items unset, but an empty mapping sets it. The difference matters
    // in parameter(), which asks whether Items is set, not whether it has content.
    if (YAML::Node items = p["items"]; items.IsDefined() && !items.IsNull()) {
      if (!items.IsMap()) {
        sub.Fail(items, "items", "a mapping");
      } else if (auto j = yaml::ToJson(items)) {
        spec.Items = std::move(*j);
      } else {
        sub.Fail(j.error());
      }
    }
    out.push_back(std::move(spec));
  }
}

// Shared by the tools list and the formatters. A node that is not a mapping leaves spec as it
// came; if that is a default one, its empty command makes validateToolSpec refuse it later.
void decodeTool(Reader& r, const YAML::Node& node, const std::string& path, ToolSpec& spec) {
  if (auto err = checkKeys(node, path, {kToolKeys})) r.Fail(*err);
  if (!node.IsMap()) return;
  Reader sub = r.Nested(node, path + ".");
  sub.Text("name", spec.Name);
  sub.Text("description", spec.Description);
  sub.Text("command", spec.Command);
  // The path goes in without a trailing dot because decodeParams appends ".params[i]" itself,
  // giving for example "tools[0].params[2]".
  decodeParams(sub, node["params"], path, spec.Params);
}

// Only a root of the wrong shape ends decoding at once. Other problems are recorded on r while the
// remaining keys are still decoded into dest, and Finish supplies the outcome at the end. An empty
// document leaves dest untouched.
base::Status decodeDocument(const YAML::Node& root, Plugin& dest) {
  if (!root.IsDefined() || root.IsNull()) return base::Ok();
  if (!root.IsMap()) {
    return base::Fail(invalid(fmt::format("line {}: plugin must be a mapping", lineOf(root))));
  }
  Reader r(root);
  if (auto err = checkKeys(root, "", {kPluginKeys})) r.Fail(*err);
  if (YAML::Node tools = r.Find("tools"); tools.IsDefined() && !tools.IsNull()) {
    if (!tools.IsSequence()) {
      r.Fail(tools, "tools", "a list");
    } else {
      for (size_t i = 0; i < tools.size(); ++i) {
        ToolSpec spec;
        YAML::Node t = tools[i];
        std::string at = fmt::format("tools[{}]", i);
        if (!t.IsMap()) {
          r.Fail(t, at, "a mapping");
          continue;
        }
        decodeTool(r, t, at, spec);
        dest.Tools.push_back(std::move(spec));
      }
    }
  }
  r.StringMap("skills", dest.Skills);
  r.StringMap("commands", dest.Commands);
  r.RecordMap("agents", dest.Agents,
              [](Reader& sub, const YAML::Node& n, config::SubagentProfile& p) {
                // The profile's mapping is read twice: DecodeConfigYAML gets the whole node, the
                // two own keys included, and those two are then read through sub.
                if (auto err = checkKeys(n, entryPath(sub), {providerKeys(), kProfileOwnKeys})) {
                  sub.Fail(*err);
                }
                if (auto st = provider::DecodeConfigYAML(n, p.ProviderConfig); !st) {
                  sub.Fail(st.error());
                }
                sub.Text("provider", p.Provider);
                sub.Text("reasoning_effort", p.ReasoningEffort);
              });
  r.RecordMap("models", dest.Models, [](Reader& sub, const YAML::Node& n, provider::Config& p) {
    if (auto err = checkKeys(n, entryPath(sub), {providerKeys()})) {
      sub.Fail(*err);
    }
    if (auto st = provider::DecodeConfigYAML(n, p); !st) sub.Fail(st.error());
  });
  r.List("exclude_providers", dest.ExcludeProviders);
  // Kept optional so that an absent key differs from a written 0, which readPlugin refuses.
  r.Optional("output_limit_scale", dest.OutputLimitScale, "a number");
  r.RecordMap("mcp_servers", dest.MCPServers,
              [](Reader& sub, const YAML::Node& n, config::MCPServerConfig& s) {
                if (auto err = checkKeys(n, entryPath(sub), {kMCPKeys})) {
                  sub.Fail(*err);
                }
                sub.Text("type", s.Type);
                sub.Text("command", s.Command);
                sub.List("args", s.Args);
                sub.StringMap("env", s.Env);
                sub.Text("url", s.URL);
                sub.Duration("call_timeout", s.CallTimeout);
              });
  r.RecordMap("formatters", dest.Formatters, [](Reader& sub, const YAML::Node& n, ToolSpec& spec) {
    decodeTool(sub, n, entryPath(sub), spec);
  });
  r.Text("catalog_url", dest.CatalogURL);
  r.Text("refresh_interval", dest.RefreshInterval);
  return r.Finish();
}

bool hasBlank(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos;
}

// Maps a declared type to the contract's type, or to nothing if it is unknown. "integer" and
// "number" both become Number here, so code that needs the difference has to look at the declared
// text, as validateArguments does.
std::optional<tools::ParamType> mapType(std::string_view t) {
  if (t.empty() || t == "string") return tools::ParamType::String;
  if (t == "number" || t == "integer") return tools::ParamType::Number;
  if (t == "bool" || t == "boolean") return tools::ParamType::Boolean;
  if (t == "array") return tools::ParamType::Array;
  if (t == "object") return tools::ParamType::Object;
  int n = -1;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be the number: "3" is an object, "3x" leaves a rest, and "5" and "-1" are
  // out of range. The cast relies on the enumerators keeping the values 0 to 4 listed at
  // ParamSpec::Type.
  if (ec == std::errc() && ptr == t.data() + t.size() && n >= 0 && n <= 4) {
    return static_cast<tools::ParamType>(n);
  }
  return std::nullopt;
}

std::string_view schemaTypeName(tools::ParamType t) {
  switch (t) {
    case tools::ParamType::Number:
      return "number";
    case tools::ParamType::Array:
      return "array";
    case tools::ParamType::Object:
      return "object";
    case tools::ParamType::Boolean:
      return "boolean";
    default:
      return "string";
  }
}

// The form of a declaration that goes into the approval identity. Adding, renaming or reordering
// keys here changes the identity of tools whose declaration stayed the same.
Json specJson(const ToolSpec& spec) {
  Json j = Json::object();
  j["name"] = spec.Name;
  j["description"] = spec.Description;
  j["command"] = spec.Command;
  Json params = Json::array();
  for (const ParamSpec& p : spec.Params) {
    Json pj = Json::object();
    pj["name"] = p.Name;
    pj["type"] = p.Type;
    pj["description"] = p.Description;
    pj["required"] = p.Required;
    // Sorted so that two schemas differing only in the order of their keys give the same text.
    // Unset and empty items are both left out.
    if (p.Items && !p.Items->empty()) pj["items"] = base::SortKeys(*p.Items);
    if (!p.Enum.empty()) pj["enum"] = p.Enum;
    params.push_back(std::move(pj));
  }
  j["params"] = std::move(params);
  return j;
}

// Keeps its own copy of the declaration and of the manifest's path, and changes neither after
// construction. The constructor checks nothing, so a bad declaration first shows when Params or
// Run converts it.
class PluginTool : public tools::Tool,
                   public tools::ApprovableTool,
                   public tools::ApprovalIdentityTool {
 public:
  PluginTool(ToolSpec spec, std::string source)
      : spec_(std::move(spec)), source_(std::move(source)) {}

  std::string Description() const override { return spec_.Description; }
  std::string Name() const override { return spec_.Name; }
  std::vector<tools::Param> Params() const override {
    std::vector<tools::Param> out;
    // A parameter that does not convert becomes a blank entry instead of vanishing, so the list
    // keeps the declaration's length and order. Declarations accepted by validateToolSpec do not
    // reach the fallback.
    for (const ParamSpec& p : spec_.Params) out.push_back(p.parameter().value_or(tools::Param{}));
    return out;
  }
  bool NeedsApproval(const tools::Args&) const override { return true; }
  std::string ApprovalMessage(const tools::Args&) const override {
    return "Run plugin tool " + spec_.Name + " from " + source_;
  }
  // Covers the path and the whole declaration, so an edited command or the same tool in another
  // manifest yields a different identity.
  std::string ApprovalIdentity() const override {
    Json j = Json::object();
    j["Source"] = source_;
    j["Spec"] = specJson(spec_);
    return base::Marshal(j);
  }

  base::Result<tools::ResultPtr> Run(const base::Context& ctx, tools::Environment& env,
                                     const tools::Args& args) override {
    // Comes before the shell is created, so refused arguments have no side effect.
    if (auto st = validateArguments(spec_, args); !st) {
      return base::Fail(base::Wrapf(st.error(), "plugin tool {} arguments", spec_.Name));
    }
    Json obj = Json::object();
    for (const auto& [k, v] : args) obj[k] = v;  // Args is ordered by name
    LUMECT_TRY_ASSIGN(std::string encoded, base::TryMarshal(obj));
    // The JSON is quoted for the shell and reaches the command as the value of a variable, not as
    // part of its text. Assignment and export stand before the command because a prefix of the
    // form NAME=value would cover only the first simple command, while a declared command may hold
    // several.
    std::string source = "LUMECT_TOOL_ARGS=" + base::ShellQuote(encoded) +
                         "; export LUMECT_TOOL_ARGS\n" + spec_.Command;
    // A shell of its own for every call: no state of one call reaches the next.
    tools::ShellTool shell;
    tools::Args shellArgs{{"command", Json(source)}};
    // Without a working directory the key is left out, and the choice stays with ShellTool.
    if (std::string dir = env.WorkingDir(); !dir.empty()) shellArgs["cwd"] = dir;
    // Held instead of returned directly, so that the shell is also closed after a failed run; the
    // outcome of Close does not replace that of the command.
    auto result = shell.Run(ctx, env, shellArgs);
    (void)shell.Close();
    return result;
  }

 private:
  ToolSpec spec_;
  std::string source_;
};

}  // namespace

base::Status decodePlugin(std::string_view contents, Plugin& dest) {
  auto root = yaml::Load(contents);
  if (!root) return base::Fail(root.error());
  // Access to YAML nodes can throw, and this is where exceptions become a Status.
  try {
    // Decoding comes first, so an error in the first document is reported ahead of a second
    // document, and dest is already filled when the count is refused.
    LUMECT_TRY(decodeDocument(*root, dest));
    // yaml::Load read the first document only; the stream must end after it.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(contents));
    if (docs.size() > 1) return base::Fail(invalid("plugin must contain one document"));
  } catch (const YAML::Exception& e) {
    // Has to precede the std::exception handler: YAML::Exception derives from it, and in the other
    // order this branch would not be reached.
    return base::Fail(yaml::LoadError(e));
  } catch (const std::exception& e) {
    return base::Fail(invalid(fmt::format("yaml: {}", e.what())));
  }
  return base::Ok();
}

// Stops at the first problem, taking parameters in their declared order. Formatters pass through
// here under their derived name.
base::Status validateToolSpec(std::string_view name, std::string_view, std::string_view command,
                              const std::vector<ParamSpec>& params) {
  if (name.empty() || command.empty() || hasBlank(name)) {
    return base::Failf("tools require a name without whitespace and a command");
  }
  std::set<std::string> seen;
  for (const ParamSpec& p : params) {
    if (p.Name.empty()) return base::Failf("parameter name is required");
    if (!seen.insert(p.Name).second) return base::Failf("duplicate parameter {}", p.Name);
    // Called for its verdict only; the converted parameter is dropped.
    LUMECT_TRY(p.parameter());
  }
  return base::Ok();
}

// The type is resolved first because the other rules depend on it and not on its spelling: an
// empty type with enum values passes as a string, and "2" needs items just as "array" does.
base::Result<tools::Param> ParamSpec::parameter() const {
  auto type = mapType(Type);
  if (!type) return base::Failf("parameter {} has invalid type {}", Name, base::Quote(Type));
  if (!Enum.empty() && *type != tools::ParamType::String) {
    return base::Failf("parameter {}: enum values require string type", Name);
  }
  if (Items && *type != tools::ParamType::Array) {
    return base::Failf("parameter {}: items requires array type", Name);
  }
  if (*type == tools::ParamType::Array) {
    if (!Items) return base::Failf("parameter {}: array requires items schema", Name);
    // Type names are checked ahead of compiling, so a wrong one such as "int" is reported by this
    // check. The compiled schema is dropped; validateArguments compiles the items again as part of
    // the whole.
    if (auto st = validateSchemaTypes(*Items); !st) {
      return base::Fail(base::Wrapf(st.error(), "parameter {} items", Name));
    }
    if (auto compiled = CompileSchema(*Items); !compiled) {
      return base::Fail(base::Wrapf(compiled.error(), "parameter {} items", Name));
    }
  }
  return tools::Param{.Name = Name,
                      .Type = *type,
                      .Description = Description,
                      .Required = Required,
                      .Items = Items,
                      .Enum = Enum};
}

// Builds an object schema from the declaration on each call and validates the arguments as one
// instance. A required text and an optional integer n give properties text and n with required
// ["text"], so {"n":2} is refused for lacking text.
base::Status validateArguments(const ToolSpec& spec, const tools::Args& args) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const ParamSpec& p : spec.Params) {
    LUMECT_TRY_ASSIGN(tools::Param param, p.parameter());
    Json prop = Json::object();
    // Looks at the declared text because the converted type no longer tells integer from number:
    // 2.5 is refused for "integer" and accepted for "number".
    prop["type"] = p.Type == "integer" ? "integer" : schemaTypeName(param.Type);
    if (!param.Enum.empty()) prop["enum"] = param.Enum;
    if (param.Items) prop["items"] = *param.Items;
    properties[p.Name] = std::move(prop);
    if (p.Required) required.push_back(p.Name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  LUMECT_TRY_ASSIGN(Schema compiled, CompileSchema(schema));
  Json instance = Json::object();
  for (const auto& [k, v] : args) instance[k] = v;
  return compiled.Validate(instance);
}

base::Status readPlugin(const std::string& path, Plugin& dest) {
  LUMECT_TRY_ASSIGN(std::string contents, base::ReadRegularFile(path, kMaxPluginBytes));
  if (auto st = decodePlugin(contents, dest); !st) {
    return base::Fail(base::Wrapf(st.error(), "plugin {}", path));
  }
  // Shared with the formatter loop below, since both kinds take their names from one space.
  std::set<std::string> names;
  for (const ToolSpec& t : dest.Tools) {
    if (auto st = validateToolSpec(t.Name, t.Description, t.Command, t.Params); !st) {
      return base::Fail(base::Wrapf(st.error(), "plugin {}", path));
    }
    if (!names.insert(t.Name).second)
      return base::Failf("plugin {}: duplicate tool {}", path, t.Name);
  }
  if (dest.OutputLimitScale) {
    double s = *dest.OutputLimitScale;
    // The isfinite test is needed for NaN, which compares false with both bounds and would
    // otherwise pass. 1 is accepted, 0 is not.
    if (!std::isfinite(s) || s <= 0 || s > 1) {
      return base::Failf("plugin {}: output_limit_scale must be in (0,1]", path);
    }
  }
  if (!dest.CatalogURL.empty()) {
    if (auto u = validateCatalogURL(dest.CatalogURL); !u) {
      return base::Fail(base::Wrapf(u.error(), "plugin {}", path));
    }
  }
  // Runs without a catalog URL too, so parseCatalogInterval has to accept the empty text;
  // otherwise a manifest without the key would fail.
  if (auto d = parseCatalogInterval(dest.RefreshInterval); !d) {
    return base::Fail(base::Wrapf(d.error(), "plugin {}", path));
  }
  for (const auto& [name, text] : dest.Skills) {
    // Trimmed for the test only: a name of blanks counts as missing, but an accepted name keeps
    // its blanks in the map.
    if (base::TrimSpace(name).empty())
      return base::Failf("plugin {}: skill name is required", path);
  }
  for (const auto& [name, text] : dest.Commands) {
    if (base::TrimSpace(name).empty()) {
      return base::Failf("plugin {}: command name is required", path);
    }
  }
  for (const auto& [key, f] : dest.Formatters) {
    if (base::TrimSpace(key).empty()) {
      return base::Failf("plugin {}: formatter name is required", path);
    }
    // The key "json" becomes the tool "format_json", which clashes with a declared tool of that
    // name. A key with a blank inside, such as "my json", passes the test above but fails
    // validateToolSpec.
    std::string name = "format_" + key;
    if (auto st = validateToolSpec(name, f.Description, f.Command, f.Params); !st) {
      return base::Fail(base::Wrapf(st.error(), "plugin {} formatter {}", path, key));
    }
    if (!names.insert(name).second) return base::Failf("plugin {}: duplicate tool {}", path, name);
  }
  return base::Ok();
}

// Does not validate; a declaration that did not come through readPlugin should pass
// validateToolSpec first.
tools::ToolPtr NewPluginTool(ToolSpec spec, std::string source) {
  return std::make_shared<PluginTool>(std::move(spec), std::move(source));
}

}  // namespace lumect::environment
