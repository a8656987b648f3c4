/*
 * Runs real servers on free loopback ports against a scripted agent session and checks what
 * clients see over HTTP and WebSocket. A Served object starts the server on another thread and
 * returns once it is listening; the test then connects clients, emits events from the session and
 * reads what arrives. Because the server works on threads of its own, its state is polled with
 * Eventually or inferred from the order of messages. Status broadcasts take numbers from the same
 * sequence as events, so the tests skip them or count them deliberately. The idle tests replace
 * the clock and step it by hand.
 */
#include "remote/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "remote/remote_test_support.h"
#include "tests/support/log_sink.h"
#include "tests/support/process_threads_at_end.h"

namespace lumect::remote {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::HttpGet;
using testing::ScriptedSession;
using testing::WsClient;

// Polls for a condition that another thread brings about; the deadline only bounds a broken run.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the deadline unaffected when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, so that a condition met during the final sleep still counts.
  return pred();
}

// A server on a free port with a scripted session, serving on a thread of the test.
class Served {
 public:
  // Setup runs after the server is made and before ListenAndServe, the only time its setters may
  // be called. The constructor returns once the server has reported its address, so info and port
  // are ready for the test body.
  explicit Served(std::function<void(Server&)> setup = {}) {
    session = std::make_shared<ScriptedSession>();
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide.
    server = std::move(*NewServer(session, 0));
    // A promise takes one value, so the ready callback must run once per server; the constructor
    // waits for it below.
    std::promise<ReadyInfo> ready;
    auto readyFut = ready.get_future();
    server->SetOnReady([&](const ReadyInfo& info) { ready.set_value(info); });
    if (setup) setup(*server);
    // Cancelling this context is how the test ends the server; Stop does it.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ =
        std::async(std::launch::async, [this, ctx = ctx] { return server->ListenAndServe(ctx); });
    info = readyFut.get();
    port = static_cast<unsigned short>(std::stoi(info.Addr.substr(info.Addr.rfind(':') + 1)));
  }
  // After an explicit Stop this finds the future used up and has nothing to wait for.
  ~Served() { (void)Stop(); }
  // Cancels, then waits for ListenAndServe to return and hands on its result. Reading the future
  // uses it up, so a second call answers Ok instead of asking it again.
  base::Status Stop() {
    cancel_();
    if (!done_.valid()) return base::Ok();
    return done_.get();
  }
  // Tells whether the server ended within the wait without cancelling it, and leaves the result
  // for Stop. Call it before Stop, while the future is still valid.
  bool Stopped(std::chrono::milliseconds wait) {
    return done_.wait_for(wait) == std::future_status::ready;
  }
  // The argument is the last number the client claims to have seen, 0 for none. The server's hello
  // is left unread for the test.
  std::unique_ptr<WsClient> Connect(uint64_t last = 0) {
    auto c = std::make_unique<WsClient>(port, server->Token());
    c->SendHello(last);
    return c;
  }

  // Shared with the server, so the test can emit events and look at the recorded calls while it
  // runs.
  std::shared_ptr<ScriptedSession> session;
  std::unique_ptr<Server> server;
  ReadyInfo info;
  unsigned short port = 0;

 private:
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
};

// Gives both text fields the same value, so a test can compare the payload's Delta with what it
// passed in.
agent::Event Delta(std::string text) {
  return agent::MakeEvent(agent::EventMessageDelta, agent::MessageData{text, text, {}});
}

// Checks the order of refusals: the token is judged first (401), then the origin (403), and only a
// request that passes both is upgraded (101).
TEST(RemoteServerTest, HttpRoutesTokenAndOrigin) {
  Served s;
  EXPECT_EQ(s.info.WebSocketURL, "ws://" + s.info.Addr + "/ws?token=" + s.server->Token());
  EXPECT_THAT(s.info.Addr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(s.server->Token().size(), 32u);
  EXPECT_EQ(s.server->Token().find_first_not_of("0123456789abcdef"), std::string::npos);

  auto health = HttpGet(s.port, "/health", false);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  const std::string good = "/ws?token=" + s.server->Token();
  // Swapping one digit keeps the length at 32, so this token has to be refused by its digits and
  // not by its size.
  std::string wrong = s.server->Token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& target :
       {std::string("/ws"), "/ws?token=" + wrong, std::string("/ws?token=")}) {
    auto r = HttpGet(s.port, target, true, "http://localhost");
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "unauthorized\n");
  }
  // With a good token the origin decides: a missing one and one without a scheme are refused, an
  // absolute URL goes on to the upgrade.
  EXPECT_EQ(HttpGet(s.port, good, true).status, 403);
  EXPECT_EQ(HttpGet(s.port, good, true, "localhost").status, 403);
  EXPECT_EQ(HttpGet(s.port, good, true, "http://localhost").status, 101);
}

TEST(RemoteServerTest, HelloGreetsWithCapabilitiesAndSession) {
  Served s;
  s.session->profiles = {"alpha", "beta"};
  auto c = s.Connect();
  Json hello = c->Next();
  ASSERT_EQ(hello.value("type", ""), "hello");
  // The hello goes to one client and is not part of the numbered stream, so it has no seq.
  EXPECT_FALSE(hello.contains("seq"));
  const Json& d = hello["data"];
  EXPECT_EQ(d["protocol_version"], 1);
  EXPECT_EQ(d["server_name"], "lumect");
  std::vector<std::string> caps = d["capabilities"];
  EXPECT_THAT(caps, ElementsAreArray(Server::Capabilities()));
  EXPECT_EQ(caps.size(), 22u);
  EXPECT_EQ(d["subagent_profiles"], (Json{"alpha", "beta"}));
  EXPECT_EQ(d["session"]["session_id"], "sess-1");
  // The connection already counts itself in its own greeting.
  EXPECT_EQ(d["backend"]["connected_clients"], 1);
  EXPECT_EQ(d["backend"]["state"], "active");
  // The client claimed no earlier messages, so there is nothing to reset and the key is left out.
  EXPECT_FALSE(d.contains("replay_reset"));

  // A repeated hello is ignored: the next answer is the status asked for after it.
  c->SendHello();
  // A direct answer carries the request id and no seq, which tells it apart from the status
  // broadcast.
  c->Send(R"({"request_id":"req-1","type":"get_server_status"})");
  Json status = c->NextOfType("status");
  // Skip the broadcast that told of this connection.
  if (status.contains("seq")) status = c->NextOfType("status");
  EXPECT_EQ(status.value("request_id", ""), "req-1");
  EXPECT_FALSE(status.contains("seq"));
  // The status came from the server alone; neither it nor the hello led to a recorded session
  // call.
  EXPECT_EQ(s.session->Calls().size(), 0u);
}

TEST(RemoteServerTest, BadHellosCloseWithoutAnswer) {
  // A short deadline keeps the wait for the silent client at the end brief.
  Served s([](Server& srv) { srv.SetHelloTimeout(300ms); });
  // Three ways to fail: a command before the hello, an unsupported protocol version, and text that
  // is not JSON.
  const char* firsts[] = {
      R"({"type":"prompt","data":{"text":"hi"}})",
      R"({"type":"hello","data":{"protocol_version":2}})",
      "not json",
  };
  for (const char* first : firsts) {
    WsClient c(s.port, s.server->Token());
    c.Send(first);
    // The connection has to end first; Next then shows that no message was delivered before the
    // close.
    EXPECT_TRUE(c.Ended()) << first;
    EXPECT_TRUE(c.Next(10ms).is_null()) << first;
  }
  // Silence is closed after the hello time-out.
  WsClient silent(s.port, s.server->Token());
  EXPECT_TRUE(silent.Ended());
  // None of the refused connections may remain in the client count.
  EXPECT_EQ(s.server->StatusSnapshot().ConnectedClients, 0);
}

TEST(RemoteServerTest, FreshServerResetsOnlyAClientThatSawMessages) {
  Served s;
  {
    // The client claims message 5 while this server has numbered nothing yet, so its history
    // belongs to another run and it is told to start over.
    auto c = s.Connect(5);
    EXPECT_EQ(c->Next()["data"].value("replay_reset", false), true);
  }
  ASSERT_TRUE(Eventually([&] { return s.server->StatusSnapshot().ConnectedClients == 0; }));
  // A second server is needed because the first visit already caused numbered statuses on the
  // first one.
  Served fresh;
  auto c = fresh.Connect(0);
  Json hello = c->Next();
  EXPECT_FALSE(hello["data"].contains("replay_reset"));
  // Nothing was numbered before it: the first numbered message is the status it caused.
  Json next = c->Next();
  EXPECT_EQ(next["type"], "status");
  EXPECT_EQ(next["seq"], 1);
}

TEST(RemoteServerTest, ReplayAfterReconnect) {
  Served s;
  for (int i = 0; i < 150; ++i) s.session->Emit(Delta("d" + std::to_string(i)));
  // Events are relayed on another thread, so the test waits until the last one has been numbered.
  ASSERT_TRUE(Eventually([&] {
    auto seqs = s.server->ReplaySeqs();
    return !seqs.empty() && seqs.back() == 150;
  }));
  std::vector<uint64_t> want;
  // The buffer keeps the newest 100 of 150 messages, so 1 to 50 are gone and 51 to 150 remain.
  for (uint64_t n = 51; n <= 150; ++n) want.push_back(n);
  EXPECT_EQ(s.server->ReplaySeqs(), want);

  // Where each client stopped, against what the buffer holds when it connects (each visit adds
  // two statuses, for its arrival and its leaving).
  enum Where { None, Newest, Middle, JustBeforeOldest, Lost };
  for (Where w : {None, Newest, Middle, JustBeforeOldest, Lost}) {
    SCOPED_TRACE(static_cast<int>(w));
    // Read anew for each visit, because the two statuses of the visit before pushed out the two
    // oldest messages: the second visit finds 53 to 152.
    auto seqs = s.server->ReplaySeqs();
    uint64_t last = 0;
    std::vector<uint64_t> expect;
    bool reset = false;
    switch (w) {
      case None:
        // A last number of 0 means a new client: it gets the whole buffer, and no reset although
        // older messages are gone.
        expect = seqs;
        break;
      case Newest:
        // The client is up to date, so nothing is replayed.
        last = seqs.back();
        break;
      case Middle:
        // On this third visit the buffer holds 55 to 154, so index 60 is message 115 and the
        // replay runs from 116 to 154.
        last = seqs[60];
        expect.assign(seqs.begin() + 61, seqs.end());
        break;
      case JustBeforeOldest:
        // The next message the client needs is the oldest one held, so there is no gap and no
        // reset.
        last = seqs.front() - 1;
        expect = seqs;
        break;
      case Lost:
        // With 59 as the oldest message held, a client that stopped at 57 has missed 58 for good;
        // it gets all that is left and the reset flag.
        last = seqs.front() - 2;
        expect = seqs;
        reset = true;
        break;
    }
    auto client = s.Connect(last);
    Json hello = client->Next();
    ASSERT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["data"].value("replay_reset", false), reset);
    std::vector<uint64_t> got;
    for (size_t i = 0; i < expect.size(); ++i) got.push_back(client->Next()["seq"].get<uint64_t>());
    EXPECT_EQ(got, expect);
    // Then the status of its own arrival, numbered after everything held.
    Json arrival = client->Next();
    EXPECT_EQ(arrival["type"], "status");
    // The replay and the live stream join without a gap or a repeat.
    EXPECT_EQ(arrival["seq"], seqs.back() + 1);
    client->Close();
    ASSERT_TRUE(Eventually([&] { return s.server->StatusSnapshot().ConnectedClients == 0; }));
    // Waits for the leaving status too; otherwise the next round could read the buffer before it
    // has settled.
    ASSERT_TRUE(Eventually([&] { return s.server->ReplaySeqs().back() == seqs.back() + 2; }));
  }
}

TEST(RemoteServerTest, EventsReachEveryClientInOrder) {
  Served s;
  auto a = s.Connect();
  auto b = s.Connect();
  a->NextOfType("hello");
  b->NextOfType("hello");
  ASSERT_TRUE(Eventually([&] { return s.server->StatusSnapshot().ConnectedClients == 2; }));
  agent::Event sub = Delta("x");
  // The second source field is empty and is expected to be left out of the JSON below.
  sub.Source = {"child-1", ""};
  s.session->Emit(sub);
  s.session->Emit(agent::MakeEvent(agent::EventError, base::Error("boom")));
  s.session->Emit(agent::MakeEvent(agent::EventTurnDone));
  // Both clients must see the three events in the order they were emitted; NextOfType passes over
  // the statuses between them.
  for (auto* c : {a.get(), b.get()}) {
    Json e1 = c->NextOfType("event");
    EXPECT_EQ(e1["data"]["source"], (Json{{"session_id", "child-1"}}));
    EXPECT_EQ(e1["data"]["payload"]["Delta"], "x");
    Json e2 = c->NextOfType("event");
    EXPECT_EQ(e2["data"]["payload"], "boom");
    // Greater rather than one more, since a status may take a number in between.
    EXPECT_GT(e2["seq"].get<uint64_t>(), e1["seq"].get<uint64_t>());
    Json e3 = c->NextOfType("event");
    EXPECT_EQ(e3["data"]["event_type"], 12);
    // An event without data has no payload key at all, rather than a null one.
    EXPECT_FALSE(e3["data"].contains("payload"));
  }
}

// Follows an approval and a question from the session to the client and back, including answers
// that come too late.
TEST(RemoteServerTest, ApprovalBridge) {
  Served s;
  auto c = s.Connect();
  c->NextOfType("hello");
  // Room for one response lets the answer be delivered before the test starts to receive it.
  auto reply = std::make_shared<base::Channel<agent::ApprovalResponse>>(1);
  agent::ApprovalRequest req;
  req.ToolCall.ID = "call-1";
  req.ToolCall.Name = "shell";
  req.ToolCall.Args = Json{{"command", "ls"}};
  req.Scopes = {{"k", "label"}};
  req.Respond = reply;
  s.session->Emit(agent::MakeEvent(agent::EventApprovalRequest, req));

  Json status = c->NextOfType("status");
  // Earlier statuses, such as the one for the arrival, still show no pending request and are
  // passed over; a null ends the loop when none comes.
  while (!status.is_null() && status["data"]["pending_approvals"] != 1) {
    status = c->NextOfType("status");
  }
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["data"]["state"], "awaiting_approval");
  Json approval = c->Next();
  ASSERT_EQ(approval["type"], "approval_request");
  // The changed status is numbered directly before the request that caused it.
  EXPECT_EQ(approval["seq"].get<uint64_t>(), status["seq"].get<uint64_t>() + 1);
  EXPECT_EQ(approval["data"]["request_id"], "approval-1");
  EXPECT_EQ(approval["data"]["tool_call"]["Name"], "shell");
  EXPECT_FALSE(approval["data"].contains("Scopes"));

  // A question takes the next number of the same counter.
  auto qreply = std::make_shared<base::Channel<agent::UserQuestionResponse>>(1);
  s.session->Emit(
      agent::MakeEvent(agent::EventUserQuestion, agent::UserQuestionRequest{"why?", qreply}));
  Json question = c->NextOfType("question_request");
  EXPECT_EQ(question["data"], (Json{{"request_id", "question-2"}, {"question", "why?"}}));
  // Questions count as pending approvals too, so the approval and the question make 2.
  EXPECT_EQ(s.server->StatusSnapshot().PendingApprovals, 2);

  c->Send(
      R"({"type":"approval_response","data":{"request_id":"approval-1","approved":true,"always_allow":true,"message":"go"}})");
  auto answer = reply->Recv(base::WithTimeout(base::Context::Background(), 10s).first);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Approved);
  EXPECT_TRUE(answer->AlwaysAllow);
  // The field was not in the client's message, so it has to arrive as false.
  EXPECT_FALSE(answer->AlwaysAllowScoped);
  EXPECT_EQ(answer->Message, "go");
  c->Send(R"({"type":"question_response","data":{"request_id":"question-2","answer":"because"}})");
  auto qanswer = qreply->Recv(base::WithTimeout(base::Context::Background(), 10s).first);
  ASSERT_TRUE(qanswer);
  EXPECT_EQ(qanswer->Answer, "because");
  // A second answer and an unknown id change nothing and get no reply.
  c->Send(
      R"({"request_id":"req-9","type":"approval_response","data":{"request_id":"approval-1","approved":false}})");
  c->Send(R"({"request_id":"req-10","type":"approval_response","data":{"request_id":"nope"}})");
  // Commands of one connection run in order, so once this one is answered the two before it have
  // been dealt with.
  c->Send(R"({"request_id":"req-11","type":"get_server_status"})");
  Json after = c->NextOfType("status");
  while (!after.is_null() && after.value("request_id", "") != "req-11")
    after = c->NextOfType("status");
  ASSERT_FALSE(after.is_null());
  EXPECT_EQ(after["data"]["pending_approvals"], 0);
  EXPECT_EQ(after["data"]["state"], "active");
  // The refusal sent second must not have reached the channel.
  EXPECT_FALSE(reply->TryRecv().has_value());

  // A client that connects later is not offered the answered requests.
  c->Close();
  auto late = s.Connect(0);
  late->NextOfType("hello");
  // Connecting with 0 asks for the full replay; a null after 300 ms of silence is taken as its
  // end.
  for (Json m = late->Next(300ms); !m.is_null(); m = late->Next(300ms)) {
    EXPECT_NE(m["type"], "approval_request");
    EXPECT_NE(m["type"], "question_request");
  }
}

TEST(RemoteServerTest, SecondPromptDuringATurnIsRefused) {
  Served s;
  auto a = s.Connect();
  auto b = s.Connect();
  a->NextOfType("hello");
  b->NextOfType("hello");
  a->Send(R"({"request_id":"req-1","type":"prompt","data":{"text":"one"}})");
  // The two clients are served on different threads, so the first prompt must have reached the
  // session before the second is sent.
  ASSERT_TRUE(Eventually([&] { return s.session->Count("Prompt:") == 1; }));
  b->Send(R"({"request_id":"req-7","type":"prompt","data":{"text":"two"}})");
  Json err = b->NextOfType("error");
  // The error names the refused request and goes to the client that sent it.
  EXPECT_EQ(err.value("request_id", ""), "req-7");
  EXPECT_THAT(err["data"]["message"].get<std::string>(), HasSubstr("a turn is already running"));
  EXPECT_EQ(s.session->Count("Prompt:"), 1u);
  s.session->EndTurn();
  b->Send(R"({"type":"prompt","data":{"text":"three"}})");
  ASSERT_TRUE(Eventually([&] { return s.session->Count("Prompt:") == 2; }));
  // Without data a prompt is refused as undecodable, without a request id as sent.
  s.session->EndTurn();
  b->Send(R"({"type":"prompt"})");
  Json bad = b->NextOfType("error");
  EXPECT_EQ(bad["data"]["message"], "invalid prompt data");
  EXPECT_FALSE(bad.contains("request_id"));
}

TEST(RemoteServerTest, StalledClientDoesNotHoldBackOthers) {
  // The limits are chosen so that the message count is reached first: 64 messages of 16 KiB text
  // come nowhere near 64 MiB, and the write time-out of 60 s is too long to matter.
  Served s([](Server& srv) { srv.SetClientLimits(64, 64u << 20, 60s); });
  WsClient stalled(s.port, s.server->Token(), /*read=*/false);
  stalled.SendHello();
  auto fast = s.Connect();
  fast->NextOfType("hello");
  ASSERT_TRUE(Eventually([&] { return s.server->StatusSnapshot().ConnectedClients == 2; }));

  // Far more than the stalled client's socket buffers and queue hold. They go out in batches
  // well under the queue's limit that the reading client takes in before the next: a client that
  // keeps up is never dropped, however slowly a loaded machine lets it read.
  const std::string big(16 * 1024, 'x');
  const int n = 400;
  const int batch = 16;
  int got = 0;
  // A batch of 16 is a quarter of the queue limit, and the next is emitted only after the fast
  // client has read it in full.
  for (int sent = 0; sent < n; sent += batch) {
    for (int i = 0; i < batch; ++i) s.session->Emit(Delta(big));
    while (got < sent + batch) {
      Json m = fast->NextOfType("event", 30s);
      ASSERT_FALSE(m.is_null()) << "after " << got << " events";
      ++got;
    }
  }
  // The stalled client was dropped rather than waited for.
  EXPECT_TRUE(Eventually([&] { return s.server->StatusSnapshot().ConnectedClients == 1; }));
}

TEST(RemoteServerTest, IdleTimeoutStopsTheServer) {
  // Declared before the server, and so destroyed after it, because the clock must outlive it.
  base::FakeClock clock;
  Served s([&](Server& srv) {
    srv.SetClock(clock);
    srv.SetIdleTimeout(3s);
  });
  auto snap = s.server->StatusSnapshot();
  EXPECT_EQ(snap.State, "idle_grace");
  EXPECT_EQ(snap.IdleTimeoutSeconds, 3);
  EXPECT_EQ(snap.IdleSecondsRemaining, 3);
  // The monitor has to be waiting on the clock before it is moved, or the step could pass
  // unnoticed.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(1s);
  // The monitor publishes the countdown on its tick (and so has looked at the server then).
  ASSERT_TRUE(Eventually([&] { return s.server->ReplaySeqs().size() == 1; }));
  EXPECT_EQ(s.server->StatusSnapshot().IdleSecondsRemaining, 2);
  // A running sub-agent keeps the server up however long it takes.
  s.session->delegates = true;
  EXPECT_EQ(s.server->StatusSnapshot().State, "busy");
  EXPECT_EQ(s.server->StatusSnapshot().IdleSecondsRemaining, 0);
  // Five seconds go by in steps, well past the time-out of 3 s.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(1s);
  }
  EXPECT_FALSE(s.Stopped(50ms));
  s.session->delegates = false;
  // One more second is enough: the idle time is not counted afresh from the end of the sub-agent.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(1s);
  EXPECT_TRUE(s.Stopped(10s));
  // An idle shutdown is a normal end, so the result is Ok.
  EXPECT_TRUE(s.Stop());
}

TEST(RemoteServerTest, StatusRounding) {
  // Time stands still on this clock, so the full time-out is left in both snapshots.
  base::FakeClock clock;
  Served s([&](Server& srv) {
    srv.SetClock(clock);
    srv.SetIdleTimeout(2500ms);
  });
  // 2.5 s of time-out: whole seconds down; time left: up.
  EXPECT_EQ(s.server->StatusSnapshot().IdleTimeoutSeconds, 2);
  EXPECT_EQ(s.server->StatusSnapshot().IdleSecondsRemaining, 3);
}

TEST(RemoteServerTest, RedactTokenInURLs) {
  EXPECT_EQ(RedactToken("ws://127.0.0.1:5/ws?token=abc"), "ws://127.0.0.1:5/ws?token=REDACTED");
  // Only the value up to the next & is replaced; parameters around it stay, and a URL without a
  // token is returned unchanged.
  EXPECT_EQ(RedactToken("ws://h/ws?a=1&token=abc&b=2"), "ws://h/ws?a=1&token=REDACTED&b=2");
  EXPECT_EQ(RedactToken("ws://h/ws"), "ws://h/ws");
}

// The real npm client: the peer the desktop program's web side and scripts use.
TEST(RemoteServerTest, NodeWsClientRoundTrip) {
  const std::string npm = std::string(LUMECT_SOURCE_DIR) + "/tests/npm";
  if (!base::LookPath("node") || !std::filesystem::exists(npm + "/node_modules/ws")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  Served s;
  base::Command cmd;
  cmd.argv = {"node", npm + "/remote_ws_client.mjs", s.info.WebSocketURL};
  cmd.stdOut = base::Stdio::Pipe();
  cmd.stdErr = base::Stdio::Inherit();
  auto proc = base::Process::Start(cmd);
  ASSERT_TRUE(proc) << proc.error().Text();
  // The script prompts once it is greeted; the turn's events then reach it.
  ASSERT_TRUE(Eventually([&] { return s.session->Count("Prompt:hello from node") == 1; }));
  // The delta, the end of the turn and the done event are sent in this order, which the check at
  // the end relies on.
  s.session->Emit(Delta("hi"));
  s.session->EndTurn();
  s.session->Emit(agent::MakeEvent(agent::EventTurnDone));
  // Output is read to its end before Wait; a child blocked on a full pipe would never exit.
  auto out = proc->Stdout().ReadAll(1 << 20);
  ASSERT_TRUE(out);
  auto status = proc->Wait();
  ASSERT_TRUE(status && status->Success()) << *out;
  std::vector<Json> lines;
  for (auto line : base::SplitLines(*out)) {
    if (!line.empty()) lines.push_back(*base::Parse(line));
  }
  // At least the hello, the delta and the end of the turn.
  ASSERT_GE(lines.size(), 3u) << *out;
  EXPECT_EQ(lines.front()["type"], "hello");
  EXPECT_EQ(lines.front()["data"]["capabilities"].size(), 22u);
  // A status snapshot may follow the turn's end, so the end is looked for, not taken as last.
  bool sawDelta = false, sawDone = false;
  for (const auto& l : lines) {
    if (l["type"] == "event" && l["data"]["event_type"] == 4) sawDelta = true;
    // Takes over sawDelta instead of true, so an end that comes before the delta does not count.
    if (l["type"] == "event" && l["data"]["event_type"] == 12) sawDone = sawDelta;
  }
  EXPECT_TRUE(sawDelta) << *out;
  EXPECT_TRUE(sawDone) << *out;
}

}  // namespace
}  // namespace lumect::remote
