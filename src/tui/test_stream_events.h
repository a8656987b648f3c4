// Streamed-text events for tests, shared by the event and turn fixtures so both can sit in one
// translation unit.
#pragma once

#include <string>
#include <utility>

#include "agent/events.h"

namespace lumect::tui::testing {

// session names the sending sub-agent's stream (empty for the root agent); subAgent is the id
// the message data carries.
inline agent::Event messageDelta(std::string text, std::string delta, std::string session = {},
                                 std::string subAgent = {}) {
  agent::Event e =
      agent::MakeEvent(agent::EventMessageDelta,
                       agent::MessageData{std::move(text), std::move(delta), std::move(subAgent)});
  e.Source.SessionID = std::move(session);
  return e;
}

inline agent::Event thoughtDelta(std::string text, std::string delta, std::string src = {}) {
  agent::Event e = agent::MakeEvent(agent::EventThoughtDelta,
                                    agent::ThoughtData{std::move(text), std::move(delta), {}});
  e.Source.SessionID = std::move(src);
  return e;
}

}  // namespace lumect::tui::testing
