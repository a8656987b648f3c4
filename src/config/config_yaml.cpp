/*
 * Turns the configuration record into YAML text and back. Writing goes top-down through one
 * emitter, with a helper per section that leaves the section out when it equals its default.
 * Reading checks the text, parses it and lets a Reader fill an existing record, so keys absent
 * from the text keep the values the caller put there. The Reader collects value errors while
 * decoding goes on and reports them at the end. A new field needs a line in both directions under
 * the same key, with its place in the writer matching the order of Config.
 */
#include "config/config_yaml.h"

#include "base/utf8.h"
#include "base/yaml.h"
#include "provider/config_yaml.h"

namespace lumect::config {
namespace {

namespace yaml = base::yaml;

// ---- writing ----

void ProviderMap(YAML::Emitter& out, const provider::Config& p) {
  // EmitConfigFields writes bare keys, so the caller opens and closes the map. Profiles relies on
  // this to put further keys into the same map.
  out << YAML::BeginMap;
  provider::EmitConfigFields(out, p);
  out << YAML::EndMap;
}

void Tools(YAML::Emitter& out, const ToolsConfig& t) {
  // A section equal to its default is left out entirely. Without this test an empty map would be
  // written under the key; the other section helpers begin the same way.
  if (t == ToolsConfig{}) return;
  yaml::EmitKey(out, "tools");
  out << YAML::BeginMap;
  yaml::EmitOmitEmpty(out, "auto_approve", t.AutoApprove);
  yaml::EmitOmitEmpty(out, "dangerous_auto_approve_all", t.DangerousAutoApproveAll);
  yaml::EmitOmitEmpty(out, "allowed_paths", t.AllowedPaths);
  yaml::EmitOmitEmpty(out, "sandbox_shell", t.SandboxShell);
  yaml::EmitOmitEmpty(out, "max_delegate_depth", t.MaxDelegateDepth);
  yaml::EmitOmitEmpty(out, "subagent_limit", t.SubagentLimit);
  out << YAML::EndMap;
}

void Profiles(YAML::Emitter& out, const std::map<std::string, SubagentProfile>& m) {
  if (m.empty()) return;
  yaml::EmitKey(out, "subagent_profiles");
  out << YAML::BeginMap;
  for (const auto& [name, p] : m) {
    // Names come from the user and can hold any text, such as line breaks or control characters,
    // so they go through EmitTextKey, unlike the fixed keys.
    yaml::EmitTextKey(out, name);
    out << YAML::BeginMap;
    // The provider settings sit at the profile's own level, next to the two keys below, and not in
    // a nested map.
    provider::EmitConfigFields(out, p.ProviderConfig);
    yaml::EmitOmitEmpty(out, "provider", p.Provider);
    yaml::EmitOmitEmpty(out, "reasoning_effort", p.ReasoningEffort);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
}

void Session(YAML::Emitter& out, const SessionConfig& s) {
  if (s == SessionConfig{}) return;
  yaml::EmitKey(out, "session");
  out << YAML::BeginMap;
  yaml::EmitOmitEmpty(out, "directory", s.Directory);
  yaml::EmitOmitEmpty(out, "default_workspace_root", s.DefaultWorkspaceRoot);
  yaml::EmitOmitEmpty(out, "workspace_roots", s.WorkspaceRoots);
  out << YAML::EndMap;
}

void Notifications(YAML::Emitter& out, const NotificationConfig& n) {
  if (n == NotificationConfig{}) return;
  yaml::EmitKey(out, "notifications");
  out << YAML::BeginMap;
  // These switches have three states: false is written and loads back as false, while an unset one
  // gets no key and stays unset.
  yaml::EmitOmitEmpty(out, "enabled", n.Enabled);
  yaml::EmitOmitEmpty(out, "turn_complete", n.TurnComplete);
  yaml::EmitOmitEmpty(out, "permission_request", n.PermissionRequest);
  yaml::EmitOmitEmpty(out, "sound", n.Sound);
  out << YAML::EndMap;
}

void Palette(YAML::Emitter& out, const PaletteConfig& p) {
  if (p == PaletteConfig{}) return;
  yaml::EmitKey(out, "palette");
  out << YAML::BeginMap;
  yaml::EmitOmitEmpty(out, "preset", p.Preset);
  // The palette can differ from its default through another field alone, so the inner map needs
  // its own test.
  if (!p.Colors.IsEmpty()) {
    yaml::EmitKey(out, "colors");
    out << YAML::BeginMap;
    yaml::EmitOmitEmpty(out, "primary", p.Colors.Primary);
    yaml::EmitOmitEmpty(out, "secondary", p.Colors.Secondary);
    yaml::EmitOmitEmpty(out, "accent1", p.Colors.Accent1);
    yaml::EmitOmitEmpty(out, "accent2", p.Colors.Accent2);
    out << YAML::EndMap;
  }
  yaml::EmitOmitEmpty(out, "action_verb", p.ActionVerb);
  yaml::EmitOmitEmpty(out, "done_verb", p.DoneVerb);
  yaml::EmitOmitEmpty(out, "markdown_code", p.MarkdownCode);
  yaml::EmitOmitEmpty(out, "syntax_theme", p.SyntaxTheme);
  out << YAML::EndMap;
}

void MCPServers(YAML::Emitter& out, const std::map<std::string, MCPServerConfig>& m) {
  if (m.empty()) return;
  yaml::EmitKey(out, "mcp_servers");
  out << YAML::BeginMap;
  for (const auto& [name, s] : m) {
    // Server names are free text like profile names.
    yaml::EmitTextKey(out, name);
    out << YAML::BeginMap;
    yaml::EmitOmitEmpty(out, "type", s.Type);
    yaml::EmitOmitEmpty(out, "command", s.Command);
    yaml::EmitOmitEmpty(out, "args", s.Args);
    yaml::EmitOmitEmpty(out, "env", s.Env);
    yaml::EmitOmitEmpty(out, "url", s.URL);
    // Zero stands for the default time-out and is left out.
    yaml::EmitOmitEmpty(out, "call_timeout", s.CallTimeout);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
}

// Writes one event's hooks as a list under the given key, keeping their order. An empty list gets
// no key at all.
void HookList(YAML::Emitter& out, std::string_view key, const std::vector<HookEntry>& hooks) {
  if (hooks.empty()) return;
  yaml::EmitKey(out, key);
  out << YAML::BeginSeq;
  for (const auto& h : hooks) {
    out << YAML::BeginMap;
    yaml::EmitOmitEmpty(out, "matcher", h.Matcher);
    // Written without the empty test, so a list item is never an empty map: a hook without a
    // matcher becomes "- command: ...".
    yaml::Emit(out, "command", h.Command);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

void Hooks(YAML::Emitter& out, const HooksConfig& h) {
  // Past this test at least one of the three lists has an entry, so the map below is not empty.
  if (h == HooksConfig{}) return;
  yaml::EmitKey(out, "hooks");
  out << YAML::BeginMap;
  HookList(out, "PreToolUse", h.PreToolUse);
  HookList(out, "PostToolUse", h.PostToolUse);
  HookList(out, "UserPromptSubmit", h.UserPromptSubmit);
  out << YAML::EndMap;
}

void Compaction(YAML::Emitter& out, const CompactionConfig& c) {
  if (c == CompactionConfig{}) return;
  yaml::EmitKey(out, "compaction");
  out << YAML::BeginMap;
  // 0 means the default chosen at run time, so a threshold left at 0 gets no key and keeps
  // following that choice after a reload.
  yaml::EmitOmitEmpty(out, "soft_threshold", c.SoftThreshold);
  yaml::EmitOmitEmpty(out, "hard_threshold", c.HardThreshold);
  yaml::EmitOmitEmpty(out, "abort_threshold", c.AbortThreshold);
  out << YAML::EndMap;
}

void CacheMiss(YAML::Emitter& out, const CacheMissConfig& c) {
  if (c == CacheMissConfig{}) return;
  yaml::EmitKey(out, "cache_miss");
  out << YAML::BeginMap;
  // Written as duration text: two and a half minutes become 2m30s.
  yaml::EmitOmitEmpty(out, "idle_threshold", c.IdleThreshold);
  yaml::EmitOmitEmpty(out, "notify_on_model_switch", c.NotifyOnModelSwitch);
  yaml::EmitOmitEmpty(out, "noise_floor_tokens", c.NoiseFloorTokens);
  yaml::EmitOmitEmpty(out, "notice_tokens", c.NoticeTokens);
  yaml::EmitOmitEmpty(out, "notice_cost_usd", c.NoticeCostUSD);
  yaml::EmitOmitEmpty(out, "require_cache_activity", c.RequireCacheActivity);
  out << YAML::EndMap;
}

void Sandbox(YAML::Emitter& out, const SandboxConfig& s) {
  if (s == SandboxConfig{}) return;
  yaml::EmitKey(out, "sandbox");
  out << YAML::BeginMap;
  yaml::EmitOmitEmpty(out, "directory", s.Directory);
  yaml::EmitOmitEmpty(out, "read_only_paths", s.ReadOnlyPaths);
  yaml::EmitOmitEmpty(out, "environment", s.Environment);
  yaml::EmitOmitEmpty(out, "max_memory", s.MaxMemory);
  yaml::EmitOmitEmpty(out, "max_processes", s.MaxProcesses);
  yaml::EmitOmitEmpty(out, "max_disk", s.MaxDisk);
  yaml::EmitOmitEmpty(out, "max_cpu", s.MaxCPU);
  out << YAML::EndMap;
}

// ---- reading ----

using yaml::Reader;

// The provider settings' keys of v, decoded by the provider package; their errors name the key
// alone.
void Provider(Reader& r, const YAML::Node& v, provider::Config& cfg) {
  // A failure is recorded in r and not returned, so the caller goes on with the remaining keys.
  if (auto st = provider::DecodeConfigYAML(v, cfg); !st) r.Fail(st.error());
}

// Reads provider settings nested under a key. A missing or null key leaves cfg as it was, which
// keeps the caller's defaults.
void ProviderKey(Reader& r, std::string_view key, provider::Config& cfg) {
  YAML::Node v = r.Find(key);
  if (!v.IsDefined() || v.IsNull()) return;
  Provider(r, v, cfg);
}

// Reads one event's hook list; the first parameter tells it apart from the writer of the same
// name. A missing key leaves the field alone, while a present list replaces it as a whole and is
// not appended.
void Hooks(Reader& r, std::string_view key, std::vector<HookEntry>& field) {
  YAML::Node v = r.Find(key);
  if (!v.IsDefined()) return;
  // An explicit null empties the list, unlike a missing key. This lets a file drop hooks that the
  // record already holds.
  if (v.IsNull()) return field.clear();
  // The field keeps its old hooks when the value is no list.
  if (!v.IsSequence()) return r.Fail(v, key, "a list");
  // Collected apart from the field, so old and new hooks do not mix.
  std::vector<HookEntry> out;
  for (const auto& e : v) {
    if (!e.IsMap()) {
      // A bad entry is reported and skipped; the good ones after it are still read.
      r.Fail(e, key, "a mapping");
      continue;
    }
    HookEntry h;
    // The nested reader gets the path of the list as a prefix, so an error inside a hook names the
    // key together with its parents.
    Reader sub = r.Nested(e, r.Path(key) + ".");
    sub.Text("matcher", h.Matcher);
    sub.Text("command", h.Command);
    // An entry lacking one of the two keys is kept with an empty text for it.
    out.push_back(std::move(h));
  }
  field = std::move(out);
}

}  // namespace

// Writes the whole record as one YAML map, with the keys in the order of the fields in Config. The
// output is meant to load back into an equal record when decoded into an empty Config.
std::string ConfigToYAML(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  yaml::EmitOmitEmpty(out, "includes", cfg.Includes);
  // Written without a test for emptiness, so the provider key is present even for an empty record.
  yaml::EmitKey(out, "provider");
  ProviderMap(out, cfg.Provider);
  yaml::EmitOmitEmpty(out, "default_model", cfg.DefaultModel);
  if (!cfg.SavedProviders.empty()) {
    yaml::EmitKey(out, "saved_providers");
    out << YAML::BeginMap;
    // A std::map iterates in key order, so the same record gives the same text whatever the order
    // of insertion.
    for (const auto& [name, p] : cfg.SavedProviders) {
      yaml::EmitTextKey(out, name);
      ProviderMap(out, p);
    }
    out << YAML::EndMap;
  }
  Tools(out, cfg.Tools);
  Profiles(out, cfg.SubagentProfiles);
  Session(out, cfg.Session);
  Notifications(out, cfg.Notifications);
  Palette(out, cfg.Palette);
  // Plain values need no helper: EmitOmitEmpty drops the key when the text is empty, the flag
  // false, the number 0 or the switch unset.
  yaml::EmitOmitEmpty(out, "style", cfg.Style);
  yaml::EmitOmitEmpty(out, "language", cfg.Language);
  yaml::EmitOmitEmpty(out, "vim_mode", cfg.VimMode);
  yaml::EmitOmitEmpty(out, "save_tokens", cfg.SaveTokens);
  yaml::EmitOmitEmpty(out, "refresh_models_on_startup", cfg.RefreshModelsOnStartup);
  yaml::EmitOmitEmpty(out, "enable_updates", cfg.EnableUpdates);
  yaml::EmitOmitEmpty(out, "async_updates", cfg.AsyncUpdates);
  yaml::EmitOmitEmpty(out, "compress_commands", cfg.CompressCommands);
  MCPServers(out, cfg.MCPServers);
  Hooks(out, cfg.Hooks);
  Compaction(out, cfg.Compaction);
  CacheMiss(out, cfg.CacheMiss);
  yaml::EmitOmitEmpty(out, "no_include_thinking", cfg.NoIncludeThinking);
  yaml::EmitOmitEmpty(out, "thinking_staleness", cfg.ThinkingStaleness);
  Sandbox(out, cfg.Sandbox);
  out << YAML::EndMap;
  std::string text = out.c_str();
  // The emitter's text ends right after the last value; this closes the final line.
  text += '\n';
  return text;
}

// Fills cfg from a parsed document, key by key. On an error cfg can already hold the values that
// were readable, so a caller that needs all or nothing should decode into a copy. The calls into
// yaml-cpp may throw; DecodeConfigText catches that, a direct caller has to do so itself.
base::Status DecodeConfig(const YAML::Node& root, Config& cfg) {
  // An empty document is valid and changes nothing.
  if (!root.IsDefined() || root.IsNull()) return base::Ok();
  if (!root.IsMap()) {
    return base::Fail(
        base::Error(fmt::format("line {}: config must be a mapping", root.Mark().line + 1),
                    base::ErrorKind::Invalid));
  }
  // One reader serves the whole document; errors noted in the sections below surface together at
  // Finish().
  Reader r(root);
  r.List("includes", cfg.Includes);
  ProviderKey(r, "provider", cfg.Provider);
  r.Text("default_model", cfg.DefaultModel);
  // Entries are merged into the map by name: one already in cfg stays unless the text mentions it.
  r.RecordMap("saved_providers", cfg.SavedProviders,
              [](Reader& sub, const YAML::Node& n, provider::Config& p) { Provider(sub, n, p); });
  // Inside a section the reader adds the section's name to its errors, so a bad depth is reported
  // as tools.max_delegate_depth.
  r.Section("tools", [&](Reader& t) {
    t.List("auto_approve", cfg.Tools.AutoApprove);
    // Number also reads booleans; the last argument is the wording for what was expected, used in
    // the error.
    t.Number("dangerous_auto_approve_all", cfg.Tools.DangerousAutoApproveAll, "a boolean");
    t.List("allowed_paths", cfg.Tools.AllowedPaths);
    t.Number("sandbox_shell", cfg.Tools.SandboxShell, "a boolean");
    t.Number("max_delegate_depth", cfg.Tools.MaxDelegateDepth, "an integer");
    t.Number("subagent_limit", cfg.Tools.SubagentLimit, "an integer");
  });
  r.RecordMap("subagent_profiles", cfg.SubagentProfiles,
              [](Reader& sub, const YAML::Node& n, SubagentProfile& p) {
                // The provider decoder sees the profile's whole map, which also holds the two keys
                // read below, so it must accept keys it does not know.
                Provider(sub, n, p.ProviderConfig);
                sub.Text("provider", p.Provider);
                sub.Text("reasoning_effort", p.ReasoningEffort);
              });
  r.Section("session", [&](Reader& s) {
    s.Text("directory", cfg.Session.Directory);
    s.Text("default_workspace_root", cfg.Session.DefaultWorkspaceRoot);
    s.List("workspace_roots", cfg.Session.WorkspaceRoots);
  });
  r.Section("notifications", [&](Reader& n) {
    // OptBool keeps the difference between a missing switch and false, which the accessors need:
    // an unset turn_complete follows enabled, an explicit one does not.
    n.OptBool("enabled", cfg.Notifications.Enabled);
    n.OptBool("turn_complete", cfg.Notifications.TurnComplete);
    n.OptBool("permission_request", cfg.Notifications.PermissionRequest);
    n.OptBool("sound", cfg.Notifications.Sound);
  });
  r.Section("palette", [&](Reader& p) {
    auto& pal = cfg.Palette;
    p.Text("preset", pal.Preset);
    // A section within a section: the colors are looked up in the palette's own map.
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
                // Values such as "true" have to arrive as text here, since they become environment
                // variables.
                sub.StringMap("env", s.Env);
                sub.Text("url", s.URL);
                sub.Duration("call_timeout", s.CallTimeout);
              });
  // The keys match the JSON form of the hooks, capitals included.
  r.Section("hooks", [&](Reader& h) {
    Hooks(h, "PreToolUse", cfg.Hooks.PreToolUse);
    Hooks(h, "PostToolUse", cfg.Hooks.PostToolUse);
    Hooks(h, "UserPromptSubmit", cfg.Hooks.UserPromptSubmit);
  });
  r.Section("compaction", [&](Reader& c) {
    // No range is checked here; 0 or a negative number later selects the default threshold.
    c.Number("soft_threshold", cfg.Compaction.SoftThreshold, "an integer");
    c.Number("hard_threshold", cfg.Compaction.HardThreshold, "an integer");
    c.Number("abort_threshold", cfg.Compaction.AbortThreshold, "an integer");
  });
  r.Section("cache_miss", [&](Reader& c) {
    auto& cm = cfg.CacheMiss;
    // Uses a different reader method from call_timeout above, so do not assume that the two keys
    // accept the same notations.
    c.DurationOrNanoseconds("idle_threshold", cm.IdleThreshold);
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
  // Succeeds when no error was recorded by any of the calls above, nested sections included.
  return r.Finish();
}

// Reads a whole document in a fixed order: encoding, NUL bytes, syntax, then values. A failure in
// the first three leaves cfg untouched, while a failure among the values can leave it partly
// filled.
base::Status DecodeConfigText(std::string_view text, Config& cfg) {
  // YAML is UTF-8 text: bytes that are not would be read into values and written back in a form
  // that no longer loads, so a later save would leave a file the program cannot read.
  if (!base::ValidUTF8(text)) {
    return base::Fail(base::Error("yaml: the text is not valid UTF-8", base::ErrorKind::Invalid));
  }
  // YAML text holds no NUL; the reader turns one into a byte that is not UTF-8.
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error("yaml: the text holds a NUL byte", base::ErrorKind::Invalid));
  }
  // Syntax errors and nesting that is too deep come back as an error here, before cfg is involved.
  auto root = yaml::Load(text);
  if (!root) return base::Fail(root.error());
  // Parsing is done, but reading nodes can still throw. The handlers turn that into a Status, so
  // callers have one way to see a failure.
  try {
    return DecodeConfig(*root, cfg);
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception, so its handler has to come first to be reached.
    return base::Fail(yaml::LoadError(e));
  } catch (const std::exception& e) {
    return base::Fail(base::Error(fmt::format("yaml: {}", e.what()), base::ErrorKind::Invalid));
  }
}

}  // namespace lumect::config
