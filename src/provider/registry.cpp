/*
 * Builds providers from settings and turns model references into such settings. Adapters enter a
 * process-wide table by type; presets enter it as wrapper factories that fill in missing settings
 * and hand over to the adapter named by the merged Type. New copies an entry out under the lock
 * and runs its factory after releasing it, because a preset factory takes the same lock again.
 * Apart from that table, ResolveModelRef tries saved providers, model keys, presets and aliases in
 * that order before it takes a reference as a plain model id.
 */
#include "provider/registry.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/ranges.h>

#include "base/quote.h"
#include "provider/endpoints.h"

namespace lumect::provider {
namespace {

struct Entry {
  Factory factory;
  bool preset = false;  // registered by RegisterPresets, not by an adapter
};

// mu guards both maps. It is not recursive, so no factory or lister may be called while it is
// held.
struct Registry {
  std::mutex mu;
  std::map<std::string, Entry> factories;
  std::map<std::string, ModelLister> listers;
};

// Built on first use, so a registration that runs during static initialization finds it ready
// whatever the order of the translation units.
Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: adapters register from static code
  return *r;
}

// Returns a copy, not a pointer into the map: the entry stays usable after the lock is gone, even
// if Register replaces it meanwhile.
std::optional<Entry> Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.factories.find(std::string(name));
  if (it == r.factories.end()) return std::nullopt;
  return it->second;
}

Config MakePreset(std::string type, std::string_view baseURL, std::string modelID) {
  Config c;
  c.Type = std::move(type);
  c.BaseURL = std::string(baseURL);
  c.ModelID = std::move(modelID);
  return c;
}

struct PresetEntry {
  std::string name;
  Config cfg;
};

// Built once and const from then on, so the pointers FindPreset returns stay valid and the table
// needs no lock.
const std::vector<PresetEntry>& PresetTable() {
  static const std::vector<PresetEntry> table = [] {
    std::vector<PresetEntry> t;
    // With no model id here, merging leaves ModelID empty unless the settings name one.
    Config codex = MakePreset("codex", endpoints::kCodexBackend, "");
    codex.DisplayName = "codex";
    t.push_back({"codex", codex});
    t.push_back({"deepseek", MakePreset("openai", endpoints::kDeepSeek, "deepseek-chat")});
    t.push_back({"qwen", MakePreset("openai", endpoints::kDashScope, "qwen-plus-latest")});
    t.push_back({"minimax", MakePreset("openai", endpoints::kMiniMax, "MiniMax-Text-01")});
    t.push_back({"glm", MakePreset("openai", endpoints::kGLM, "glm-5")});
    t.push_back({"doubao", MakePreset("openai", endpoints::kArkBeijing, "doubao-seed-2-0-pro")});
    t.push_back({"mimo", MakePreset("openai", endpoints::kMiMo, "mimo-v2-pro")});
    t.push_back({"openai", MakePreset("openai", endpoints::kOpenAI, "gpt-4o")});
    t.push_back({"anthropic", MakePreset("anthropic", "", "claude-opus-4-6-20250626")});
    t.push_back({"bedrock", MakePreset("bedrock", "", "anthropic.claude-opus-4-6-20250626-v1:0")});
    t.push_back({"vllm", MakePreset("openai", endpoints::kLocalVLLM, "default")});
    t.push_back({"sglang", MakePreset("openai", endpoints::kLocalSGLang, "default")});
    t.push_back({"ollama", MakePreset("openai", endpoints::kLocalOllama, "llama3")});
    Config router = MakePreset("openai", endpoints::kOpenRouter, "anthropic/claude-sonnet-4");
    // The router's provider preferences: zero data retention, no data collection.
    router.ExtraBody["provider"] = base::Json{{"zdr", true}, {"data_collection", "deny"}};
    t.push_back({"openrouter", router});
    return t;
  }();
  return table;
}

const PresetEntry* FindPreset(std::string_view name) {
  for (const auto& p : PresetTable()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string WithoutTrailingSlashes(std::string_view s) {
  while (s.ends_with("/")) s.remove_suffix(1);
  return std::string(s);
}

// Drops what belongs to one particular model, so that it isn't applied to another. Other ExtraBody
// entries stay, and erasing an absent key does nothing.
Config withoutModelReasoning(Config cfg) {
  cfg.ReasoningLevels.clear();
  cfg.ModelContextWindow = 0;
  cfg.ExtraBody.erase("reasoning");
  cfg.ExtraBody.erase("reasoning_effort");
  return cfg;
}

// Carries the current provider's reasoning choice into settings for another model of the same
// backend.
void mergeModelSettings(Config& base, const Config& current) {
  if (current.ExtraBody.empty()) return;
  // The current value replaces the one in base; a key that current lacks leaves base's value
  // alone.
  for (const char* key : {"reasoning", "reasoning_effort"}) {
    auto it = current.ExtraBody.find(key);
    if (it != current.ExtraBody.end()) base.ExtraBody[key] = it->second;
  }
}

Config normalizeSavedDisplay(std::string_view reference, Config entry, const Config& current) {
  // A name that merely repeats the model id or the reference counts as a default, not as a choice.
  // For reference "work" with the name "work", the entry takes the current provider's name if the
  // backend is the same and that name isn't just its model id; otherwise the name is cleared.
  bool chosen = entry.DisplayName != entry.ModelID && entry.DisplayName != reference;
  if (chosen) return entry;
  if (sameProviderBackend(entry, current) && !current.DisplayName.empty() &&
      current.DisplayName != current.ModelID) {
    entry.DisplayName = current.DisplayName;
  } else {
    entry.DisplayName.clear();
  }
  return entry;
}

Config ResolveSaved(std::string_view reference, const Config& savedEntry,
                    const std::map<std::string, Config>& saved, const Config& current) {
  Config copy = savedEntry;
  // Applies to entries saved under a whole model key. ResolveModelRef also calls this with just
  // the provider part, which holds no separator, and then the block is skipped.
  if (auto sep = reference.find(kModelKeySeparator); sep != std::string_view::npos) {
    std::string providerPart(reference.substr(0, sep));
    if (copy.DisplayName.empty() || copy.DisplayName == copy.ModelID ||
        copy.DisplayName == reference) {
      copy.DisplayName = providerPart;
    }
    // An entry's own API key wins. Failing that, the key comes from the saved provider the
    // reference names, then from the current config, and in both cases sameProviderBackend must
    // accept the pair.
    auto owner = saved.find(ModelKeyLookupName(providerPart));
    if (owner != saved.end() && sameProviderBackend(owner->second, copy) && copy.APIKey.empty()) {
      copy.APIKey = owner->second.APIKey;
    }
    if (copy.APIKey.empty() && sameProviderBackend(copy, current)) copy.APIKey = current.APIKey;
  }
  return normalizeSavedDisplay(reference, std::move(copy), current);
}

}  // namespace

// Replaces an entry of the same name. An adapter that registers after the presets therefore takes
// over a preset named like its type.
void Register(std::string typeName, Factory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.factories[std::move(typeName)] = Entry{std::move(factory), false};
}

void RegisterPresets() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (const auto& p : PresetTable()) {
    // An adapter registered earlier keeps its name; wrapping "openai" here would hide the adapter
    // that other presets depend on.
    if (r.factories.contains(p.name)) continue;
    std::string name = p.name;
    Config preset = p.cfg;
    // Captures copies and looks up the adapter when called, so adapters may register after the
    // presets. Type "deepseek" without a model merges to type "openai" with model "deepseek-chat",
    // gets the display name "deepseek", and goes to the "openai" adapter.
    Factory f = [name, preset](const Config& settings) -> base::Result<std::shared_ptr<Provider>> {
      Config merged = mergeWithPreset(settings, preset);
      if (merged.DisplayName.empty()) merged.DisplayName = name;
      // A preset factory never serves as the adapter: with the adapter missing, a preset named
      // like its type would otherwise call itself without end.
      auto adapter = Lookup(merged.Type);
      if (!adapter || adapter->preset) {
        return base::Failf("preset {} requires adapter {} which is not registered",
                           base::Quote(name), base::Quote(merged.Type));
      }
      return adapter->factory(merged);
    };
    r.factories[p.name] = Entry{std::move(f), true};
  }
}

base::Result<std::shared_ptr<Provider>> New(const Config& cfg) {
  auto entry = Lookup(cfg.Type);
  if (!entry) {
    // RegisteredNames locks again, which works because Lookup has already released the mutex.
    return base::Failf("unknown provider type: {} (registered: [{}])", base::Quote(cfg.Type),
                       fmt::join(RegisteredNames(), " "));
  }
  return entry->factory(cfg);
}

std::vector<std::string> RegisteredNames() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  names.reserve(r.factories.size());
  for (const auto& [name, entry] : r.factories) names.push_back(name);
  return names;
}

// Registrations made from static code don't run again, so a test must register what it needs after
// this call.
void ResetRegistryForTesting() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.factories.clear();
  r.listers.clear();
}

void RegisterModelLister(std::string typeName, ModelLister lister) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.listers[std::move(typeName)] = std::move(lister);
}

base::Result<std::vector<CatalogModel>> ListModels(const base::Context& ctx, const Config& cfg,
                                                   bool freeOnly) {
  ModelLister lister;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.listers.find(cfg.Type);
    // Types without a lister of their own use the "openai" one, if present. Copying it lets the
    // call below run after the lock is released.
    if (it == r.listers.end()) it = r.listers.find("openai");
    if (it != r.listers.end()) lister = it->second;
  }
  // The lister runs without the lock: it talks to the network.
  if (!lister) {
    return base::Failf("no model listing registered for provider type {}", base::Quote(cfg.Type));
  }
  return lister(ctx, cfg, freeOnly);
}

std::vector<std::string> PresetNames() {
  std::vector<std::string> names;
  for (const auto& p : PresetTable()) names.push_back(p.name);
  // The table isn't in alphabetical order, unlike RegisteredNames, which gets its order from the
  // map.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Config> Preset(std::string_view name) {
  const PresetEntry* p = FindPreset(name);
  if (!p) return std::nullopt;
  return p->cfg;
}

// Matches exactly, including case: "opus" gives "claude-opus-4-6", "Opus" gives nothing.
std::optional<std::string> ModelAlias(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAliases = {{
      {"opus", "claude-opus-4-6"},
      {"sonnet", "claude-sonnet-4-6"},
      {"haiku", "claude-haiku-4-5"},
  }};
  for (const auto& [alias, model] : kAliases) {
    if (alias == name) return std::string(model);
  }
  return std::nullopt;
}

std::string ModelKey(std::string_view providerName, std::string_view modelID) {
  return fmt::format("{}{}{}", providerName, kModelKeySeparator, modelID);
}

std::optional<std::pair<std::string, std::string>> SplitModelKey(std::string_view key) {
  // Splits at the first separator, so a model id may contain further ones while a provider name
  // can't. An empty model part is refused; an empty provider part is not.
  auto sep = key.find(kModelKeySeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view model = key.substr(sep + kModelKeySeparator.size());
  if (model.empty()) return std::nullopt;
  return std::pair{std::string(key.substr(0, sep)), std::string(model)};
}

// Maps the kOpenRouterFree name to the entry that holds its settings; other names pass through.
std::string ModelKeyLookupName(std::string_view providerPart) {
  if (providerPart == kOpenRouterFree) return "openrouter";
  return std::string(providerPart);
}

Config mergeWithPreset(const Config& settings, const Config& preset) {
  Config out = settings;
  // The preset's type always wins, since settings.Type holds the preset's own name and the adapter
  // is looked up by the merged type.
  out.Type = preset.Type;
  if (out.BaseURL.empty()) out.BaseURL = preset.BaseURL;
  if (out.ModelID.empty()) out.ModelID = preset.ModelID;
  if (!out.EnableThinking && preset.EnableThinking) out.EnableThinking = preset.EnableThinking;
  if (!out.EnableStreaming && preset.EnableStreaming) out.EnableStreaming = preset.EnableStreaming;
  if (!out.GzipRequests && preset.GzipRequests) out.GzipRequests = preset.GzipRequests;
  // Taken whole or not at all: settings with even one ExtraBody entry get none of the preset's.
  if (out.ExtraBody.empty() && !preset.ExtraBody.empty()) out.ExtraBody = preset.ExtraBody;
  return out;
}

bool sameProviderBackend(const Config& a, const Config& b) {
  // For codex the URL is ignored. Other types need equal URLs, so two "anthropic" configs with
  // empty URLs match, but an empty and a filled one don't.
  if (a.Type == "codex" && b.Type == "codex") return true;
  if (a.Type != b.Type) return false;
  return WithoutTrailingSlashes(a.BaseURL) == WithoutTrailingSlashes(b.BaseURL);
}

Config ResolveModelRef(std::string_view reference, const std::map<std::string, Config>& saved,
                       const Config& current) {
  // 1. A saved provider's name.
  if (auto it = saved.find(std::string(reference)); it != saved.end()) {
    // Comes before the split, so an entry saved under a full model key wins over the provider its
    // first part names.
    return ResolveSaved(reference, it->second, saved, current);
  }

  // 2. A model key.
  if (auto key = SplitModelKey(reference)) {
    const auto& [providerPart, modelPart] = *key;
    std::string lookup = ModelKeyLookupName(providerPart);
    if (auto it = saved.find(lookup); it != saved.end()) {
      Config base = ResolveSaved(lookup, it->second, saved, current);
      bool same = sameProviderBackend(current, base);
      // Must precede the codex branch below, which strips the merged reasoning again when the
      // model differs.
      if (same) mergeModelSettings(base, current);
      // Set after ResolveSaved, which compares display names with the entry's saved model id.
      base.ModelID = modelPart;
      if (base.Type == "codex") {
        if (modelPart == current.ModelID && same) {
          base.ReasoningLevels = current.ReasoningLevels;
          base.ModelContextWindow = current.ModelContextWindow;
        } else {
          base = withoutModelReasoning(std::move(base));
        }
      }
      // Uses the part as written, not lookup, so a kOpenRouterFree reference keeps its own name.
      base.DisplayName = providerPart;
      return base;
    }
    if (const PresetEntry* p = FindPreset(lookup)) {
      Config base = p->cfg;
      // Stricter than the saved case: the current reasoning carries over just when the model is
      // the same too.
      if (sameProviderBackend(current, base) && modelPart == current.ModelID) {
        mergeModelSettings(base, current);
        base.ReasoningLevels = current.ReasoningLevels;
        base.ModelContextWindow = current.ModelContextWindow;
      }
      base.ModelID = modelPart;
      base.DisplayName = providerPart;
      return base;
    }
  }

  // 3. A preset's name.
  if (const PresetEntry* p = FindPreset(reference)) {
    Config out = p->cfg;
    if (out.Type == current.Type) out.APIKey = current.APIKey;
    return out;
  }

  // 4. An alias.
  if (auto model = ModelAlias(reference)) {
    // Only the model id changes; the backend and its key remain those of the current provider.
    Config out = current;
    out.ModelID = *model;
    return out;
  }

  // 5. A model id of the current provider.
  Config out = current;
  // Naming the model already in use keeps its reasoning levels and context window. Text that
  // matched nothing above is accepted as a model id, not reported as an error.
  if (current.Type == "codex" && reference != current.ModelID) {
    out = withoutModelReasoning(std::move(out));
  }
  out.ModelID = std::string(reference);
  return out;
}

}  // namespace lumect::provider
