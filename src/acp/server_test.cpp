/*
 * Runs the editor protocol server against real pipes while the test plays both the editor and the
 * agent. Raw JSON-RPC lines go in through one pipe and answers come back through the other, with
 * Serve on a thread of its own. Prompt text reaches the test through one channel, and the events
 * the test pushes into another become the messages it then reads. Those reads block and consume
 * the stream in order, so a test must take a notification before it asks for a later answer. The
 * final test needs no server and calls the event and tool mapping functions directly.
 */
#include "acp/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/json.h"
#include "jsonrpc/framing.h"
#include "jsonrpc/message.h"

namespace lumect::acp {
namespace {

using base::Json;

// An agent whose turns the test ends by hand.
class FakeAgent : public Agent {
 public:
  // Does no work and pushes no event, so the turn stays open until the test sends EventTurnDone.
  // That lets a test act in the middle of a turn without timing tricks.
  void Prompt(const base::Context& ctx, const std::string& text) override {
    ctx_ = ctx;  // before the send, which publishes it to the test
    prompts.TrySend(text);
  }
  base::Channel<agent::Event>& Events() override { return events; }
  void SetWorkingDir(const std::string&) override {}
  void SetPlanMode(bool on) override { plan = on; }
  void SetExploreMode(bool on) override { explore = on; }
  bool PlanMode() const override { return plan; }
  bool ExploreMode() const override { return explore; }
  std::string SessionID() const override { return "s1"; }
  // Records the focus before deciding whether to fail, so a failing call is visible to the test as
  // well.
  std::optional<base::Error> Compact(const base::Context&,
                                     const std::vector<std::string>& focus) override {
    focusSeen = focus;
    if (!focus.empty() && focus[0] == "fail") return base::Error("nothing to compact");
    return std::nullopt;
  }
  void InjectContext(const std::string& text) override { injected = text; }
  void ClearMessages() override { cleared = true; }
  void LoadMessages(std::vector<provider::Message> messages) override {
    loaded = std::move(messages);
  }

  // Buffered, so a test can queue several events before the relay takes the first; the tests do
  // not look at what TrySend returns.
  base::Channel<agent::Event> events{64};
  base::Channel<std::string> prompts{8};
  // Atomic because the server's threads set the modes while the test thread reads them.
  std::atomic<bool> plan{false}, explore{false};
  base::Context ctx_;
  // The starting value tells a Compact that was never called from one called with an empty focus.
  std::vector<std::string> focusSeen{"unset"};
  std::string injected;
  std::atomic<bool> cleared{false};
  // Stays empty until LoadMessages is called, which keeps "never called" apart from "called with
  // no messages".
  std::optional<std::vector<provider::Message>> loaded;
};

// The server on a pair of pipes, with the editor's side in the test.
struct Harness {
  Harness() {
    // Pipe a carries editor to server and b the way back. In each, index 0 is the read end and 1
    // the write end, so the test keeps a[1] and b[0].
    int a[2], b[2];
    EXPECT_EQ(::pipe(a), 0);
    EXPECT_EQ(::pipe(b), 0);
    toServer = a[1];
    fromServer = b[0];
    reader = std::make_unique<jsonrpc::FrameReader>(fromServer, jsonrpc::Framing::Line);
    server = std::make_unique<Server>(agent, "1.2.3", Hooks{});
    // The two descriptors are captured by value, since the arrays are gone once the constructor
    // returns while Serve is still running.
    done = std::async(std::launch::async, [this, in = a[0], out = b[1]] {
      return server->Serve(ctx, base::PipeEnd(in), base::PipeEnd(out));
    });
  }
  // Closing the write end gives the server its end of input, and the cancel also ends waits that
  // do not depend on input. The read end is closed only after Serve has returned, so the server
  // never writes to a pipe without a reader. A test that has already closed toServer or taken the
  // future leaves -1 or an invalid future, which the two checks skip.
  ~Harness() {
    if (toServer >= 0) ::close(toServer);
    cancel();
    if (done.valid()) done.wait();
    ::close(fromServer);
  }
  // The caller supplies the newline that ends a message. A failed assertion leaves only this
  // function, not the test that called it.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(toServer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Blocks until a whole line arrives. A failed read is recorded as a test failure and returned as
  // null, which answer() uses to stop.
  Json next() {
    auto line = reader->Read();
    EXPECT_TRUE(line) << line.error().Message();
    return line ? *base::Parse(*line) : Json();
  }
  // Messages up to and including the answer with this id.
  Json answer(const Json& id) {
    for (;;) {
      // The server sends requests of its own, and their ids may equal one the test used, so
      // anything with a method is not an answer. What is passed over is lost to later reads.
      Json m = next();
      if (m.is_null() || (m.contains("id") && m["id"] == id && !m.contains("method"))) return m;
    }
  }

  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  // Must stay above ctx and cancel, which are initialised from it; members are initialised in
  // order of declaration.
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  int toServer = -1, fromServer = -1;
  std::unique_ptr<jsonrpc::FrameReader> reader;
  std::unique_ptr<Server> server;
  std::future<base::Status> done;
};

TEST(AcpFraming, LinesAreClassifiedAndAnswered) {
  Harness h;
  // The codes are the JSON-RPC ones: -32700 unparsable, -32601 unknown method, -32602 bad
  // parameters. A line that cannot be parsed has no id to repeat, so its answer carries null. Id 0
  // and a string id must come back as they were sent, and session/cancel sent with an id is
  // refused because it exists only as a notification.
  struct Case {
    std::string line;
    Json id;   // of the answer
    int code;  // 0 for a result
  } cases[] = {
      {"   \n", nullptr, -32700},
      {"\r\n", nullptr, -32700},
      {"not json\n", nullptr, -32700},
      {"\n{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"}\n", 0, 0},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"initialize\"}\n", "a", 0},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"nope\"}\n", 7, -32601},
      {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"session/cancel\"}\n", 8, -32601},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"session/"
       "prompt\",\"params\":{\"prompt\":[{\"type\":"
       "\"image\",\"data\":\"x\"}]}}\n",
       9, -32602},
      {"{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"session/new\",\"params\":{\"cwd\":5}}\n", 10,
       -32602},
  };
  // The cases share one server, so each refused line must also leave the connection usable for the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    h.send(c.line);
    Json m = h.answer(c.id);
    if (c.code == 0) {
      EXPECT_TRUE(m.contains("result")) << m.dump();
    } else {
      EXPECT_EQ(m["error"]["code"], c.code) << m.dump();
    }
  }
  // A huge line is read whole.
  std::string big(1 << 20, 'x');
  h.send(
      "{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"session/set_mode\",\"params\":{\"modeId\":\"" +
      big + "\"}}\n");
  // The mode id is a megabyte of x and names no mode, yet the request is answered with an empty
  // result instead of an error.
  EXPECT_EQ(h.answer(11)["result"], Json::object());
  // End of input ends the server without an error.
  ::close(h.toServer);
  // Keeps the destructor from closing the same number twice, by which time it could belong to
  // another descriptor.
  h.toServer = -1;
  EXPECT_TRUE(h.done.get());
}

TEST(AcpServer, InitializeAndNewSessionUseThePublicShapes) {
  Harness h;
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7}})"
         "\n");
  Json init = h.answer(1)["result"];
  // The editor asked for version 7; the server answers with the version it speaks instead of
  // echoing the request.
  EXPECT_EQ(init["protocolVersion"], 1);
  EXPECT_EQ(init["agentInfo"]["name"], "lumect");
  EXPECT_EQ(init["agentInfo"]["version"], "1.2.3");
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"","mcpServers":[]}})"
         "\n");
  Json created = h.answer(2)["result"];
  EXPECT_EQ(created["sessionId"], "s1");
  EXPECT_EQ(created["modes"]["currentModeId"], "code");
  EXPECT_EQ(created["modes"]["availableModes"].size(), 3u);
  // The command list follows the answer to session/new. Had it come first, answer(2) would have
  // dropped it and this read would block.
  Json cmds = h.next();
  EXPECT_EQ(cmds["method"], "session/update");
  EXPECT_EQ(cmds["params"]["update"]["sessionUpdate"], "available_commands_update");
  h.send(
      R"({"jsonrpc":"2.0","id":3,"method":"session/set_config_option","params":{"configId":"mode","value":"explore"}})"
      "\n");
  EXPECT_EQ(h.answer(3)["result"]["configOptions"][0]["currentValue"], "explore");
  EXPECT_TRUE(h.agent->explore);
}

TEST(AcpServer, PromptEndsWithTheTurnAndCancelWaitsForIt) {
  Harness h;
  h.send(
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s1","prompt":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})"
      "\n");
  // Several text parts are joined with a newline. Receiving the text also proves that the turn has
  // started, so the next prompt surely arrives during it.
  EXPECT_EQ(*h.agent->prompts.Recv(base::Context::Background()), "a\nb");
  // A second prompt during the turn is refused.
  h.send(
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"prompt":[{"type":"text","text":"c"}]}})"
      "\n");
  EXPECT_EQ(h.answer(2)["error"]["code"], -32603);
  h.agent->events.TrySend(
      agent::Event{.Type = agent::EventMessageDelta, .Data = agent::MessageData{.Delta = "hi"}});
  h.agent->events.TrySend(agent::Event{.Type = agent::EventTurnDone});
  // Read before answer(1), which would skip the chunk. The order also shows that a turn's updates
  // are written ahead of the prompt's answer.
  Json chunk = h.next();
  EXPECT_EQ(chunk["params"]["update"]["sessionUpdate"], "agent_message_chunk");
  EXPECT_EQ(chunk["params"]["update"]["content"]["text"], "hi");
  EXPECT_EQ(h.answer(1)["result"]["stopReason"], "end_turn");

  h.send(
      R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"prompt":[{"type":"text","text":"x"}]}})"
      "\n");
  (void)h.agent->prompts.Recv(base::Context::Background());
  h.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"
         "\n");
  // Waits until the cancellation has reached the agent's context. If the turn end were pushed
  // earlier, it could overtake the cancel and the prompt would finish as end_turn.
  h.agent->ctx_.Wait();
  h.agent->events.TrySend(agent::Event{.Type = agent::EventTurnDone});
  EXPECT_EQ(h.answer(3)["result"]["stopReason"], "cancelled");
}

TEST(AcpServer, PermissionRoadAndQuestions) {
  Harness h;
  h.send(
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"prompt":[{"type":"text","text":"x"}]}})"
      "\n");
  (void)h.agent->prompts.Recv(base::Context::Background());
  // An outcome may be an object or a bare string. Rejection, cancellation and a null result all
  // compare equal to a default response, which grants nothing.
  struct Case {
    std::string answer;
    agent::ApprovalResponse want;
  } cases[] = {
      {R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})", {.Approved = true}},
      {R"({"outcome":{"outcome":"selected","optionId":"allow_always"}})",
       {.Approved = true, .AlwaysAllow = true}},
      {R"({"outcome":"allow_once"})", {.Approved = true}},
      {R"({"outcome":{"outcome":"selected","optionId":"reject_once"}})", {}},
      {R"({"outcome":{"outcome":"cancelled"}})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto reply = std::make_shared<base::Channel<agent::ApprovalResponse>>(1);
    agent::ApprovalRequest req{
        .ToolCall = {.ID = "t1", .Name = "read_file", .Args = Json{{"path", "src/main.cpp"}}},
        .Respond = reply};
    h.agent->events.TrySend(agent::Event{.Type = agent::EventApprovalRequest, .Data = req});
    Json ask = h.next();
    ASSERT_EQ(ask["method"], "session/request_permission");
    EXPECT_EQ(ask["params"]["toolCall"]["title"], "Reading src/main.cpp");
    EXPECT_EQ(ask["params"]["toolCall"]["kind"], "read");
    EXPECT_EQ(ask["params"]["options"][0]["optionId"], "allow_once");
    // The id is copied as JSON text, so it goes back with the type the server gave it, number or
    // string.
    h.send(R"({"jsonrpc":"2.0","id":)" + ask["id"].dump() + R"(,"result":)" + c.answer + "}\n");
    EXPECT_EQ(*reply->Recv(base::Context::Background()), c.want);
  }
  // A question is dismissed at once.
  auto q = std::make_shared<base::Channel<agent::UserQuestionResponse>>(1);
  h.agent->events.TrySend(agent::Event{.Type = agent::EventUserQuestion,
                                       .Data = agent::UserQuestionRequest{"why?", q}});
  EXPECT_TRUE(q->Recv(base::Context::Background())->Dismissed);
  // An unanswered permission request ends, refused, when the prompt is cancelled.
  auto reply = std::make_shared<base::Channel<agent::ApprovalResponse>>(1);
  h.agent->events.TrySend(agent::Event{
      .Type = agent::EventApprovalRequest,
      .Data = agent::ApprovalRequest{.ToolCall = {.ID = "t2", .Name = "shell"}, .Respond = reply}});
  // Taking the request off the pipe first makes sure the permission wait is pending when the
  // cancel is sent.
  EXPECT_EQ(h.next()["method"], "session/request_permission");
  h.send(R"({"jsonrpc":"2.0","method":"session/cancel"})"
         "\n");
  EXPECT_EQ(*reply->Recv(base::Context::Background()), agent::ApprovalResponse{});
  // The refusal does not end the prompt; its answer comes only after the agent reports the end of
  // the turn.
  h.agent->events.TrySend(agent::Event{.Type = agent::EventTurnDone});
  EXPECT_EQ(h.answer(1)["result"]["stopReason"], "cancelled");
}

TEST(AcpServer, ExtensionMethodsCheckTheirParameters) {
  Harness h;
  struct Case {
    std::string method, params;
    int code;             // 0 for a result
    std::string message;  // the start of the error message, or a member of the result
  } cases[] = {
      {"_lumect/compact", R"({"focusText":"tests"})", 0, ""},
      {"_lumect/compact", R"({"focusText":"fail"})", 0, "error"},
      {"_lumect/compact", R"({"focusText":3})", -32602, ""},
      {"_lumect/inject_context", R"({"text":"note"})", 0, ""},
      {"_lumect/clear_messages", R"([1,2])", 0, ""},
      {"_lumect/load_messages", R"({"messages":"x"})", -32602, "invalid messages:"},
      {"_lumect/load_messages", R"({})", -32602, "invalid messages:"},
      {"_lumect/load_messages", R"({"messages":[{"Role":"user","Content":"hi"}]})", 0, ""},
      {"_lumect/get_config", R"({})", -32603, "get_config not supported"},
      {"_lumect/save_config", R"({"yaml":1})", -32602, ""},
      {"_lumect/save_config", R"({"yaml":"a: 1"})", -32603, "save_config not supported"},
      {"_lumect/peek_session", R"({"targetSessionId":"x"})", -32603, "peek_session not supported"},
      {"_lumect/nope", R"({})", -32601, "unknown method: _lumect/nope"},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    h.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + c.method +
           R"(","params":)" + c.params + "}\n");
    Json m = h.answer(id);
    if (c.code == 0) {
      ASSERT_TRUE(m.contains("result")) << m.dump();
      // A failed compaction is still a JSON-RPC result, with the failure in its error member; only
      // bad parameters give a protocol error.
      if (!c.message.empty()) EXPECT_TRUE(m["result"].contains(c.message)) << m.dump();
    } else {
      EXPECT_EQ(m["error"]["code"], c.code) << m.dump();
      EXPECT_TRUE(m["error"]["message"].get<std::string>().starts_with(c.message)) << m.dump();
    }
  }
  // The later call with focusText 3 was refused before it reached the agent, otherwise this would
  // no longer hold "fail".
  EXPECT_EQ(h.agent->focusSeen, std::vector<std::string>{"fail"});
  EXPECT_EQ(h.agent->injected, "note");
  EXPECT_TRUE(h.agent->cleared);
  ASSERT_TRUE(h.agent->loaded);
  ASSERT_EQ(h.agent->loaded->size(), 1u);
  EXPECT_EQ((*h.agent->loaded)[0].Content, "hi");
}

TEST(AcpRelay, EventsMapToUpdates) {
  RelayState st;
  // Gives the update of the first message only, or null when the event maps to none.
  auto one = [&](agent::Event ev) {
    auto out = MapEvent(ev, "s", st);
    return out.empty() ? Json() : out[0].params["update"];
  };
  EXPECT_TRUE(one({.Type = agent::EventMessageDelta, .Data = agent::MessageData{}}).is_null());
  EXPECT_EQ(one({.Type = agent::EventThoughtStart,
                 .Data = agent::ThoughtData{.Delta = "t"}})["sessionUpdate"],
            "agent_thought_chunk");
  Json failed = one(
      {.Type = agent::EventToolResult,
       .Data = agent::ToolCallData{.ID = "1", .Name = "shell", .Result = "r", .Error = "boom"}});
  EXPECT_EQ(failed["status"], "failed");
  // The call carries both a result and an error, and the error text is what the editor gets first.
  EXPECT_EQ(failed["content"][0]["content"]["text"], "Error: boom");
  Json call =
      one({.Type = agent::EventToolCallStart,
           .Data = agent::ToolCallData{
               .ID = "2", .Name = "shell", .Args = Json{{"command", std::string(70, 'c')}}}});
  EXPECT_EQ(call["kind"], "execute");
  // The 70 characters are cut to 57 plus three dots, so the shown command is 60 long.
  EXPECT_EQ(call["title"], "Running: " + std::string(57, 'c') + "...");
  EXPECT_EQ(call["status"], "in_progress");
  // Calls MapEvent itself because one() would hide the second message.
  auto usage = MapEvent(
      {.Type = agent::EventContextUsage, .Data = agent::ContextData{30000, 200000, 15, true}}, "s",
      st);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].params["update"]["used"], 30000);
  EXPECT_EQ(usage[0].params["update"]["size"], 200000);
  EXPECT_EQ(usage[1].method, "_lumect/context_usage");
  Json plan = one({.Type = agent::EventTasksChanged,
                   .Data = std::vector<agent::Task>{{1, "a", "pending"},
                                                    {2, "b", "in_progress"},
                                                    {3, "c", "completed"},
                                                    {4, "d", "cancelled"}}});
  std::vector<std::string> statuses;
  for (auto& e : plan["entries"]) statuses.push_back(e["status"]);
  // The cancelled task is reported as pending, so the four tasks yield only three different
  // statuses.
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "in_progress", "completed", "pending"}));
  EXPECT_EQ(one({.Type = agent::EventPlanMode, .Data = true})["currentModeId"], "plan");
  EXPECT_TRUE(one({.Type = agent::EventError, .Data = std::string("x")}).is_null());

  // The rows cover a capitalised tool name, a quote inside a pattern that must be escaped in the
  // title, a fixed title when the arguments are empty, and a tool without a title of its own,
  // which falls back to "Running" and its name.
  struct {
    std::string tool;
    Json args;
    std::string kind, title;
  } rows[] = {
      {"Grep", Json{{"pattern", "a\"b"}}, "read", "Searching for \"a\\\"b\""},
      {"edit_file", Json{{"path", "x.cpp"}}, "edit", "Editing x.cpp"},
      {"web_search", Json::object(), "fetch", "Web search"},
      {"memory_read", Json::object(), "other", "Running memory_read"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ToolKind(r.tool), r.kind) << r.tool;
    EXPECT_EQ(ToolTitle(r.tool, r.args), r.title) << r.tool;
  }
}

}  // namespace
}  // namespace lumect::acp
