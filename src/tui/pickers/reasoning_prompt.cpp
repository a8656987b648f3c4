// The two questions after a model switch: the reasoning effort for the new model, when it
// reasons, then the offer to save it as the configured default, unless it is that already.
#include "tui/pickers/reasoning_prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "config/load.h"
#include "config/paths.h"
#include "tools/configure_tool.h"
#include "tui/model/model.h"
#include "tui/pickers/model_picker.h"
#include "tui/screen/layout.h"

namespace lumect::tui {

namespace {

// The display name may be empty, so the type stands in for it and the saved-default note still
// names a provider.
std::string promptProviderLabel(const provider::Config& c) {
  return c.DisplayName.empty() ? c.Type : c.DisplayName;
}

void promptNote(model& m, itemKind kind, std::string text) {
  m.items.push_back(finishedItem(kind, std::move(text)));
}

// The bottom section changed its height: the transcript is laid out again at the bottom.
void promptRelayout(model& m) {
  // The order matters: the bottom lies where the new height and the laid-out content put it, so
  // the jump comes last.
  recalcViewportHeight(m);
  m.updateViewport();
  m.viewport.GotoBottom();
}

}  // namespace

// Works on a copy of the session's config, whose key is blanked unless config.yaml already holds
// the same one. The caller gets the session's key back in the settings, ready for
// applyRuntimeProvider.
tools::SetReasoningOutcome saveReasoningEffort(std::string_view level,
                                               const provider::Config& session) {
  // A key from the command line, the environment or the secrets file stays out of config.yaml;
  // one the file already holds (in the provider section or a saved provider) is kept.
  provider::Config forFile = session;
  // Stays false when the file is missing, cannot be read or does not parse, so in doubt the key is
  // not passed on for writing.
  bool held = false;
  if (auto raw = config::ReadRaw(); raw && raw->exists && !session.APIKey.empty()) {
    if (auto parsed = config::ParseYAML(raw->text)) {
      held = parsed->Provider.APIKey == session.APIKey;
      for (const auto& [name, saved] : parsed->SavedProviders) {
        held = held || saved.APIKey == session.APIKey;
      }
    }
  }
  if (!held) forFile.APIKey.clear();
  tools::SetReasoningOutcome out = tools::ConfigureSetReasoningForProvider(level, forFile);
  // The copy handed over above may have lost its key; without this, applying the settings could
  // leave the running session without one.
  out.Settings.APIKey = session.APIKey;
  return out;
}

// Only type and model ID are compared; URL, display name and key play no part. A config that fails
// to load counts as no match, so the default offer is still made.
bool model::isConfiguredDefault(const provider::Config& cfg) const {
  auto loaded = config::Load();
  if (!loaded) return false;
  return loaded->Provider.Type == cfg.Type && loaded->Provider.ModelID == cfg.ModelID;
}

// Expects providerConfig to describe the new model already. At most one prompt is opened here: the
// reasoning prompt carries ref along so that finishReasoningPrompt can make the default offer
// afterwards.
void model::beginPostModelPrompts(const std::string& ref) {
  auto [supported, levels] = tools::ReasoningSupportForProvider(providerConfig);
  bool reasons = supported;
  // A set flag overrules the provider's own answer in both directions, and is cleared so the next
  // switch does not inherit it.
  if (pickers.promptModelReasoning.has_value()) {
    reasons = *pickers.promptModelReasoning;
    pickers.promptModelReasoning.reset();
  }
  std::vector<std::string> offered;
  if (reasons) {
    // Levels for codex are offered as they are, without "off"; an empty list there opens no
    // reasoning prompt.
    if (providerConfig.Type == "codex") {
      offered = levels;
    } else if (!levels.empty()) {
      offered = levels;
      offered.push_back("off");
    } else {
      offered = {"high", "medium", "low", "off"};
    }
  }
  // A prompt with nothing to choose is skipped.
  if (!offered.empty()) {
    // The cursor starts on the effort in force, ignoring case: "MEDIUM" among high, medium, low,
    // off gives 1. With no effort set, or one not offered, it stays at 0.
    const std::string current = extraBodyEffort(providerConfig.ExtraBody, false);
    int cursor = 0;
    for (size_t i = 0; !current.empty() && i < offered.size(); ++i) {
      if (base::AsciiEqualFold(offered[i], current)) {
        cursor = static_cast<int>(i);
        break;
      }
    }
    pickers.pendingReasoning =
        reasoningPrompt{.levels = std::move(offered), .cursor = cursor, .defaultRef = ref};
  } else if (!isConfiguredDefault(providerConfig)) {
    pickers.pendingDefaultModel = defaultModelPrompt{.ref = ref, .cfg = providerConfig};
    pickers.defaultModelCursor = 0;
  }
  recalcViewportHeight(*this);
}

void moveReasoningCursor(std::optional<reasoningPrompt>& prompt, int delta) {
  if (!prompt) return;
  // An empty list makes this -1, and std::clamp needs an upper bound no lower than 0, hence the
  // max below. With four levels, cursor 1 moved by 5 stops at 3.
  const int last = static_cast<int>(prompt->levels.size()) - 1;
  prompt->cursor = std::clamp(prompt->cursor + delta, 0, std::max(last, 0));
}

std::string reasoningLevelUnderCursor(const std::optional<reasoningPrompt>& prompt) {
  if (!prompt) return "";
  const auto& levels = prompt->levels;
  const int c = prompt->cursor;
  if (c < 0 || c >= static_cast<int>(levels.size())) return "";
  return levels[static_cast<size_t>(c)];
}

// An empty level means the effort is kept: nothing is written and no note is added, but the
// default offer still follows.
void model::finishReasoningPrompt(const std::string& level) {
  if (!pickers.pendingReasoning) return;
  // Taken out and closed first; moving from the optional's value does not empty it, so the reset
  // is needed. The local copy keeps defaultRef for the offer below.
  const reasoningPrompt prompt = std::move(*pickers.pendingReasoning);
  pickers.pendingReasoning.reset();
  if (!level.empty()) {
    tools::SetReasoningOutcome out = saveReasoningEffort(level, providerConfig);
    std::string text = std::move(out.Message);
    // An outcome that is neither saved nor for the session only shows just its message and leaves
    // the running provider alone.
    if (out.Saved || out.SessionOnly) {
      if (auto applied = applyRuntimeProvider(out.Settings); !applied) {
        text += (out.Saved ? "\n\nSaved, but failed to apply in this session: "
                           : "\n\nFailed to apply in this session: ") +
                applied.error().Text();
      } else {
        text += "\nApplied to this session.";
      }
    }
    promptNote(*this, itemSystem, std::move(text));
  }
  // Checked after the save and the apply, so the offer carries providerConfig as they left it.
  if (!isConfiguredDefault(providerConfig)) {
    pickers.pendingDefaultModel =
        defaultModelPrompt{.ref = prompt.defaultRef, .cfg = providerConfig};
    pickers.defaultModelCursor = 0;
  }
  promptRelayout(*this);
}

// Only the reference goes to SetDefaultModel; the config serves the note's wording. The prompt is
// closed before the outcome is known, so a failed save leaves an error note and no open question.
void model::resolvePendingDefaultModel(bool accept) {
  if (!pickers.pendingDefaultModel) return;
  const defaultModelPrompt prompt = std::move(*pickers.pendingDefaultModel);
  pickers.pendingDefaultModel.reset();
  pickers.defaultModelCursor = 0;
  if (!accept) {
    promptNote(*this, itemSystem, "Keeping model for this session only.");
  } else if (auto saved = config::SetDefaultModel(prompt.ref); !saved) {
    promptNote(*this, itemError, "Failed to save default model: " + saved.error().Text());
  } else {
    promptNote(
        *this, itemSystem,
        fmt::format("Saved {} · {} as your default model ({})", promptProviderLabel(prompt.cfg),
                    prompt.cfg.ModelID, config::ConfigFilePath()));
  }
  promptRelayout(*this);
}

}  // namespace lumect::tui
