// Plugin manifests: YAML or JSON files through which a user or the model extends the running
// program without a restart. A manifest declares shell-backed tools, prompt skills and commands,
// sub-agent profiles, model configurations, MCP servers, formatter tools and a remote model
// catalogue. Decoding is strict: a key the format does not define is an error at every level,
// and a file holds one document.
//
// A plugin tool runs its declared command through a fresh shell per call, with the call's
// arguments as compact JSON in LUMECT_TOOL_ARGS; the arguments are checked against the declared
// parameters first, so a bad call never runs the command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "provider/config.h"
#include "tools/tool.h"

namespace lumect::environment {

struct ParamSpec {
  std::string Name;
  // "string" or empty, "number", "integer", "boolean" or "bool", "array", "object", or the digit
  // of a parameter type (0 string, 1 number, 2 array, 3 object, 4 boolean).
  std::string Type;
  std::string Description;
  bool Required = false;
  std::optional<base::Json> Items;  // a JSON-schema object; only with type array, and needed there
  std::vector<std::string> Enum;    // only with type string

  // The parameter as the tool contract describes it, or why the declaration is invalid.
  base::Result<tools::Param> parameter() const;
  bool operator==(const ParamSpec&) const = default;
};

struct ToolSpec {
  std::string Name;
  std::string Description;
  std::string Command;
  std::vector<ParamSpec> Params;

  bool operator==(const ToolSpec&) const = default;
};

struct Plugin {
  std::vector<ToolSpec> Tools;
  std::map<std::string, std::string> Skills;
  std::map<std::string, std::string> Commands;
  std::map<std::string, config::SubagentProfile> Agents;
  std::map<std::string, provider::Config> Models;
  std::vector<std::string> ExcludeProviders;
  std::optional<double> OutputLimitScale;
  std::map<std::string, config::MCPServerConfig> MCPServers;
  std::map<std::string, ToolSpec> Formatters;
  std::string CatalogURL;
  std::string RefreshInterval;

  bool operator==(const Plugin&) const = default;
};

// Decodes the file's contents into dest (strictly; an empty file is an empty manifest). A
// decoding error is returned as it stands; a second document fails with "plugin must contain
// one document".
base::Status decodePlugin(std::string_view contents, Plugin& dest);

// Reads, decodes and validates one manifest. dest receives what was decoded, also when the
// validation fails. Every failure names the path.
base::Status readPlugin(const std::string& path, Plugin& dest);

// A tool declaration: a name without blank, tab or line feed, a command, and parameters with
// unique names that convert.
base::Status validateToolSpec(std::string_view name, std::string_view description,
                              std::string_view command, const std::vector<ParamSpec>& params);

// Checks call arguments against the declaration's parameters (types, enums, item schemas,
// required ones); other arguments are allowed.
base::Status validateArguments(const ToolSpec& spec, const tools::Args& args);

// The tool a declaration becomes. source is the manifest's path.
tools::ToolPtr NewPluginTool(ToolSpec spec, std::string source);

}  // namespace lumect::environment
