// The model picker's backend: each provider's catalogue (its saved model entries, else what its
// service lists), the start-up fetch of every catalogue, and the switch of the conversation to a
// chosen model and reasoning level.
#include <algorithm>
#include <tuple>
#include <utility>

#include "agent/local_controls.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "crash/crash.h"
#include "desktop/app.h"
#include "environment/runtime.h"
#include "provider/codex/codex.h"
#include "provider/config_yaml.h"
#include "provider/model_metadata.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "provider/registry.h"
#include "session/session.h"

namespace lumect::desktop {
namespace {

// Offered for a model that is marked as reasoning but lists no levels of its own.
const std::vector<std::string> kDefaultLevels = {"low", "medium", "high"};

// One model as a service lists it, whatever the service.
struct listedModel {
  std::string id;
  int64_t contextWindow = 0;
  std::vector<std::string> levels;
  bool reasoning = false;
  bool free = false;
};

// Asks the service for the types "codex" and "openai". Any other type offers just its configured
// model, or an empty list when none is set, which is not an error.
base::Result<std::vector<listedModel>> listServiceModels(const base::Context& ctx,
                                                         const std::string& name,
                                                         const provider::Config& settings) {
  std::vector<listedModel> out;
  if (settings.Type == "codex") {
    auto models = provider::codex::ListModels(ctx);
    if (!models) return base::Fail(std::move(models.error()));
    for (const auto& m : *models) {
      // The reasoning and free marks stay false here, so a codex model without levels is offered
      // with none.
      out.push_back({.id = m.slug, .contextWindow = m.context_window, .levels = m.Levels()});
    }
  } else if (settings.Type == "openai") {
    auto models =
        provider::openai::ListModelsDetailed(ctx, name == provider::kOpenRouterFree, settings);
    if (!models) return base::Fail(std::move(models.error()));
    for (const auto& m : *models) {
      out.push_back({.id = m.ID,
                     .contextWindow = m.ContextWindow,
                     .levels = m.ReasoningLevels,
                     .reasoning = m.Reasoning,
                     .free = m.Free});
    }
  } else if (!settings.ModelID.empty()) {
    out.push_back({.id = settings.ModelID,
                   .contextWindow = settings.ModelContextWindow,
                   .levels = settings.ReasoningLevels});
  }
  return out;
}

base::Json freePriceCap() {
  return base::Json{{"max_price", {{"prompt", 0}, {"completion", 0}}}};
}

// The saved model entries of the provider, in key order: its catalogue without asking anyone.
ModelCatalog catalogModelChoices(const std::string& name,
                                 const std::map<std::string, provider::Config>& saved,
                                 const provider::Config& current) {
  ModelCatalog out;
  // A set that is present, even if empty, marks the catalogue as coming from saved entries; a
  // listing from a service leaves it unset. SelectModel uses the difference to decide whether a
  // choice must be resolved again.
  out.saved.emplace();
  for (const auto& [key, entry] : saved) {
    // Keys that do not split, and those of other providers, are passed over.
    auto parts = provider::SplitModelKey(key);
    if (!parts || parts->first != name) continue;
    provider::Config resolved = provider::ResolveModelRef(key, saved, current);
    out.models.push_back({.ID = key, .Name = resolved.ModelID, .Levels = resolved.ReasoningLevels});
    out.choices[key] = std::move(resolved);
    out.saved->insert(key);
  }
  return out;
}

}  // namespace

void to_json(base::Json& j, const ModelProvider& p) {
  j = base::Json{{"name", p.Name}};
}

void to_json(base::Json& j, const ModelChoice& c) {
  j = base::Json{{"id", c.ID}, {"name", c.Name}, {"levels", c.Levels}};
}

// Works on a copy of the extra body and adds the chosen level to it. The level "high" becomes
// {"reasoning":{"effort":"high"}} for codex and the OpenRouter host, and "reasoning_effort":"high"
// elsewhere. With no level the extras go back unchanged.
base::Result<std::map<std::string, base::Json>> ReasoningExtras(const provider::Config& settings,
                                                                std::string_view level,
                                                                std::string_view openRouterHost) {
  std::map<std::string, base::Json> extras = settings.ExtraBody;
  if (level.empty()) return extras;
  if (std::ranges::find(settings.ReasoningLevels, level) == settings.ReasoningLevels.end()) {
    return base::Failf("{}", kUnsupportedReasoningLevel);
  }
  // The host is compared only when one is known; otherwise a base URL that yields no host would
  // match the empty string.
  const bool effortObject = settings.Type == "codex" ||
                            (!openRouterHost.empty() &&
                             provider::NormalizeEndpoint(settings.BaseURL).Host == openRouterHost);
  if (effortObject) {
    extras["reasoning"] = base::Json{{"effort", std::string(level)}};
  } else {
    extras["reasoning_effort"] = std::string(level);
  }
  return extras;
}

// A failed refresh is only logged, and the callers go on with the configuration they have. They
// call this before they take mu_.
void App::refreshModelCatalog() {
  auto [runtime, dir, ctx] = liveEnvironmentNow();
  if (!runtime) return;
  if (auto st = runtime->RefreshPending(ctx, ""); !st) {
    base::LogWarn("refreshing desktop model catalog", {{"error", st.error()}});
  }
}

// Puts everything a catalogue is computed from into one text: the name, its settings, all saved
// entries and the current provider. If one of these changes after start-up, the key differs and
// the outdated result is not found.
std::string App::catalogKeyLocked(const std::string& name, const provider::Config& settings) const {
  base::Json saved = base::Json::object();
  for (const auto& [key, entry] : liveConfigLocked().SavedProviders) {
    saved[key] = provider::ConfigToYAML(entry);
  }
  return base::Json::array(
             {name, provider::ConfigToYAML(settings), saved, provider::ConfigToYAML(provCfg_)})
      .dump();
}

// Saved entries of the provider win, and then no service is asked. The free OpenRouter provider
// skips them and is listed by the service. All inputs arrive as copies, so this can run in a
// background task without mu_.
base::Result<ModelCatalog> App::fetchModelCatalog(const base::Context& ctx, const std::string& name,
                                                  const catalogInputs& in) {
  if (name != provider::kOpenRouterFree) {
    auto saved = catalogModelChoices(name, in.live.SavedProviders, in.current);
    if (!saved.models.empty()) return saved;
  }
  auto [listCtx, cancel] = base::WithTimeout(ctx, kModelListTimeout);
  auto listed = listServiceModels(listCtx, name, in.settings);
  cancel();
  if (!listed) return base::Fail(std::move(listed.error()));
  ModelCatalog out;
  for (auto& m : *listed) {
    // OpenRouter's free models are listed under a provider of their own.
    if (m.free && name == "openrouter") continue;
    provider::Config settings = in.settings;
    settings.ModelID = m.id;
    settings.DisplayName = name;
    settings.ModelContextWindow = m.contextWindow;
    // The level is chosen later, in SelectModel, so one left in the provider's settings must not
    // go along with each model.
    settings.ExtraBody.erase("reasoning");
    settings.ExtraBody.erase("reasoning_effort");
    std::vector<std::string> levels = m.levels;
    if (levels.empty() && m.reasoning) levels = kDefaultLevels;
    // Copied here because the vector is moved into the picker's entry below.
    settings.ReasoningLevels = levels;
    if (name == provider::kOpenRouterFree) settings.ExtraBody["provider"] = freePriceCap();
    std::string key = provider::ModelKey(name, m.id);
    out.models.push_back({.ID = key, .Name = m.id, .Levels = std::move(levels)});
    out.choices[key] = std::move(settings);
  }
  // Sorting touches only what is shown; the settings are found by key. Saved entries return
  // earlier and keep their key order.
  std::ranges::sort(out.models, {}, &ModelChoice::Name);
  return out;
}

base::Result<std::vector<ModelProvider>> App::ListModelProviders() {
  // Refreshed before the lock, so that the list is made from the configuration as it is now.
  refreshModelCatalog();
  std::lock_guard lock(mu_);
  if (remoteConn_) return base::Failf("{}", kModelRemoteRefusal);
  std::vector<ModelProvider> out;
  for (const auto& [name, settings] : modelProvidersLocked()) out.push_back({.Name = name});
  return out;
}

// Notes one entry for each provider under the lock and starts the tasks only after releasing it.
// ListProviderModels later collects a result by its key.
void App::startModelRefresh(const base::Context& ctx) {
  base::Context fetchCtx = ctx;
  std::vector<
      std::pair<std::shared_ptr<startupModelCatalog>, std::pair<std::string, catalogInputs>>>
      jobs;
  {
    std::lock_guard lock(mu_);
    // An existing map means the refresh was already started; a second call must not replace
    // entries that tasks are still filling.
    if (shutDown_ || remoteConn_ || !cfg_.ModelRefreshOnStartupEnabled() || startupModels_) return;
    startupModels_ =
        std::make_unique<std::map<std::string, std::shared_ptr<startupModelCatalog>>>();
    std::tie(fetchCtx, stopModelRefresh_) = base::WithCancel(ctx);
    const config::Config live = liveConfigLocked();
    for (const auto& [name, settings] : modelProvidersLocked()) {
      auto entry = std::make_shared<startupModelCatalog>();
      (*startupModels_)[catalogKeyLocked(name, settings)] = entry;
      // The map and the task share the entry, so it outlives its removal from the map while the
      // task is still writing to it.
      jobs.push_back({entry, {name, {.settings = settings, .live = live, .current = provCfg_}}});
    }
  }
  for (auto& [entry, job] : jobs) {
    // The task holds nothing of the conversation: one that is gone just leaves its entry unread.
    crash::SafeGo(
        [entry, fetchCtx, job = std::move(job)] {
          // Runs when the task leaves, after the result or the error is stored. ListProviderModels
          // waits on this without a time limit, so a failed fetch has to close it as well.
          base::OnExit close([&] { entry->done->Close(); });
          auto catalog = fetchModelCatalog(fetchCtx, job.first, job.second);
          if (catalog) {
            entry->catalog = std::move(*catalog);
          } else {
            entry->err = std::move(catalog.error());
          }
        },
        [entry](const crash::PanicValue&) { entry->done->Close(); });
  }
}

// Uses the start-up result when its key still matches and fetches otherwise. The waiting and the
// fetching happen without mu_, from the copies taken under it.
base::Result<std::vector<ModelChoice>> App::ListProviderModels(std::string_view nameView) {
  refreshModelCatalog();
  const std::string name(nameView);
  catalogInputs in;
  std::shared_ptr<startupModelCatalog> started;
  {
    std::lock_guard lock(mu_);
    if (remoteConn_) return base::Failf("{}", kProviderUnavailable);
    const auto providers = modelProvidersLocked();
    auto found = providers.find(name);
    if (found == providers.end()) return base::Failf("{}", kProviderUnavailable);
    in = {.settings = found->second, .live = liveConfigLocked(), .current = provCfg_};
    if (startupModels_) {
      auto it = startupModels_->find(catalogKeyLocked(name, found->second));
      if (it != startupModels_->end()) {
        started = it->second;
        // Each start-up result serves once: opening the list again asks for a fresh one.
        startupModels_->erase(it);
      }
    }
  }
  std::optional<ModelCatalog> catalog;
  if (started) {
    (void)started->done->Recv(base::Context::Background());
    // A start-up error is not reported. The catalogue stays empty and is fetched anew below, so a
    // service that was briefly out of reach gets a second try.
    if (!started->err) catalog = std::move(started->catalog);
  }
  if (!catalog) {
    auto fetched = fetchModelCatalog(base::Context::Background(), name, in);
    if (!fetched) return base::Fail(std::move(fetched.error()));
    catalog = std::move(*fetched);
  }
  std::lock_guard lock(mu_);
  // The new choices replace those of the provider listed before, so SelectModel knows only the
  // keys of the latest listing.
  modelChoices_ = std::move(catalog->choices);
  modelCatalogChoices_ = std::move(catalog->saved);
  return std::move(catalog->models);
}

// Does what can fail first: looking up the key, checking the level, creating the provider and
// saving the record. Only then does the App change over, so an error leaves the old model in use.
base::Status App::SelectModel(std::string_view keyView, std::string_view level) {
  if (auto st = beginTransition(); !st) return st;
  base::OnExit scope([this] { endTransition(); });
  refreshModelCatalog();
  const std::string key(keyView);
  provider::Config settings;
  std::string openRouterHost;
  {
    std::lock_guard lock(mu_);
    if (remoteConn_) return base::Failf("{}", kModelCatalogStale);
    auto found = modelChoices_.find(key);
    if (found == modelChoices_.end()) return base::Failf("{}", kModelCatalogStale);
    settings = found->second;
    // A saved entry may have been edited or removed since it was listed, so it is resolved again
    // from the live configuration. Choices listed by a service are used as they were stored.
    if (modelCatalogChoices_ && modelCatalogChoices_->contains(key)) {
      const config::Config live = liveConfigLocked();
      if (!live.SavedProviders.contains(key)) return base::Failf("{}", kModelCatalogChanged);
      settings = provider::ResolveModelRef(key, live.SavedProviders, provCfg_);
    }
    openRouterHost = openRouterHost_;
  }
  auto extras = ReasoningExtras(settings, level, openRouterHost);
  if (!extras) return base::Fail(std::move(extras.error()));
  settings.ExtraBody = std::move(*extras);
  auto created = provider::New(settings);
  if (!created) return base::Fail(std::move(created.error()));

  const std::string providerName = settings.EffectiveName();
  std::shared_ptr<agent::LocalControls> agentSession;
  {
    std::lock_guard lock(mu_);
    // A saved conversation must carry the new model in the store before anything else changes. If
    // the save fails, the record gets its old names back. A draft is not written here.
    if (sess_ && !draftSession_) {
      const std::string oldProvider = sess_->Provider, oldModel = sess_->Model;
      sess_->Provider = providerName;
      sess_->Model = settings.ModelID;
      if (auto st = store_.SaveWithSuffix(*sess_, sessionFileSuffixLocked()); !st) {
        sess_->Provider = oldProvider;
        sess_->Model = oldModel;
        return st;
      }
    }
    prov_ = *created;
    provCfg_ = settings;
    cfg_.Provider = settings;
    rememberModelLocked();
    // A draft gets its names here; for a saved conversation the values are the same as above.
    if (sess_) {
      sess_->Provider = providerName;
      sess_->Model = settings.ModelID;
    }
    agentSession = agentSession_;
    // Done under the same lock as the fields above, so the agent and the App change to the new
    // provider together.
    if (agentSession) agentSession->ReconfigureProvider(*created, settings);
  }
  emit("model:changed", base::Json{{"model", settings.ModelID}, {"provider", providerName}});
  return base::Ok();
}

}  // namespace lumect::desktop
