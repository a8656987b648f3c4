// Turning settings into a working provider: the factory registry, the fourteen presets, model
// aliases and keys, and the resolution of a model reference into complete provider settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/config.h"
#include "provider/provider.h"

namespace lumect::provider {

using Factory = std::function<base::Result<std::shared_ptr<Provider>>(const Config&)>;

// Stores the factory under the type name, replacing an earlier one. The registry is filled while
// the program starts and only read afterwards.
void Register(std::string typeName, Factory factory);
// Registers one factory per preset name that has no factory yet. Call once at start, after the
// adapters have registered.
void RegisterPresets();
// Creates a provider through the factory registered under cfg.Type.
base::Result<std::shared_ptr<Provider>> New(const Config& cfg);
// The registered type names, sorted.
std::vector<std::string> RegisteredNames();
// Drops every registration, model listers included (for tests that need a clean registry).
void ResetRegistryForTesting();

// One model of a provider's catalogue, as the model pickers show it.
struct CatalogModel {
  std::string ID;
  bool Free = false;
  std::vector<std::string> ReasoningLevels;
  std::string DefaultReasoning;
  int64_t ContextWindow = 0;
  bool Reasoning = false;
  bool CapabilityKnown = false;  // the catalogue said whether the model reasons

  bool operator==(const CatalogModel&) const = default;
};
// Lists the models the settings reach; with freeOnly, only those that cost nothing.
using ModelLister = std::function<base::Result<std::vector<CatalogModel>>(
    const base::Context& ctx, const Config& cfg, bool freeOnly)>;
// Stores the adapter type's model listing, replacing an earlier one, so that front ends list
// models without linking the adapters.
void RegisterModelLister(std::string typeName, ModelLister lister);
// The models through the lister of cfg.Type; a type without one of its own is listed as an
// OpenAI-compatible endpoint (the "openai" lister). An error when neither is registered.
base::Result<std::vector<CatalogModel>> ListModels(const base::Context& ctx, const Config& cfg,
                                                   bool freeOnly);

// The preset names in ascending order.
std::vector<std::string> PresetNames();
// The preset's settings, or nullopt for a name that is not a preset.
std::optional<Config> Preset(std::string_view name);

// The model id an alias ("opus", "sonnet", "haiku") stands for, or nullopt.
std::optional<std::string> ModelAlias(std::string_view name);

// Model keys: provider name, "::", model id (split at the first "::").
inline constexpr std::string_view kModelKeySeparator = "::";
// OpenRouter's free models: looked up as "openrouter", kept as the display name.
inline constexpr std::string_view kOpenRouterFree = "openrouter(free)";
std::string ModelKey(std::string_view providerName, std::string_view modelID);
// The provider and model parts of a key; nullopt when there is no "::" or the model part is empty.
std::optional<std::pair<std::string, std::string>> SplitModelKey(std::string_view key);
// The saved-provider or preset name a key's provider part is looked up under.
std::string ModelKeyLookupName(std::string_view providerPart);

// The settings with the preset's type, and its base URL, model, switches and extra body where
// the settings leave them unset.
Config mergeWithPreset(const Config& settings, const Config& preset);

// Whether two settings talk to the same backend: both codex, or the same type and the same base
// URL ignoring trailing "/".
bool sameProviderBackend(const Config& a, const Config& b);

// What a model reference names, as complete provider settings: a saved provider, a model key
// ("provider::model"), a preset, an alias, or else a model id of the current provider. Never
// fails and changes none of its inputs.
Config ResolveModelRef(std::string_view reference, const std::map<std::string, Config>& saved,
                       const Config& current);

}  // namespace lumect::provider
