/*
 * Drives the desktop conversation backend end to end: prompts go in through App, a scripted HTTP
 * model service answers them, and a recording emitter collects the page events that come out.
 * Tests typically build the backend with Make(), call it as the page would, wait for an event such
 * as agent:done, then compare the recorded events, the requests the service received and the files
 * under a temporary home. Approval and question tests enqueue requests directly and read the
 * answers from channels they hold. Further tests check free helpers for prompts, the trash, times
 * and display files without that backend.
 */
#include "desktop/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_session.h"
#include "base/file.h"
#include "base/process.h"
#include "base/process_threads.h"
#include "config/load.h"
#include "desktop/trash.h"
#include "session/trace.h"
#include "session/trajectory.h"
#include "tests/support/chat_script.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_home.h"
#include "tools/read_file.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"

namespace lumect::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport::chat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::LastUserText;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::SystemText;

// Make() puts this at the front of the base prompt, so a request whose system text contains it
// comes from the main agent. The transition test relies on a sub-agent's prompt lacking it.
constexpr const char* kBaseMark = "BASE-PROMPT";

// A file that cannot be opened yields an empty string, so a text expectation on a missing file
// fails with a normal message instead of throwing.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isMainAgent(const RecordedRequest& r) {
  return SystemText(r).find(kBaseMark) != std::string::npos;
}

// A conversation backend on a scripted model service, with a temporary home and a recording
// page-event sink. Conversations work in the test's folder unless a test chooses another place.
class AppTest : public testsupport::DesktopFixture {
 protected:
  // The backend goes down before the fixture does, because it still uses the fixture's server and
  // home. app_ is null in tests that never call Make(). The shutdown tests have already called
  // Shutdown() themselves, so this is their second call and it has to be harmless.
  void TearDown() override {
    if (app_) app_->Shutdown(base::Context::Background());
    DesktopFixture::TearDown();
  }

  // Builds and starts the one backend of a test and keeps it in app_ for TearDown(). Whatever has
  // to be there at startup, such as stored records or a config file, must be written before this
  // call, while a server handler only has to be set before the first prompt.
  std::shared_ptr<App> Make(bool autoApprove = false) {
    auto cfg = Config();
    cfg.Tools.DangerousAutoApproveAll = autoApprove;
    shell_ = std::make_shared<tools::ShellTool>();
    auto parts = NewParts(cfg, {shell_, std::make_shared<tools::ReadTool>()});
    // The registry and the environment are kept because the MCP test looks up a tool and runs it
    // by hand, without an agent turn.
    registry_ = parts.registry;
    env_ = parts.env;
    app_ = NewApp(parts.provider, registry_, env_,
                  std::string(kBaseMark) + "\n\n" + std::string(kDisplayParagraph), cfg);
    // The emitter must be in place before Startup(), or the connection announcement awaited below
    // would not be recorded.
    app_->SetEmitter(rec_);
    app_->Startup(base::Context::Background());
    // Only the connection's announcement came so far; these tests look at what follows.
    rec_->WaitFor("connection:changed");
    // Many tests compare the complete list of event names, so an event left over from startup
    // would break them.
    rec_->Clear();
    return app_;
  }

  std::vector<RecordedRequest> Chats() const { return ChatRequests(); }
  // Gives an empty request when the service was never asked, so that a comparison fails instead of
  // back() being called on an empty vector.
  RecordedRequest LastChat() const {
    auto chats = Chats();
    return chats.empty() ? RecordedRequest{} : chats.back();
  }
  // Waits (in real time, at most 20 s) until the model service has been asked n times.
  bool WaitForChats(size_t n) const { return WaitForChatRequests(n); }

  std::string SessionsDir() const { return home_.Root() + "/state/lumect/sessions"; }
  session::Store Store() const { return session::Store::Default(); }

  // A stored conversation of the given id and suffix.
  void StoreRecord(const std::string& id, std::string_view suffix,
                   std::vector<provider::Message> messages) {
    auto rec = session::New("openai", "m", home_.WorkDir());
    // The generated id is replaced so that tests can pick ids that share a prefix, such as
    // abc11111 and abc22222 for the ambiguous look-up.
    rec.ID = id;
    rec.SetMessages(messages);
    auto st = Store().SaveWithSuffix(rec, suffix);
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // continues.
    ASSERT_TRUE(st) << st.error().Text();
  }

  static provider::Message Msg(std::string_view role, std::string text) {
    provider::Message m;
    m.Role = std::string(role);
    m.Content = std::move(text);
    return m;
  }

  std::shared_ptr<tools::ShellTool> shell_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<tools::LocalEnvironment> env_;
  std::shared_ptr<App> app_;
};

// --- the turn --------------------------------------------------------------------------------

TEST_F(AppTest, FirstPromptSavesTheDraftBeforeItsTurn) {
  // Atomic because the server's handler sets it while the test thread is waiting for the turn to
  // end.
  std::atomic<bool> savedBeforeRequest{false};
  const std::string dir = SessionsDir();
  server_.On("POST", kChatPath, [&](const RecordedRequest&) {
    std::error_code ec;
    // The existence check has to come first: on a missing folder is_empty reports an error and
    // returns false, which its negation alone would turn into "something was saved".
    savedBeforeRequest = fs::exists(dir, ec) && !fs::is_empty(dir, ec);
    return TextAnswer({"Hel", "lo"});
  });
  auto app = Make();
  EXPECT_EQ(app->GetCurrentSession(), "");

  // A prompt of nothing but white space is refused before anything happens: no draft is saved and
  // no event reaches the page.
  auto empty = app->SendPrompt("  \n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "message cannot be empty");
  EXPECT_TRUE(rec_->Events().empty());

  ASSERT_TRUE(app->SendPrompt("hi"));
  auto done = rec_->WaitFor("agent:done");
  ASSERT_TRUE(done);
  // A null value marks a normal end. A cancelled turn carries an object instead, as the next test
  // shows.
  EXPECT_TRUE(done->value.is_null());
  EXPECT_TRUE(savedBeforeRequest);
  // The new conversation is announced before its first answer. The answer arrives in two pieces,
  // yet no delta events are in this list; the pump test asks Names() for all of them.
  EXPECT_THAT(rec_->Names(), ElementsAre("session:created", "agent:message-start",
                                         "agent:message-end", "agent:done"));
  const std::string id = rec_->Named("session:created")[0].value["id"];
  EXPECT_EQ(app->GetCurrentSession(), id);
  // The pieces "Hel" and "lo" are stored as one text.
  EXPECT_THAT(readText(Store().FilePathWithSuffix(id, "")), HasSubstr("Hello"));
  // The base prompt already tells of the display tool: no reminder.
  EXPECT_EQ(LastUserText(LastChat()), "hi");

  auto listed = app->ListSessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);
  EXPECT_TRUE((*listed)[0].Active);
  EXPECT_EQ((*listed)[0].Summary, "hi");
  EXPECT_THAT((*listed)[0].UpdatedAt,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));

  // The second prompt of the conversation creates nothing.
  rec_->Clear();
  ASSERT_TRUE(app->SendPrompt("again"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  EXPECT_TRUE(rec_->Named("session:created").empty());
}

TEST_F(AppTest, CancelEndsTheTurnAsCancelledAfterSaving) {
  // The service never answers, so the turn stays busy until it is cancelled.
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return ScriptedResponse::Hang(); });
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("wait"));
  // Waiting for the request makes sure that the cancel below hits a turn whose model call is under
  // way, not one that has yet to begin.
  ASSERT_TRUE(WaitForChats(1));
  EXPECT_TRUE(app->GetTurnState().Busy);
  auto twice = app->SendPrompt("more");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), kBusyRefusal);

  ASSERT_TRUE(app->CancelTurn());
  auto done = rec_->WaitFor("agent:done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value, (base::Json{{"cancelled", true}}));
  // The turn is already released when agent:done arrives, so the page may send the next prompt as
  // soon as it sees that event.
  EXPECT_FALSE(app->GetTurnState().Busy);
  // The user's message is kept on disk although no answer ever came.
  EXPECT_THAT(readText(Store().FilePathWithSuffix(app->GetCurrentSession(), "")),
              HasSubstr("wait"));
}

TEST_F(AppTest, SaveFailuresAreReported) {
  // The draft cannot be written: the prompt fails and the conversation stays a draft.
  auto app = Make();
  fs::create_directories(home_.Root() + "/state/lumect");
  // A plain file at the folder's path makes the writing of any record beneath it fail.
  testsupport::TempHome::Write(SessionsDir(), "not a folder");
  auto created = app->SendPrompt("first");
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Text(), StartsWith("could not create session: "));
  EXPECT_EQ(app->GetCurrentSession(), "");
  EXPECT_FALSE(app->GetTurnState().Busy);

  // Written once, then the folder goes while the turn runs: the end of the turn says so.
  fs::remove(SessionsDir());
  // The handler takes its own copy of the path, so it does not depend on the fixture's helpers
  // while it runs.
  const std::string dir = SessionsDir();
  // The handler runs after the draft was saved and before the turn's end saves again. Moving the
  // folder away and putting a file in its place therefore breaks just the later save.
  server_.On("POST", kChatPath, [dir](const RecordedRequest&) {
    std::error_code ec;
    fs::rename(dir, dir + ".gone", ec);
    testsupport::TempHome::Write(dir, "not a folder");
    return TextAnswer({"answer"});
  });
  ASSERT_TRUE(app->SendPrompt("second"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  bool reported = false;
  // Other errors may be among these events, and an error's value need not be a string. The type is
  // checked first because get<std::string>() throws on any other kind of value.
  for (const auto& e : rec_->Named("agent:error")) {
    if (e.value.is_string() &&
        e.value.get<std::string>().starts_with("Could not save conversation: ")) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported) << ::testing::PrintToString(rec_->Names());
}

// No turn has begun, so neither id belongs to a running one. A late or stray end must not tell the
// page that something finished.
TEST_F(AppTest, ATurnDoneWithoutATurnPushesNothing) {
  auto app = Make();
  app->finishTurn(0, nullptr);
  app->finishTurn(7, nullptr);
  EXPECT_TRUE(rec_->Named("agent:done").empty());
}

TEST_F(AppTest, ThePumpTurnsAgentEventsIntoPageEvents) {
  auto app = Make();
  // An unchanged mode is an empty transition, whose end starts the pump.
  ASSERT_TRUE(app->SetUIMode("code"));
  using namespace agent;
  // One row for each event put into the agent's queue, with the page event it must become. The
  // order of the rows matters: it is the order of sending, and the expected names are compared in
  // the same order.
  struct Case {
    Event event;
    const char* page;  // null: ignored
  } cases[] = {
      {MakeEvent(EventThoughtStart), "agent:thinking-start"},
      {MakeEvent(EventThoughtDelta, ThoughtData{.Text = "t", .Delta = "t"}),
       "agent:thinking-delta"},
      {MakeEvent(EventThoughtEnd), "agent:thinking-end"},
      {MakeEvent(EventMessageStart), "agent:message-start"},
      {MakeEvent(EventMessageDelta, MessageData{.Text = "m", .Delta = "m"}), "agent:message-delta"},
      {MakeEvent(EventMessageEnd, MessageData{.Text = "m"}), "agent:message-end"},
      {MakeEvent(EventToolCallStart, ToolCallData{.ID = "c1", .Name = "shell"}), "agent:tool-call"},
      {MakeEvent(EventToolCallPreview, ToolCallData{.ID = "c1", .Name = "shell"}),
       "agent:tool-call"},
      {MakeEvent(EventToolResult, ToolCallData{.ID = "c1", .Result = "ok"}), "agent:tool-result"},
      {MakeEvent(EventInferenceStart), nullptr},
      {MakeEvent(EventInferenceEnd), nullptr},
      {MakeEvent(EventError, std::string("boom")), "agent:error"},
      {MakeEvent(EventError, base::Errorf("bad value")), "agent:error"},
      {MakeEvent(EventContextUsage, ContextData{.UsedTokens = 5}), "agent:context-usage"},
      {MakeEvent(EventSubAgentStart, SubAgentData{.ID = "s1"}), "agent:subagent-update"},
      {MakeEvent(EventPlanMode, true), nullptr},
      {MakeEvent(EventExploreMode, true), nullptr},
      {MakeEvent(EventTasksChanged, std::vector<Task>{}), "agent:task-update"},
      {MakeEvent(EventCost, CostData{.SessionCostUSD = 0.5}), "agent:cost-update"},
      {MakeEvent(EventExitSession, ExitSessionData{}), nullptr},
      {MakeEvent(EventCompactionStart, CompactData{.Reason = "r"}), "agent:compact-start"},
      {MakeEvent(EventCompactionEnd, CompactData{.Summary = "s"}), "agent:compact-end"},
      {MakeEvent(EventWorkingDirChanged, std::string("/elsewhere")), "agent:directory-changed"},
      {MakeEvent(EventModelChanged, ModelChangedData{}), nullptr},
      {MakeEvent(EventRetryCountdown, RetryData{}), nullptr},
      {MakeEvent(EventCacheMiss, std::string("miss")), nullptr},
      {MakeEvent(EventResponseMetrics, std::make_shared<const provider::ResponseMetrics>()),
       "agent:response-metrics"},
      {MakeEvent(EventSteeringRequest, SteeringRequest{}), nullptr},
      {Event{.Type = EventMessageDelta,
             .Data = MessageData{.Delta = "x"},
             .Source = {.SessionID = "child-1", .ParentID = ""}},
       "agent:subagent-update"},
      {MakeEvent(EventLiveEnvironmentError, std::string("last")), "agent:environment-warning"},
  };
  std::vector<std::string> want;
  // Writing straight into the session's event queue bypasses the model, so that events which are
  // hard to provoke can be covered too.
  auto& events = app->AgentSessionHandle()->Events();
  for (const auto& c : cases) {
    // TrySend does not wait for room. Asserting its result keeps a dropped event from looking like
    // one that the pump ignored.
    ASSERT_TRUE(events.TrySend(c.event));
    if (c.page) want.push_back(c.page);
  }
  // The last row serves as an end marker: the queue keeps its order, so once this event has
  // reached the page, the pump has dealt with all rows before it.
  ASSERT_TRUE(rec_->WaitFor("agent:environment-warning"));
  EXPECT_EQ(rec_->Names(/*all=*/true), want);

  auto errors = rec_->Named("agent:error");
  // One error was sent as a string and one as an error object. Both reach the page as plain text.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].value, "boom");
  EXPECT_EQ(errors[1].value, "bad value");
  EXPECT_TRUE(rec_->Named("agent:thinking-start")[0].value.is_null());
  // The start of a tool call and its preview share one page event, so index 1 is the preview.
  EXPECT_EQ(rec_->Named("agent:tool-call")[1].value["ID"], "c1");
  EXPECT_EQ(rec_->Named("agent:directory-changed")[0].value, "/elsewhere");
  auto updates = rec_->Named("agent:subagent-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].value["data"]["ID"], "s1");
  // The page receives the type of the wrapped event as a number, here that of EventMessageDelta.
  // If the enumeration's values change, the page has to follow, and this line shows it.
  EXPECT_EQ(updates[1].value["type"], 4);
  EXPECT_EQ(updates[1].value["data"]["Delta"], "x");
  // Only the second event names a source, child-1, yet both updates carry the same sessionId. The
  // field is thus not the id of the sub-agent.
  EXPECT_EQ(updates[1].value["sessionId"], updates[0].value["sessionId"]);
}

// --- approvals and questions -----------------------------------------------------------------

struct Asked {
  agent::ApprovalRequest request;
  // The same channel as request.Respond. The test keeps this end to read what the backend
  // answered, or to see that it did not answer.
  agent::ApprovalReply reply;
};

// Makes a request as an agent would send it. The channel holds one answer, so the backend can
// reply without a reader waiting and the test can fetch the reply afterwards on the same thread.
// An empty subAgent means that the main agent asks.
Asked approval(const std::string& id, const std::string& tool, const std::string& subAgent = "") {
  auto reply = std::make_shared<base::Channel<agent::ApprovalResponse>>(1);
  agent::ApprovalRequest r;
  r.ToolCall.ID = id;
  r.ToolCall.Name = tool;
  r.ToolCall.Args = base::Json{{"command", "ls"}};
  r.ToolCall.SubAgentID = subAgent;
  r.Scopes = {{.Key = "k", .Label = "this folder"}};
  r.Respond = reply;
  return {r, reply};
}

// The counterpart of approval() for questions. The sub-agent's id is not part of the request; the
// tests pass it to enqueueQuestion() separately.
std::pair<agent::UserQuestionRequest, agent::QuestionReply> question(const std::string& text) {
  auto reply = std::make_shared<base::Channel<agent::UserQuestionResponse>>(1);
  return {agent::UserQuestionRequest{.Question = text, .Respond = reply}, reply};
}

TEST_F(AppTest, ApprovalsAndQuestionsAreShownOneAtATime) {
  auto app = Make();
  auto a = approval("a", "shell");
  auto b = approval("b", "shell");
  app->enqueueApproval(a.request);
  app->enqueueApproval(b.request);
  auto shown = rec_->Named("agent:approval-request");
  // The second request is only queued. The page hears of it when the first has been answered.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].value, (base::Json{{"toolCallId", "a"},
                                        {"toolName", "shell"},
                                        {"args", {{"command", "ls"}}},
                                        {"subAgentId", ""},
                                        {"scopes", {{{"key", "k"}, {"label", "this folder"}}}}}));

  app->SendApproval(true);
  EXPECT_EQ(a.reply->TryRecv()->Approved, true);
  // With another request waiting, an answer leads straight to the next request and no closing
  // event comes between. agent:approval-closed is pushed only when the queue has run empty, as
  // after the answer to b.
  EXPECT_THAT(rec_->Names(), ElementsAre("agent:approval-request", "agent:approval-request"));
  EXPECT_EQ(rec_->Events().back().value["toolCallId"], "b");
  app->SendApproval(false);
  EXPECT_EQ(b.reply->TryRecv()->Approved, false);
  EXPECT_EQ(rec_->Names().back(), "agent:approval-closed");

  auto [q1, r1] = question("one?");
  auto [q2, r2] = question("two?");
  rec_->Clear();
  app->enqueueQuestion(q1, "");
  app->enqueueQuestion(q2, "child");
  EXPECT_THAT(rec_->Names(), ElementsAre("agent:question-request"));
  // Questions follow the same rule as approvals: the answer goes to the one shown, and the next
  // then takes its place.
  app->respondQuestion("yes", false);
  EXPECT_EQ(*r1->TryRecv(), (agent::UserQuestionResponse{.Answer = "yes", .Dismissed = false}));
  EXPECT_EQ(rec_->Events().back().value,
            (base::Json{{"question", "two?"}, {"subAgentId", "child"}}));
  app->respondQuestion("", true);
  EXPECT_TRUE(r2->TryRecv()->Dismissed);
  EXPECT_EQ(rec_->Names().back(), "agent:question-closed");
}

TEST_F(AppTest, AutomaticApprovalStillShowsAModelSwitch) {
  auto app = Make(/*autoApprove=*/true);
  auto shell = approval("s", "shell");
  app->enqueueApproval(shell.request);
  // The shell request is answered within enqueueApproval() itself, so its reply is there at once
  // and the page sees nothing.
  EXPECT_TRUE(shell.reply->TryRecv()->Approved);
  EXPECT_TRUE(rec_->Events().empty());

  auto sw = approval("m", "switch_model");
  app->enqueueApproval(sw.request);
  // An empty receive means that no answer was given. A model switch waits for the user even when
  // everything else is approved automatically.
  EXPECT_FALSE(sw.reply->TryRecv());
  EXPECT_THAT(rec_->Names(), ElementsAre("agent:approval-request"));
}

TEST_F(AppTest, TurningOnUnsafeModeAnswersTheWaitingRequestsButAModelSwitch) {
  auto app = Make();
  EXPECT_EQ(app->GetApprovalMode(), (ApprovalMode{.Unsafe = false, .Remote = false}));
  auto shown = approval("a", "shell");
  auto sw = approval("m", "switch_model");
  auto waiting = approval("b", "shell");
  // The queue now holds a, which is shown, then the model switch m, then b. The switch stands in
  // the middle to show that b behind it is answered all the same.
  for (auto* r : {&shown, &sw, &waiting}) app->enqueueApproval(r->request);
  rec_->Clear();

  ASSERT_TRUE(app->SetUnsafeMode(true));
  EXPECT_TRUE(shown.reply->TryRecv()->Approved);
  EXPECT_TRUE(waiting.reply->TryRecv()->Approved);
  EXPECT_FALSE(sw.reply->TryRecv());
  // Request a was on screen, so it is closed first. The switch is the only request left and is
  // shown next, and the new mode is announced last.
  EXPECT_THAT(rec_->Names(), ElementsAre("agent:approval-closed", "agent:approval-request",
                                         "approval:mode-changed"));
  EXPECT_EQ(rec_->Events()[1].value["toolCallId"], "m");
  EXPECT_EQ(rec_->Events()[2].value, (base::Json{{"unsafe", true}, {"remote", false}}));
  EXPECT_TRUE(app->GetApprovalMode().Unsafe);

  // Off only stores and says so.
  rec_->Clear();
  ASSERT_TRUE(app->SetUnsafeMode(false));
  EXPECT_THAT(rec_->Names(), ElementsAre("approval:mode-changed"));
  EXPECT_FALSE(app->GetApprovalMode().Unsafe);

  // Not while the conversation is held in a stop.
  ASSERT_TRUE(app->BeginStop());
  // While a stop is being prepared, turning on the unsafe mode would approve waiting requests, so
  // the call is refused with a text of its own.
  auto refused = app->SetUnsafeMode(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kApprovalModeRefusal);
  // A stop cannot be begun twice. EndStop() has to release the first before another may start.
  auto again = app->BeginStop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kStopRefusal);
  app->EndStop(false);
  EXPECT_FALSE(app->GetTurnState().Transitioning);
  EXPECT_TRUE(app->SetUnsafeMode(true));
}

TEST_F(AppTest, TheEndOfATurnKeepsOnlySubAgentRequests) {
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return ScriptedResponse::Hang(); });
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("go"));
  // The two approvals differ only in their sub-agent id, and that id decides which of them
  // outlives the turn.
  auto sub = approval("sub", "shell", "child-1");
  auto main = approval("main", "shell");
  app->enqueueApproval(sub.request);
  app->enqueueApproval(main.request);
  auto [mainQ, mainR] = question("main?");
  auto [subQ, subR] = question("sub?");
  // The main agent's question comes first and is the one shown. The sub-agent's question waits
  // behind it and can only appear once the first is gone.
  app->enqueueQuestion(mainQ, "");
  app->enqueueQuestion(subQ, "child-1");

  // Cleared after the queues are filled, so that the list below holds only what the end of the
  // turn pushes.
  rec_->Clear();
  ASSERT_TRUE(app->CancelTurn());
  // The turn's end pushes these three in one go.
  ASSERT_TRUE(rec_->WaitFor("agent:question-request"));
  // The sub-agent's shown request is shown again; the main agent's question gave way to the
  // sub-agent's.
  EXPECT_THAT(rec_->Names(),
              ElementsAre("agent:done", "agent:approval-request", "agent:question-request"));
  auto events = rec_->Events();
  EXPECT_EQ(events[1].value["toolCallId"], "sub");
  EXPECT_EQ(events[2].value["question"], "sub?");

  app->SendApproval(true);
  EXPECT_TRUE(sub.reply->TryRecv()->Approved);
  // The main agent's request was dropped, not answered, and is not shown after the sub-agent's.
  EXPECT_FALSE(main.reply->TryRecv());
  EXPECT_EQ(rec_->Names().back(), "agent:approval-closed");
  app->respondQuestion("ok", false);
  EXPECT_EQ(subR->TryRecv()->Answer, "ok");
  EXPECT_FALSE(mainR->TryRecv());
}

TEST_F(AppTest, AToolCallWaitsForTheUsersApproval) {
  // The first answer asks for the tool. The second is for the request that carries the tool's
  // result back to the model.
  Script({ToolAnswer({{"shell", {{"command", "echo approved-run"}}}}), TextAnswer({"done"})});
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("run it"));
  // The turn stands still here: the command does not run and the model is not asked again until
  // SendApproval() is called.
  auto asked = rec_->WaitFor("agent:approval-request");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->value["toolName"], "shell");
  EXPECT_EQ(asked->value["args"]["command"], "echo approved-run");
  app->SendApproval(true);
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  auto results = rec_->Named("agent:tool-result");
  ASSERT_FALSE(results.empty());
  EXPECT_THAT(results.back().value["Result"].get<std::string>(), HasSubstr("approved-run"));
  EXPECT_FALSE(rec_->Named("agent:tool-call").empty());
}

// --- transitions and modes -------------------------------------------------------------------

TEST_F(AppTest, TransitionsWaitForTheTurnAndForSubAgents) {
  // Counts only the main agent's requests that carry no tool result. The first of them is answered
  // with a delegation, later ones with text.
  std::atomic<int> mainRequests{0};
  server_.On("POST", kChatPath, [&](const RecordedRequest& r) {
    if (!isMainAgent(r)) return ScriptedResponse::Hang();  // the sub-agent never finishes
    // Checked before the counter is touched, so the hanging first prompt does not use up the one
    // delegation.
    if (LastUserText(r) == "hang") return ScriptedResponse::Hang();
    // The order of the conditions matters: the request that returns the delegate tool's result
    // stops at the first half, leaves the counter alone and gets the closing text.
    if (ToolResultCount(r) == 0 && mainRequests++ == 0) {
      return ToolAnswer({{"delegate", {{"task", "look around"}, {"name", "Look around"}}}});
    }
    return TextAnswer({"launched"});
  });
  auto app = Make(/*autoApprove=*/true);

  ASSERT_TRUE(app->SendPrompt("hang"));
  ASSERT_TRUE(WaitForChats(1));
  // The four calls are made one after another while the turn hangs. No conversation named x
  // exists, yet the refusal is the busy text, so the busy check comes before any look-up.
  for (auto st : {app->SetUIMode("office"), app->LoadSession("x"), app->DeleteSession("x"),
                  app->CompactContext()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), kBusyRefusal);
  }
  ASSERT_TRUE(app->CancelTurn());
  ASSERT_TRUE(rec_->WaitFor("agent:done"));

  rec_->Clear();
  ASSERT_TRUE(app->SendPrompt("delegate"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  // The turn has ended, but its sub-agent is still waiting for the model. This is refused with a
  // different text, and the mode must stay as it was.
  auto refused = app->SetUIMode("office");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kSubagentsRefusal);
  EXPECT_EQ(app->GetUIMode(), "code");
  EXPECT_FALSE(rec_->Named("agent:subagent-update").empty());
}

TEST_F(AppTest, AModeSwitchStartsADraftOfThatMode) {
  Script({TextAnswer({"ok"})});
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("code work"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  const std::string codeID = app->GetCurrentSession();

  // The mode name is trimmed and put in lower case before it is checked, which is why the error
  // quotes it as "poetry".
  auto bad = app->SetUIMode(" Poetry ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid mode \"poetry\"");

  rec_->Clear();
  ASSERT_TRUE(app->SetUIMode("  OFFICE "));
  EXPECT_EQ(app->GetUIMode(), "office");
  EXPECT_THAT(rec_->Names(), ElementsAre("ui:mode-changed", "session:loaded"));
  EXPECT_EQ(rec_->Events()[0].value, (base::Json{{"mode", "office"}}));
  // An empty id stands for a draft: the page shows a fresh conversation that has no record on disk
  // yet.
  EXPECT_EQ(rec_->Events()[1].value["id"], "");
  EXPECT_EQ(app->GetCurrentSession(), "");
  auto listed = app->ListSessions();
  ASSERT_TRUE(listed);
  // The listing covers the current mode only. The conversation made in code mode still exists and
  // appears again below after the switch back.
  EXPECT_TRUE(listed->empty());

  rec_->Clear();
  // Choosing the mode that is already set succeeds without events, and so leaves the page as it
  // is.
  ASSERT_TRUE(app->SetUIMode("office"));
  EXPECT_TRUE(rec_->Events().empty());

  ASSERT_TRUE(app->SendPrompt("office work"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  const std::string officeID = app->GetCurrentSession();
  // The mode is part of the file name: the record is found under the id followed by -office.
  EXPECT_TRUE(fs::exists(Store().FilePathWithSuffix(officeID, "-office")));
  const std::string system = SystemText(LastChat());
  EXPECT_THAT(system, HasSubstr(std::string(kWorkingDirLine) + home_.WorkDir()));
  EXPECT_THAT(system, HasSubstr("Office mode is active."));

  ASSERT_TRUE(app->SetUIMode("code"));
  listed = app->ListSessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, codeID);
}

TEST_F(AppTest, LoadingPlacesTheSystemPromptAndTheDisplayReminder) {
  StoreRecord("abc11111", "", {Msg("user", "old question"), Msg("assistant", "old answer")});
  StoreRecord("abc22222", "", {Msg("system", "an old prompt"), Msg("user", "q")});
  Script({TextAnswer({"fresh"})});
  auto app = Make();

  // Both stored ids start with abc. An ambiguous prefix opens nothing, so the current conversation
  // stays the empty draft, while abc1 below fits only one.
  auto ambiguous = app->LoadSession("abc");
  ASSERT_FALSE(ambiguous);
  EXPECT_THAT(ambiguous.error().Text(), StartsWith("ambiguous prefix \"abc\" matches: "));
  EXPECT_EQ(app->GetCurrentSession(), "");

  ASSERT_TRUE(app->LoadSession("abc1"));
  EXPECT_EQ(app->GetCurrentSession(), "abc11111");
  auto loaded = rec_->Named("session:loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].value["id"], "abc11111");
  // The page gets the two stored messages, whereas the session holds three: the system prompt is
  // put in front for the model and is not an item of the conversation.
  EXPECT_EQ(loaded[0].value["items"].size(), 2u);
  auto messages = app->AgentSessionHandle()->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Role, "system");
  EXPECT_THAT(messages[0].Content, StartsWith(kBaseMark));

  ASSERT_TRUE(app->SendPrompt("next"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  // Its stored prompt lacked the display paragraph: the reminder goes in front, once.
  EXPECT_EQ(LastUserText(LastChat()),
            "[system reminder] " + std::string(kDisplayParagraph) + "\n\nnext");
  ASSERT_TRUE(app->SendPrompt("after"));
  // The recorder was not cleared after the previous prompt, so the second agent:done has to be
  // awaited. The first would already satisfy a plain wait.
  ASSERT_TRUE(rec_->WaitFor("agent:done", 2));
  EXPECT_EQ(LastUserText(LastChat()), "after");

  // A record whose first message is the system prompt has it replaced.
  ASSERT_TRUE(app->LoadSession("abc2"));
  messages = app->AgentSessionHandle()->Messages();
  // The count stays at two, because the old prompt gives way to the new one instead of being kept
  // behind it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0].Content, StartsWith(kBaseMark));
}

TEST_F(AppTest, SubagentsOfAStoredConversationComeFromItsTraces) {
  StoreRecord("eeee5555", "", {Msg("user", "delegate it"), Msg("assistant", "done")});
  StoreRecord("ffff6666", "", {Msg("user", "alone")});
  // Builds a trace that started the given number of minutes after a fixed moment. The traces are
  // saved with minutes 2, 1 and 3, so the expected order call_a, call_b, call_c can come only from
  // sorting by start time.
  auto trace = [](std::string id, std::string name, std::string status, int64_t depth, int minute) {
    session::SubAgentTrace t;
    t.ID = std::move(id);
    t.Name = std::move(name);
    t.ParentID = "eeee5555";
    t.Task = "look into " + t.ID;
    t.Status = std::move(status);
    t.Depth = depth;
    t.StartedAt = base::Time::InUTC(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + minute * 60)));
    return t;
  };
  std::string longName;
  // In UTF-8 this letter takes two bytes, so the name has 70 characters in 140 bytes. A cut at 60
  // bytes would keep only 30 letters and fail the comparison.
  for (int i = 0; i < 70; ++i) longName += "é";
  for (const auto& t :
       {trace("call_b", "second", "completed", 1, 2), trace("call_a", longName, "running", 2, 1),
        trace("call_c", "", "failed", 1, 3)}) {
    auto st = session::SaveSubAgentTrace(Store(), "eeee5555", t);
    ASSERT_TRUE(st) << st.error().Text();
  }
  auto app = Make();

  auto list = app->ListSubagents("eeee5555");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  std::string shortened;
  for (int i = 0; i < 60; ++i) shortened += "é";
  // Earliest start first; a long name is cut at 60 characters, a missing one is the first line
  // of the task.
  EXPECT_EQ((*list)[0],
            (SubagentSummary{"call_a", shortened + "…", "look into call_a", "running", 2, ""}));
  EXPECT_EQ((*list)[1].Name, "second");
  EXPECT_EQ((*list)[2].Name, "look into call_c");
  // The summary's sixth member, empty for call_a above, has no key in this output.
  base::Json j;
  to_json(j, (*list)[1]);
  EXPECT_EQ(
      j.dump(),
      R"({"id":"call_b","name":"second","task":"look into call_b","status":"completed","depth":1})");

  // A conversation that never delegated gives an empty list, not an error.
  auto none = app->ListSubagents("ffff6666");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // The first three ids could lead out of the sessions folder or name no record, and are refused
  // by their form. The last is well formed but has no file, so the error comes from the file
  // system.
  for (auto [id, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"../eeee5555", "invalid conversation identifier"},
           {"", "invalid conversation identifier"},
           {"..", "invalid conversation identifier"},
           {"gone0000", "no such file"}}) {
    auto r = app->ListSubagents(id);
    ASSERT_FALSE(r) << id;
    EXPECT_THAT(r.error().Text(), HasSubstr(want)) << id;
  }
}

TEST_F(AppTest, TheListingWarmUpReadsTheConversationsOfEveryMode) {
  StoreRecord("aaaa1111", "", {Msg("user", "code")});
  StoreRecord("bbbb2222", session::kSuffixOffice, {Msg("user", "office")});
  // Files changed within the last two seconds are not kept: the history has to settle first.
  std::this_thread::sleep_for(2500ms);
  auto app = Make();
  auto& cache = session::FolderListingCache(SessionsDir());
  // The cache belongs to the folder and not to the backend. It must be empty here, or the count
  // below would prove nothing about the warm-up.
  ASSERT_EQ(cache.Size(), 0u);
  app->WarmSessionListing();
  // WarmSessionListing() may return before the files are read, so the result is polled for up to
  // 30 seconds.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (cache.Size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(cache.Size(), 2u);
  auto listed = app->ListSessions();
  ASSERT_TRUE(listed) << listed.error().Text();
  // The cache holds the records of both modes, yet the listing returns only the one of the current
  // mode.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "aaaa1111");
}

TEST_F(AppTest, StoredConversationsArePeekedRenamedAndCompacted) {
  StoreRecord("dddd4444", "", {Msg("user", "peek at me"), Msg("assistant", "seen")});
  Script({TextAnswer({"The user asked to be peeked at."})});
  auto app = Make();

  // Peeking accepts a prefix like loading does, but does not open the conversation: the current id
  // stays empty.
  auto items = app->GetSessionItems("dddd");
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Text, "peek at me");
  EXPECT_EQ(app->GetCurrentSession(), "");

  for (auto [id, title, want] :
       std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"../x", "t", "invalid conversation identifier"},
           {"..", "t", "invalid conversation identifier"},
           {"dddd4444", "  ", "title cannot be empty"}}) {
    auto st = app->RenameSession(id, title);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().Text(), want);
  }
  // The title is stored without the blanks around it. A title made only of blanks was refused
  // above.
  ASSERT_TRUE(app->RenameSession("dddd4444", "  Peeking  "));
  auto listed = app->ListSessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Title, "Peeking");

  // Compaction works on the open conversation, so the record has to be loaded first.
  ASSERT_TRUE(app->LoadSession("dddd4444"));
  rec_->Clear();
  auto compacted = app->CompactContext();
  ASSERT_TRUE(compacted) << compacted.error().Text();
  // No wait is needed: CompactContext() returns after the summary was made and its closing event
  // pushed.
  auto end = rec_->Named("agent:compact-end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_THAT(end[0].value["Summary"].get<std::string>(), HasSubstr("peeked at"));
  auto stored = Store().LoadWithSuffix("dddd4444", "");
  ASSERT_TRUE(stored);
  // The save after compaction must keep the title, which was written to the record before it was
  // loaded.
  EXPECT_EQ(stored->Title, "Peeking");
  EXPECT_THAT(readText(Store().FilePathWithSuffix("dddd4444", "")), HasSubstr("peeked at"));
}

TEST_F(AppTest, DeletingMovesTheFilesToTheTrash) {
  StoreRecord("aaaa1111", "", {Msg("user", "keep me")});
  StoreRecord("bbbb2222", "", {Msg("user", "throw me")});
  // The sub-agents' traces lie in a folder of their own. Deleting a conversation has to take this
  // folder along with the record.
  const std::string traces = Store().SubAgentDir("bbbb2222");
  testsupport::TempHome::Write(traces + "/child.json", "{}");
  auto app = Make();
  // Another conversation is opened first, so that the deletion below concerns one that is not open
  // and leaves the page where it is.
  ASSERT_TRUE(app->LoadSession("aaaa"));
  rec_->Clear();

  ASSERT_TRUE(app->DeleteSession("bbbb"));
  EXPECT_THAT(rec_->Names(), ElementsAre("session:deleted"));
  EXPECT_EQ(rec_->Events()[0].value, (base::Json{{"id", "bbbb2222"}}));
  const std::string trash = home_.Root() + "/data/Trash";
  const std::string file = Store().FilePathWithSuffix("bbbb2222", "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(readText(trash + "/files/bbbb2222.json"), HasSubstr("throw me"));
  EXPECT_TRUE(fs::exists(trash + "/files/bbbb2222/child.json"));
  EXPECT_THAT(readText(trash + "/info/bbbb2222.json.trashinfo"),
              ::testing::MatchesRegex(
                  "\\[Trash Info\\]\nPath=" + EncodeTrashPath(file) +
                  "\nDeletionDate=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n"));

  // The open conversation: the newest remaining one opens, or a fresh draft when none remains.
  rec_->Clear();
  ASSERT_TRUE(app->DeleteSession("aaaa1111"));
  // For the open conversation session:loaded alone is pushed, without session:deleted. Nothing
  // remains to open here, so it describes a draft with empty id and summary.
  EXPECT_THAT(rec_->Names(), ElementsAre("session:loaded"));
  EXPECT_EQ(rec_->Events()[0].value, (base::Json{{"id", ""}, {"summary", ""}}));
  EXPECT_EQ(app->GetCurrentSession(), "");
  EXPECT_TRUE(fs::exists(trash + "/files/aaaa1111.json"));

  auto missing = app->DeleteSession("cccc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no session matching \"cccc\"");
}

TEST(TrashTest, APathIsPercentEncodedAndNamesDoNotCollide) {
  // Encoding works byte by byte: ü is C3 BC in UTF-8 and becomes %C3%BC, and the percent sign
  // itself becomes %25. Slashes and the characters . _ - ~ stay as they are.
  EXPECT_EQ(EncodeTrashPath("/tmp/a b/ü%x_y-z~.json"), "/tmp/a%20b/%C3%BC%25x_y-z~.json");
  testsupport::TempHome home;
  const std::string first = home.WorkDir() + "/same.json";
  testsupport::TempHome::Write(first, "1");
  base::FakeClock clock;
  ASSERT_TRUE(MoveToTrash(base::Context::Background(), {first}, clock, 3s));
  testsupport::TempHome::Write(first, "2");
  ASSERT_TRUE(MoveToTrash(base::Context::Background(), {first}, clock, 3s));
  const std::string trash = home.Root() + "/data/Trash";
  EXPECT_EQ(readText(trash + "/files/same.json"), "1");
  // When the name is taken, a number goes behind the whole name, extension included. The info file
  // uses the same numbered name, which keeps the two paired.
  EXPECT_EQ(readText(trash + "/files/same.json.2"), "2");
  EXPECT_TRUE(fs::exists(trash + "/info/same.json.2.trashinfo"));

  auto gone = MoveToTrash(base::Context::Background(), {home.WorkDir() + "/none"}, clock, 3s);
  ASSERT_FALSE(gone);
  // A failed move must leave no info file behind, since it would describe a file that is not in
  // the trash.
  EXPECT_FALSE(fs::exists(trash + "/info/none.trashinfo"));
}

// --- shutdown ----------------------------------------------------------------------------------

TEST_F(AppTest, ShutdownLeavesNoShellRunning) {
  const std::string pidFile = home_.Root() + "/shell.pid";
  // The shell replaces $$ with its own process id, so the file tells which process to watch.
  Script({ToolAnswer({{"shell", {{"command", "echo $$ > " + pidFile}}}}), TextAnswer({"ok"})});
  auto app = Make(/*autoApprove=*/true);
  ASSERT_TRUE(app->SendPrompt("start a shell"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  const int64_t pid = std::stoll(readText(pidFile));
  // The shell stays alive after its command has finished. Without this check the test would also
  // pass if the shell had ended by itself.
  ASSERT_TRUE(base::ProcessAlive(pid));

  app->Shutdown(base::Context::Background());
  // The process may take a moment to disappear after Shutdown() returns, so it is polled 500 times
  // at 10 ms, about 5 seconds in all.
  for (int i = 0; i < 500 && base::ProcessAlive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(base::ProcessAlive(pid));
  // Idle at shutdown: the conversation was saved.
  EXPECT_THAT(readText(Store().FilePathWithSuffix(app->GetCurrentSession(), "")),
              HasSubstr("start a shell"));
}

TEST_F(AppTest, ShutdownEndsTheMCPServers) {
  const std::string npm = std::string(LUMECT_SOURCE_DIR) + "/tests/npm";
  if (!base::LookPath("node") || !fs::exists(npm + "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  testsupport::TempHome::Write(home_.ConfigDir() + "/config.yaml",
                               "mcp_servers:\n  s:\n    command: node\n    args: [\"" + npm +
                                   "/mcp_scripted_server.mjs\", tools, tagA]\n");
  auto app = Make();
  // The server is connected in the background after startup, and its tools appear in the registry
  // later. The loop gives it about 30 seconds. The s in the tool's name is the server's key in the
  // configuration above.
  for (int i = 0; i < 3000 && !registry_->Get("mcp_s_whoami"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto whoami = registry_->Get("mcp_s_whoami");
  ASSERT_TRUE(whoami);
  auto answer = whoami->Run(base::Context::Background(), *env_, {});
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_THAT((*answer)->String(), StartsWith("tagA "));
  // The answer starts with "tagA ", which is five characters, and the process id follows.
  // std::stoll stops at the first character that is not a digit.
  const int64_t pid = std::stoll((*answer)->String().substr(5));
  ASSERT_TRUE(base::ProcessAlive(pid));

  app->Shutdown(base::Context::Background());
  for (int i = 0; i < 500 && base::ProcessAlive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(base::ProcessAlive(pid));
  // The tools of a stopped server leave the registry too, so nothing can call them any more.
  EXPECT_FALSE(registry_->Get("mcp_s_whoami"));
}

// Holds the pump on one event until released, so that a turn's end never arrives.
class HoldingEmitter final : public Emitter {
 public:
  explicit HoldingEmitter(std::string hold) : hold_(std::move(hold)) {}
  // Blocks the thread that emits, and with it the handling of later events. Other names pass at
  // once. After Release() the condition already holds, so a further event of the held name does
  // not block.
  void Emit(const std::string& name, const base::Json&) override {
    if (name != hold_) return;
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Returns false if the event has not come within 20 seconds, so that a broken turn fails the
  // test instead of hanging it.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(AppTest, ShutdownWaitsAtMostFiveSecondsForTheTurn) {
  Script({TextAnswer({"held"})});
  auto app = Make();
  base::FakeClock clock;
  // Shutdown() measures its wait on this clock, so the five seconds pass without real waiting.
  app->SetClock(clock);
  auto holder = std::make_shared<HoldingEmitter>("agent:message-start");
  app->SetEmitter(holder);
  ASSERT_TRUE(app->SendPrompt("hold on"));
  ASSERT_TRUE(holder->WaitHeld());

  std::atomic<bool> returned{false};
  // Shutdown() blocks until the clock moves, and the test has to move it, so the call needs a
  // thread of its own.
  std::thread shutdown([&] {
    app->Shutdown(base::Context::Background());
    returned = true;
  });
  // Waits until Shutdown() is really waiting on the clock. Advancing earlier could move the time
  // before the wait begins, and the remaining steps would then fall short of its deadline.
  ASSERT_TRUE(clock.BlockUntil(1));
  // 4 s are below the limit and must not end the wait. The further 1 s makes 5 s and does,
  // although the turn is still held.
  clock.Advance(4s);
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  shutdown.join();
  EXPECT_TRUE(returned);
  // What the shutdown left to the background ends once the pump is free again.
  holder->Release();
  base::StopProcessThreads();
}

TEST_F(AppTest, BeforeStartupThereIsNothingToMeasure) {
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  // Without provider, environment or Startup() there is no agent session. Each call must cope with
  // that: the usage is the default value, a prompt gets an error, and Shutdown() still works.
  auto app = NewApp(nullptr, tools::NewRegistry({}), nullptr, "p", *cfg);
  EXPECT_EQ(app->GetContextUsage(), ContextUsage{});
  auto st = app->SendPrompt("hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no active agent session");
  app->Shutdown(base::Context::Background());
}

// --- the greeting ------------------------------------------------------------------------------

TEST_F(AppTest, TheGreetingNamesVersionModelAndFolder) {
  auto app = Make();
  // An empty version is shown as "dev". Each extra line becomes an item of its own after the
  // greeting.
  app->SetStartupInfo("", {"Command-line installation: denied"});
  auto items = app->GetStartupItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (ConversationItem{
                          .Kind = "system",
                          .Text = "Lumect v-dev ready. Serving m at directory " + home_.WorkDir(),
                          .Done = true}));
  EXPECT_EQ(items[1].Text, "Command-line installation: denied");
  app->SetStartupInfo("1.2.3", {});
  EXPECT_THAT(app->GetStartupItems()[0].Text, StartsWith("Lumect v-1.2.3 ready."));
  EXPECT_EQ(app->GetProviderInfo(),
            (std::map<std::string, std::string>{{"provider", "openai"}, {"model", "m"}}));
}

// --- pure helpers ------------------------------------------------------------------------------

TEST(SystemPromptTest, ModesAddTheirParagraphs) {
  const std::string dir = "/w";
  // A null folder leaves out the working-directory line. The base prompt ends in a blank to show
  // that this blank survives in front of the added paragraphs.
  struct Case {
    std::string_view mode;
    const std::string* dir;
    std::string want;
  } cases[] = {
      {"code", &dir, "base \n\nCurrent working directory (overrides earlier location): /w"},
      {"", nullptr, "base "},
      {"office", &dir,
       "base \n\nCurrent working directory (overrides earlier location): /w\n\n" +
           std::string(kOfficeParagraph)},
      {"claw", nullptr, "base \n\n" + std::string(kClawParagraph)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveSystemPrompt("base ", c.dir, c.mode), c.want) << c.mode;
  }
  // Trimmed in the two other modes only.
  EXPECT_EQ(EffectiveSystemPrompt("  ", nullptr, "claw"), kClawParagraph);
  EXPECT_EQ(SessionFileSuffix("claw"), "-claw");
  EXPECT_EQ(SessionFileSuffix("office"), "-office");
  // An unknown mode gets no suffix, and its records would therefore lie among those of code mode,
  // which use none either.
  EXPECT_EQ(SessionFileSuffix("other"), "");
}

TEST(SystemPromptTest, TheDisplayNoticeIsDueOnlyForAPromptWithoutTheParagraph) {
  auto m = [](std::string role, std::string text) {
    provider::Message msg;
    msg.Role = std::move(role);
    msg.Content = std::move(text);
    return msg;
  };
  const std::string told = "x " + std::string(kDisplayParagraph);
  // The notice is due when the conversation has a user message and its system prompt lacks the
  // paragraph. With no user message nothing needs reminding, and the paragraph inside a user's own
  // message does not count as told.
  EXPECT_FALSE(sessionNeedsDisplayNotice({}));
  EXPECT_FALSE(sessionNeedsDisplayNotice({m("system", "p"), m("assistant", "a")}));
  EXPECT_TRUE(sessionNeedsDisplayNotice({m("system", "p"), m("user", "q")}));
  EXPECT_TRUE(sessionNeedsDisplayNotice({m("user", told)}));
  EXPECT_FALSE(sessionNeedsDisplayNotice({m("system", told), m("user", "q")}));

  // Without a system message one is put in front, so one message becomes two. With one already at
  // the front its text is replaced and the count stays the same.
  auto placed = PlaceSystemMessage({m("user", "q")}, "P");
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].Role, "system");
  EXPECT_EQ(placed[0].Content, "P");
  placed = PlaceSystemMessage({m("system", "old"), m("user", "q")}, "P");
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].Content, "P");
}

TEST(SessionSummaryTest, TheTimeIsShownInItsOwnZone) {
  auto point = base::Time::TimePoint(std::chrono::seconds(1765800000));  // 2025-12-15T12:00:00Z
  EXPECT_EQ(FormatSummaryTime(base::Time::InUTC(point)), "2025-12-15 12:00");
  // The offset is given in seconds: -5 * 3600 - 1800 is five and a half hours behind UTC, so 12:00
  // becomes 06:30.
  EXPECT_EQ(FormatSummaryTime(base::Time::InOffset(point, -5 * 3600 - 1800)), "2025-12-15 06:30");
  base::Json j;
  to_json(j, SessionSummary{.ID = "a", .UpdatedAt = "x"});
  // An empty title has no key at all, so the page can tell an untitled conversation by the key's
  // absence.
  EXPECT_FALSE(j.contains("title"));
  to_json(j, SessionSummary{.ID = "a", .Title = "T"});
  EXPECT_EQ(j["title"], "T");
}

// --- files for display -------------------------------------------------------------------------

TEST(DisplayFileTest, ImagesBecomeDataURLsAndOtherFilesAreRefused) {
  testsupport::TempHome home;
  const std::string dir = home.WorkDir();
  testsupport::TempHome::Write(dir + "/photo.JPG", "abc");
  testsupport::TempHome::Write(dir + "/notes.txt", "text");
  testsupport::TempHome::Write(dir + "/README", "text");
  // Makes a file of the wanted size by extending an empty one with truncate, which fills it with
  // zero bytes. This avoids building 32 MiB of content in the test.
  auto sized = [&](const std::string& name, off_t size) {
    const std::string path = dir + "/" + name;
    testsupport::TempHome::Write(path, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  const std::string atLimit = sized("limit.png", kMaxDisplayFileBytes);
  const std::string over = sized("over.mov", kMaxDisplayFileBytes + 1);

  auto jpg = ReadFileForDisplay(dir + "/photo.JPG");
  ASSERT_TRUE(jpg) << jpg.error().Text();
  // The extension is compared without regard to case, and it alone decides the type: the three
  // bytes "abc" are no picture but become image/jpeg. In base64 they are YWJj.
  EXPECT_EQ(*jpg, "data:image/jpeg;base64,YWJj");

  struct Case {
    std::string path;
    // The full text is compared. For over.mov it names the actual size: the limit of 33554432
    // bytes plus one.
    std::string error;
  } failures[] = {
      {dir + "/notes.txt", "unsupported extension \".txt\""},
      {dir + "/README", "unsupported extension \"\""},
      {over, "file too large (33554433 bytes)"},
      {dir + "/missing.pdf", "stat " + dir + "/missing.pdf: no such file or directory"},
  };
  for (const auto& c : failures) {
    auto got = ReadFileForDisplay(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // A file of exactly the limit is still accepted. Its zero bytes are encoded as a row of A
  // characters.
  auto limit = ReadFileForDisplay(atLimit);
  ASSERT_TRUE(limit) << limit.error().Text();
  EXPECT_THAT(*limit, StartsWith("data:image/png;base64,AAAA"));
}

}  // namespace
}  // namespace lumect::desktop
