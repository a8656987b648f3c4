#include "config/config_yaml.h"

#include <charconv>

#include "base/quote.h"
#include "base/timefmt.h"
#include "provider/config_yaml.h"

namespace lumect::config {
namespace {

namespace pyaml = provider::yaml;

// ---- writing ----

void Key(YAML::Emitter& out, std::string_view key) {
  out << YAML::Key << std::string(key) << YAML::Value;
}

void Text(YAML::Emitter& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  Key(out, key);
  pyaml::EmitString(out, v);
}

void Bool(YAML::Emitter& out, std::string_view key, bool v) {
  if (!v) return;
  Key(out, key);
  out << "true";
}

void OptBool(YAML::Emitter& out, std::string_view key, const std::optional<bool>& v) {
  if (!v) return;
  Key(out, key);
  out << (*v ? "true" : "false");
}

template <typename T>
void Number(YAML::Emitter& out, std::string_view key, T v) {
  if (v == 0) return;
  Key(out, key);
  pyaml::EmitJson(out, base::Json(v));
}

void List(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  Key(out, key);
  out << YAML::BeginSeq;
  for (const auto& s : v) pyaml::EmitString(out, s);
  out << YAML::EndSeq;
}

void StringMap(YAML::Emitter& out, std::string_view key,
               const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  Key(out, key);
  out << YAML::BeginMap;
  for (const auto& [k, v] : m) {
    out << YAML::Key;
    pyaml::EmitString(out, k);
    out << YAML::Value;
    pyaml::EmitString(out, v);
  }
  out << YAML::EndMap;
}

void ProviderMap(YAML::Emitter& out, const provider::Config& p) {
  out << YAML::BeginMap;
  provider::EmitConfigFields(out, p);
  out << YAML::EndMap;
}

void Tools(YAML::Emitter& out, const ToolsConfig& t) {
  if (t == ToolsConfig{}) return;
  Key(out, "tools");
  out << YAML::BeginMap;
  List(out, "auto_approve", t.AutoApprove);
  Bool(out, "dangerous_auto_approve_all", t.DangerousAutoApproveAll);
  List(out, "allowed_paths", t.AllowedPaths);
  Bool(out, "sandbox_shell", t.SandboxShell);
  Number(out, "max_delegate_depth", t.MaxDelegateDepth);
  Number(out, "subagent_limit", t.SubagentLimit);
  out << YAML::EndMap;
}

void Profiles(YAML::Emitter& out, const std::map<std::string, SubagentProfile>& m) {
  if (m.empty()) return;
  Key(out, "subagent_profiles");
  out << YAML::BeginMap;
  for (const auto& [name, p] : m) {
    out << YAML::Key;
    pyaml::EmitString(out, name);
    out << YAML::Value << YAML::BeginMap;
    provider::EmitConfigFields(out, p.ProviderConfig);
    Text(out, "provider", p.Provider);
    Text(out, "reasoning_effort", p.ReasoningEffort);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
}

void Session(YAML::Emitter& out, const SessionConfig& s) {
  if (s == SessionConfig{}) return;
  Key(out, "session");
  out << YAML::BeginMap;
  Text(out, "directory", s.Directory);
  Text(out, "default_workspace_root", s.DefaultWorkspaceRoot);
  List(out, "workspace_roots", s.WorkspaceRoots);
  out << YAML::EndMap;
}

void Notifications(YAML::Emitter& out, const NotificationConfig& n) {
  if (n == NotificationConfig{}) return;
  Key(out, "notifications");
  out << YAML::BeginMap;
  OptBool(out, "enabled", n.Enabled);
  OptBool(out, "turn_complete", n.TurnComplete);
  OptBool(out, "permission_request", n.PermissionRequest);
  OptBool(out, "sound", n.Sound);
  out << YAML::EndMap;
}

void Palette(YAML::Emitter& out, const PaletteConfig& p) {
  if (p == PaletteConfig{}) return;
  Key(out, "palette");
  out << YAML::BeginMap;
  Text(out, "preset", p.Preset);
  if (!p.Colors.IsEmpty()) {
    Key(out, "colors");
    out << YAML::BeginMap;
    Text(out, "primary", p.Colors.Primary);
    Text(out, "secondary", p.Colors.Secondary);
    Text(out, "accent1", p.Colors.Accent1);
    Text(out, "accent2", p.Colors.Accent2);
    out << YAML::EndMap;
  }
  Text(out, "action_verb", p.ActionVerb);
  Text(out, "done_verb", p.DoneVerb);
  Text(out, "markdown_code", p.MarkdownCode);
  Text(out, "syntax_theme", p.SyntaxTheme);
  out << YAML::EndMap;
}

void MCPServers(YAML::Emitter& out, const std::map<std::string, MCPServerConfig>& m) {
  if (m.empty()) return;
  Key(out, "mcp_servers");
  out << YAML::BeginMap;
  for (const auto& [name, s] : m) {
    out << YAML::Key;
    pyaml::EmitString(out, name);
    out << YAML::Value << YAML::BeginMap;
    Text(out, "type", s.Type);
    Text(out, "command", s.Command);
    List(out, "args", s.Args);
    StringMap(out, "env", s.Env);
    Text(out, "url", s.URL);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
}

void HookList(YAML::Emitter& out, std::string_view key, const std::vector<HookEntry>& hooks) {
  if (hooks.empty()) return;
  Key(out, key);
  out << YAML::BeginSeq;
  for (const auto& h : hooks) {
    out << YAML::BeginMap;
    Text(out, "matcher", h.Matcher);
    Key(out, "command");
    pyaml::EmitString(out, h.Command);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

void Hooks(YAML::Emitter& out, const HooksConfig& h) {
  if (h == HooksConfig{}) return;
  Key(out, "hooks");
  out << YAML::BeginMap;
  HookList(out, "PreToolUse", h.PreToolUse);
  HookList(out, "PostToolUse", h.PostToolUse);
  HookList(out, "UserPromptSubmit", h.UserPromptSubmit);
  out << YAML::EndMap;
}

void Compaction(YAML::Emitter& out, const CompactionConfig& c) {
  if (c == CompactionConfig{}) return;
  Key(out, "compaction");
  out << YAML::BeginMap;
  Number(out, "soft_threshold", c.SoftThreshold);
  Number(out, "hard_threshold", c.HardThreshold);
  Number(out, "abort_threshold", c.AbortThreshold);
  out << YAML::EndMap;
}

void CacheMiss(YAML::Emitter& out, const CacheMissConfig& c) {
  if (c == CacheMissConfig{}) return;
  Key(out, "cache_miss");
  out << YAML::BeginMap;
  if (c.IdleThreshold.count() != 0) {
    Key(out, "idle_threshold");
    out << base::FormatDuration(c.IdleThreshold);
  }
  OptBool(out, "notify_on_model_switch", c.NotifyOnModelSwitch);
  Number(out, "noise_floor_tokens", c.NoiseFloorTokens);
  Number(out, "notice_tokens", c.NoticeTokens);
  Number(out, "notice_cost_usd", c.NoticeCostUSD);
  OptBool(out, "require_cache_activity", c.RequireCacheActivity);
  out << YAML::EndMap;
}

void Sandbox(YAML::Emitter& out, const SandboxConfig& s) {
  if (s == SandboxConfig{}) return;
  Key(out, "sandbox");
  out << YAML::BeginMap;
  Text(out, "directory", s.Directory);
  List(out, "read_only_paths", s.ReadOnlyPaths);
  StringMap(out, "environment", s.Environment);
  Text(out, "max_memory", s.MaxMemory);
  Number(out, "max_processes", s.MaxProcesses);
  Text(out, "max_disk", s.MaxDisk);
  Number(out, "max_cpu", s.MaxCPU);
  out << YAML::EndMap;
}

// ---- reading ----

// Reads the keys of one mapping; the first error of the whole document is kept in *error.
class Reader {
 public:
  Reader(const YAML::Node& node, std::string prefix, std::optional<base::Error>* error)
      : node_(node), prefix_(std::move(prefix)), error_(error) {}

  // The value under key, or an undefined node.
  YAML::Node Find(std::string_view key) const {
    if (!node_.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    for (const auto& kv : node_) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  std::string Path(std::string_view key) const { return prefix_ + std::string(key); }

  void Fail(const YAML::Node& v, std::string_view key, std::string_view want) {
    std::string got = v.IsScalar() ? base::Quote(v.Scalar())
                      : v.IsMap()  ? std::string("a mapping")
                                   : std::string("a sequence");
    Fail(base::Error(
        fmt::format("line {}: {}: cannot read {} as {}", v.Mark().line + 1, Path(key), got, want),
        base::ErrorKind::Invalid));
  }
  void Fail(base::Error err) {
    if (!*error_) *error_ = std::move(err);
  }

  void Text(std::string_view key, std::string& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (!v.IsScalar()) return Fail(v, key, "a text");
    field = v.Scalar();
  }

  void List(std::string_view key, std::vector<std::string>& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) return field.clear();
    if (!v.IsSequence()) return Fail(v, key, "a list");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.IsScalar()) return Fail(e, key, "a text");
      out.push_back(e.Scalar());
    }
    field = std::move(out);
  }

  void StringMap(std::string_view key, std::map<std::string, std::string>& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) return field.clear();
    if (!v.IsMap()) return Fail(v, key, "a mapping");
    for (const auto& kv : v) {
      if (!kv.first.IsScalar()) return Fail(kv.first, key, "a text");
      if (kv.second.IsNull()) {
        field[kv.first.Scalar()] = "";
        continue;
      }
      if (!kv.second.IsScalar()) return Fail(kv.second, key, "a text");
      field[kv.first.Scalar()] = kv.second.Scalar();
    }
  }

  template <typename T>
  std::optional<T> Scalar(const YAML::Node& v, std::string_view key, std::string_view want) {
    T out{};
    if (!v.IsScalar() || !YAML::convert<T>::decode(v, out)) {
      Fail(v, key, want);
      return std::nullopt;
    }
    return out;
  }

  template <typename T>
  void Number(std::string_view key, T& field, std::string_view want) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (auto n = Scalar<T>(v, key, want)) field = *n;
  }

  void OptBool(std::string_view key, std::optional<bool>& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) return field.reset();
    if (auto b = Scalar<bool>(v, key, "a boolean")) field = *b;
  }

  // "5m0s" or a whole number of nanoseconds.
  void Duration(std::string_view key, std::chrono::nanoseconds& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (!v.IsScalar()) return Fail(v, key, "a duration");
    const std::string& s = v.Scalar();
    int64_t ns = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), ns);
    if (ec == std::errc() && ptr == s.data() + s.size()) {
      field = std::chrono::nanoseconds(ns);
      return;
    }
    auto d = base::ParseDuration(s);
    if (!d) return Fail(v, key, "a duration");
    field = *d;
  }

  // A nested section: decoded field by field over the current values; null keeps them.
  template <typename F>
  void Section(std::string_view key, F&& decode) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (!v.IsMap()) return Fail(v, key, "a mapping");
    Reader sub(v, Path(key) + ".", error_);
    decode(sub);
  }

  // A map of records: each entry decoded into a fresh value and stored whole.
  template <typename T, typename F>
  void RecordMap(std::string_view key, std::map<std::string, T>& field, F&& decode) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) return field.clear();
    if (!v.IsMap()) return Fail(v, key, "a mapping");
    for (const auto& kv : v) {
      if (!kv.first.IsScalar()) {
        Fail(kv.first, key, "a text");
        continue;
      }
      T entry{};
      if (!kv.second.IsNull() && !kv.second.IsMap()) {
        Fail(kv.second, Path(key) + "." + kv.first.Scalar(), "a mapping");
        continue;
      }
      Reader sub(kv.second, Path(key) + "." + kv.first.Scalar() + ".", error_);
      decode(sub, kv.second, entry);
      field[kv.first.Scalar()] = std::move(entry);
    }
  }

  void Provider(const YAML::Node& v, provider::Config& cfg) {
    if (auto st = provider::DecodeConfigYAML(v, cfg); !st) Fail(st.error());
  }

  void ProviderKey(std::string_view key, provider::Config& cfg) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    Provider(v, cfg);
  }

  void Hooks(std::string_view key, std::vector<HookEntry>& field) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) return field.clear();
    if (!v.IsSequence()) return Fail(v, key, "a list");
    std::vector<HookEntry> out;
    for (const auto& e : v) {
      if (!e.IsMap()) {
        Fail(e, key, "a mapping");
        continue;
      }
      HookEntry h;
      Reader sub(e, Path(key) + ".", error_);
      sub.Text("matcher", h.Matcher);
      sub.Text("command", h.Command);
      out.push_back(std::move(h));
    }
    field = std::move(out);
  }

 private:
  const YAML::Node& node_;
  std::string prefix_;
  std::optional<base::Error>* error_;
};

}  // namespace

std::string ConfigToYAML(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  List(out, "includes", cfg.Includes);
  Key(out, "provider");
  ProviderMap(out, cfg.Provider);
  Text(out, "default_model", cfg.DefaultModel);
  if (!cfg.SavedProviders.empty()) {
    Key(out, "saved_providers");
    out << YAML::BeginMap;
    for (const auto& [name, p] : cfg.SavedProviders) {
      out << YAML::Key;
      pyaml::EmitString(out, name);
      out << YAML::Value;
      ProviderMap(out, p);
    }
    out << YAML::EndMap;
  }
  Tools(out, cfg.Tools);
  Profiles(out, cfg.SubagentProfiles);
  Session(out, cfg.Session);
  Notifications(out, cfg.Notifications);
  Palette(out, cfg.Palette);
  Text(out, "style", cfg.Style);
  Text(out, "language", cfg.Language);
  Bool(out, "vim_mode", cfg.VimMode);
  OptBool(out, "save_tokens", cfg.SaveTokens);
  OptBool(out, "refresh_models_on_startup", cfg.RefreshModelsOnStartup);
  OptBool(out, "enable_updates", cfg.EnableUpdates);
  OptBool(out, "async_updates", cfg.AsyncUpdates);
  OptBool(out, "compress_commands", cfg.CompressCommands);
  MCPServers(out, cfg.MCPServers);
  Hooks(out, cfg.Hooks);
  Compaction(out, cfg.Compaction);
  CacheMiss(out, cfg.CacheMiss);
  Bool(out, "no_include_thinking", cfg.NoIncludeThinking);
  Number(out, "thinking_staleness", cfg.ThinkingStaleness);
  Sandbox(out, cfg.Sandbox);
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

base::Status DecodeConfig(const YAML::Node& root, Config& cfg) {
  if (!root.IsDefined() || root.IsNull()) return base::Ok();
  if (!root.IsMap()) {
    return base::Fail(
        base::Error(fmt::format("line {}: config must be a mapping", root.Mark().line + 1),
                    base::ErrorKind::Invalid));
  }
  std::optional<base::Error> error;
  Reader r(root, "", &error);
  r.List("includes", cfg.Includes);
  r.ProviderKey("provider", cfg.Provider);
  r.Text("default_model", cfg.DefaultModel);
  r.RecordMap("saved_providers", cfg.SavedProviders,
              [](Reader& sub, const YAML::Node& n, provider::Config& p) { sub.Provider(n, p); });
  r.Section("tools", [&](Reader& t) {
    t.List("auto_approve", cfg.Tools.AutoApprove);
    t.Number("dangerous_auto_approve_all", cfg.Tools.DangerousAutoApproveAll, "a boolean");
    t.List("allowed_paths", cfg.Tools.AllowedPaths);
    t.Number("sandbox_shell", cfg.Tools.SandboxShell, "a boolean");
    t.Number("max_delegate_depth", cfg.Tools.MaxDelegateDepth, "an integer");
    t.Number("subagent_limit", cfg.Tools.SubagentLimit, "an integer");
  });
  r.RecordMap("subagent_profiles", cfg.SubagentProfiles,
              [](Reader& sub, const YAML::Node& n, SubagentProfile& p) {
                sub.Provider(n, p.ProviderConfig);
                sub.Text("provider", p.Provider);
                sub.Text("reasoning_effort", p.ReasoningEffort);
              });
  r.Section("session", [&](Reader& s) {
    s.Text("directory", cfg.Session.Directory);
    s.Text("default_workspace_root", cfg.Session.DefaultWorkspaceRoot);
    s.List("workspace_roots", cfg.Session.WorkspaceRoots);
  });
  r.Section("notifications", [&](Reader& n) {
    n.OptBool("enabled", cfg.Notifications.Enabled);
    n.OptBool("turn_complete", cfg.Notifications.TurnComplete);
    n.OptBool("permission_request", cfg.Notifications.PermissionRequest);
    n.OptBool("sound", cfg.Notifications.Sound);
  });
  r.Section("palette", [&](Reader& p) {
    auto& pal = cfg.Palette;
    p.Text("preset", pal.Preset);
    p.Section("colors", [&](Reader& c) {
      c.Text("primary", pal.Colors.Primary);
      c.Text("secondary", pal.Colors.Secondary);
      c.Text("accent1", pal.Colors.Accent1);
      c.Text("accent2", pal.Colors.Accent2);
    });
    p.Text("action_verb", pal.ActionVerb);
    p.Text("done_verb", pal.DoneVerb);
    p.Text("markdown_code", pal.MarkdownCode);
    p.Text("syntax_theme", pal.SyntaxTheme);
  });
  r.Text("style", cfg.Style);
  r.Text("language", cfg.Language);
  r.Number("vim_mode", cfg.VimMode, "a boolean");
  r.OptBool("save_tokens", cfg.SaveTokens);
  r.OptBool("refresh_models_on_startup", cfg.RefreshModelsOnStartup);
  r.OptBool("enable_updates", cfg.EnableUpdates);
  r.OptBool("async_updates", cfg.AsyncUpdates);
  r.OptBool("compress_commands", cfg.CompressCommands);
  r.RecordMap("mcp_servers", cfg.MCPServers,
              [](Reader& sub, const YAML::Node&, MCPServerConfig& s) {
                sub.Text("type", s.Type);
                sub.Text("command", s.Command);
                sub.List("args", s.Args);
                sub.StringMap("env", s.Env);
                sub.Text("url", s.URL);
              });
  r.Section("hooks", [&](Reader& h) {
    h.Hooks("PreToolUse", cfg.Hooks.PreToolUse);
    h.Hooks("PostToolUse", cfg.Hooks.PostToolUse);
    h.Hooks("UserPromptSubmit", cfg.Hooks.UserPromptSubmit);
  });
  r.Section("compaction", [&](Reader& c) {
    c.Number("soft_threshold", cfg.Compaction.SoftThreshold, "an integer");
    c.Number("hard_threshold", cfg.Compaction.HardThreshold, "an integer");
    c.Number("abort_threshold", cfg.Compaction.AbortThreshold, "an integer");
  });
  r.Section("cache_miss", [&](Reader& c) {
    auto& cm = cfg.CacheMiss;
    c.Duration("idle_threshold", cm.IdleThreshold);
    c.OptBool("notify_on_model_switch", cm.NotifyOnModelSwitch);
    c.Number("noise_floor_tokens", cm.NoiseFloorTokens, "an integer");
    c.Number("notice_tokens", cm.NoticeTokens, "an integer");
    c.Number("notice_cost_usd", cm.NoticeCostUSD, "a number");
    c.OptBool("require_cache_activity", cm.RequireCacheActivity);
  });
  r.Number("no_include_thinking", cfg.NoIncludeThinking, "a boolean");
  r.Number("thinking_staleness", cfg.ThinkingStaleness, "an integer");
  r.Section("sandbox", [&](Reader& s) {
    auto& sb = cfg.Sandbox;
    s.Text("directory", sb.Directory);
    s.List("read_only_paths", sb.ReadOnlyPaths);
    s.StringMap("environment", sb.Environment);
    s.Text("max_memory", sb.MaxMemory);
    s.Number("max_processes", sb.MaxProcesses, "an integer");
    s.Text("max_disk", sb.MaxDisk);
    s.Number("max_cpu", sb.MaxCPU, "an integer");
  });
  if (error) return base::Fail(*error);
  return base::Ok();
}

base::Status DecodeConfigText(std::string_view text, Config& cfg) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return DecodeConfig(root, cfg);
  } catch (const YAML::Exception& e) {
    // The mark is 0-based; the message already names it in most cases.
    std::string msg = e.msg;
    if (!e.mark.is_null()) {
      return base::Fail(base::Error(
          fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, msg),
          base::ErrorKind::Invalid));
    }
    return base::Fail(base::Error(fmt::format("yaml: {}", msg), base::ErrorKind::Invalid));
  } catch (const std::exception& e) {
    return base::Fail(base::Error(fmt::format("yaml: {}", e.what()), base::ErrorKind::Invalid));
  }
}

}  // namespace lumect::config
