// The fork selector's list: the user turns of a transcript that ended cleanly, with the stretch of
// items and agent messages each covers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"
#include "tui/model/item.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/theme/theme.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// The offered turns, oldest first. A turn is offered once the model answered it and every tool
// call up to its end was answered; skipped turns keep their numbers.
std::vector<forkTurn> forkTurns(const std::vector<conversationItem>& items,
                                const std::vector<provider::Message>& messages);

// A prompt on one line: white space runs become one blank, the ends trimmed; "(empty prompt)"
// for nothing.
std::string forkTurnLabel(std::string_view prompt);

// The stored fork's summary: at most 80 characters, a longer label cut to 79 and "…".
std::string forkSummary(std::string_view label);

// What a key in the fork selector leaves to the model: fork leaves the selection in place for
// model::createSelectedFork.
enum class forkTurnKeyResult : uint8_t { none, fork };
forkTurnKeyResult handleForkTurnKey(forkTurnState& st, int height, const ui::Msg& key);
// The cursor kept on a turn and inside the rows a screen of that height shows.
void clampForkTurn(forkTurnState& st, int height);
// The fork selector, full-screen.
std::string renderForkTurn(const forkTurnState& st, int width, int height,
                           const theme::Theme& theme);

}  // namespace lumect::tui
