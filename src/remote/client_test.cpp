/*
 * Runs a real Client over local WebSocket connections against a server whose side each test plays
 * by hand. ScriptedServer queues the connections it accepts; RemoteClientTest connects the client,
 * reads its hello and keeps the server's end in conn_, where tests read commands and send
 * messages. The waits between dials use a fake clock, so a test must let the client fall asleep
 * before it advances the time. Messages are dispatched on the client's own task, so tests wait for
 * an event to arrive before they look at state that earlier messages changed.
 */
#include "remote/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "remote/protocol.h"
#include "remote/transport.h"
#include "tests/support/log_sink.h"
#include "tests/support/process_threads_at_end.h"

namespace lumect::remote {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A scripted agent server: the project's own listener, whose accepted connections the test takes
// one by one and answers by hand. It can stop and listen again on the same port, as a restarted
// server would.
class ScriptedServer {
 public:
  ScriptedServer() { Listen(0); }
  ~ScriptedServer() { Stop(); }

  // Port 0 lets the system choose a free port, which is then read back from the listener's
  // address. Passing an earlier port brings the server back under the same URL.
  void Listen(int port) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The handler gets its own shared_ptr to the queue and does not touch this object, so it does
    // not depend on how long the object lives.
    auto accepted = accepted_;
    auto l = internal::WsListener::Listen(port, kToken, {},
                                          [accepted, ctx](std::shared_ptr<internal::WsConn> c) {
                                            (void)accepted->TrySend(c);
                                            // The connection lives until the test stops the
                                            // server (or closes it itself).
                                            ctx.Wait();
                                          });
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    listener_->Start();
    std::string addr = listener_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  // Connections the test still holds must be gone by then: they live on the listener's I/O.
  void Stop() {
    // Returning early when nothing listens lets the destructor run after a test has already
    // stopped the server.
    if (!listener_) return;
    // Ends the wait of the connection handlers. The loop after it drops connections no test has
    // taken, so the queue holds none when the listener stops.
    cancel_();
    while (accepted_->TryRecv()) {
    }
    listener_->Stop();
    listener_.reset();
  }

  int Port() const { return port_; }
  std::string URL(const std::string& token = kToken) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/ws?token=" + token;
  }

  // The next accepted connection; null when none comes in time.
  std::shared_ptr<internal::WsConn> Accept(std::chrono::milliseconds timeout = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto c = accepted_->Recv(ctx);
    cancel();
    return c ? *c : nullptr;
  }

 private:
  std::shared_ptr<base::Channel<std::shared_ptr<internal::WsConn>>> accepted_ =
      std::make_shared<base::Channel<std::shared_ptr<internal::WsConn>>>(16);
  std::unique_ptr<internal::WsListener> listener_;
  base::CancelFunc cancel_ = [] {};
  int port_ = 0;
};

// A failed read and text that does not parse both give JSON null, so the test fails at its own
// comparison.
Json ReadJson(internal::WsConn& c) {
  auto text = c.Read();
  if (!text) return nullptr;
  return base::Parse(*text).value_or(Json());
}

void SendText(internal::WsConn& c, std::string text) {
  ASSERT_TRUE(c.Send(std::make_shared<const std::string>(std::move(text))));
}
// The defaults, a number of 0 and an empty request id, make a message that leaves the client's
// count alone and answers no request.
void SendMsg(internal::WsConn& c, std::string_view type, const Json& data, uint64_t seq = 0,
             std::string_view requestID = {}) {
  SendText(c, *encodeServerMsgWithSeqAndRequestID(type, base::Marshal(data), seq, requestID));
}
void SendHello(internal::WsConn& c, const Json& extra = Json::object()) {
  Json h = {{"protocol_version", 1},
            {"server_name", "lumect"},
            {"subagent_profiles", {"zeta", "alpha"}},
            {"session", {{"session_id", "s-1"}, {"provider_name", "p"}, {"working_dir", "/w"}}},
            {"backend", {{"state", "active"}, {"connected_clients", 1}}}};
  // Replaces whole top-level values and does not merge them: an extra "backend" with only a state
  // also removes the default connected_clients.
  h.update(extra);
  SendMsg(c, msg::Hello, h);
}
void SendEvent(internal::WsConn& c, uint64_t seq, const std::string& delta) {
  agent::MessageData d{delta, delta, ""};
  SendText(c, *encodeEventWithSeq(agent::EventMessageDelta, d, "", "", seq, seq));
}

// A client against the scripted server, on a fake clock; the context ends with the fixture.
class RemoteClientTest : public ::testing::Test {
 protected:
  // The context is cancelled before Close, so the read task stops instead of dialling again. The
  // test then waits for the queue to close, which readLoop does as its last step, and lets go of
  // the server's end before the listener stops.
  void TearDown() override {
    cancel_();
    if (client_) {
      (void)client_->Close();
      // The read task uses the fixture's clock until it has closed the queue.
      for (int i = 0; i < 5000 && !client_->Events().IsClosed(); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(client_->Events().IsClosed());
    }
    conn_.reset();
    server_.Stop();
  }

  // Connects and takes the server end; the client's hello is read and returned.
  Json Connect(const std::function<void(internal::WsConn&)>& greet = SendHelloDefault) {
    auto c = NewClient(ctx_, server_.URL(), {.clock = &clock_});
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    client_ = *c;
    conn_ = server_.Accept();
    EXPECT_TRUE(conn_);
    if (!conn_) return nullptr;
    Json hello = ReadJson(*conn_);
    // With an empty greet the server stays silent, and the client has no server hello yet.
    if (greet) greet(*conn_);
    return hello;
  }
  static void SendHelloDefault(internal::WsConn& c) { SendHello(c); }

  // The next event of the client, or nullopt when none comes in time or the queue has closed.
  std::optional<agent::Event> NextEvent(std::chrono::milliseconds timeout = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto e = client_->Events().Recv(ctx);
    cancel();
    if (!e) return std::nullopt;
    return *e;
  }

  // Drops the server's end and lets the client's first reconnection wait pass; the new server
  // end with the client's hello.
  std::pair<std::shared_ptr<internal::WsConn>, Json> DropAndReconnect() {
    conn_->Close();
    // Waits until the read task sleeps on the fake clock. Advancing earlier would move the time
    // before the wait had begun, and the client would then sleep on.
    EXPECT_TRUE(clock_.BlockUntil(1));
    // Exactly the default firstDelay, so one step releases the first attempt.
    clock_.Advance(500ms);
    auto next = server_.Accept();
    if (!next) return {nullptr, nullptr};
    return {next, ReadJson(*next)};
  }

  // Declared before client_ and so destroyed after it, since the client keeps a reference to this
  // clock.
  base::FakeClock clock_;
  ScriptedServer server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<internal::WsConn> conn_;

  void SetUp() override { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
};

TEST_F(RemoteClientTest, HelloIntroducesTheClientAndWaitsForTheServers) {
  Json hello = Connect(nullptr);
  EXPECT_EQ(hello, Json::parse(R"({"type":"hello","data":{"protocol_version":1,
                                   "client_name":"lumect"}})"))
      << "no last_event_seq before any message";
  {
    // Long enough for a few of the 10 ms polls in WaitServerHello while the server says nothing.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
    auto none = client_->WaitServerHello(ctx);
    cancel();
    ASSERT_FALSE(none);
    EXPECT_TRUE(base::Is(none.error(), base::ErrorKind::DeadlineExceeded));
    EXPECT_EQ(client_->ServerHello().ProtocolVersion, 0);
  }
  SendHello(*conn_, {{"backend", {{"state", "busy"}}}});
  auto got = client_->WaitServerHello(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Session.SessionID, "s-1");
  EXPECT_EQ(got->SubagentProfiles, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(client_->ServerStatus().State, "busy") << "the hello's backend is the status";
}

TEST_F(RemoteClientTest, RequestsCarryFreshIdsAndTheirRepliesDecide) {
  Connect();
  struct Case {
    std::string name;
    std::string replyType;
    Json data;
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {"expected type", "sessions", {{"sessions", {{{"id", "a"}}, {{"id", "b"}}}}}, ""},
      {"error reply passes its text through",
       "error",
       {{"message", "listing sessions: disk on fire"}},
       "listing sessions: disk on fire"},
      {"other type",
       "status",
       {{"state", "active"}},
       R"(unexpected response type "status" for "list_sessions")"},
      {"undecodable data", "sessions", {{"sessions", "nope"}}, "sessions"},
  };
  // Ids start at req-1 in a new client and go up by one per request, whether the one before
  // succeeded or failed.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<base::Result<std::vector<SessionSummary>>> done;
    auto fut = done.get_future();
    // ListSessions blocks until it is answered, so it runs on a second thread while this one plays
    // the server.
    std::thread t([&] { done.set_value(client_->ListSessions(base::Context::Background())); });
    Json cmd = ReadJson(*conn_);
    EXPECT_EQ(cmd["request_id"], "req-" + std::to_string(++n));
    EXPECT_EQ(cmd["type"], "list_sessions");
    // A command without data leaves the field out altogether; it does not send null.
    EXPECT_FALSE(cmd.contains("data"));
    SendMsg(*conn_, c.replyType, c.data, 0, cmd["request_id"].get<std::string>());
    auto r = fut.get();
    t.join();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[1].ID, "b");
    } else {
      ASSERT_FALSE(r);
      if (c.name == "undecodable data") {
        // The exact wording comes from the decoder, so the test asks only that there is some text.
        EXPECT_FALSE(r.error().Text().empty());
      } else {
        EXPECT_EQ(r.error().Text(), c.wantError);
      }
    }
  }
}

TEST_F(RemoteClientTest, LateAndUnmatchedRepliesAreHandledByType) {
  Connect();
  // The raw pointer is kept for counting log lines; the shared_ptr made from it owns the sink.
  testsupport::MemoryLogSink* sink = new testsupport::MemoryLogSink;
  std::shared_ptr<base::LogSink> owned(sink);
  // The default logger is shared by the whole process, so the earlier one is kept and put back at
  // the end of the test.
  auto before = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(owned, base::LogLevel::Debug));

  // A request that gives up; its reply comes late and still updates the mirrors.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    std::thread t([&] { EXPECT_FALSE(client_->GetCurrentSession(ctx)); });
    Json cmd = ReadJson(*conn_);
    // The reply goes out only after the request has returned. By then its slot is gone, so the
    // message must be handled by its type.
    t.join();
    cancel();
    SendMsg(*conn_, msg::CurrentSession,
            {{"session",
              {{"session_id", "s-late"},
               {"in_worktree", true},
               {"worktree_path", "/wt"},
               {"worktree_branch", "b"}}},
             {"messages", {{{"Role", "user"}, {"Content", "hi"}}}}},
            0, cmd["request_id"].get<std::string>());
  }
  // No request ever had this id, and dispatch has no branch for a sessions message, so it ends up
  // as an unknown type.
  SendMsg(*conn_, msg::Sessions, {{"sessions", Json::array()}}, 0, "req-99");
  SendMsg(*conn_, msg::Error, {{"message", "nobody asked"}});
  // A marker the test can wait for: everything before it has been dispatched.
  SendEvent(*conn_, 1, "x");
  ASSERT_TRUE(NextEvent());
  // Applying a current session also replaces the session inside the stored hello.
  EXPECT_EQ(client_->ServerHello().Session.SessionID, "s-late");
  EXPECT_TRUE(client_->InWorktree());
  EXPECT_EQ(client_->WorktreeInfo(), (std::pair<std::string, std::string>{"/wt", "b"}));
  ASSERT_EQ(client_->Messages().size(), 1u);
  EXPECT_EQ(sink->Count("remote server error"), 1u);
  EXPECT_EQ(sink->Count("nobody asked"), 1u);
  EXPECT_EQ(sink->Count("unknown server message type"), 1u) << "the late sessions reply";

  // A peek answers with the peeked messages and leaves the mirrors and the hello alone.
  std::thread t([&] {
    auto r = client_->PeekSession(base::Context::Background(), "other");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Messages.size(), 2u);
  });
  Json cmd = ReadJson(*conn_);
  EXPECT_EQ(cmd["data"], Json({{"session_id", "other"}}));
  SendMsg(
      *conn_, msg::CurrentSession,
      {{"session", {{"session_id", "s-late"}}},
       {"messages", {{{"Role", "user"}, {"Content", "a"}}, {{"Role", "user"}, {"Content", "b"}}}}},
      0, cmd["request_id"].get<std::string>());
  t.join();
  // Still the single message from the late reply, not the two that were peeked.
  EXPECT_EQ(client_->Messages().size(), 1u);
  EXPECT_TRUE(client_->InWorktree());
  base::SetDefaultLogger(before);
}

TEST_F(RemoteClientTest, ReconnectsAndReceivesOnlyWhatItMissed) {
  Connect();
  for (uint64_t s = 1; s <= 3; ++s) SendEvent(*conn_, s, "e" + std::to_string(s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextEvent());
  // Needs no further wait: dispatch raises the count before it handles the event, so once the
  // third event is out of the queue the count is already 3.
  EXPECT_EQ(client_->LastEventSeq(), 3u);

  auto [next, hello] = DropAndReconnect();
  ASSERT_TRUE(next);
  // The new hello carries the highest number seen, and the server side here goes on from 4.
  EXPECT_EQ(hello["data"]["last_event_seq"], 3) << hello.dump();
  SendHello(*next);
  SendEvent(*next, 4, "e4");
  auto e = NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->As<agent::MessageData>()->Delta, "e4") << "nothing of 1 to 3 again";
  EXPECT_EQ(client_->LastEventSeq(), 4u);

  // A lower number never lowers the count.
  SendEvent(*next, 2, "old");
  ASSERT_TRUE(NextEvent());
  EXPECT_EQ(client_->LastEventSeq(), 4u);

  // Commands go out on the new connection.
  client_->Prompt(base::Context::Background(), "again");
  EXPECT_EQ(ReadJson(*next)["data"]["text"], "again");
}

TEST_F(RemoteClientTest, ReplayResetClearsTheMirrors) {
  Connect();
  SendMsg(*conn_, msg::CurrentSession,
          {{"session", {{"session_id", "s-1"}}},
           {"messages", {{{"Role", "user"}, {"Content", "hi"}}}}});
  // 64000 of 128000 tokens is half, hence the 50 per cent expected below.
  agent::ContextData usage{64000, 128000, 50, true};
  // The number 9 moves the client's count to 9, so the restarted server's 1 lies below it.
  SendText(*conn_, *encodeEventWithSeq(agent::EventContextUsage, usage, "", "", 9, 9));
  // The session message was sent earlier on the same connection, so once this event is here both
  // have been handled.
  ASSERT_TRUE(NextEvent());
  ASSERT_EQ(client_->Messages().size(), 1u);
  ASSERT_EQ(client_->ContextPercent(), 50);

  auto [next, hello] = DropAndReconnect();
  ASSERT_TRUE(next);
  EXPECT_EQ(hello["data"]["last_event_seq"], 9);
  // A restarted server numbers afresh: it cannot replay from 9.
  SendHello(*next, {{"replay_reset", true}, {"session", {{"session_id", "s-1"}}}});
  SendEvent(*next, 1, "replayed");
  ASSERT_TRUE(NextEvent());
  EXPECT_TRUE(client_->Messages().empty());
  EXPECT_EQ(client_->ContextUsage(), (agent::ContextUsageInfo{0, 0, false}));
  // Without the reset the larger number would win and the count would stay at 9.
  EXPECT_EQ(client_->LastEventSeq(), 1u) << "cleared, then raised by the replay";
}

TEST_F(RemoteClientTest, ApprovalsAndQuestionsComeWithReplySlots) {
  Connect();
  // This request_id sits inside the data and names the approval. The message's own request id
  // stays empty, so dispatch does not look for a waiting request.
  SendMsg(*conn_, msg::ApprovalRequest,
          {{"request_id", "approval-1"},
           {"tool_call", {{"id", "c1"}, {"name", "shell"}, {"args", {{"command", "ls"}}}}}},
          5);
  auto e = NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, agent::EventApprovalRequest);
  // The message was numbered 5, but the event made from it carries no number of its own.
  EXPECT_EQ(e->Seq, 0u);
  EXPECT_EQ(e->Source, agent::StreamSource{});
  const auto* req = e->As<agent::ApprovalRequest>();
  ASSERT_TRUE(req && req->Respond);
  EXPECT_EQ(req->ToolCall.Name, "shell");
  EXPECT_TRUE(req->Scopes.empty());
  // AlwaysAllowScoped has no field in the command expected below, and always_allow stays false
  // beside it.
  req->Respond->TrySend(agent::ApprovalResponse{
      .Approved = true, .AlwaysAllow = false, .AlwaysAllowScoped = true, .Message = "go"});
  EXPECT_EQ(ReadJson(*conn_), Json::parse(R"({"type":"approval_response","data":{
      "request_id":"approval-1","approved":true,"always_allow":false,"message":"go"}})"));

  SendMsg(*conn_, msg::QuestionRequest, {{"request_id", "question-2"}, {"question", "Why?"}}, 6);
  e = NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, agent::EventUserQuestion);
  const auto* q = e->As<agent::UserQuestionRequest>();
  ASSERT_TRUE(q && q->Respond);
  EXPECT_EQ(q->Question, "Why?");
  q->Respond->TrySend(agent::UserQuestionResponse{"because", false});
  EXPECT_EQ(ReadJson(*conn_), Json::parse(R"({"type":"question_response","data":{
      "request_id":"question-2","answer":"because"}})"));

  // A question still open when the client's context ends sends nothing, even if answered later.
  SendMsg(*conn_, msg::QuestionRequest, {{"request_id", "question-3"}, {"question", "Late?"}}, 7);
  e = NextEvent();
  ASSERT_TRUE(e);
  cancel_();
  // Gives whatever waits for the answer time to notice that the context has ended before the late
  // answer is put into the slot.
  std::this_thread::sleep_for(20ms);
  e->As<agent::UserQuestionRequest>()->Respond->TrySend(agent::UserQuestionResponse{"x", false});
  client_->InjectContext("marker");
  // The connection is still open and write does not look at the context, so the marker goes out. A
  // late answer, had one been sent, would have been read before it.
  EXPECT_EQ(ReadJson(*conn_)["type"], "inject_context") << "the marker comes first";
}

TEST_F(RemoteClientTest, GivingUpAfterTwentyDialsClosesTheStreamAndFailsRequests) {
  Connect();
  std::promise<base::Result<WorkspacesData>> pending;
  auto fut = pending.get_future();
  std::thread t([&] { pending.set_value(client_->ListWorkspaces(base::Context::Background())); });
  // Reading the command proves that the request is registered and written before the server goes
  // away.
  ASSERT_EQ(ReadJson(*conn_)["type"], "list_workspaces");
  conn_.reset();
  server_.Stop();  // every dial from here on is refused

  // Each wait is advanced by exactly what it should last: a wrong delay leaves the client
  // waiting past the last step, and the stream open.
  std::vector<std::chrono::nanoseconds> waits = {500ms, 1s, 2s, 4s, 8s};
  // Doubling stops at 8 s, because 16 s would pass the 10 s ceiling. The five waits above and
  // fifteen of 10 s make the twenty attempts.
  waits.resize(20, 10s);
  for (size_t i = 0; i < waits.size(); ++i) {
    // Each refused dial sends the client back to sleep; only then may the clock move on for the
    // next attempt.
    ASSERT_TRUE(clock_.BlockUntil(1)) << "attempt " << i + 1;
    EXPECT_FALSE(client_->Events().IsClosed()) << "still trying before attempt " << i + 1;
    clock_.Advance(waits[i]);
  }
  // The request runs on a background context with no deadline, so it can return only because
  // failPending closed its slot.
  t.join();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection lost");

  auto last = NextEvent(1s);
  ASSERT_TRUE(last) << "the reason comes before the end of the stream";
  EXPECT_EQ(last->Type, agent::EventError);
  EXPECT_THAT(*last->As<std::string>(), HasSubstr("connection lost"));
  // After the error the queue is closed and empty, so there is no further event.
  EXPECT_FALSE(NextEvent(1s));
  // Fails at once because the client has stopped. Nothing is written, and the background context
  // would never have ended the wait.
  EXPECT_EQ(client_->GetConfig(base::Context::Background()).error().Text(), "connection lost");
}

// A prompt typed while the connection is down between two dials never reaches the server: the
// interface is told, so it does not wait for a turn that never starts.
TEST_F(RemoteClientTest, APromptWhileTheConnectionIsDownEndsWithAnError) {
  Connect();
  conn_.reset();
  server_.Stop();
  // By the time the client sleeps it has already let go of the dead connection, so the prompt's
  // write fails straight away instead of going into a closed socket.
  ASSERT_TRUE(clock_.BlockUntil(1)) << "the client waits to dial again";
  client_->Prompt(ctx_, "are you there?");
  auto e = NextEvent(1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, agent::EventError);
  EXPECT_THAT(*e->As<std::string>(), HasSubstr("sending the prompt: connection closed"));
}

TEST_F(RemoteClientTest, CloseWithTheContextOpenReconnectsAndWithItEndedStops) {
  Connect();
  // Closing alone does not stop the client: its read fails and, with the context still open, it
  // goes on to dial again.
  ASSERT_TRUE(client_->Close());
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(500ms);
  auto again = server_.Accept();
  ASSERT_TRUE(again) << "the same URL is dialled again";
  EXPECT_EQ(ReadJson(*again)["type"], "hello");

  ASSERT_TRUE(client_->Close());
  // Ends the wait before the next dial, or the loop itself if the read task has not got that far.
  cancel_();
  // No error event comes first, unlike after twenty failed dials: readLoop gives a reason only
  // while the context is still open.
  EXPECT_FALSE(NextEvent(5s)) << "the queue closes";
  EXPECT_TRUE(client_->Events().IsClosed());
  // The fake clock is not advanced again either, so a client still waiting to dial would show up
  // in the IsClosed check above.
  EXPECT_FALSE(server_.Accept(100ms)) << "no further dial";
}

TEST_F(RemoteClientTest, DialFailuresNeverShowTheToken) {
  const std::string secret = "feedfacefeedfacefeedfacefeedface";
  // Remembered so that the first dial meets a port where nothing listens any more, and so that the
  // server can come back on it later.
  const int port = server_.Port();
  server_.Stop();
  auto c = NewClient(ctx_, "ws://127.0.0.1:" + std::to_string(port) + "/ws?token=" + secret,
                     {.clock = &clock_});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("connecting to ws://127.0.0.1:" + std::to_string(port) +
                                          "/ws?token=REDACTED: "));
  EXPECT_THAT(c.error().Text(), Not(HasSubstr(secret)));

  // A refused token: the handshake's status says why, and still no token.
  server_.Listen(port);
  // The server is up again but expects kToken, so this time the connection is made and the
  // handshake is refused.
  auto refused = NewClient(ctx_, server_.URL(secret), {.clock = &clock_});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("401"));
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr(secret)));
}

// Every operation of the agent session: the command it writes (none for the local ones) and what
// it does to the mirrors.
TEST_F(RemoteClientTest, AgentSessionOperationsBecomeCommands) {
  Connect();
  Client& s = *client_;
  const base::Context bg;
  provider::Message user{.Role = "user", .Content = "q"};
  provider::Message assistant{.Role = "assistant", .Content = "a"};
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;  // the command's JSON; empty: nothing is sent
  };
  // The cases run in order on one client and build on each other. LoadMessages leaves a user and
  // an assistant message, the undo finds the assistant's last and removes nothing, and
  // ClearMessages then empties the list.
  const std::vector<Case> cases = {
      {"Prompt", [&] { s.Prompt(bg, "hi"); }, R"({"type":"prompt","data":{"text":"hi"}})"},
      {"PromptWithParts sends only the text",
       [&] { s.PromptWithParts(bg, "look", {provider::ContentPart{}}); },
       R"({"type":"prompt","data":{"text":"look"}})"},
      {"Resume", [&] { s.Resume(bg); },
       R"({"type":"prompt","data":{"text":"[Continue processing — present sub-agent results.]"}})"},
      {"Compact with two focus texts",
       [&] {
         EXPECT_FALSE(s.Compact(bg, {"tests", "docs"}));
       },
       R"({"type":"compact","data":{"focus_text":"tests"}})"},
      {"Compact without focus", [&] { EXPECT_FALSE(s.Compact(bg)); },
       R"({"type":"compact","data":{}})"},
      {"LoadMessages",
       [&] {
         s.LoadMessages({user, assistant});
       },
       base::Marshal(
           Json{{"type", "load_messages"},
                {"data", {{"messages", {base::ToJson(user), base::ToJson(assistant)}}}}})},
      {"UndoLastUserMessage after an assistant message", [&] { s.UndoLastUserMessage(); }, ""},
      {"ClearMessages", [&] { s.ClearMessages(); }, R"({"type":"clear_messages"})"},
      {"InjectContext", [&] { s.InjectContext("note"); },
       R"({"type":"inject_context","data":{"text":"note"}})"},
      {"SetPlanMode", [&] { s.SetPlanMode(true); },
       R"({"type":"set_plan_mode","data":{"enabled":true}})"},
      {"SetExploreMode", [&] { s.SetExploreMode(false); },
       R"({"type":"set_explore_mode","data":{"enabled":false}})"},
      {"SetWorkingDir", [&] { s.SetWorkingDir("/srv/x"); },
       R"({"type":"set_working_dir","data":{"dir":"/srv/x"}})"},
      {"LoadAnalytics", [&] { s.LoadAnalytics(1.5, {}, 3); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    if (c.name == "LoadMessages") EXPECT_EQ(s.Messages().size(), 2u) << "mirrored at once";
    if (c.name.starts_with("UndoLastUserMessage")) EXPECT_EQ(s.Messages().size(), 2u);
    // Looked at before the command is even read on the server's side, so the mirror must change
    // without waiting for an answer.
    if (c.name == "ClearMessages") EXPECT_TRUE(s.Messages().empty()) << "before the server acts";
    // No read for a local operation, since there is no message to wait for; the marker after the
    // loop shows that none was sent.
    if (c.want.empty()) continue;
    EXPECT_EQ(ReadJson(*conn_), Json::parse(c.want));
  }
  // Nothing was written for the local operations: the next message is the marker.
  s.InjectContext("marker");
  EXPECT_EQ(ReadJson(*conn_)["data"]["text"], "marker");

  // The reverse order puts the user's message last, so this time the undo removes it and the
  // assistant's stays.
  s.LoadMessages({assistant, user});
  (void)ReadJson(*conn_);
  s.UndoLastUserMessage();
  ASSERT_EQ(s.Messages().size(), 1u);
  EXPECT_EQ(s.Messages()[0].Role, "assistant");
  EXPECT_EQ(s.CostBreakdownReport(), agent::CostBreakdown{});
  EXPECT_EQ(&s.Events(), &client_->Events());
}

TEST_F(RemoteClientTest, ContextUsageIsMirroredAndPassedOn) {
  Connect();
  EXPECT_EQ(client_->ContextPercent(), 0) << "before any usage event";
  struct Case {
    int64_t used, max;
    int64_t want;
  };
  uint64_t seq = 0;
  // The cases cover the edges of the percentage: 200000 of 128000 would be 156 and is held at 100,
  // a maximum of 0 gives 0 without a division, and 1 of 3 gives the whole number 33.
  for (const Case& c :
       {Case{64000, 128000, 50}, Case{200000, 128000, 100}, Case{5, 0, 0}, Case{1, 3, 33}}) {
    SCOPED_TRACE(std::to_string(c.used) + "/" + std::to_string(c.max));
    // The third value is 0 in every case, yet 50, 100 and 33 are expected, so the percentage must
    // come from the used and maximum counts.
    agent::ContextData d{c.used, c.max, 0, true};
    ++seq;
    SendText(*conn_, *encodeEventWithSeq(agent::EventContextUsage, d, "", "", seq, seq));
    // The mirror is read right after the event arrives, so the client has to update it before it
    // queues the event.
    auto e = NextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, agent::EventContextUsage) << "the event reaches the queue too";
    EXPECT_EQ(client_->ContextPercent(), c.want);
    EXPECT_EQ(client_->ContextUsage(), (agent::ContextUsageInfo{c.used, c.max, true}));
  }
}

}  // namespace
}  // namespace lumect::remote
