#include "tools/configure_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config_yaml.h"
#include "config/load.h"
#include "config/paths.h"
#include "provider/provider.h"
#include "provider/registry.h"
#include "provider/stream.h"

namespace lumect::tools {

namespace {

const base::ContextKey<provider::Config> activeProviderKey;

bool IsLocalProvider(std::string_view name) {
  return name == "ollama" || name == "vllm" || name == "sglang";
}

std::string PresetList() {
  auto names = provider::PresetNames();
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

bool IsPreset(std::string_view name) {
  auto names = provider::PresetNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsKnownReasoningName(std::string_view n) {
  for (std::string_view k : {"kelp", "kelpmoor", "openrouter", "openrouter(free)", "codex",
                             "openai", "vllm", "ollama", "sglang", "bedrock", "anthropic"}) {
    if (n == k) return true;
  }
  return false;
}

// The configuration file's own record: no defaults, includes, credentials or environment
// overrides, so that a change never writes a key that came from elsewhere into config.yaml.
// Where default_model is set, the provider section is replaced by what it resolves to from the
// file alone, since that is what the next Load makes active.
base::Result<config::Config> LoadFileRecord() {
  config::Config cfg;
  auto text = base::ReadRegularFile(config::ConfigFilePath(), config::kMaxConfigFileBytes);
  if (!text) {
    if (!base::Is(text.error(), base::ErrorKind::NotFound)) return base::Fail(text.error());
  } else if (auto st = config::DecodeConfigText(*text, cfg); !st) {
    return base::Fail(base::Wrap(st.error(), "parsing config"));
  }
  provider::Config p = config::DefaultConfig().Provider;
  if (!cfg.Provider.Type.empty() && cfg.Provider.Type != p.Type) {
    p = cfg.Provider;
  } else {
    config::mergeProvider(p, cfg.Provider);
  }
  cfg.Provider = std::move(p);
  if (!cfg.DefaultModel.empty()) {
    cfg.Provider = provider::ResolveModelRef(cfg.DefaultModel, cfg.SavedProviders, cfg.Provider);
  }
  return cfg;
}

// Keeps default_model pointing at the provider section, so the change takes effect at the next
// Load instead of being overridden by an older reference.
void SyncDefaultModel(config::Config& cfg) {
  if (cfg.DefaultModel.empty()) return;
  const std::string name = cfg.Provider.EffectiveName();
  cfg.DefaultModel =
      cfg.Provider.ModelID.empty() ? name : provider::ModelKey(name, cfg.Provider.ModelID);
}

base::Status SaveFileRecord(config::Config cfg) {
  SyncDefaultModel(cfg);
  return config::Save(cfg);
}

std::string EffortOf(const provider::Config& p) {
  auto it = p.ExtraBody.find("reasoning");
  if (it != p.ExtraBody.end()) {
    if (it->second.is_object()) {
      auto e = it->second.find("effort");
      if (e != it->second.end() && e->is_string()) return e->get<std::string>();
      return "";
    }
  }
  auto flat = p.ExtraBody.find("reasoning_effort");
  if (flat != p.ExtraBody.end() && flat->second.is_string()) return flat->second.get<std::string>();
  return "";
}

void DescribeProvider(std::string& out, const provider::Config& p) {
  out += fmt::format("  provider: {}\n", p.EffectiveName());
  out += fmt::format("  model:    {}\n", p.ModelID);
  if (!p.BaseURL.empty()) out += fmt::format("  base_url: {}\n", p.BaseURL);
  if (p.Type == "codex") {
    out += "  authentication: Codex ChatGPT sign-in (no API key required)\n";
  } else {
    out += p.APIKey.empty() ? "  api_key:  not set\n" : "  api_key:  set\n";
  }
  if (std::string effort = EffortOf(p); !effort.empty()) {
    out += fmt::format("  reasoning: {}\n", effort);
  }
}

std::string StatusText(const base::Context& ctx) {
  const provider::Config* active = ctx.Value(activeProviderKey);
  auto loaded = config::Load();
  if (!loaded && active == nullptr) {
    return fmt::format("Failed to load config: {}", loaded.error().Text());
  }
  config::Config cfg = loaded ? *loaded : config::Config{};
  std::string out = active != nullptr ? "Active session configuration (used for inference):\n"
                                      : "Saved configuration (active session unavailable):\n";
  DescribeProvider(out, active != nullptr ? *active : cfg.Provider);
  if (active != nullptr) {
    if (!loaded) {
      out += "\nSaved configuration unavailable.\n";
    } else {
      out += fmt::format(
          "\nSaved default (not necessarily the active session):\n  provider: {}\n  model:    {}\n",
          cfg.Provider.EffectiveName(), cfg.Provider.ModelID);
    }
  }
  if (!cfg.SavedProviders.empty()) {
    out += "\nSaved provider configs:";
    for (const auto& [name, sp] : cfg.SavedProviders) {
      out += fmt::format("\n  {}: model={} ({})", name, sp.ModelID,
                         sp.APIKey.empty() ? "no key" : "key set");
    }
  }
  out += fmt::format("\n\nAvailable providers: {}", PresetList());
  return out;
}

std::string SetProvider(std::string_view value) {
  const std::string name = base::AsciiLower(base::TrimSpace(value));
  if (name.empty()) {
    return fmt::format("Provider name is required.\n\nAvailable providers: {}", PresetList());
  }
  auto preset = provider::Preset(name);
  if (!IsPreset(name) || !preset) {
    return fmt::format("Unknown provider {}.\n\nAvailable providers: {}", base::Quote(name),
                       PresetList());
  }
  auto loaded = LoadFileRecord();
  if (!loaded) return fmt::format("Failed to load config: {}", loaded.error().Text());
  config::Config cfg = std::move(*loaded);
  const std::string current = cfg.Provider.EffectiveName();
  if (!current.empty() && current != name) cfg.SavedProviders[current] = cfg.Provider;
  std::string msg;
  if (auto it = cfg.SavedProviders.find(name); it != cfg.SavedProviders.end()) {
    cfg.Provider = it->second;
    msg = fmt::format("Provider switched to {} (restored saved config: model {}).\nSaved to {}",
                      name, it->second.ModelID, config::ConfigFilePath());
  } else {
    provider::Config& p = cfg.Provider;
    p.Type = name;
    p.DisplayName = name;
    p.BaseURL = preset->BaseURL;
    p.ModelID = preset->ModelID;
    // Re-selecting the current provider must not throw its key away.
    if (current != name) p.APIKey.clear();
    if (preset->EnableThinking) p.EnableThinking = preset->EnableThinking;
    if (!preset->ExtraBody.empty()) p.ExtraBody = preset->ExtraBody;
    msg = fmt::format("Provider set to {} (model: {}).\nSaved to {}", name, p.ModelID,
                      config::ConfigFilePath());
  }
  if (auto st = SaveFileRecord(cfg); !st) {
    msg = fmt::format("Failed to save config: {}", st.error().Text());
  }
  if (cfg.Provider.APIKey.empty() && !IsLocalProvider(name)) {
    msg += "\n\nWARNING: No API key set. Run test_connection after setting a key to verify.";
  } else {
    msg += "\n\nRun test_connection to verify the configuration works before restarting.";
  }
  return msg;
}

std::string SetModel(std::string_view value) {
  const std::string model(base::TrimSpace(value));
  if (model.empty()) {
    return "Model ID is required (e.g. 'google/gemini-2.5-pro', 'anthropic/claude-sonnet-4').";
  }
  auto loaded = LoadFileRecord();
  if (!loaded) return fmt::format("Failed to load config: {}", loaded.error().Text());
  loaded->Provider.ModelID = model;
  if (auto st = SaveFileRecord(*loaded); !st) {
    return fmt::format("Failed to save config: {}", st.error().Text());
  }
  return fmt::format(
      "Model set to {}.\nSaved to {}\n\nRun test_connection to verify before restarting.", model,
      config::ConfigFilePath());
}

std::string SetAPIKey(std::string_view value) {
  const std::string key(base::TrimSpace(value));
  if (key.empty()) return "API key value is required.";
  auto loaded = LoadFileRecord();
  if (!loaded) return fmt::format("Failed to load config: {}", loaded.error().Text());
  loaded->Provider.APIKey = key;
  if (auto st = SaveFileRecord(*loaded); !st) {
    return fmt::format("Failed to save config: {}", st.error().Text());
  }
  return fmt::format("API key saved ({}) to {}\n\nRun test_connection to verify the key works.",
                     MaskAPIKey(key), config::ConfigFilePath());
}

SetReasoningOutcome SetReasoningIn(std::string_view value, config::Config& cfg,
                                   const provider::Config& settings) {
  const std::string effort = base::AsciiLower(base::TrimSpace(value));
  SetReasoningOutcome out;
  out.Settings = settings;  // ExtraBody is a value map: a deep copy
  provider::Config& work = out.Settings;
  const ReasoningInfo info = ReasoningInfoForProvider(work);
  const std::string name = work.EffectiveName();
  const std::string path = config::ConfigFilePath();
  auto save = [&](std::string okText) {
    // Only the reasoning entry of the saved provider these settings belong to changes: the
    // session's model, key or other choices never become the saved defaults this way.
    // A saved provider is named by its display name, else by its key in saved_providers; a
    // base URL counts only where both give one.
    auto same = [&](const provider::Config& saved, const std::string& key) {
      const std::string savedName =
          saved.DisplayName.empty() && !key.empty() ? key : saved.EffectiveName();
      if (saved.Type.empty() || saved.Type != work.Type) return false;
      // The same endpoint is the same provider, whatever it is called.
      if (!saved.BaseURL.empty() && saved.BaseURL == work.BaseURL) return true;
      return savedName == name &&
             (saved.BaseURL.empty() || work.BaseURL.empty() || saved.BaseURL == work.BaseURL);
    };
    provider::Config* target = same(cfg.Provider, "") ? &cfg.Provider : nullptr;
    for (auto& [key, saved] : cfg.SavedProviders) {
      if (target == nullptr && same(saved, key)) target = &saved;
    }
    if (target == nullptr) {
      out.Message = fmt::format(
          "Reasoning effort changed for this session only: no saved provider matches {}.", name);
      out.SessionOnly = true;
      return;
    }
    if (auto it = work.ExtraBody.find("reasoning"); it != work.ExtraBody.end()) {
      target->ExtraBody["reasoning"] = it->second;
    } else {
      target->ExtraBody.erase("reasoning");
    }
    if (auto st = SaveFileRecord(cfg); !st) {
      out.Message = fmt::format("Failed to save config: {}", st.error().Text());
    } else {
      out.Message = std::move(okText);
      out.Saved = true;
    }
  };
  if (effort.empty()) {
    if (!info.Supported) {
      out.Message = fmt::format("Reasoning effort is not supported by {}.\n\n{}", name, info.Note);
      return out;
    }
    if (!info.Levels.empty()) {
      out.Message = fmt::format("Set reasoning effort for {}.\n\nSupported levels: {}{}\nField: {}",
                                name, fmt::join(info.Levels, ", "),
                                work.Type == "codex" ? "" : " (or 'off' to disable)", info.Field);
    } else {
      out.Message = fmt::format(
          "Set reasoning effort for {}.\n\nCheck your provider's docs for supported levels. Use "
          "'off' to disable.\nField: {}",
          name, info.Field);
    }
    if (!info.Note.empty()) out.Message += "\n\nNote: " + info.Note;
    return out;
  }
  if (effort == "off") {
    if (work.Type == "codex") {
      out.Message =
          "Codex does not advertise an 'off' effort. Choose one of this model's supported "
          "reasoning levels.";
      return out;
    }
    work.ExtraBody.erase("reasoning");
    save(fmt::format("Reasoning effort disabled.\nSaved to {}", path));
    return out;
  }
  if (!info.Supported) {
    out.Message = fmt::format(
        "WARNING: Reasoning effort is not supported by {}.\n\n{}\n\nIf you still want to set it "
        "(e.g., you're using a proxy), re-run with the value after switching providers, or edit "
        "the config manually.",
        name, info.Note);
    return out;
  }
  if (!info.Levels.empty() &&
      std::find(info.Levels.begin(), info.Levels.end(), effort) == info.Levels.end()) {
    out.Message = fmt::format(
        "Unknown reasoning level {} for {}.\n\nKnown levels: {}\n\nIf your provider supports "
        "this level, you can edit the config manually at {}.\nOr check your provider's API docs "
        "for supported values.",
        base::Quote(effort), name, fmt::join(info.Levels, ", "), path);
    return out;
  }
  work.ExtraBody["reasoning"] = base::Json{{"effort", effort}};
  std::string ok = fmt::format("Reasoning effort set to {} for {}.\nSaved to {}",
                               base::Quote(effort), name, path);
  if (!info.Note.empty()) ok += "\n\nNote: " + info.Note;
  save(std::move(ok));
  return out;
}

std::string HintFor(const std::string& text) {
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("401") || has("Unauthorized")) return "The API key is invalid or expired.";
  if (has("403") || has("Forbidden")) {
    return "Access denied. The API key may not have permission for this model, or the model may "
           "not be available.";
  }
  if (has("404") || has("Not Found")) {
    return "The model or endpoint was not found. Check the model ID and base URL.";
  }
  if (has("429"))
    return "Rate limited. The key works but you've hit a rate limit — try again shortly.";
  if (has("connection refused")) return "Could not connect to the server. Check the base URL.";
  return "Check the API key, model ID, and base URL.";
}

std::string TestConnection(const base::Context& ctx) {
  auto loaded = config::Load();
  if (!loaded) return fmt::format("FAIL: could not load config: {}", loaded.error().Text());
  const provider::Config& p = loaded->Provider;
  // Codex signs in with its own credentials; local servers need no key.
  const bool keyless =
      p.Type == "codex" || IsLocalProvider(p.Type) || IsLocalProvider(p.DisplayName);
  if (p.APIKey.empty() && !keyless) {
    return "FAIL: no API key configured. Set one with set_api_key first.";
  }
  auto created = provider::New(p);
  if (!created) {
    return fmt::format(
        "FAIL: could not create provider: {}\n\nCheck that the provider type and base URL are "
        "correct.",
        created.error().Text());
  }
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  provider::Message m;
  m.Role = provider::kRoleUser;
  m.Content = "Say 'ok'.";
  std::optional<base::Error> failure;
  bool gotDelta = false;
  (*created)->StreamInference(tctx, {m}, {}).Run([&](provider::StreamItem item) {
    if (!item) {
      failure = item.error();
      return false;
    }
    if (item->Type == provider::KindMessageDelta) {
      gotDelta = true;
      return false;
    }
    return true;
  });
  cancel();
  if (failure) {
    const std::string text = failure->Text();
    return fmt::format("FAIL: {}\n\nHint: {}", text, HintFor(text));
  }
  if (!gotDelta) {
    return "FAIL: connection succeeded but no response was received. The model may be "
           "unavailable.";
  }
  return fmt::format(
      "OK: successfully connected to {} with model {}.\n\nRestart lumect for the new "
      "configuration to take effect.",
      p.EffectiveName(), p.ModelID);
}

}  // namespace

std::string MaskAPIKey(std::string_view key) {
  if (key.size() <= 8) return "****";
  return fmt::format("{}...{}", key.substr(0, 4), key.substr(key.size() - 4));
}

base::Context WithActiveProvider(const base::Context& ctx, provider::Config cfg) {
  return base::WithValue(ctx, activeProviderKey, std::move(cfg));
}

ReasoningInfo ProviderReasoningInfo(std::string_view rawName) {
  const std::string name = base::AsciiLower(rawName);
  if (name == "kelp" || name == "kelpmoor" || name == "openrouter" || name == "openrouter(free)") {
    return {true,
            {"xhigh", "high", "medium", "low", "minimal", "none"},
            "reasoning.effort",
            "OpenRouter-style reasoning. Note: OpenRouter ignores effort for Claude 4.6 (uses "
            "adaptive thinking)."};
  }
  if (name == "codex") {
    return {true, {}, "reasoning.effort", "Levels are supplied by the live Codex model catalog."};
  }
  if (name == "openai") {
    return {true,
            {"high", "medium", "low"},
            "reasoning_effort",
            "OpenAI reasoning effort. Supported levels vary by model; non-reasoning models ignore "
            "this setting."};
  }
  if (IsLocalProvider(name)) {
    return {false,
            {},
            "",
            "Local inference servers typically don't support reasoning effort parameters."};
  }
  if (name == "bedrock") {
    return {false,
            {},
            "",
            "Bedrock does not support reasoning effort. For Anthropic models on Bedrock, use "
            "enable_thinking."};
  }
  if (name == "anthropic") {
    return {false,
            {},
            "",
            "Anthropic uses extended thinking (budget_tokens), not reasoning effort levels. Use "
            "enable_thinking in config instead."};
  }
  return {true,
          {},
          "reasoning.effort",
          fmt::format("Provider {} is not in our known list. You can set any reasoning level, but "
                      "check your provider's API docs to confirm supported values.",
                      base::Quote(name))};
}

ReasoningInfo ReasoningInfoForProvider(const provider::Config& cfg) {
  if (cfg.Type == "codex") {
    ReasoningInfo info = ProviderReasoningInfo("codex");
    info.Supported = !cfg.ReasoningLevels.empty();
    info.Levels = cfg.ReasoningLevels;
    return info;
  }
  const std::string name = cfg.EffectiveName();
  if (!IsKnownReasoningName(base::AsciiLower(name)) && !cfg.Type.empty()) {
    return ProviderReasoningInfo(cfg.Type);
  }
  return ProviderReasoningInfo(name);
}

std::pair<bool, std::vector<std::string>> ReasoningSupportForProvider(const provider::Config& cfg) {
  ReasoningInfo info = ReasoningInfoForProvider(cfg);
  if (!info.Supported) return {false, {}};
  return {true, info.Levels};
}

std::pair<bool, std::vector<std::string>> ReasoningSupportForCurrentProvider() {
  auto cfg = config::Load();
  if (!cfg) return {false, {}};
  return ReasoningSupportForProvider(cfg->Provider);
}

SetReasoningOutcome ConfigureSetReasoningForProvider(std::string_view value,
                                                     const provider::Config& settings) {
  auto loaded = LoadFileRecord();
  if (!loaded) {
    return {fmt::format("Failed to load config: {}", loaded.error().Text()), settings, false};
  }
  return SetReasoningIn(value, *loaded, settings);
}

std::string ConfigureTool::Description() const {
  return "View or change lumect configuration. Actions: 'status' (view active session "
         "provider/model separately from saved defaults), 'set_provider' (switch provider), "
         "'set_model' (change model ID), 'set_api_key' (save API key), 'test_connection' (verify "
         "provider works). Available providers: " +
         PresetList() +
         ". "
         "IMPORTANT: When switching providers, always follow this sequence: "
         "1) Ask the user for their API key, "
         "2) For multi-model providers (openrouter, bedrock, openai, vllm, sglang, ollama), "
         "ask which model they want to use — suggest popular options but let them specify any "
         "model ID. "
         "3) set_api_key to save the key, "
         "4) set_provider to configure the provider, "
         "5) If the user chose a non-default model, set_model to configure it, "
         "6) test_connection to verify everything works. "
         "If test_connection fails, do NOT tell the user to restart — instead diagnose the issue "
         "(wrong key, wrong model, etc). "
         "Only tell the user to restart after test_connection succeeds. "
         "After changing the provider or model, the user must restart lumect for it to take "
         "effect.";
}

std::vector<Param> ConfigureTool::Params() const {
  return {
      {.Name = "action",
       .Type = ParamType::String,
       .Description = "Action to perform",
       .Required = true,
       .Enum = {"status", "set_provider", "set_model", "set_api_key", "set_reasoning",
                "test_connection"}},
      {.Name = "value",
       .Type = ParamType::String,
       .Description = "Value for the action: provider name (e.g. 'openrouter'), model ID (e.g. "
                      "'google/gemini-2.5-pro'), or API key"},
  };
}

bool ConfigureTool::NeedsApproval(const Args& args) const {
  const std::string action = StringArg(args, "action").value_or("");
  return action != "status" && action != "test_connection";
}

std::string ConfigureTool::ApprovalMessage(const Args& args) const {
  const std::string action = StringArg(args, "action").value_or("");
  const std::string value = StringArg(args, "value").value_or("");
  if (action == "set_model") return fmt::format("Configure: set model to {}", base::Quote(value));
  if (action == "set_api_key") return "Configure: save API key";
  if (action == "set_provider") {
    return fmt::format("Configure: switch provider to {}", base::Quote(value));
  }
  if (action == "set_reasoning") {
    return fmt::format("Configure: set reasoning effort to {}", base::Quote(value));
  }
  return "Configure: view status";
}

base::Result<ResultPtr> ConfigureTool::Run(const base::Context& ctx, Environment&,
                                           const Args& args) {
  const std::string action = StringArg(args, "action").value_or("");
  const std::string value = StringArg(args, "value").value_or("");
  if (action == "status") return TextOf(StatusText(ctx));
  if (action == "set_provider") return TextOf(SetProvider(value));
  if (action == "set_model") return TextOf(SetModel(value));
  if (action == "set_api_key") return TextOf(SetAPIKey(value));
  if (action == "set_reasoning") {
    auto loaded = LoadFileRecord();
    if (!loaded) return TextOf(fmt::format("Failed to load config: {}", loaded.error().Text()));
    const provider::Config own = loaded->Provider;
    return TextOf(SetReasoningIn(value, *loaded, own).Message);
  }
  if (action == "test_connection") return TextOf(TestConnection(ctx));
  return base::Fail(base::Errorf(
      "unknown action {}; use status, set_provider, set_model, set_api_key, set_reasoning, or "
      "test_connection",
      base::Quote(action)));
}

}  // namespace lumect::tools
