// Test helpers for turns and streamed text: a model on a fake clock driving a scripted agent
// session, and short builders of stream events from the root agent or a sub-agent.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/events.h"
#include "base/clock.h"
#include "tests/support/fake_agent_session.h"
#include "tui/model.h"

namespace lumect::tui::testing {

struct TurnFixture {
  base::FakeClock clock;
  std::shared_ptr<testsupport::FakeAgentSession> agent =
      std::make_shared<testsupport::FakeAgentSession>();
  model m;

  TurnFixture() {
    m.clock = &clock;
    m.agentSession = agent;
    m.width = 80;
    m.height = 24;
  }
  int add(itemKind kind, std::string text, int parent = -1, bool done = true,
          std::string toolID = {}) {
    conversationItem it;
    it.Kind = kind;
    it.Text = std::move(text);
    it.ParentIdx = parent;
    it.Done = done;
    it.ToolID = std::move(toolID);
    m.items.push_back(std::move(it));
    return static_cast<int>(m.items.size()) - 1;
  }
  // An open group of a sub-agent, registered as such.
  int addSubAgentGroup(const std::string& id, int parent = -1) {
    const int g = add(itemTaskGroup, "sub " + id, parent, false, id);
    m.subAgentGroups[id] = g;
    return g;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& it : m.items) out.push_back(it.Text);
    return out;
  }
};

// Stream events; src names a sub-agent, empty for the root agent.
inline agent::Event streamEvent(agent::EventType type, std::string src = {}) {
  agent::Event e = agent::MakeEvent(type);
  e.Source.SessionID = std::move(src);
  return e;
}
// subAgent: the id a sub-agent's own events carry in their payload.
inline agent::Event messageDelta(std::string text, std::string delta, std::string src = {},
                                 std::string subAgent = {}) {
  agent::Event e =
      agent::MakeEvent(agent::EventMessageDelta,
                       agent::MessageData{std::move(text), std::move(delta), std::move(subAgent)});
  e.Source.SessionID = std::move(src);
  return e;
}
inline agent::Event messageEnd(std::string text, std::string src = {}) {
  agent::Event e =
      agent::MakeEvent(agent::EventMessageEnd, agent::MessageData{std::move(text), {}, {}});
  e.Source.SessionID = std::move(src);
  return e;
}
inline agent::Event thoughtDelta(std::string text, std::string delta, std::string src = {}) {
  agent::Event e =
      agent::MakeEvent(agent::EventThoughtDelta, agent::ThoughtData{std::move(text), delta, {}});
  e.Source.SessionID = std::move(src);
  return e;
}

}  // namespace lumect::tui::testing
