/*
 * Drives the ask_user tool with fake front ends and checks both the questions that reach them and
 * the text that comes back. Two tests use a scripted user that replies before the emitter returns;
 * the third passes events over a channel to a second thread, so the tool has to wait for its
 * reply. Either way the event carries its own reply channel, and the answer goes back through
 * TrySend.
 */
#include "agent/own_tools/ask_user.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"

namespace lumect::agent {
namespace {

// A parse failure is recorded without ending the test; the empty arguments only give the call
// something to run with.
tools::Args AskArgs(const std::string& json) {
  auto args = tools::ParseArgs(json);
  EXPECT_TRUE(args.has_value()) << json;
  return args.value_or(tools::Args{});
}

// A front end that answers each question at once from a script, recording what it was asked.
struct ScriptedUser {
  std::vector<UserQuestionResponse> script;
  std::vector<std::string> asked;
  std::vector<EventType> kinds;

  EventEmitter Emitter() {
    return [this](Event e, const base::Context&) {
      // The type is noted before the payload is checked, so an event of the wrong kind still shows
      // up in kinds. A failed ASSERT below leaves only this lambda, not the test.
      kinds.push_back(e.Type);
      const auto* req = e.As<UserQuestionRequest>();
      ASSERT_NE(req, nullptr);
      asked.push_back(req->Question);
      // The question has just been added, so its reply sits at size() - 1: the first question
      // reads script[0]. One question too many stops here instead of reading past the script.
      ASSERT_LT(asked.size() - 1, script.size());
      EXPECT_TRUE(req->Respond->TrySend(script[asked.size() - 1]));
    };
  }
};

TEST(AskUserTest, AsksInOrderAndCollectsAnswers) {
  // The blank string and the number 3 are skipped, so three replies serve five entries. The second
  // reply shows that Dismissed wins over the answer text that comes with it.
  ScriptedUser user{
      .script = {{.Answer = "blue"}, {.Answer = "ignored", .Dismissed = true}, {.Answer = ""}}};
  auto text = executeAskUserTool(
      base::Context::Background(), user.Emitter(), "ask_user",
      AskArgs(R"({"question": "Colour?", "questions": ["Size?", "", 3, "Name <x>?"]})"));
  EXPECT_EQ(user.asked, (std::vector<std::string>{"Colour?", "Size?", "Name <x>?"}));
  EXPECT_EQ(user.kinds, std::vector<EventType>(3, EventUserQuestion));
  EXPECT_EQ(text,
            "User's answers:\n"
            "[\n"
            "  {\n"
            "    \"question\": \"Colour?\",\n"
            "    \"answer\": \"blue\"\n"
            "  },\n"
            "  {\n"
            "    \"question\": \"Size?\",\n"
            "    \"answer\": \"(user dismissed the question)\"\n"
            "  },\n"
            "  {\n"
            "    \"question\": \"Name \\u003cx\\u003e?\",\n"
            "    \"answer\": \"(no answer provided)\"\n"
            "  }\n"
            "]");
}

TEST(AskUserTest, SingleQuestionAndArgumentErrors) {
  struct Case {
    const char* args;
    UserQuestionResponse answer;
    std::string want;
  };
  const std::string required = "Error: either 'question' or 'questions' parameter is required.";
  for (const Case& c : std::vector<Case>{
           {R"({"question": "Go?"})", {.Answer = "yes"}, "User's answer: yes"},
           {R"({"question": "Go?"})", {.Answer = ""}, "User's answer: (no answer provided)"},
           {R"({"question": "", "questions": ["Only?"]})", {.Answer = "a"}, "User's answer: a"},
           {R"({})", {}, required},
           {R"({"question": 5, "questions": "Go?"})", {}, required},
           {R"({"questions": ["", null, {}]})", {}, required},
       }) {
    // One reply is enough, as no row asks more than one question. The error rows never use theirs,
    // which the empty asked list confirms.
    ScriptedUser user{.script = {c.answer}};
    EXPECT_EQ(executeAskUserTool(base::Context::Background(), user.Emitter(), "ask_user",
                                 AskArgs(c.args)),
              c.want)
        << c.args;
    if (c.want == required) {
      EXPECT_TRUE(user.asked.empty()) << c.args;
    }
  }
  // With an empty script a question would fail the emitter's bounds check, so an unknown tool name
  // must return before emitting.
  ScriptedUser user;
  EXPECT_EQ(executeAskUserTool(base::Context::Background(), user.Emitter(), "ask_users",
                               AskArgs(R"({"question": "x"})")),
            std::nullopt);
  EXPECT_TRUE(user.asked.empty());
}

// The front end answers from its own thread; cancelling the turn while the second question
// waits ends the call and asks no third question.
TEST(AskUserTest, CancelWhileWaitingDropsTheRest) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Channel<Event> queue(8);
  EventEmitter emit = [&](Event e, const base::Context& c) {
    EXPECT_TRUE(queue.Send(c, std::move(e)).has_value());
  };
  std::vector<std::string> asked;
  QuestionReply pending;
  // The receive below uses the background context, so cancelling the turn does not stop this
  // thread; only closing the queue does.
  std::thread frontEnd([&, cancel = cancel] {
    for (;;) {
      auto e = queue.Recv(base::Context::Background());
      if (!e) return;
      auto* req = e->As<UserQuestionRequest>();
      asked.push_back(req->Question);
      if (asked.size() == 1) {
        EXPECT_TRUE(req->Respond->TrySend(UserQuestionResponse{.Answer = "first"}));
      } else {
        // The second question is left unanswered and its reply channel kept, so the cancellation
        // is what ends the tool's wait.
        pending = req->Respond;
        cancel();
      }
    }
  });
  auto text = executeAskUserTool(ctx, emit, "ask_user",
                                 AskArgs(R"({"questions": ["one", "two", "three"]})"));
  // Close has to come before join, or the thread would stay in Recv and join would never return.
  // After join, asked and pending can be read without a lock.
  queue.Close();
  frontEnd.join();
  EXPECT_EQ(text, std::string(kQuestionCancelledText));
  EXPECT_EQ(asked, (std::vector<std::string>{"one", "two"}));
  // An answer that comes after the cancellation never blocks the front end.
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(pending->TrySend(UserQuestionResponse{.Answer = "late"}));
}

}  // namespace
}  // namespace lumect::agent
