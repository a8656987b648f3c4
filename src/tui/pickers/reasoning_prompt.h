// The effort prompt offered after a model switch: its cursor over the offered levels.
#pragma once

#include <optional>
#include <string>

#include "tui/model/model.h"

namespace lumect::tui {

// Moves the cursor by delta, kept on the offered levels; nothing while no prompt is open.
void moveReasoningCursor(std::optional<reasoningPrompt>& prompt, int delta);
// The level under the cursor; empty while no prompt is open.
std::string reasoningLevelUnderCursor(const std::optional<reasoningPrompt>& prompt);

}  // namespace lumect::tui
