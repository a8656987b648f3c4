// History shaping: what the provider receives is a thinned copy of the history. Stale calls of
// the "think" tool and, before the latest turns, the provider's opaque reasoning items are left
// out of the copy; the stored history keeps everything. Images of a tool result travel as a user
// message of their own.
#pragma once

#include <optional>
#include <vector>

#include "provider/message.h"
#include "tools/tool.h"

namespace lumect::agent {

// Drops every think call but the newest, and the newest too once staleness (3 when 0 or less)
// messages follow it, together with their results; an assistant message left with neither calls
// nor text goes as well. Returns the input list itself when nothing is stale.
std::vector<provider::Message> stripOldThinking(std::vector<provider::Message> messages,
                                                int staleness);

// Before the (turns + 1)-th user message from the end, assistant messages lose their reasoning
// items and think calls (and the think results go wherever they stand); an assistant message
// left empty is dropped. turns 0 or less, or too few user messages, leave the list as it is; so
// does a history with nothing to remove (the input list itself is returned).
std::vector<provider::Message> stripThinkingBeforeTurns(std::vector<provider::Message> messages,
                                                        int turns);

// The request copy shaped by the session's settings: stripOldThinking when noIncludeThinking,
// then stripThinkingBeforeTurns when retentionTurns is above 0.
void ShapeRequestHistory(std::vector<provider::Message>& messages, bool noIncludeThinking,
                         int staleness, int retentionTurns);

// Gives every assistant tool call that has no tool message after it (a session saved while its
// tools ran, then killed) the result "Cancelled by user.", so that a stored conversation can be
// sent again: services refuse a history with an unanswered call. The results go after the
// answers the call's step already has, before the user messages that end its step. Returns how
// many were added.
size_t repairInterruptedToolCalls(std::vector<provider::Message>& messages);

// The user message that carries a tool result's images, or nullopt when it has none (also for a
// null result).
std::optional<provider::Message> toolImageMessage(const tools::Result* result);

}  // namespace lumect::agent
