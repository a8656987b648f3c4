/*
 * Presents the tools of MCP servers as local tools. The schema helpers turn a JSON Schema into a
 * parameter list; MCPTool sends a call through the manager and flattens the reply into text, with
 * images kept apart. Each tool holds the connection and tool revision it was bridged with, and
 * uses both in its calls and in its approval identity. PublishBridgedTools fills a fresh registry
 * through BridgeTools and then swaps the result in under the owner mcp.
 */
#include "mcp/bridge.h"

#include <fmt/format.h>

#include <utility>

#include "base/encoding.h"

namespace lumect::mcp {
namespace {

// A missing key, a value that is not a string and an m that is not an object all give empty text,
// so callers cannot tell these from a member that is really empty.
std::string Text(const base::Json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The bytes of a base64 member; servers differ in padding, so both forms are read.
base::Result<std::string> Bytes(const base::Json& m, const char* key) {
  return base::Base64DecodeLenient(Text(m, key));
}

// A missing or unknown type counts as a string. So does a list of types, because Text reads only a
// plain string.
tools::ParamType TypeOf(const base::Json& schema) {
  std::string t = Text(schema, "type");
  if (t == "string") return tools::ParamType::String;
  if (t == "number" || t == "integer") return tools::ParamType::Number;
  if (t == "boolean") return tools::ParamType::Boolean;
  if (t == "array") return tools::ParamType::Array;
  if (t == "object") return tools::ParamType::Object;
  return tools::ParamType::String;
}

std::vector<std::string> Texts(const base::Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

base::Json extractInputSchema(const base::Json& value) {
  if (value.is_object()) return value;
  return base::Json::object();
}

std::vector<tools::Param> jsonSchemaToParams(const base::Json& schema) {
  std::vector<tools::Param> out;
  if (!schema.is_object()) return out;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  std::vector<std::string> required;
  if (auto r = schema.find("required"); r != schema.end()) required = Texts(*r);
  for (const auto& [name, prop] : props->items()) {
    // A property schema may also be a bare true or false, which has no type or description to read
    // and is skipped.
    if (!prop.is_object()) continue;
    tools::Param p;
    p.Name = name;
    p.Required = std::find(required.begin(), required.end(), name) != required.end();
    p.Description = Text(prop, "description");
    p.Type = TypeOf(prop);
    if (auto e = prop.find("enum"); e != prop.end()) p.Enum = Texts(*e);
    out.push_back(std::move(p));
  }
  return out;
}

MCPTool::MCPTool(std::string serverName, std::string toolName, std::string description,
                 base::Json inputSchema, std::shared_ptr<Manager> manager, ConnPtr boundConn,
                 std::uint64_t boundRevision, std::string exposedName)
    : serverName_(std::move(serverName)),
      toolName_(std::move(toolName)),
      exposedName_(std::move(exposedName)),
      description_(std::move(description)),
      inputSchema_(std::move(inputSchema)),
      manager_(std::move(manager)),
      boundConn_(std::move(boundConn)),
      boundRevision_(boundRevision) {}

std::string MCPTool::Name() const {
  if (!exposedName_.empty()) return exposedName_;
  return fmt::format("mcp_{}_{}", serverName_, toolName_);
}

std::vector<tools::Param> MCPTool::Params() const {
  return jsonSchemaToParams(inputSchema_);
}

std::optional<base::Json> MCPTool::InputSchema() const {
  return extractInputSchema(inputSchema_);
}

std::string MCPTool::ApprovalMessage(const tools::Args&) const {
  return fmt::format("MCP tool {} on server {}", toolName_, serverName_);
}

std::string MCPTool::ApprovalIdentity() const {
  // With the connection's address and the revision in it, the identity changes with them even
  // while the server and tool names stay the same.
  return fmt::format("{}:{}:{}/{}", fmt::ptr(boundConn_.get()), boundRevision_, serverName_,
                     toolName_);
}

base::Result<tools::ResultPtr> MCPTool::Run(const base::Context& ctx, tools::Environment&,
                                            const tools::Args& args) {
  // Starting from an object makes a call without arguments pass an empty object and not null.
  base::Json arguments = base::Json::object();
  for (const auto& [k, v] : args) arguments[k] = v;
  auto result =
      manager_->callTool(ctx, serverName_, toolName_, arguments, boundConn_, boundRevision_);
  if (!result)
    return base::Fail(base::Wrapf(result.error(), "MCP tool {}/{}", serverName_, toolName_));
  return convertResult(&*result);
}

base::Result<tools::ResultPtr> MCPTool::convertResult(const CallToolResult* result) const {
  if (!result) {
    return base::Fail(base::Errorf("MCP tool {}/{} returned no result", serverName_, toolName_));
  }
  std::vector<std::string> parts;
  std::vector<tools::ImageResult> images;
  // Undecodable base64 fails the whole result, including the parts already read, while an unknown
  // content type only leaves a note.
  auto bad = [&](const base::Error& err, std::string_view what) {
    return base::Fail(base::Wrapf(err, "MCP tool {}/{}: {}", serverName_, toolName_, what));
  };
  for (const auto& item : result->Content) {
    std::string type = Text(item, "type");
    if (type == "text") {
      parts.push_back(Text(item, "text"));
    } else if (type == "image") {
      auto data = Bytes(item, "data");
      if (!data) return bad(data.error(), "image data");
      // Encoding the decoded bytes again gives one form of base64 whatever padding the server
      // used. The label counts from 1, as size is read before the image is added.
      images.emplace_back(
          base::Base64Encode(*data), Text(item, "mimeType"),
          fmt::format("MCP {}/{} image {}", serverName_, toolName_, images.size() + 1));
    } else if (type == "audio") {
      auto data = Bytes(item, "data");
      if (!data) return bad(data.error(), "audio data");
      parts.push_back(fmt::format("[audio: {}, {} bytes]", Text(item, "mimeType"), data->size()));
    } else if (type == "resource_link") {
      parts.push_back(fmt::format("[resource: {} ({}), {}]", Text(item, "name"), Text(item, "uri"),
                                  Text(item, "mimeType")));
    } else if (type == "resource") {
      auto res = item.find("resource");
      if (res == item.end() || !res->is_object()) {
        parts.emplace_back("[embedded resource: empty]");
      } else if (std::string text = Text(*res, "text"); !text.empty()) {
        parts.push_back(
            fmt::format("[resource {} ({})]\n{}", Text(*res, "uri"), Text(*res, "mimeType"), text));
      } else {
        // Reached when the text is missing or empty; only the size of the blob is passed on, not
        // its bytes.
        auto blob = Bytes(*res, "blob");
        if (!blob) return bad(blob.error(), "resource blob");
        parts.push_back(fmt::format("[resource {} ({}), {} blob bytes]", Text(*res, "uri"),
                                    Text(*res, "mimeType"), blob->size()));
      }
    } else {
      parts.push_back(fmt::format("[unsupported MCP content: {}]", type.empty() ? "<nil>" : type));
    }
  }
  if (result->StructuredContent) {
    auto encoded = base::TryMarshal(*result->StructuredContent);
    if (encoded) {
      parts.push_back("[structured content]\n" + *encoded);
    } else {
      // A failed encoding is noted in the text, so the other content still gets through.
      parts.push_back(fmt::format("[structured content unavailable: {}]", encoded.error().Text()));
    }
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += parts[i];
  }
  // Checked after the parts are joined so that the server's own text becomes the error message;
  // images are dropped.
  if (result->IsError) {
    return base::Fail(base::Errorf("MCP tool {}/{} failed: {}", serverName_, toolName_,
                                   text.empty() ? "server reported a tool error" : text));
  }
  // Images alone are returned with empty text; the placeholder below is for a reply with neither.
  if (!images.empty()) {
    return tools::ResultPtr(
        std::make_shared<tools::MultiResult>(std::move(text), std::move(images)));
  }
  if (!text.empty()) return tools::TextOf(std::move(text));
  return tools::TextOf("(no output)");
}

int BridgeTools(const std::shared_ptr<Manager>& manager, tools::Registry& target) {
  int added = 0;
  for (auto& [server, set] : manager->serverToolSets()) {
    for (auto& t : set.tools) {
      std::string name = fmt::format("mcp_{}_{}", server, t.Name);
      std::string exposed;
      // Different pairs can give one name: server a_b with tool c and server a with tool b_c both
      // make mcp_a_b_c. If server a comes second, its tool becomes mcp_a_mcp_a_b_c, or
      // mcp_a_mcp_a_b_c_2 if that is taken too.
      if (target.Get(name)) {
        exposed = fmt::format("mcp_{}_{}", server, name);
        for (int n = 2; target.Get(exposed); ++n)
          exposed = fmt::format("mcp_{}_{}_{}", server, name, n);
      }
      target.Add(std::make_shared<MCPTool>(server, t.Name, t.Description,
                                           extractInputSchema(t.InputSchema), manager, set.conn,
                                           set.toolRevision, std::move(exposed)));
      ++added;
    }
  }
  return added;
}

void PublishBridgedTools(const std::shared_ptr<Manager>& manager, tools::Registry& registry) {
  // In the live registry the tools published earlier would still hold their names, and a second
  // publish would see clashes with them and pick longer names.
  auto bridged = tools::NewRegistry({});
  BridgeTools(manager, *bridged);
  registry.ReplaceOwner("mcp", bridged->All());
}

}  // namespace lumect::mcp
