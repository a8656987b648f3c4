// The prompt queued while the agent worked, handed over at the turn's end, at a steering point or
// after a compaction.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tui/model/model.h"

namespace lumect::tui {

// The queued text taken off the queue (its panel gone), or nothing when none waits.
std::optional<std::string> takeQueuedPrompt(model& m);
// A queued text as sent and as shown: its skill resolved, the mentioned files put before it.
std::pair<std::string, std::string> resolveQueuedText(model& m, const std::string& text);
// Starts what waits in the queue: a shell command, or a turn with the prompt shown in the
// transcript. Nothing when nothing waits.
ui::Cmd startQueuedPrompt(model& m);

}  // namespace lumect::tui
