/*
 * Computes the values the program works with from a configuration record whose fields may be
 * unset. Compaction thresholds share one table lookup, and the built-in defaults are filled in at
 * one place. A sub-agent's provider settings start as a copy of the parent's, lose what must not
 * travel to another endpoint and are then overlaid by mergeProvider. Hooks also convert to and
 * from JSON here.
 */
#include "config/config.h"

#include <algorithm>

namespace lumect::config {

bool ToolsConfig::IsToolAutoApproved(std::string_view toolName) const {
  return std::find(AutoApprove.begin(), AutoApprove.end(), toolName) != AutoApprove.end();
}

void to_json(base::Json& j, const HookEntry& h) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "matcher", h.Matcher);
  // Written even when empty, so a hook object keeps its command key.
  base::Put(j, "command", h.Command);
}

base::Status from_json(const base::Json& j, HookEntry& h) {
  base::Decoder d(j);
  d.Get("matcher", h.Matcher).Get("command", h.Command);
  return d.Finish();
}

void to_json(base::Json& j, const HooksConfig& h) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "PreToolUse", h.PreToolUse);
  base::PutOmitEmpty(j, "PostToolUse", h.PostToolUse);
  base::PutOmitEmpty(j, "UserPromptSubmit", h.UserPromptSubmit);
}

base::Status from_json(const base::Json& j, HooksConfig& h) {
  base::Decoder d(j);
  d.Get("PreToolUse", h.PreToolUse)
      .Get("PostToolUse", h.PostToolUse)
      .Get("UserPromptSubmit", h.UserPromptSubmit);
  return d.Finish();
}

bool isLongContext(int64_t contextTokens) {
  // 100000 tokens still count as short; 100001 is the first long count.
  return contextTokens > kLongContextTokens;
}

namespace {

// Defaults per column: short, short with save-data, long, long with save-data.
struct ThresholdDefaults {
  int shortPlain, shortSave, longPlain, longSave;
};

// A setting above 0 wins over the table. Otherwise 100001 tokens with save-data pick the last
// column, 50 for the soft threshold, where 100000 tokens would pick 70.
int Effective(int configured, const ThresholdDefaults& d, bool saveData, int64_t tokens) {
  if (configured > 0) return configured;
  if (isLongContext(tokens)) return saveData ? d.longSave : d.longPlain;
  return saveData ? d.shortSave : d.shortPlain;
}

// Drops trailing slashes, however many there are. The result is a view into the caller's text and
// must not outlive it.
std::string_view trimSlash(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

int CompactionConfig::EffectiveSoft(bool saveData, int64_t contextTokens) const {
  return Effective(SoftThreshold, {90, 70, 70, 50}, saveData, contextTokens);
}
int CompactionConfig::EffectiveHard(bool saveData, int64_t contextTokens) const {
  return Effective(HardThreshold, {95, 75, 80, 60}, saveData, contextTokens);
}
int CompactionConfig::EffectiveAbort(bool saveData, int64_t contextTokens) const {
  return Effective(AbortThreshold, {97, 77, 85, 65}, saveData, contextTokens);
}

std::chrono::nanoseconds CacheMissConfig::EffectiveIdleThreshold() const {
  if (IdleThreshold.count() > 0) return IdleThreshold;
  return kDefaultIdleThreshold;
}

Config DefaultConfig() {
  Config c;
  c.Provider.Type = kDefaultProviderType;
  c.Provider.ModelID = kDefaultModelID;
  c.Provider.EnableStreaming = true;
  c.Provider.MaxRetries = 3;
  c.Provider.MaxRetriesTransient = 3;
  c.Style = kDefaultStyle;
  c.SaveTokens = true;
  c.CacheMiss.IdleThreshold = kDefaultIdleThreshold;
  c.CacheMiss.NotifyOnModelSwitch = true;
  // This number and the two below repeat the fallbacks in the CacheMissConfig accessors; change
  // both places together.
  c.CacheMiss.NoiseFloorTokens = 1024;
  c.CacheMiss.NoticeTokens = 20000;
  c.CacheMiss.NoticeCostUSD = 0.1;
  c.CacheMiss.RequireCacheActivity = true;
  c.ThinkingStaleness = 3;
  SubagentProfile luna;
  luna.Provider = "codex";
  luna.ProviderConfig.ModelID = "gpt-5.6-luna";
  luna.ReasoningEffort = "low";
  c.SubagentProfiles["luna"] = std::move(luna);
  return c;
}

void mergeProvider(provider::Config& target, const provider::Config& overlay) {
  auto text = [](std::string& t, const std::string& o) {
    // Empty means not set, so an overlay cannot clear a text of the target.
    if (!o.empty()) t = o;
  };
  text(target.Type, overlay.Type);
  text(target.DisplayName, overlay.DisplayName);
  text(target.BaseURL, overlay.BaseURL);
  text(target.APIKey, overlay.APIKey);
  text(target.ModelID, overlay.ModelID);
  text(target.Region, overlay.Region);
  if (overlay.MaxTokens) target.MaxTokens = overlay.MaxTokens;
  // The test asks for presence, not truth: an overlay temperature of 0.0 replaces the target's.
  if (overlay.Temperature) target.Temperature = overlay.Temperature;
  if (overlay.TopP) target.TopP = overlay.TopP;
  if (overlay.TopK) target.TopK = overlay.TopK;
  if (!overlay.Stop.empty()) target.Stop = overlay.Stop;
  if (overlay.EnableThinking) target.EnableThinking = overlay.EnableThinking;
  if (overlay.EnableStreaming) target.EnableStreaming = overlay.EnableStreaming;
  if (overlay.EnableMultiTools) target.EnableMultiTools = true;
  if (overlay.MaxRetries > 0) target.MaxRetries = overlay.MaxRetries;
  if (overlay.MaxRetriesTransient > 0) target.MaxRetriesTransient = overlay.MaxRetriesTransient;
  if (overlay.HTTPTimeout.count() > 0) target.HTTPTimeout = overlay.HTTPTimeout;
  if (overlay.GzipRequests) target.GzipRequests = overlay.GzipRequests;
  // Replaces the whole value under a key; nested objects are not merged.
  for (const auto& [k, v] : overlay.ExtraBody) target.ExtraBody[k] = v;
}

provider::Config SubagentProfile::Resolve(const provider::Config& parent) const {
  // A value copy: the stop list and the extra body are the copy's own.
  provider::Config out = parent;
  // The Provider field takes precedence over the type in the inline settings.
  const std::string& target = !Provider.empty() ? Provider : ProviderConfig.Type;
  if (!target.empty() && target != parent.Type) {
    out.APIKey.clear();
    out.BaseURL.clear();
    out.DisplayName.clear();
  }
  // The parent's key belongs to the parent's endpoint: a profile that sends its requests
  // elsewhere without a key of its own gets none.
  if (!ProviderConfig.BaseURL.empty() &&
      trimSlash(ProviderConfig.BaseURL) != trimSlash(out.BaseURL)) {
    out.APIKey.clear();
  }
  // Must come after the clearing above, which would otherwise erase the profile's own key and
  // address.
  mergeProvider(out, ProviderConfig);
  // The merge may have copied a different type from the inline settings, so the chosen one is set
  // again.
  if (!target.empty()) out.Type = target;
  if (!ReasoningEffort.empty()) {
    if (out.Type == "codex") {
      // For codex the effort goes into an object under "reasoning"; a flat key inherited from the
      // parent is removed so that the two forms never stand side by side.
      out.ExtraBody.erase("reasoning_effort");
      out.ExtraBody["reasoning"] = base::Json{{"effort", ReasoningEffort}};
    } else {
      out.ExtraBody["reasoning_effort"] = ReasoningEffort;
    }
  }
  return out;
}

}  // namespace lumect::config
