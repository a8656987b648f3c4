/*
 * Builds, filters, draws and drives a two-level picker: first a provider, then one of its models.
 * openModelSelector fills the state with a row per backend; handleModelSelectorKey changes that
 * state and returns a pick, which takeModelSelectorPick turns into a provider's model list or a
 * switch of model. Models come from the saved settings if there are any, otherwise for some
 * provider types from a background listing that applyModelListRefresh installs. Entries holds the
 * full list and Filtered the part that is drawn and picked from, so a change to Entries or Search
 * must rebuild Filtered and put the cursor back in range.
 */
#include "tui/pickers/model_picker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "agent/local_controls.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/load.h"
#include "provider/model_metadata.h"
#include "provider/registry.h"
#include "tools/registry.h"
#include "tui/pickers/list_window.h"
#include "tui/pickers/model_picker.h"
#include "tui/screen/layout.h"
#include "tui/transcript/stream_state.h"
#include "tui/transcript/transcript_text.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

using namespace std::chrono_literals;

// The one bound on a listing: leaving the picker does not cancel it, its late answer is dropped by
// applyModelListRefresh.
constexpr auto kModelListingLimit = 45s;
constexpr std::string_view kFreeName = provider::kOpenRouterFree;  // "openrouter(free)"

// Hosted services recognised by their base URL, tested in this order: the host is the domain or
// one of its sub-domains. The GLM service goes by its own brand.
struct canonicalDomain {
  std::string_view domain;
  std::string_view name;
};
constexpr canonicalDomain kCanonicalDomains[] = {
    {"kelpmoor.ai", "kelpmoor"},        {"openrouter.ai", "openrouter"},
    {"api.openai.com", "openai"},       {"api.anthropic.com", "anthropic"},
    {"open.bigmodel.cn", "bigmodel"},   {"api.deepseek.com", "deepseek"},
    {"dashscope.aliyuncs.com", "qwen"}, {"api.minimax.io", "minimax"},
    {"api.xiaomimimo.com", "mimo"},
};

// The NUL-joined suffix that keeps a free-models row apart from its provider's row.
std::string pickerFreeKey(std::string key) {
  // Added as a single char, because a string literal beginning with NUL would be appended as empty
  // text.
  key += '\0';
  key += "free";
  return key;
}

// A stable copy of the current settings with the row's name as display name.
provider::Config pickerNamed(provider::Config cfg, const std::string& name) {
  cfg.DisplayName = name;
  return cfg;
}

// Rows keyed by backend, with the priority each was stored at (lower wins; current rows stay).
struct pickerSlot {
  modelSelectorEntry row;
  int priority = 0;
};
void pickerStore(std::map<std::string, pickerSlot>& rows, const std::string& key,
                 modelSelectorEntry row, int priority) {
  auto it = rows.find(key);
  // On equal priority the row stored first stays, so the order of the calls decides ties. A saved
  // row at 2 keeps out a preset at 10, and nothing displaces the current row.
  if (it != rows.end() && (it->second.row.IsCurrent || it->second.priority <= priority)) return;
  rows[key] = pickerSlot{std::move(row), priority};
}

void pickerAdd(std::map<std::string, pickerSlot>& rows, const std::string& name,
               const std::string& source, int priority, const provider::Config& cfg) {
  modelSelectorEntry row;
  row.DisplayName = canonicalProviderName(cfg);
  // A preset whose host is not recognised and which has no display name would show its bare type,
  // the same for several presets; its own name tells them apart.
  if (source == "preset" && row.DisplayName == cfg.Type && name != cfg.Type) {
    row.DisplayName = name;
  }
  row.ProviderType = cfg.Type;
  row.ModelID = cfg.ModelID;
  row.Source = source;
  // This is the settings key, not the shown name: catalogModelEntries compares it with the part of
  // a saved key before the separator.
  row.ProviderRef = name;
  row.Config = pickerNamed(cfg, row.DisplayName);
  // The key comes from the settings rather than the name, so two names for one endpoint compete
  // for a single row.
  pickerStore(rows, providerBackendKey(cfg), std::move(row), priority);
}

std::string pickerLower(std::string_view s) {
  return base::AsciiLower(s);
}

// Text that may come from a service's listing or a settings file: shown, never obeyed.
std::string pickerShown(std::string_view s) {
  return ui::Sanitize(s);
}

// Removes the last UTF-8 character.
void pickerDropLastRune(std::string& s) {
  // Steps back over continuation bytes (10xxxxxx) to the byte that starts the character. In "aé",
  // bytes 61 C3 A9, it passes A9, stops at C3 and keeps one byte. An empty string stays empty.
  size_t i = s.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  s.resize(i);
}

}  // namespace

std::string canonicalProviderName(const provider::Config& cfg) {
  if (cfg.Type == "codex") return "codex";
  // Must come before the host test: the free row uses the same base URL as openrouter and would
  // otherwise be named after the host.
  if (base::AsciiEqualFold(cfg.DisplayName, kFreeName)) return std::string(kFreeName);
  const provider::EndpointIdentity endpoint = provider::NormalizeEndpoint(cfg.BaseURL);
  for (const auto& d : kCanonicalDomains) {
    if (endpoint.IsDomain(d.domain)) return std::string(d.name);
  }
  // An unrecognised host goes by its display name, or by its type when it has none.
  std::string name = cfg.DisplayName.empty() ? cfg.Type : cfg.DisplayName;
  if (name == "kelp") name = "kelpmoor";
  return name;
}

// Two settings share a backend when type and base URL agree, ignoring ASCII case and trailing
// slashes: "HOST/v1/" and "host/v1" give the same key. The model is not part of it, and every
// codex configuration is one backend.
std::string providerBackendKey(const provider::Config& cfg) {
  if (cfg.Type == "codex") return "codex";
  std::string url = base::AsciiLower(cfg.BaseURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string key = cfg.Type;
  key += '\0';
  key += url;
  return key;
}

// Lower ranks are listed first; presets and unknown sources share the last one.
int sourceRank(std::string_view source) {
  if (source == "current") return 0;
  if (source == "saved") return 1;
  if (source == "free" || source == "live") return 2;
  return 3;
}

void sortModelSelectorEntries(std::vector<modelSelectorEntry>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const modelSelectorEntry& a, const modelSelectorEntry& b) {
                     // The current row leads, then the source rank decides, then the names in byte
                     // order, so capitals sort before small letters. Rows equal in everything keep
                     // the order they came in.
                     if (a.IsCurrent != b.IsCurrent) return a.IsCurrent;
                     const int ra = sourceRank(a.Source), rb = sourceRank(b.Source);
                     if (ra != rb) return ra < rb;
                     if (a.DisplayName != b.DisplayName) return a.DisplayName < b.DisplayName;
                     return a.ModelID < b.ModelID;
                   });
}

// Rows are stored in the order current, saved, presets, free, and pickerStore settles each clash
// by priority. Presets therefore only fill in backends that neither the current nor the saved
// settings cover.
std::vector<modelSelectorEntry> buildProviderEntriesFrom(
    const std::map<std::string, provider::Config>& saved, const provider::Config& current) {
  std::map<std::string, pickerSlot> rows;

  const std::string currentName = canonicalProviderName(current);
  const bool currentFree = currentName == kFreeName;
  {
    modelSelectorEntry row;
    row.DisplayName = currentName;
    row.ProviderType = current.Type;
    row.ModelID = current.ModelID;
    row.Source = "current";
    row.IsCurrent = true;
    // The free row is a view of openrouter, so models saved under that name are found for it too.
    row.ProviderRef = currentFree ? "openrouter" : currentName;
    row.Config = pickerNamed(current, currentName);
    row.FreeOnly = currentFree;
    const std::string key = providerBackendKey(current);
    // With its own key, a current free row leaves room for the ordinary openrouter row beside it.
    pickerStore(rows, currentFree ? pickerFreeKey(key) : key, std::move(row), -1);
  }

  // std::map iterates its keys in ascending byte order.
  for (const auto& [key, cfg] : saved) {
    // A key naming both provider and model still yields a provider row. Several models saved for
    // one backend have equal priority, so the first in key order supplies the row.
    if (const size_t sep = key.find(provider::kModelKeySeparator); sep != std::string::npos) {
      pickerAdd(rows, key.substr(0, sep), "saved", 2,
                provider::ResolveModelRef(key, saved, current));
      continue;
    }
    // An entry filed under its service's own name beats an alias for the same endpoint, 1 against
    // 2, wherever the two fall in key order.
    const int priority = key == canonicalProviderName(cfg) || key == "kelp" ? 1 : 2;
    pickerAdd(rows, key, "saved", priority, cfg);
  }

  for (const std::string& name : provider::PresetNames()) {
    if (auto preset = provider::Preset(name)) pickerAdd(rows, name, "preset", 10, *preset);
  }

  if (auto router = provider::Preset("openrouter")) {
    const std::string key = providerBackendKey(*router);
    if (auto it = rows.find(key); it != rows.end()) {
      // Copied from whichever row won the openrouter backend, so settings saved for it carry over
      // to the free row.
      modelSelectorEntry free = it->second.row;
      free.DisplayName = std::string(kFreeName);
      free.ProviderRef = "openrouter";
      free.Config.DisplayName = std::string(kFreeName);
      free.FreeOnly = true;
      free.Source = "free";
      // The copied row may be the current paid one, so the flag has to be set afresh.
      free.IsCurrent = currentFree;
      pickerStore(rows, pickerFreeKey(key), std::move(free), 2);
    }
  }

  std::vector<modelSelectorEntry> out;
  out.reserve(rows.size());
  for (auto& [key, slot] : rows) out.push_back(std::move(slot.row));
  sortModelSelectorEntries(out);
  return out;
}

std::vector<modelSelectorEntry> catalogModelEntries(
    const std::map<std::string, provider::Config>& saved, const std::string& currentModelID,
    const modelSelectorEntry& selected, const provider::Config& current) {
  std::vector<modelSelectorEntry> out;
  for (const auto& [key, unused] : saved) {
    const size_t sep = key.find(provider::kModelKeySeparator);
    if (sep == std::string::npos) continue;
    if (key.substr(0, sep) != selected.ProviderRef) continue;
    // A key that ends at the separator names no model.
    if (sep + provider::kModelKeySeparator.size() >= key.size()) continue;
    const provider::Config cfg = provider::ResolveModelRef(key, saved, current);
    modelSelectorEntry row;
    row.DisplayName = cfg.ModelID;
    row.ModelID = cfg.ModelID;
    row.ProviderType = cfg.Type;
    row.ModelRef = key;
    row.ProviderRef = selected.ProviderRef;
    row.Config = cfg;
    row.Source = "saved";
    // Both must match, since two providers can offer the same model id.
    row.IsCurrent = selected.IsCurrent && cfg.ModelID == currentModelID;
    out.push_back(std::move(row));
  }
  sortModelSelectorEntries(out);
  return out;
}

// Rows whose name or id starts with the query come first, then those that contain it, each group
// in its incoming order. A match on the provider type counts as the second kind even at its start:
// for "open", a row named "deepseek" of type "openai" follows "openrouter". Case is ignored for
// ASCII letters.
std::vector<modelSelectorEntry> filterModelEntries(const std::vector<modelSelectorEntry>& rows,
                                                   std::string_view query) {
  if (query.empty()) return rows;
  const std::string q = pickerLower(query);
  std::vector<modelSelectorEntry> prefix, contains;
  for (const auto& row : rows) {
    const std::string name = pickerLower(row.DisplayName);
    const std::string id = pickerLower(row.ModelID);
    if (name.starts_with(q) || id.starts_with(q)) {
      prefix.push_back(row);
    } else if (name.find(q) != std::string::npos || id.find(q) != std::string::npos ||
               pickerLower(row.ProviderType).find(q) != std::string::npos) {
      contains.push_back(row);
    }
  }
  prefix.insert(prefix.end(), std::make_move_iterator(contains.begin()),
                std::make_move_iterator(contains.end()));
  return prefix;
}

// The nested reasoning.effort wins over the flat reasoning_effort, which is read only when
// topLevel is set. A value of the wrong JSON type counts as absent, and the result is then empty.
std::string extraBodyEffort(const std::map<std::string, base::Json>& body, bool topLevel) {
  if (auto it = body.find("reasoning"); it != body.end() && it->second.is_object()) {
    auto e = it->second.find("effort");
    if (e != it->second.end() && e->is_string()) return e->get<std::string>();
  }
  if (topLevel) {
    if (auto it = body.find("reasoning_effort"); it != body.end() && it->second.is_string()) {
      return it->second.get<std::string>();
    }
  }
  return "";
}

base::Result<std::vector<listedModel>> listProviderModels(const base::Context& ctx,
                                                          const provider::Config& cfg,
                                                          bool freeOnly) {
  auto models = provider::ListModels(ctx, cfg, freeOnly);
  // The error goes up unchanged, because its text is what the picker shows in place of the list.
  if (!models) return base::Fail(models.error());
  std::vector<listedModel> out;
  out.reserve(models->size());
  for (auto& cm : *models) {
    out.push_back(listedModel{.ID = std::move(cm.ID),
                              .Free = cm.Free,
                              .ReasoningLevels = std::move(cm.ReasoningLevels),
                              .DefaultReasoning = std::move(cm.DefaultReasoning),
                              .ContextWindow = cm.ContextWindow,
                              .Reasoning = cm.Reasoning,
                              .CapabilityKnown = cm.CapabilityKnown});
  }
  return out;
}

ui::Cmd modelListingCmd(const modelSelectorEntry& row) {
  // The command owns its copy of the settings: the picker may move on while it runs.
  return [cfg = row.Config, ref = row.DisplayName, freeOnly = row.FreeOnly]() -> ui::Msg {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kModelListingLimit);
    auto listed = listProviderModels(ctx, cfg, freeOnly);
    cancel();
    // The shown name goes back with the answer so that applyModelListRefresh can tell whether that
    // provider is still selected.
    modelListRefreshedMsg msg{.providerRef = ref};
    if (listed) {
      msg.models = std::move(*listed);
    } else {
      msg.err = listed.error();
    }
    return msg;
  };
}

// Prefers the settings the running tools hold over those on disk. If loading fails the map is
// empty, and the picker still offers the current provider and the presets.
std::map<std::string, provider::Config> model::modelSavedProviders() const {
  if (toolRegistry) {
    if (auto live = toolRegistry->RuntimeConfig()) return live->SavedProviders;
  }
  auto loaded = config::Load();
  if (!loaded) return {};
  return loaded->SavedProviders;
}

namespace {

// The picker open on its provider list, every row shown.
void showProviderList(modelSelectorState& s, std::vector<modelSelectorEntry> providers) {
  // The rows must arrive by value: Esc passes in s.Providers itself, which this reset would
  // otherwise wipe before it is copied back.
  s = {};
  s.Active = true;
  s.ProviderMode = true;
  s.Entries = providers;
  s.Filtered = providers;
  s.Providers = std::move(providers);
}

}  // namespace

ui::Cmd model::openModelSelector() {
  showProviderList(pickers.modelSelector,
                   buildProviderEntriesFrom(modelSavedProviders(), providerConfig));
  return nullptr;
}

// The row must not refer into s.Entries or s.Filtered, as both are cleared here while it is still
// being read. Providers is left alone so that Esc can bring the first list back.
ui::Cmd model::openProviderModels(const modelSelectorEntry& row) {
  modelSelectorState& s = pickers.modelSelector;
  s.ProviderMode = false;
  s.Selected = row;
  s.Search.clear();
  s.Cursor = 0;
  s.ScrollOffset = 0;
  s.Entries.clear();
  s.Filtered.clear();
  s.LoadError.clear();
  s.Refreshing = false;

  std::vector<modelSelectorEntry> saved =
      catalogModelEntries(modelSavedProviders(), modelID, row, providerConfig);
  // Saved models are shown at once and the service is not asked.
  if (!saved.empty()) {
    s.Entries = saved;
    s.Filtered = std::move(saved);
    return nullptr;
  }
  // The list stays empty with Refreshing set until the command's answer arrives. Other types go
  // straight to their configured model below.
  if (row.Config.Type == "openai" || row.Config.Type == "codex") {
    s.Refreshing = true;
    return modelListingCmd(row);
  }
  installModelEntries(s, modelID, height, {});
  return nullptr;
}

// Turns listed models into rows for the selected provider. It is also called with an empty list,
// after a failed listing or when none is made, and then falls back on the configured model.
void installModelEntries(modelSelectorState& s, const std::string& currentModelID, int height,
                         const std::vector<listedModel>& listed) {
  const modelSelectorEntry& sel = s.Selected;
  std::vector<listedModel> models = listed;
  if (models.empty() && !sel.Config.ModelID.empty()) {
    const std::string name = pickerLower(sel.DisplayName);
    // These list their models only through the service; a configured model is no stand-in.
    const bool listedOnly = name == "kelp" || name == "codex" || name == "kelpmoor" ||
                            name == "openrouter" || name == kFreeName;
    if (!listedOnly) models.push_back(listedModel{.ID = sel.Config.ModelID});
  }
  // Gives the free row its own prefix, so a model id reached through it has a different reference
  // from the same id under openrouter.
  const std::string ref =
      sel.FreeOnly && sel.DisplayName == kFreeName ? std::string(kFreeName) : sel.ProviderRef;

  std::vector<modelSelectorEntry> rows;
  for (const listedModel& lm : models) {
    // Free models are left to the separate free row.
    if (sel.DisplayName == "openrouter" && lm.Free) continue;
    provider::Config cfg = sel.Config;
    cfg.ModelID = lm.ID;
    if (cfg.Type == "codex") {
      // The backend signs in through the codex command; its models carry their own limits.
      cfg.APIKey.clear();
      cfg.ReasoningLevels = lm.ReasoningLevels;
      cfg.ModelContextWindow = lm.ContextWindow;
      // Cleared first, so an effort set for another model does not carry over when this one names
      // no default.
      cfg.ExtraBody.clear();
      if (!lm.DefaultReasoning.empty()) {
        cfg.ExtraBody["reasoning"] = base::Json{{"effort", lm.DefaultReasoning}};
      }
    }
    cfg.DisplayName = sel.DisplayName;
    modelSelectorEntry row;
    row.DisplayName = lm.ID;
    row.ModelID = lm.ID;
    row.ProviderType = cfg.Type;
    row.ModelRef = provider::ModelKey(ref, lm.ID);
    row.ProviderRef = sel.ProviderRef;
    row.Source = "live";
    row.IsCurrent = sel.IsCurrent && lm.ID == currentModelID;
    row.Config = std::move(cfg);
    row.FreeOnly = sel.FreeOnly || lm.Free;
    // Left unset when the capability is unknown: switchToResolvedModel drops the reasoning
    // settings only on a definite no.
    if (lm.CapabilityKnown) row.Reasoning = lm.Reasoning;
    rows.push_back(std::move(row));
  }
  // The search is applied here because the user may have typed while the listing ran. It must read
  // rows before they are moved away on the next line.
  s.Filtered = filterModelEntries(rows, s.Search);
  s.Entries = std::move(rows);
  clampModelSelectorCursor(s, height);
}

void applyModelListRefresh(modelSelectorState& s, const std::string& currentModelID, int height,
                           const std::string& providerRef, const std::vector<listedModel>& models,
                           const std::optional<base::Error>& err) {
  // A listing for a provider no longer on screen is stale.
  if (!s.Active || s.ProviderMode || providerRef != s.Selected.DisplayName) return;
  s.Refreshing = false;
  if (err) {
    s.LoadError = err->Text();
    // The configured model may still be offered after a failure; the error text is drawn only when
    // no row is left.
    installModelEntries(s, currentModelID, height, {});
    return;
  }
  s.LoadError.clear();
  installModelEntries(s, currentModelID, height, models);
}

int modelSelectorPageSize(int height) {
  // Each row takes two lines; the page leaves room for the five lines above it, the two "more"
  // marks and the two of the footer, so the cursor row is always on the screen.
  return std::max((height - 9) / 2, 1);
}

void clampModelSelectorCursor(modelSelectorState& s, int height) {
  clampListWindow(s.Cursor, s.ScrollOffset, static_cast<int>(s.Filtered.size()),
                  modelSelectorPageSize(height));
}

// Returns a pick on Enter alone; every other key just changes the state. "j" and "k" are tested
// before the search, so they move the cursor and cannot be typed into it.
std::optional<modelSelectorPick> handleModelSelectorKey(modelSelectorState& s, int height,
                                                        const ui::Msg& msg) {
  const auto* key = msg.As<ui::KeyPressMsg>();
  if (!key) return std::nullopt;
  const std::string k = key->String();
  const int n = static_cast<int>(s.Filtered.size());
  const int page = modelSelectorPageSize(height);

  if (k == "up" || k == "k") {
    if (s.Cursor > 0) --s.Cursor;
    clampModelSelectorCursor(s, height);
    return std::nullopt;
  }
  if (k == "down" || k == "j") {
    if (s.Cursor < n - 1) ++s.Cursor;
    clampModelSelectorCursor(s, height);
    return std::nullopt;
  }
  if (k == "pgup") {
    s.Cursor = std::max(s.Cursor - page, 0);
    clampModelSelectorCursor(s, height);
    return std::nullopt;
  }
  if (k == "pgdown") {
    // For an empty list the inner max keeps the cursor at 0 rather than -1.
    s.Cursor = std::min(s.Cursor + page, std::max(n - 1, 0));
    clampModelSelectorCursor(s, height);
    return std::nullopt;
  }
  if (k == "esc") {
    // Esc goes back one level: it closes the provider list, but from the models it returns to the
    // full provider list with an empty search.
    if (s.ProviderMode) {
      s = {};
      return std::nullopt;
    }
    showProviderList(s, std::move(s.Providers));
    return std::nullopt;
  }
  if (k == "ctrl+c" || k == "ctrl+m" || k == "alt+m") {
    s = {};
    return std::nullopt;
  }
  if (k == "enter") {
    if (n == 0) return std::nullopt;
    // The row is taken before the state is reset. A provider pick leaves the picker open, because
    // openProviderModels goes on with the same state.
    modelSelectorPick pick{.row = s.Filtered[static_cast<size_t>(std::clamp(s.Cursor, 0, n - 1))],
                           .provider = s.ProviderMode};
    if (!pick.provider) s = {};
    return pick;
  }
  if (k == "backspace") {
    if (s.Search.empty()) return std::nullopt;
    pickerDropLastRune(s.Search);
  } else if (k == "space") {
    s.Search += ' ';
  } else if (!key->text.empty() && k == key->text) {
    // Only keys that type text reach the search; named keys such as "tab" or "home" do not.
    s.Search += k;
  } else {
    return std::nullopt;
  }
  // Filters the full list again rather than the last result, so that deleting a character brings
  // rows back.
  s.Filtered = filterModelEntries(s.Entries, s.Search);
  s.Cursor = 0;
  s.ScrollOffset = 0;
  return std::nullopt;
}

ui::Cmd model::takeModelSelectorPick(const modelSelectorPick& pick) {
  const modelSelectorEntry& row = pick.row;
  if (pick.provider) return openProviderModels(row);
  // Choosing the model already in use creates no new provider, only a notice.
  if (row.IsCurrent) {
    appendNotice(itemSystem, fmt::format("Already using {} · {}", pickerShown(row.DisplayName),
                                         pickerShown(row.ModelID)));
    return nullptr;
  }
  return switchToResolvedModel(row.ModelRef, row.Reasoning, row.Config);
}

ui::Cmd model::switchToModel(const std::string& ref) {
  if (busy) {
    appendNotice(itemError, "Cannot switch model while the agent is running.");
    return nullptr;
  }
  provider::Config cfg = provider::ResolveModelRef(ref, modelSavedProviders(), providerConfig);
  // Whether this model can reason is not known from a reference alone, so the reasoning settings
  // are kept as they are.
  return switchToResolvedModel(ref, std::nullopt, std::move(cfg));
}

ui::Cmd model::switchToResolvedModel(const std::string& ref, std::optional<bool> reasoning,
                                     provider::Config cfg) {
  if (reasoning.has_value() && !*reasoning) {
    cfg.ExtraBody.erase("reasoning");
    cfg.ExtraBody.erase("reasoning_effort");
  }
  // Created before anything is changed, so a failure leaves the present provider and settings in
  // use.
  auto prov = provider::New(cfg);
  if (!prov) {
    appendNotice(itemError, "Error creating provider: " + prov.error().Text());
    return nullptr;
  }
  if (agentDirect) {
    // The agent gets the settings before they are moved into providerConfig on the next line.
    agentDirect->SetProvider(*prov, cfg);
    providerConfig = std::move(cfg);
    pickers.promptDefaultRef = ref;
    pickers.promptModelReasoning = reasoning;
  }
  return continueListening();
}

// Needs an agent in this process and fails for a remote session. providerConfig is updated last,
// so after an error it still describes the provider in use.
base::Status model::applyRuntimeProvider(const provider::Config& cfg) {
  if (!agentDirect) {
    return base::Fail(
        base::Error("live provider reconfiguration is unavailable for remote sessions"));
  }
  auto prov = provider::New(cfg);
  if (!prov) return base::Fail(prov.error());
  agentDirect->ReconfigureProvider(*prov, cfg);
  providerConfig = cfg;
  return {};
}

std::string renderModelSelector(const modelSelectorState& s, int width, int height,
                                const theme::Theme& theme) {
  if (width <= 0 || height <= 0) return "";
  const bool dark = theme.Dark;
  const ui::Style accent = ui::Style().Foreground(dark ? "75" : "27");
  const ui::Style detail = ui::Style().Foreground(dark ? "245" : "240");
  const ui::Style green = ui::Style().Foreground(dark ? "78" : "28");
  const ui::Style& dim = theme.Dim;

  std::vector<std::string> lines;
  const std::string title =
      s.ProviderMode ? "Select provider" : "Select model · " + pickerShown(s.Selected.DisplayName);
  lines.push_back("");
  lines.push_back("  " + accent.Render(title) + "  " + dim.Render("(Ctrl+M)"));
  lines.push_back("");
  lines.push_back(dim.Render("  search: ") +
                  (s.Search.empty() ? dim.Render("█") : pickerShown(s.Search) + "█"));
  lines.push_back("");

  const int n = static_cast<int>(s.Filtered.size());
  // Tested before the empty case, since a list still being fetched has no rows and would read as
  // "No matching models found."
  if (s.Refreshing) {
    lines.push_back(dim.Render("  Querying " + pickerShown(s.Selected.DisplayName) + " models…"));
  } else if (n == 0) {
    lines.push_back(dim.Render(s.LoadError.empty()
                                   ? std::string("  No matching models found.")
                                   : "  Could not query models: " + pickerShown(s.LoadError)));
  } else {
    const int page = modelSelectorPageSize(height);
    // Drawing cannot correct the state, so an offset past the list is brought into range just for
    // this frame.
    const int start = std::clamp(s.ScrollOffset, 0, n - 1);
    const int end = std::min(start + page, n);
    if (start > 0) lines.push_back(dim.Render(fmt::format("  ↑ {} more", start)));
    for (int i = start; i < end; ++i) {
      const modelSelectorEntry& row = s.Filtered[static_cast<size_t>(i)];
      std::string label;
      if (s.ProviderMode) {
        label = pickerShown(row.DisplayName);
      } else {
        const std::string& name =
            row.Config.DisplayName.empty() ? row.Config.Type : row.Config.DisplayName;
        label = formatProviderModel(name, row.ModelID, "");
      }
      std::string mark;
      // A row carries at most one mark: current before saved, saved before free.
      if (row.IsCurrent) {
        mark = " " + green.Render("(current)");
      } else if (s.ProviderMode && row.Source == "saved") {
        mark = " " + dim.Render("(saved)");
      } else if (row.FreeOnly) {
        mark = " " + green.Render("(free)");
      }
      if (i == s.Cursor) {
        lines.push_back(accent.Render("❯ " + label) + mark);
      } else {
        lines.push_back(dim.Render("  ") + label + mark);
      }
      std::string second;
      if (s.ProviderMode) {
        const std::string name = pickerLower(row.DisplayName);
        if (name == "kelp" || name == "kelpmoor") {
          second = "relay models · queried on selection";
        } else if (name == "openrouter") {
          second = "paid endpoints · queried on selection";
        } else if (name == kFreeName) {
          second = "free endpoints · queried on selection";
        } else {
          second = row.ModelID;
        }
        // The type is added only where it says something new: "deepseek" of type "openai" gets
        // "(openai)", while "openai" gets nothing.
        if (!row.ProviderType.empty() && row.ProviderType != row.DisplayName) {
          second += "  (" + row.ProviderType + ")";
        }
      } else {
        second = row.ProviderType;
        // An unknown capability is shown like a missing one.
        if (row.Reasoning.value_or(false)) second += " · reasoning";
      }
      lines.push_back(detail.Render("    " + pickerShown(second)));
    }
    if (end < n) lines.push_back(dim.Render(fmt::format("  ↓ {} more", n - end)));
  }

  const size_t top = height > 2 ? static_cast<size_t>(height - 2) : 0;
  // Pads a short list with blank lines and cuts a long one, so the rule and the footer stay at the
  // bottom: at height 25, 23 lines and then these two.
  lines.resize(top);
  std::string sep;
  // The rule's character takes several bytes, so it is appended as a string once per column.
  for (int i = 0; i < width; ++i) sep += "─";
  lines.push_back(theme.Border.Render(sep));
  // The count is of the rows that match the search, not of the whole list.
  lines.push_back(dim.Render(fmt::format(
      " {} {} · {}", n, s.ProviderMode ? "providers" : "models",
      s.ProviderMode ? "↑/↓ navigate · Enter select · Esc cancel · type to filter"
                     : "↑/↓ navigate · Enter select · Esc providers · type to filter")));
  return transcript::joinLines(lines);
}

}  // namespace lumect::tui
