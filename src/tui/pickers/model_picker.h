// The provider and model picker: the provider list merged from the current, saved and preset
// providers, a provider's models (saved references, a live listing, or its configured model),
// the filter, the keys, the full-screen drawing, and the switch into the running agent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/config.h"
#include "tools/configure_tool.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/theme/theme.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// The name a provider is shown and merged under: "codex", "openrouter(free)", the name of a
// known hosted service found from the base URL, else the display name or the type.
std::string canonicalProviderName(const provider::Config& cfg);
// The identity under which provider rows are merged: "codex", or type, NUL, base URL.
std::string providerBackendKey(const provider::Config& cfg);

// Ordering: current rows, then "saved", then "free" and "live", then the rest.
int sourceRank(std::string_view source);
void sortModelSelectorEntries(std::vector<modelSelectorEntry>& rows);
// The provider list: the current provider, the saved ones, the presets and the free-models row.
std::vector<modelSelectorEntry> buildProviderEntriesFrom(
    const std::map<std::string, provider::Config>& saved, const provider::Config& current);
// The rows of the saved model references ("provider::model") of the selected provider.
std::vector<modelSelectorEntry> catalogModelEntries(
    const std::map<std::string, provider::Config>& saved, const std::string& currentModelID,
    const modelSelectorEntry& selected, const provider::Config& current);
// Rows whose name or model id begins with the query, then those that only contain it
// (name, model id or type), ignoring case.
std::vector<modelSelectorEntry> filterModelEntries(const std::vector<modelSelectorEntry>& rows,
                                                   std::string_view query);

// The models of a provider through its adapter: the Codex catalogue, or the OpenAI-compatible
// listing (only free models when freeOnly).
base::Result<std::vector<listedModel>> listProviderModels(const base::Context& ctx,
                                                          const provider::Config& cfg,
                                                          bool freeOnly);
// The background listing of a provider row's models, on a copy of its settings and within
// 45 seconds, answering with modelListRefreshedMsg.
ui::Cmd modelListingCmd(const modelSelectorEntry& row);

// The reasoning effort a provider's extra body names: the "effort" text under "reasoning", and
// with topLevel the "reasoning_effort" text when that is missing; empty otherwise.
std::string extraBodyEffort(const std::map<std::string, base::Json>& body, bool topLevel);

// Saves the reasoning effort for the session's provider through the configure tool without
// adding the session's API key to the file: the key is saved only when the file already holds
// it. The settings returned carry the session's own key again.
tools::SetReasoningOutcome saveReasoningEffort(std::string_view level,
                                               const provider::Config& session);

// Rows of the picker one page holds at a screen height; at least one.
int modelSelectorPageSize(int height);
// The cursor kept on a row and inside the page.
void clampModelSelectorCursor(modelSelectorState& s, int height);
// The selected provider's rows made from a listing of its models (its configured model when
// the listing is empty and the provider is no listing-only service); the current model's row is
// marked.
void installModelEntries(modelSelectorState& s, const std::string& currentModelID, int height,
                         const std::vector<listedModel>& listed);
// A key press or release in the picker; the row chosen with Enter, for
// model::takeModelSelectorPick. The picker closes on a model row and stays open on a provider's.
std::optional<modelSelectorPick> handleModelSelectorKey(modelSelectorState& s, int height,
                                                        const ui::Msg& key);
// A listing that came back; one for a provider no longer on screen is dropped.
void applyModelListRefresh(modelSelectorState& s, const std::string& currentModelID, int height,
                           const std::string& providerRef, const std::vector<listedModel>& models,
                           const std::optional<base::Error>& err);
// The picker, full-screen.
std::string renderModelSelector(const modelSelectorState& s, int width, int height,
                                const theme::Theme& theme);

}  // namespace lumect::tui
