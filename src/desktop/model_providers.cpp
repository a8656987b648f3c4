// The providers a conversation can use, by name, built from the live configuration: what the
// default-provider setting is checked against and chosen from.
#include <utility>

#include "desktop/app.h"
#include "environment/runtime.h"
#include "provider/endpoints.h"
#include "provider/model_metadata.h"
#include "provider/registry.h"

namespace lumect::desktop {

std::string DefaultOpenRouterHost() {
  return provider::NormalizeEndpoint(provider::endpoints::kOpenRouter).Host;
}

void App::SetOpenRouterEndpoint(std::string_view baseURL) {
  std::lock_guard lock(mu_);
  openRouterHost_ = provider::NormalizeEndpoint(baseURL).Host;
  openRouterBase_ = std::string(baseURL);
}

void App::SetOpenAIEndpoint(std::string_view baseURL) {
  std::lock_guard lock(mu_);
  openAIHost_ = provider::NormalizeEndpoint(baseURL).Host;
}

config::Config App::liveConfigLocked() const {
  return liveEnvironment_ ? liveEnvironment_->Config() : cfg_;
}

std::map<std::string, provider::Config> App::modelProvidersLocked() const {
  std::map<std::string, provider::Config> out;
  const config::Config live = liveConfigLocked();
  const auto& saved = live.SavedProviders;
  for (const auto& [name, settings] : saved) {
    if (name.find(provider::kModelKeySeparator) == std::string::npos) out[name] = settings;
  }
  out[provCfg_.EffectiveName()] = provCfg_;
  // Saved model entries ("name::model") stand for their provider when it is not saved itself.
  for (const auto& [key, settings] : saved) {
    auto parts = provider::SplitModelKey(key);
    if (!parts || parts->first.empty() || out.contains(parts->first)) continue;
    out[parts->first] = provider::ResolveModelRef(key, saved, provCfg_);
  }
  for (const auto& [name, settings] : out) {
    if (name == provider::kOpenRouterFree) continue;
    if (provider::NormalizeEndpoint(settings.BaseURL).Host != openRouterHost_) continue;
    if (!out.contains(std::string(provider::kOpenRouterFree))) {
      provider::Config free = settings;
      free.DisplayName = std::string(provider::kOpenRouterFree);
      out.emplace(std::string(provider::kOpenRouterFree), std::move(free));
    }
    break;
  }
  return out;
}

}  // namespace lumect::desktop
