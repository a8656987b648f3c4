// "/model" and "/models" (the picker, a switch by reference, or the current model while a turn
// runs), "/effort" (the saved reasoning effort, or a new one saved and applied) and "/login".
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>

#include "base/strings.h"
#include "config/load.h"
#include "tools/configure_tool.h"
#include "tui/model/model.h"
#include "tui/pickers/model_picker.h"
#include "tui/transcript/stream_state.h"

namespace lumect::tui {

// The bare command never switches anything: it reports the live model when a turn is running and
// opens the picker otherwise. Text with a reference goes to switchToModel even while busy, so
// refusing a switch in mid-turn is left to that method.
ui::Cmd model::handleModelCommand(const std::string& text) {
  if (text == "/model" || text == "/models") {
    if (busy) {
      appendNotice(
          itemSystem,
          "Current model: " + formatProviderModel(providerName, modelID,
                                                  extraBodyEffort(providerConfig.ExtraBody, true)));
      return nullptr;
    }
    return openModelSelector();
  }
  std::string_view ref = text;
  // The blank is part of each prefix, so "/models beta" fails this test and is cut by the next
  // one; both spellings end as "beta".
  if (ref.starts_with("/model ")) ref.remove_prefix(7);
  if (ref.starts_with("/models ")) ref.remove_prefix(8);
  return switchToModel(std::string(ref));
}

ui::Cmd model::handleEffortCommand(const std::string& text) {
  std::string_view arg = text;
  if (arg.starts_with("/effort")) arg.remove_prefix(7);
  arg = base::TrimSpace(arg);
  // Asking for help is treated as giving no level, so nothing is saved on this path.
  if (base::AsciiEqualFold(arg, "help") || arg == "?" || arg == "-h" || arg == "--help") arg = {};

  if (arg.empty()) {
    // The report reads the saved file, which is what a restart would use.
    std::string saved;
    // A file that fails to load leaves saved empty and is reported as "(not set)".
    if (auto loaded = config::Load()) saved = extraBodyEffort(loaded->Provider.ExtraBody, false);
    auto [supported, levels] = tools::ReasoningSupportForCurrentProvider();
    std::string report = fmt::format("Current reasoning effort: {}\n",
                                     saved.empty() ? std::string("(not set)") : saved);
    // Supported with no levels means the provider names none, which differs from no support at
    // all.
    if (supported && levels.empty()) {
      report += "Provider accepts any reasoning level — check provider docs. Use 'off' to disable.";
    } else if (supported) {
      report += fmt::format("Levels: {} | off", fmt::join(levels, " | "));
    } else {
      report += "Reasoning effort is not supported by the current provider.";
    }
    report += "\nUsage: /effort <level>";
    appendNotice(itemSystem, std::move(report));
    return nullptr;
  }

  tools::SetReasoningOutcome out = saveReasoningEffort(arg, providerConfig);
  std::string note = std::move(out.Message);
  // With neither flag set the level was refused, and the message alone is shown. A session-only
  // outcome is still applied to the running session.
  if (out.Saved || out.SessionOnly) {
    if (auto applied = applyRuntimeProvider(out.Settings); !applied) {
      note += (out.Saved ? "\n\nSaved, but failed to apply in this session: "
                         : "\n\nFailed to apply in this session: ") +
              applied.error().Text();
    } else {
      note += "\nApplied to this session.";
    }
  }
  appendNotice(itemSystem, std::move(note));
  return nullptr;
}

ui::Cmd model::handleLoginCommand() {
  appendNotice(itemSystem, "Login is not required in this build.");
  return nullptr;
}

}  // namespace lumect::tui
