// ask_user: the model asks the user one question or a short series of them in the middle of a
// turn. The session cannot talk to the user itself: every question goes out as an event with a
// reply slot, and the front end answers on it from its own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "base/context.h"
#include "tools/tool.h"

namespace lumect::agent {

// Delivers one event; a session passes its emit. Reply-carrying events must be sent blocking
// until ctx ends, never dropped.
using EventEmitter = std::function<void(Event, const base::Context&)>;

inline constexpr std::string_view kQuestionCancelledText =
    "Question cancelled: operation was interrupted.";

// Runs ask_user: asks "question" and then each text of "questions", one after another, each
// waiting for its answer or for ctx to end, and returns the text the model receives. nullopt for
// any other tool name.
std::optional<std::string> executeAskUserTool(const base::Context& ctx, const EventEmitter& emit,
                                              std::string_view name, const tools::Args& args);

}  // namespace lumect::agent
