// The fork selector's list: the user turns of a transcript that ended cleanly, with the stretch of
// items and agent messages each covers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"
#include "tui/model/item.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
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

ui::Cmd handleForkTurnKey(model& m, const ui::Msg& key);
void clampForkTurn(model& m);
// The fork selector, full-screen.
std::string renderForkTurn(const model& m);

}  // namespace lumect::tui
