// Stored conversations and sub-agent trace files for the tests of the sub-agent list and the
// journey map.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "desktop/conversation_test_fixture.h"
#include "session/session.h"
#include "session/trace.h"

namespace lumect::desktop::testing {

// Sets just the role and content, leaving tool calls and parts to the caller.
inline provider::Message msg(std::string role, std::string text) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

// An assistant message whose `delegate` call, with these arguments, starts the sub-agent id.
inline provider::Message delegation(std::string id, std::string args) {
  provider::Message m = msg("assistant", "");
  m.ToolCalls = std::vector<provider::ToolCallResult>{
      {.ID = std::move(id), .Name = "delegate", .Args = std::move(args)}};
  return m;
}

inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Writes sessions and traces to the default store, where the app under test finds them.
class TraceTest : public ConversationTest {
 protected:
  session::Store Store() const { return session::Store::Default(); }

  void StoreConversation(const std::string& id, std::vector<provider::Message> messages) {
    auto rec = session::New("openai", "m", home_.WorkDir());
    // Replaces the id from session::New, so that tests can address the conversation by a fixed
    // name.
    rec.ID = id;
    rec.SetMessages(messages);
    auto st = Store().SaveWithSuffix(rec, "");
    ASSERT_TRUE(st) << st.error().Text();
  }

  session::SubAgentTrace Trace(std::string conv, std::string id, std::string name, int minute) {
    session::SubAgentTrace t;
    t.ID = std::move(id);
    t.Name = std::move(name);
    t.ParentID = std::move(conv);
    // Reads t.ID because id has already been moved from.
    t.Task = "work on " + t.ID;
    t.Status = "completed";
    t.Depth = 1;
    // The minute sets the order in lists, which sort by start time: minute 2 is 120 seconds after
    // the base time.
    t.StartedAt = base::Time::InUTC(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + minute * 60)));
    return t;
  }

  // The folder is given apart from t.ParentID, so a test can file a trace under a conversation it
  // does not belong to.
  void Save(const std::string& conv, const session::SubAgentTrace& t) {
    auto st = session::SaveSubAgentTrace(Store(), conv, t);
    ASSERT_TRUE(st) << st.error().Text();
  }
};

}  // namespace lumect::desktop::testing
