// The whole configuration as one record: the active provider, saved providers, tool and sub-agent
// settings, appearance, notifications, extension servers, hooks and context-management thresholds.
// Its YAML form (config.yaml) is in config_yaml.h, loading and saving in load.h.
//
// Optional switches are tri-state (std::optional<bool>: unset, true, false) and the accessors give
// the effective values. Numbers and durations use 0 (or anything not above 0) for "not set".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/config.h"

namespace lumect::config {

struct ToolsConfig {
  std::vector<std::string> AutoApprove;  // tool names approved without asking
  bool DangerousAutoApproveAll = false;
  std::vector<std::string> AllowedPaths;  // empty: no restriction
  bool SandboxShell = false;
  int MaxDelegateDepth = 0;
  int SubagentLimit = 0;

  // True when the name equals an entry of AutoApprove exactly.
  bool IsToolAutoApproved(std::string_view toolName) const;
  bool operator==(const ToolsConfig&) const = default;
};

// A named sub-agent profile: provider settings written inline (at the profile's own level), the
// provider type it switches to and a reasoning effort.
struct SubagentProfile {
  provider::Config ProviderConfig;
  std::string Provider;
  std::string ReasoningEffort;

  // The provider settings of a sub-agent started with this profile under the parent's settings.
  // Never changes the parent.
  provider::Config Resolve(const provider::Config& parent) const;
  bool operator==(const SubagentProfile&) const = default;
};

struct SessionConfig {
  std::string Directory;
  std::string DefaultWorkspaceRoot;
  std::vector<std::string> WorkspaceRoots;
  bool operator==(const SessionConfig&) const = default;
};

struct NotificationConfig {
  std::optional<bool> Enabled;
  std::optional<bool> TurnComplete;
  std::optional<bool> PermissionRequest;
  std::optional<bool> Sound;

  bool IsEnabled() const { return Enabled.value_or(true); }
  bool IsTurnCompleteEnabled() const { return TurnComplete.value_or(IsEnabled()); }
  bool IsPermissionRequestEnabled() const { return PermissionRequest.value_or(IsEnabled()); }
  // Does not follow Enabled.
  bool IsSoundEnabled() const { return Sound.value_or(true); }
  bool operator==(const NotificationConfig&) const = default;
};

struct PaletteColorsConfig {
  std::string Primary;
  std::string Secondary;
  std::string Accent1;
  std::string Accent2;

  bool IsEmpty() const {
    return Primary.empty() && Secondary.empty() && Accent1.empty() && Accent2.empty();
  }
  bool operator==(const PaletteColorsConfig&) const = default;
};

struct PaletteConfig {
  std::string Preset;
  PaletteColorsConfig Colors;
  std::string ActionVerb;
  std::string DoneVerb;
  std::string MarkdownCode;
  std::string SyntaxTheme;
  bool operator==(const PaletteConfig&) const = default;
};

struct MCPServerConfig {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  // The longest one tool call may take; zero: the default (mcp::kDefaultCallTimeout).
  std::chrono::nanoseconds CallTimeout{0};
  bool operator==(const MCPServerConfig&) const = default;
};

// One shell hook; its JSON form uses the same keys as YAML ("matcher" omitted when empty).
struct HookEntry {
  std::string Matcher;
  std::string Command;
  bool operator==(const HookEntry&) const = default;
};
void to_json(base::Json& j, const HookEntry& h);
base::Status from_json(const base::Json& j, HookEntry& h);

struct HooksConfig {
  std::vector<HookEntry> PreToolUse;
  std::vector<HookEntry> PostToolUse;
  std::vector<HookEntry> UserPromptSubmit;
  bool operator==(const HooksConfig&) const = default;
};
// Keys PreToolUse, PostToolUse, UserPromptSubmit, each omitted when empty.
void to_json(base::Json& j, const HooksConfig& h);
base::Status from_json(const base::Json& j, HooksConfig& h);

// More than this many context tokens counts as a long context for the compaction defaults.
inline constexpr int64_t kLongContextTokens = 100000;
bool isLongContext(int64_t contextTokens);

// Thresholds in percent of the context window; 0 or less picks the default for the session's
// save-data switch and the tokens the conversation holds now.
struct CompactionConfig {
  int SoftThreshold = 0;
  int HardThreshold = 0;
  int AbortThreshold = 0;

  int EffectiveSoft(bool saveData, int64_t contextTokens) const;
  int EffectiveHard(bool saveData, int64_t contextTokens) const;
  int EffectiveAbort(bool saveData, int64_t contextTokens) const;
  bool operator==(const CompactionConfig&) const = default;
};

struct CacheMissConfig {
  std::chrono::nanoseconds IdleThreshold{0};
  std::optional<bool> NotifyOnModelSwitch;
  int64_t NoiseFloorTokens = 0;
  int64_t NoticeTokens = 0;
  double NoticeCostUSD = 0;
  std::optional<bool> RequireCacheActivity;

  std::chrono::nanoseconds EffectiveIdleThreshold() const;
  bool EffectiveNotifyOnModelSwitch() const { return NotifyOnModelSwitch.value_or(true); }
  int64_t EffectiveNoiseFloorTokens() const {
    return NoiseFloorTokens > 0 ? NoiseFloorTokens : 1024;
  }
  int64_t EffectiveNoticeTokens() const { return NoticeTokens > 0 ? NoticeTokens : 20000; }
  double EffectiveNoticeCostUSD() const { return NoticeCostUSD > 0 ? NoticeCostUSD : 0.1; }
  bool EffectiveRequireCacheActivity() const { return RequireCacheActivity.value_or(true); }
  bool operator==(const CacheMissConfig&) const = default;
};

struct SandboxConfig {
  std::string Directory;
  std::vector<std::string> ReadOnlyPaths;
  std::map<std::string, std::string> Environment;
  std::string MaxMemory;
  int MaxProcesses = 0;
  std::string MaxDisk;
  int MaxCPU = 0;
  bool operator==(const SandboxConfig&) const = default;
};

// Fields in the order their keys are written to config.yaml.
struct Config {
  std::vector<std::string> Includes;
  provider::Config Provider;
  std::string DefaultModel;
  std::map<std::string, provider::Config> SavedProviders;
  ToolsConfig Tools;
  std::map<std::string, SubagentProfile> SubagentProfiles;
  SessionConfig Session;
  NotificationConfig Notifications;
  PaletteConfig Palette;
  std::string Style;  // loaded, merged and saved; nothing acts on it
  std::string Language;
  bool VimMode = false;
  std::optional<bool> SaveTokens;
  std::optional<bool> RefreshModelsOnStartup;
  std::optional<bool> EnableUpdates;
  std::optional<bool> AsyncUpdates;
  std::optional<bool> CompressCommands;
  std::map<std::string, MCPServerConfig> MCPServers;
  HooksConfig Hooks;
  CompactionConfig Compaction;
  CacheMissConfig CacheMiss;
  bool NoIncludeThinking = false;
  int ThinkingStaleness = 0;
  SandboxConfig Sandbox;

  bool ModelRefreshOnStartupEnabled() const { return RefreshModelsOnStartup.value_or(true); }
  bool UpdatesEnabled() const { return EnableUpdates.value_or(true); }
  bool UpdatesAsync() const { return AsyncUpdates.value_or(true); }
  bool SaveTokensEnabled() const { return SaveTokens.value_or(true); }
  bool CompressCommandsEnabled() const { return CompressCommands.value_or(false); }
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kDefaultProviderType = "anthropic";
inline constexpr std::string_view kDefaultModelID = "claude-opus-4-6-20250626";
inline constexpr std::string_view kDefaultStyle = "vertical_compact";
inline constexpr std::chrono::minutes kDefaultIdleThreshold{5};

// The built-in defaults (everything else empty, absent or 0).
Config DefaultConfig();

// Copies each set field of the overlay onto the target: texts when not empty; max_tokens,
// temperature, top_p, top_k, enable_thinking, enable_streaming and gzip_requests when present;
// stop when not empty; enable_multi_tools only when true; retries and the HTTP time-out when above
// 0; extra_body entries one by one. reasoning_levels, model_context_window and the save-data
// switch are never merged.
void mergeProvider(provider::Config& target, const provider::Config& overlay);

}  // namespace lumect::config
