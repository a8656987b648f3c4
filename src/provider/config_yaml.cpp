/*
 * Turns a Config into a YAML mapping and back. ConfigToYAML opens the mapping and lets
 * EmitConfigFields fill it; ConfigFromYAML parses text and hands the node to DecodeConfigYAML,
 * which fills the caller's Config in place. The key names stand in the writer, the decoder and
 * ConfigYAMLKeys, so a new setting has to be added to all three under the same name. SaveData
 * appears in none of them.
 */
#include "provider/config_yaml.h"

#include "base/yaml.h"

namespace lumect::provider {

namespace yaml = base::yaml;

// Writes only keys and values, so the caller must have begun a mapping and must end it. This lets
// the fields sit inside a larger mapping.
void EmitConfigFields(YAML::Emitter& out, const Config& cfg) {
  yaml::EmitOmitEmpty(out, "reasoning_levels", cfg.ReasoningLevels);
  yaml::EmitOmitEmpty(out, "model_context_window", cfg.ModelContextWindow);
  // The six strings from type to region go through Emit, the other fields through EmitOmitEmpty.
  yaml::Emit(out, "type", cfg.Type);
  yaml::Emit(out, "display_name", cfg.DisplayName);
  yaml::Emit(out, "base_url", cfg.BaseURL);
  yaml::Emit(out, "api_key", cfg.APIKey);
  yaml::Emit(out, "model_id", cfg.ModelID);
  yaml::Emit(out, "region", cfg.Region);
  yaml::EmitOmitEmpty(out, "max_tokens", cfg.MaxTokens);
  yaml::EmitOmitEmpty(out, "temperature", cfg.Temperature);
  yaml::EmitOmitEmpty(out, "top_p", cfg.TopP);
  yaml::EmitOmitEmpty(out, "top_k", cfg.TopK);
  yaml::EmitOmitEmpty(out, "stop", cfg.Stop);
  yaml::EmitOmitEmpty(out, "enable_thinking", cfg.EnableThinking);
  yaml::EmitOmitEmpty(out, "enable_streaming", cfg.EnableStreaming);
  yaml::EmitOmitEmpty(out, "enable_multi_tools", cfg.EnableMultiTools);
  yaml::EmitOmitEmpty(out, "max_retries", cfg.MaxRetries);
  yaml::EmitOmitEmpty(out, "max_retries_transient", cfg.MaxRetriesTransient);
  yaml::EmitOmitEmpty(out, "http_timeout", cfg.HTTPTimeout);
  yaml::EmitOmitEmpty(out, "gzip_requests", cfg.GzipRequests);
  yaml::EmitOmitEmpty(out, "extra_body", cfg.ExtraBody);
}

std::string ConfigToYAML(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  EmitConfigFields(out, cfg);
  out << YAML::EndMap;
  std::string text = out.c_str();
  // The emitter does not end the document with a newline, so it is added here.
  text += '\n';
  return text;
}

base::Status DecodeConfigYAML(const YAML::Node& node, Config& cfg) {
  // An absent or null section is no error and leaves cfg untouched, so the values it came with
  // stay in force.
  if (!node.IsDefined() || node.IsNull()) return base::Ok();
  if (!node.IsMap()) {
    return base::Fail(base::Error(
        fmt::format("line {}: provider settings must be a mapping", node.Mark().line + 1),
        base::ErrorKind::Invalid));
  }
  // The reads below go straight into cfg and are not checked one by one; the result comes from
  // Finish().
  yaml::Reader r(node);
  r.List("reasoning_levels", cfg.ReasoningLevels);
  r.Number("model_context_window", cfg.ModelContextWindow, "an integer");
  r.Text("type", cfg.Type);
  r.Text("display_name", cfg.DisplayName);
  r.Text("base_url", cfg.BaseURL);
  r.Text("api_key", cfg.APIKey);
  r.Text("model_id", cfg.ModelID);
  r.Text("region", cfg.Region);
  r.Optional("max_tokens", cfg.MaxTokens, "an integer");
  r.Optional("temperature", cfg.Temperature, "a number");
  r.Optional("top_p", cfg.TopP, "a number");
  r.Optional("top_k", cfg.TopK, "an integer");
  r.List("stop", cfg.Stop);
  r.OptBool("enable_thinking", cfg.EnableThinking);
  r.OptBool("enable_streaming", cfg.EnableStreaming);
  // This is a plain bool and not an optional, so it goes through Number with its own wording
  // instead of OptBool.
  r.Number("enable_multi_tools", cfg.EnableMultiTools, "a boolean");
  r.Number("max_retries", cfg.MaxRetries, "an integer");
  r.Number("max_retries_transient", cfg.MaxRetriesTransient, "an integer");
  r.Duration("http_timeout", cfg.HTTPTimeout);
  r.OptBool("gzip_requests", cfg.GzipRequests);
  r.Object("extra_body", cfg.ExtraBody);
  return r.Finish();
}

// Lists the keys in the order the writer uses. The array is static, so the returned span stays
// valid after the call.
std::span<const std::string_view> ConfigYAMLKeys() {
  static constexpr std::string_view kKeys[] = {"reasoning_levels",
                                               "model_context_window",
                                               "type",
                                               "display_name",
                                               "base_url",
                                               "api_key",
                                               "model_id",
                                               "region",
                                               "max_tokens",
                                               "temperature",
                                               "top_p",
                                               "top_k",
                                               "stop",
                                               "enable_thinking",
                                               "enable_streaming",
                                               "enable_multi_tools",
                                               "max_retries",
                                               "max_retries_transient",
                                               "http_timeout",
                                               "gzip_requests",
                                               "extra_body"};
  return kKeys;
}

base::Status ConfigFromYAML(std::string_view text, Config& cfg) {
  auto node = yaml::Load(text);
  // Text that does not parse is reported before cfg is touched.
  if (!node) return base::Fail(node.error());
  return DecodeConfigYAML(*node, cfg);
}

}  // namespace lumect::provider
