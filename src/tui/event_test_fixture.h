// A controller model wired to a scripted agent session on a fake clock, for the tests of the
// event intake, the dispatch and the tool events.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "agent/events.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/process.h"
#include "tests/support/fake_agent_session.h"
#include "tui/model.h"
#include "tui/turn_testing.h"

namespace lumect::tui::testing {

struct EventModel {
  base::FakeClock clock;
  std::shared_ptr<testsupport::FakeAgentSession> fake =
      std::make_shared<testsupport::FakeAgentSession>();
  model m;

  EventModel() {
    m.clock = &clock;
    m.agentSession = fake;
    m.width = 80;
    m.height = 24;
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
