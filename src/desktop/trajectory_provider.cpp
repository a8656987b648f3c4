// Which provider and model annotate a journey map: a cheap model of the conversation's own
// service where there is one, else (when the user allows another service) a free OpenRouter
// model.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "desktop/trajectory.h"
#include "provider/endpoints.h"
#include "provider/model_metadata.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"

namespace lumect::desktop {
namespace {

// The bare name serves Codex and OpenAI; the Kelpmoor rule puts "openai/" in front of it.
constexpr std::string_view kMapModel = "gpt-5.6-luna";
// A router's id and not a concrete model: it marks a connection as free, but trajectoryFreeModel
// does not return it as the pick.
constexpr std::string_view kFreeRouterModel = "openrouter/free";

std::string hostOf(std::string_view url) {
  return provider::NormalizeEndpoint(url).Host;
}

// A display name settles the question when there is one. The model id counts only for a connection
// without a name, so one named "openrouter" with a ":free" model is treated as paid.
bool isFreeRouter(const provider::Config& c) {
  if (c.DisplayName == provider::kOpenRouterFree) return true;
  return c.DisplayName.empty() && (c.ModelID.ends_with(":free") || c.ModelID == kFreeRouterModel);
}

// The children refer back to this schema by "$ref", which resolves only because answerSchema
// stores it under "$defs" at the root. OpenAI's strict mode wants every property listed as
// required and no additional ones, so a new field has to be added to both lists.
base::Json episodeSchema() {
  base::Json categories =
      base::Json::array({"instruction", "planning", "context-collection", "implementation",
                         "testing", "environment-setup", "other"});
  base::Json ref = {{"$ref", "#/$defs/episode"}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"label", "summary", "start", "end", "category", "children"}},
          {"properties",
           {{"label", {{"type", "string"}}},
            {"summary", {{"type", "string"}}},
            {"start", {{"type", "integer"}}},
            {"end", {{"type", "integer"}}},
            {"category", {{"type", "string"}, {"enum", categories}}},
            {"children", {{"type", "array"}, {"items", ref}}}}}};
}

// Describes shape and categories only. Span order, coverage, depth and text lengths are not
// expressed here and remain the work of applyTrajectoryAnnotation.
base::Json answerSchema() {
  base::Json lane = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"id", "episodes"}},
      {"properties",
       {{"id", {{"type", "string"}}},
        {"episodes", {{"type", "array"}, {"items", {{"$ref", "#/$defs/episode"}}}}}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"title", "lanes"}},
          {"properties",
           {{"title", {{"type", "string"}}}, {"lanes", {{"type", "array"}, {"items", lane}}}}},
          {"$defs", {{"episode", episodeSchema()}}}};
}

// An unset variable and a blank one both give an empty string, which the rules below treat as no
// key.
std::string envOpenRouterKey() {
  const char* v = std::getenv("OPENROUTER_API_KEY");
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

}  // namespace

TrajectoryServices DefaultTrajectoryServices() {
  return {.OpenRouterBase = std::string(provider::endpoints::kOpenRouter),
          .OpenAIHost = hostOf(provider::endpoints::kOpenAI),
          .KelpmoorDomain = std::string(provider::endpoints::kKelpmoorDomain)};
}

// The rules are tried in order: Codex, a paid OpenRouter connection, OpenAI or Kelpmoor, then the
// conversation's own settings or the free route. No request is made here, so the panel can use the
// same rules for its preview.
base::Result<TrajectoryChoice> trajectoryProviderConfig(
    const provider::Config& current, const std::map<std::string, provider::Config>& saved,
    std::string_view envKey, const TrajectoryServices& services, bool allowOther) {
  const std::string routerHost = hostOf(services.OpenRouterBase);
  const auto currentID = provider::NormalizeEndpoint(current.BaseURL);
  // Without the check for an empty host, a connection with no base URL would match a router
  // setting that has no host either.
  const bool onRouter = !currentID.Host.empty() && currentID.Host == routerHost;
  provider::Config out;
  if (current.Type == "codex") {
    out.Type = "codex";
    out.DisplayName = current.DisplayName;
    out.ModelID = std::string(kMapModel);
    out.ExtraBody["reasoning"] = base::Json{{"effort", "low"}};
    out.ExtraBody["text"] = base::Json{{"format",
                                        {{"type", "json_schema"},
                                         {"name", "trajectory"},
                                         {"strict", true},
                                         {"schema", answerSchema()}}}};
    return TrajectoryChoice{.Settings = std::move(out)};
  }
  // The model id stays empty on purpose of this route: newTrajectoryProvider fills it in once it
  // has the current prices.
  if (onRouter && !isFreeRouter(current)) {
    out.Type = "openai";
    out.DisplayName = "openrouter";
    out.BaseURL = services.OpenRouterBase;
    out.APIKey = !current.APIKey.empty() ? current.APIKey : std::string(envKey);
    if (out.APIKey.empty()) {
      return base::Failf("map generation needs this OpenRouter connection's API key");
    }
    out.ExtraBody["provider"] = base::Json{{"sort", "price"}};
    return TrajectoryChoice{.Settings = std::move(out)};
  }
  const bool kelpmoor = currentID.IsDomain(services.KelpmoorDomain);
  // An empty base URL counts as OpenAI's own service for this type, and the empty value is passed
  // on unchanged.
  if (current.Type == "openai" &&
      (current.BaseURL.empty() || currentID.Host == services.OpenAIHost || kelpmoor)) {
    out.Type = "openai";
    out.BaseURL = current.BaseURL;
    out.APIKey = current.APIKey;
    out.ModelID = kelpmoor ? "openai/" + std::string(kMapModel) : std::string(kMapModel);
    out.ExtraBody["reasoning_effort"] = "low";
    return TrajectoryChoice{.Settings = std::move(out)};
  }
  // From here on, base is the connection whose key and model the free route borrows. A free
  // OpenRouter connection is its own base, so it needs no permission for another service.
  const provider::Config* base = onRouter ? &current : nullptr;
  if (!base && !allowOther) {
    // Excerpts of the conversation go to no service it does not use unless the user allowed it.
    return TrajectoryChoice{.Settings = current};
  }
  if (!base) {
    // The two well-known names come first, then the saved connections in key order. A name that
    // appears twice does no harm: had it qualified the first time, the loop would have ended
    // there.
    std::vector<std::string> names = {std::string(provider::kOpenRouterFree), "openrouter"};
    for (const auto& [name, settings] : saved) names.push_back(name);
    for (const auto& name : names) {
      auto it = saved.find(name);
      if (it == saved.end() || it->second.APIKey.empty()) continue;
      if (hostOf(it->second.BaseURL) != routerHost || routerHost.empty()) continue;
      base = &it->second;
      break;
    }
  }
  out.Type = "openai";
  out.DisplayName = std::string(provider::kOpenRouterFree);
  out.BaseURL = services.OpenRouterBase;
  // The environment key also steps in when the current free connection has no key of its own.
  out.APIKey = base && !base->APIKey.empty() ? base->APIKey : std::string(envKey);
  if (out.APIKey.empty()) {
    return base::Failf(
        "map generation needs an OpenRouter key: configure openrouter(free) or set "
        "OPENROUTER_API_KEY, then Refresh");
  }
  // Only a preference at this point; trajectoryFreeModel checks it against the models on offer.
  if (base) out.ModelID = base->ModelID;
  // Asks OpenRouter for endpoints whose prompt and completion prices are both zero, so the limit
  // travels with the request itself and does not rest on the model list alone.
  out.ExtraBody["provider"] = base::Json{{"max_price", {{"prompt", 0}, {"completion", 0}}}};
  return TrajectoryChoice{.Settings = std::move(out), .FreeRoute = true};
}

// Sorting makes the fallback independent of the listing's order: from "b:free" and "a:free" with
// an unlisted preference it returns "a:free". An empty result means no concrete model was found.
std::string trajectoryFreeModel(std::vector<std::string> ids, std::string_view preferred) {
  std::ranges::sort(ids);
  if (preferred != kFreeRouterModel && std::ranges::find(ids, preferred) != ids.end()) {
    return std::string(preferred);
  }
  for (const auto& id : ids) {
    if (!id.empty() && id != kFreeRouterModel) return id;
  }
  return {};
}

TrajectoryProviderFactory newTrajectoryProvider(TrajectoryServices services, bool allowOther) {
  // The services are captured by value, so the factory does not depend on the caller's copy. The
  // environment key is read anew on each call.
  return [services = std::move(services), allowOther](
             const base::Context& ctx, const provider::Config& current,
             const std::map<std::string, provider::Config>& saved)
             -> base::Result<std::shared_ptr<provider::Provider>> {
    auto choice =
        trajectoryProviderConfig(current, saved, envOpenRouterKey(), services, allowOther);
    if (!choice) return base::Fail(std::move(choice.error()));
    provider::Config settings = std::move(choice->Settings);
    const std::string routerHost = hostOf(services.OpenRouterBase);
    if (choice->FreeRoute) {
      auto free = provider::openai::ListFreeModels(ctx, settings);
      if (!free) {
        return base::Failf(
            "could not query OpenRouter's free models: check your connection and key, then "
            "Refresh");
      }
      settings.ModelID = trajectoryFreeModel(std::move(*free), settings.ModelID);
      if (settings.ModelID.empty()) {
        return base::Failf(
            "OpenRouter currently advertises no free text endpoints; try Refresh later");
      }
    } else if (!routerHost.empty() && hostOf(settings.BaseURL) == routerHost) {
      // The paid route arrives here with its model still open.
      auto listed = provider::openai::ListModelsDetailed(ctx, false, settings);
      if (!listed) return base::Failf("could not query OpenRouter model prices; try Refresh again");
      const provider::openai::ListedModel* best = nullptr;
      for (const auto& m : *listed) {
        if (!m.PricingKnown || !m.TextGeneration) continue;
        if (std::ranges::find(kMapModels, m.ID) == std::end(kMapModels)) continue;
        // Prompt and completion prices weigh the same. Equal sums go to the smaller id, so the
        // order of the listing does not decide.
        const double sum = m.PromptPrice + m.CompletionPrice;
        if (!best || sum < best->PromptPrice + best->CompletionPrice ||
            (sum == best->PromptPrice + best->CompletionPrice && m.ID < best->ID)) {
          best = &m;
        }
      }
      if (!best) {
        // The names in this message are written by hand and have to follow kMapModels.
        return base::Failf(
            "OpenRouter advertises none of the configured map models with valid prices "
            "(Qwen3.8 27B, GPT-5.6 Luna, DeepSeek V4 Flash)");
      }
      settings.ModelID = best->ID;
      // The effort setting is sent only to a model listed as able to reason.
      if (best->Reasoning) settings.ExtraBody["reasoning"] = base::Json{{"effort", "low"}};
    }
    return provider::New(settings);
  };
}

// Applies the same rules and key as the factory but sends nothing, which is why the two OpenRouter
// routes are described by how the model will be picked. When the rules give an error, both fields
// stay empty.
TrajectoryAnnotator describeTrajectoryAnnotator(
    const provider::Config& current, const std::map<std::string, provider::Config>& saved,
    const TrajectoryServices& services, bool allowOther) {
  auto choice = trajectoryProviderConfig(current, saved, envOpenRouterKey(), services, allowOther);
  if (!choice) return {};
  const provider::Config& s = choice->Settings;
  TrajectoryAnnotator out;
  out.Service = hostOf(s.BaseURL);
  // Codex settings carry no base URL, and OpenAI ones may lack it, so the host comes from the
  // known endpoints; other types fall back to the connection's name.
  if (out.Service.empty()) {
    if (s.Type == "codex") {
      out.Service = hostOf(provider::endpoints::kCodexBackend);
    } else if (s.Type == "openai") {
      out.Service = services.OpenAIHost;
    } else {
      out.Service = s.EffectiveName();
    }
  }
  if (choice->FreeRoute) {
    out.Model = s.ModelID.empty() ? "a free model" : "a free model, preferably " + s.ModelID;
  } else if (s.ModelID.empty()) {
    out.Model = fmt::format("the cheapest of {}", fmt::join(kMapModels, ", "));
  } else {
    out.Model = s.ModelID;
  }
  return out;
}

}  // namespace lumect::desktop
