/*
 * Picks the streaming figures of the shown conversation and builds the sub-agent pill and the
 * provider and model label. Nothing is stored and the model is only read, so each call reflects
 * the model at that moment. The pill takes two steps: subagentPillLabel makes the plain text and
 * renderSubagentPillLabel colours it, and an empty label passes through as empty.
 */
#include "tui/transcript/stream_state.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {

streamState activeStreamState(const model& m) {
  if (!m.activeConversation.empty()) {
    auto it = m.subagentStreamState.find(m.activeConversation);
    // An entry holding a null pointer is treated like a missing one; both give the default state
    // and not the main turn's figures.
    if (it != m.subagentStreamState.end() && it->second) return *it->second;
    return {};
  }
  return {.Busy = m.busy,
          .TurnChars = m.turnChars,
          .TurnModelChar = m.turnModelChar,
          .TurnStart = m.turnStart,
          .TurnCostUSD = m.turnCostUSD};
}

std::string subagentPillLabel(const model& m, bool compact) {
  if (m.subAgentGroups.empty()) return "";
  // While a sub-agent's view is shown, the group indices point into the parked main transcript.
  const auto& items = !m.activeConversation.empty() && !m.mainItems.empty() ? m.mainItems : m.items;
  int active = 0;
  for (const auto& [id, idx] : m.subAgentGroups) {
    // A group whose index lies outside the list is not counted as active, yet it stays in the
    // total.
    if (idx >= 0 && idx < static_cast<int>(items.size()) && !items[static_cast<size_t>(idx)].Done)
      ++active;
  }
  const int total = static_cast<int>(m.subAgentGroups.size());
  return compact ? fmt::format(" ({}/{} active) ", active, total)
                 : fmt::format(" Subagents ({}/{} active) ", active, total);
}

std::string renderSubagentPillLabel(const model& m, std::string_view label) {
  if (label.empty()) return "";
  const bool dark = m.theme.Dark;
  ui::Style s;
  if (m.subagentPillFocused) {
    s.Background(dark ? "75" : "27").Foreground(dark ? "232" : "255").Bold();
  } else {
    s.Background(dark ? "237" : "252").Foreground(dark ? "252" : "237");
  }
  return s.Render(label);
}

std::string formatProviderModel(std::string_view provider, std::string_view model,
                                std::string_view effort) {
  const std::string p(base::TrimSpace(provider));
  const std::string mdl(base::TrimSpace(model));
  // Lower case is used only for comparing; the label keeps the spelling it was given.
  const std::string lp = base::AsciiLower(p);
  const bool colon = lp == "kelp" || lp == "codex" || lp == "kelpmoor" || lp == "openrouter" ||
                     lp == "openrouter(free)";
  std::string label;
  // Providers written with a colon skip this test, so "codex" with "codex/x" gives
  // "codex:codex/x".
  if (!colon && base::AsciiLower(mdl).starts_with(lp + "/")) {
    label = mdl;
  } else {
    label = p + (colon ? ":" : "/") + mdl;
  }
  if (!effort.empty()) label += " (" + std::string(effort) + ")";
  // Model names may come from a service's listing: shown, never obeyed.
  return ui::Sanitize(label);
}

}  // namespace lumect::tui
