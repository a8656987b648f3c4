// Test helpers for the controller: a model on a fake clock driving a scripted agent session,
// the same wired for the event intake and dispatch, short builders of stream and tool events from
// the root agent or a sub-agent, and a pair of temporary repositories.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/process.h"
#include "tests/support/fake_agent_session.h"
#include "tui/model/model.h"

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

// The turn fixture with a sized viewport, for the tests of the event intake, the dispatch and
// the tool events.
struct EventModel : TurnFixture {
  EventModel() {
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
  }
  // Hands one event to the dispatch and tells whether it armed a new listener.
  bool dispatch(const agent::Event& e) {
    m.eventListenerArmed = false;
    (void)m.handleAgentEvent(e);
    return m.eventListenerArmed;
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

inline agent::Event subAgentTool(agent::EventType type, std::string id, std::string name,
                                 std::string subAgent, base::Json args = {}) {
  agent::ToolCallData d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Args = std::move(args);
  d.SubAgentID = std::move(subAgent);
  return agent::MakeEvent(type, std::move(d));
}

// A temporary folder holding two repositories, a and b, each with a subfolder sub.
struct TwoRepos {
  std::string root;
  TwoRepos() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumect-repos-XXXXXX").string();
    root = std::filesystem::canonical(mkdtemp(tmpl.data())).string();
    for (const char* repo : {"/a", "/b"}) {
      std::filesystem::create_directories(root + repo + "/sub");
      base::Command cmd;
      cmd.argv = {"git", "init", "-q", root + repo};
      auto out = base::Output(base::Context::Background(), cmd);
      if (!out || !out->Check()) ADD_FAILURE() << "git init " << root << repo;
    }
  }
  ~TwoRepos() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TwoRepos(const TwoRepos&) = delete;
  TwoRepos& operator=(const TwoRepos&) = delete;
};

}  // namespace lumect::tui::testing
