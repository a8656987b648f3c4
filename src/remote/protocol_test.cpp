/*
 * Pins the wire format byte for byte and checks that events survive the trip through it. The tests
 * are mostly tables: records go through Enc and are compared with literal JSON, while events pass
 * through encodeEventWithSeq, the ServerMsg and EventData layers and decodeEventPayload. Payloads
 * of the wrong shape are matched by the start of their error text. Event kinds appear both as
 * agent constants and as bare wire numbers, so renumbering a kind used here makes the expectations
 * fail. The last test also swaps the default logger while it runs, to read what the decoder
 * logged.
 */
#include "remote/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_sink.h"

namespace lumect::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Routes the default logger to memory for one test.
struct CapturedLog {
  // Given to the logger and kept here as well, so Text() reads the same sink the logger writes to.
  std::shared_ptr<testsupport::MemoryLogSink> sink = std::make_shared<testsupport::MemoryLogSink>();
  // Member initialisers run before the constructor body, so this holds the logger that was in
  // place before the constructor installs its own.
  base::Logger old = base::DefaultLogger();
  CapturedLog() { base::SetDefaultLogger(base::Logger(sink)); }
  // Runs on each way out of the test, also after a failed ASSERT returns early, so later tests do
  // not log into this sink.
  ~CapturedLog() { base::SetDefaultLogger(old); }
  std::string Text() { return sink->Text(); }
};

// Picks the template overload of marshalData, which converts the record with base::ToJson first.
// The result is also what the envelope encoders take as their data argument.
std::string Enc(const auto& record) {
  return marshalData(record);
}

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339; the callers pass
// literals.
base::Time At(std::string_view text) {
  return *base::ParseRFC3339(text);
}

// Key order and "left out when empty" of every record, against the bytes a peer expects.
TEST(RemoteProtocolTest, RecordsEncodeWithTheirKeyOrder) {
  // Only three fields are set. The expected hello shows which defaults still go out: the three
  // flags as false and message_count as 0.
  agent::RemoteMetadata meta;
  meta.ProviderName = "openai";
  meta.WorkingDir = "/w";
  meta.State = "idle";
  agent::ToolCallData call;
  call.ID = "c1";
  call.Name = "shell";
  // The keys go in as z, a and are expected as a, z: a free-form object comes out sorted by key,
  // while the record around it keeps its own order of ID, Name, Args.
  call.Args = base::Json{{"z", 1}, {"a", "x"}};

  SessionSummary sum;
  sum.ID = "s1";
  // The trailing zero of the fraction goes: .120Z is expected back as .12Z, and a time on the full
  // second gets no fraction.
  sum.CreatedAt = At("2026-01-02T03:04:05.120Z");
  sum.UpdatedAt = At("2026-01-02T03:04:06Z");
  sum.Provider = "p";
  sum.Model = "m";
  sum.Directory = "/d";
  sum.MessageCount = 2;
  // Starts as a copy, so the two cases differ only in the five optional fields set below.
  SessionSummary full = sum;
  full.Summary = "sum";
  full.Title = "t";
  full.ArchivedAt = At("2026-01-03T00:00:00.5Z");
  full.WorktreePath = "/wt";
  full.WorktreeBranch = "b";

  // Capabilities, SubagentProfiles and ReplayReset keep their defaults, so their keys must be
  // missing from the expected text.
  ServerHelloData hello;
  hello.Session = meta;
  // Filled by position: 1 client, 0 pending approvals, 60 seconds of timeout, 0 remaining.
  // Reordering the counters in BackendStatusData would shift these values without a compile error.
  hello.Backend = {"active", 1, 0, 60, 0};

  struct Case {
    std::string got;
    std::string want;
  };
  // Whether an empty value is written depends on the record. An empty InjectContextData text stays
  // as "text":"", but an empty focus text leaves {}. A false "enabled" is written, a false
  // "dismissed" is not. Empty message and root lists go out as [], and a source with two empty ids
  // drops the whole key.
  const Case cases[] = {
      {Enc(HelloData{1, "", 0}), R"({"protocol_version":1})"},
      {Enc(HelloData{1, "lumect", 7}),
       R"({"protocol_version":1,"client_name":"lumect","last_event_seq":7})"},
      {Enc(hello),
       R"({"protocol_version":1,"server_name":"lumect","session":{"provider_name":"openai",)"
       R"("working_dir":"/w","state":"idle","plan_mode":false,"explore_mode":false,)"
       R"("in_worktree":false,"message_count":0},"backend":{"state":"active",)"
       R"("connected_clients":1,"pending_approvals":0,"idle_timeout_seconds":60,)"
       R"("idle_seconds_remaining":0}})"},
      {Enc(ErrorData{"bad"}), R"({"message":"bad"})"},
      {Enc(PromptData{"hi"}), R"({"text":"hi"})"},
      {Enc(InjectContextData{""}), R"({"text":""})"},
      {Enc(CompactData{""}), R"({})"},
      {Enc(CompactData{"f"}), R"({"focus_text":"f"})"},
      {Enc(CompactResultData{""}), R"({})"},
      {Enc(CompactResultData{"e"}), R"({"error":"e"})"},
      {Enc(LoadMessagesData{}), R"({"messages":[]})"},
      {Enc(SetPlanModeData{false}), R"({"enabled":false})"},
      {Enc(SetWorkingDirData{"/x"}), R"({"dir":"/x"})"},
      {Enc(CreateSessionData{""}), R"({})"},
      {Enc(SessionRefData{"ab"}), R"({"session_id":"ab"})"},
      {Enc(sum),
       R"({"id":"s1","created_at":"2026-01-02T03:04:05.12Z","updated_at":"2026-01-02T03:04:06Z",)"
       R"("provider":"p","model":"m","directory":"/d","message_count":2})"},
      {Enc(full),
       R"({"id":"s1","created_at":"2026-01-02T03:04:05.12Z","updated_at":"2026-01-02T03:04:06Z",)"
       R"("provider":"p","model":"m","directory":"/d","summary":"sum","title":"t",)"
       R"("archived_at":"2026-01-03T00:00:00.5Z","message_count":2,"worktree_path":"/wt",)"
       R"("worktree_branch":"b"})"},
      {Enc(WorkspacesData{"", {}}), R"({"roots":[]})"},
      {Enc(WorkspacesData{"/r", {"/r", "/s"}}), R"({"default_root":"/r","roots":["/r","/s"]})"},
      {Enc(ConfigData{"/c.yaml", "a: 1\n", true}),
       R"({"path":"/c.yaml","yaml":"a: 1\n","exists":true})"},
      {Enc(ConfigUpdateData{"x"}), R"({"yaml":"x"})"},
      {Enc(ConfigValidateData{true, ""}), R"({"valid":true})"},
      {Enc(ConfigValidateData{false, "bad"}), R"({"valid":false,"error":"bad"})"},
      {Enc(ApprovalRequestData{"approval-1", call}),
       R"({"request_id":"approval-1","tool_call":{"ID":"c1","Name":"shell",)"
       R"("Args":{"a":"x","z":1},"Result":"","Error":"","SubAgentID":""}})"},
      {Enc(ApprovalResponseData{"approval-1", true, false, ""}),
       R"({"request_id":"approval-1","approved":true,"always_allow":false})"},
      {Enc(QuestionRequestData{"question-2", "why?"}),
       R"({"request_id":"question-2","question":"why?"})"},
      {Enc(QuestionResponseData{"question-2", "because", false}),
       R"({"request_id":"question-2","answer":"because"})"},
      {Enc(QuestionResponseData{"question-2", "", true}),
       R"({"request_id":"question-2","answer":"","dismissed":true})"},
      {Enc(EventData{12, EventSource{}, 0, std::nullopt}), R"({"event_type":12})"},
      {Enc(EventData{4, EventSource{"a/b", "a"}, 3, base::Json("x")}),
       R"({"event_type":4,"source":{"session_id":"a/b","parent_id":"a"},"event_seq":3,)"
       R"("payload":"x"})"},
  };
  // EXPECT rather than ASSERT, so one run reports all rows that differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Fixes the order of the envelope keys as seq, request_id, type, data; type is the one that is
// present in each message.
TEST(RemoteProtocolTest, EnvelopesLeaveOutEmptyKeys) {
  EXPECT_EQ(*encodeClientMsgWithRequestID("clear_messages", "", std::nullopt),
            R"({"type":"clear_messages"})");
  // The data argument is already JSON text and must land in the envelope as a nested object, not
  // as a quoted string.
  EXPECT_EQ(*encodeClientMsgWithRequestID("prompt", "req-1", Enc(PromptData{"hi"})),
            R"({"request_id":"req-1","type":"prompt","data":{"text":"hi"}})");
  EXPECT_EQ(*encodeServerMsgWithSeqAndRequestID("error", Enc(ErrorData{"x"}), 0, ""),
            R"({"type":"error","data":{"message":"x"}})");
  EXPECT_EQ(*encodeServerMsgWithSeqAndRequestID("status", std::nullopt, 9, "req-3"),
            R"({"seq":9,"request_id":"req-3","type":"status"})");
  // An event has a seq and never a request id; a source with both ids empty is left out.
  EXPECT_EQ(*encodeEventWithSeq(agent::EventTurnDone, {}, "", "", 0, 4),
            R"({"seq":4,"type":"event","data":{"event_type":12}})");
  // Two numbers travel here: the broadcast number 5 becomes the envelope's seq, and the event's
  // own number 8 becomes event_seq inside data. The source keeps its session id and loses only the
  // empty parent.
  EXPECT_EQ(*encodeEventWithSeq(agent::EventError, base::Error("boom"), "c1", "", 8, 5),
            R"({"seq":5,"type":"event","data":{"event_type":11,"source":{"session_id":"c1"},)"
            R"("event_seq":8,"payload":"boom"}})");

  ClientMsg m;
  // A missing request_id is accepted and leaves the field empty. Data stays an untyped value until
  // the command's own record is read from it.
  ASSERT_TRUE(base::Unmarshal(R"({"type":"prompt","data":{"text":"x"}})", m));
  EXPECT_EQ(m.RequestID, "");
  ASSERT_TRUE(m.Data.has_value());
  EXPECT_EQ(base::Marshal(*m.Data), R"({"text":"x"})");
  // Adding a capability means raising this count, and the last entry checked below if it goes at
  // the end.
  EXPECT_EQ(Capabilities().size(), 22u);
  EXPECT_EQ(Capabilities().front(), "hello");
  EXPECT_EQ(Capabilities().back(), "clear_messages");
}

// Every kind goes through the wire and back: the same record comes out.
TEST(RemoteProtocolTest, EveryEventKindRoundTrips) {
  agent::ToolCallData call{"c1", "read", base::Json{{"path", "a.go"}}, "ok", "", "sub"};
  // No value is zero, false or empty, so a field the decoder skipped would encode differently
  // afterwards and fail the comparison.
  agent::SubAgentData sub{"s1",  "task", "general", "prof", 3,     40,   "sum",  "res",
                          "err", "br",   0.25,      true,   "why", true, "busy", "inj"};
  agent::CostData cost;
  cost.TurnCostUSD = 0.5;
  cost.SessionCostUSD = 1.5;
  cost.TurnUsage.InputTokens = 10;
  cost.SessionTokens.ReasoningTokens = 4;
  cost.SessionTurns = 2;
  auto metrics =
      std::make_shared<const provider::ResponseMetrics>(provider::ResponseMetrics{12, 340});

  struct Case {
    agent::EventType kind;
    agent::EventData data;
  };
  // Rows with {} are kinds that carry no payload. Approval requests, questions and
  // EventInferenceEnd are not in the table; they are decoded from their wire form after the loop.
  const std::vector<Case> cases = {
      {agent::EventThoughtStart, {}},
      {agent::EventThoughtDelta, agent::ThoughtData{"ab", "b", ""}},
      {agent::EventThoughtEnd, {}},
      {agent::EventMessageStart, {}},
      {agent::EventMessageDelta, agent::MessageData{"hi", "i", ""}},
      {agent::EventMessageEnd, agent::MessageData{"hi", "", ""}},
      {agent::EventToolCallStart, call},
      {agent::EventToolResult, call},
      {agent::EventInferenceStart, {}},
      {agent::EventTurnDone, {}},
      {agent::EventContextUsage, agent::ContextData{100, 1000, 10, true}},
      {agent::EventSubAgentStart, sub},
      {agent::EventSubAgentUpdate, sub},
      {agent::EventSubAgentEnd, sub},
      {agent::EventPlanMode, true},
      {agent::EventExploreMode, false},
      {agent::EventTasksChanged,
       std::vector<agent::Task>{{1, "a", "pending", ""}, {2, "b", "completed", "out"}}},
      {agent::EventCost, cost},
      {agent::EventExitSession, agent::ExitSessionData{"bye"}},
      {agent::EventCompactionStart, agent::CompactData{"auto", "", ""}},
      {agent::EventCompactionEnd, agent::CompactData{"auto", "sum", "e"}},
      {agent::EventWorkingDirChanged, std::string("/new")},
      {agent::EventModelChanged, agent::ModelChangedData{"openai", "gpt", 128000}},
      {agent::EventRetryCountdown, agent::RetryData{2, 5, 9, "429"}},
      {agent::EventCacheMiss, std::string("miss")},
      {agent::EventToolCallPreview, call},
      {agent::EventResponseMetrics, metrics},
      {agent::EventLiveEnvironmentError, std::string("env")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(agent::EventTypeName(c.kind));
    // The event number 7 and the broadcast number 1 differ, so mixing them up would fail the
    // EventSeq check below.
    auto bytes = encodeEventWithSeq(c.kind, c.data, "", "", 7, 1);
    ASSERT_TRUE(bytes);
    ServerMsg m;
    ASSERT_TRUE(base::Unmarshal(*bytes, m));
    EventData ed;
    ASSERT_TRUE(base::FromJson(*m.Data, ed));
    // The decoder takes the payload as text, so the parsed value is written out again. A kind
    // without data gives an empty string, which means no payload.
    std::string payload = ed.Payload ? base::Marshal(*ed.Payload) : "";
    auto d = decodeEventPayload(static_cast<int>(ed.EventType), ed.Source, ed.EventSeq, payload);
    // The streamed text is evaluated only when the assertion fails, and then Err is set.
    ASSERT_FALSE(d.Err) << d.Err->Text();
    EXPECT_EQ(d.EventType, c.kind);
    EXPECT_EQ(d.EventSeq, 7u);
    // This alternative is a shared_ptr, whose own comparison would look at addresses; the metrics
    // behind the pointers are compared instead.
    if (c.kind == agent::EventResponseMetrics) {
      auto got = std::get_if<std::shared_ptr<const provider::ResponseMetrics>>(&d.Data);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, *metrics);
    } else {
      // The same record: the same alternative, and it encodes to the same payload.
      EXPECT_EQ(d.Data.index(), c.data.index());
      EXPECT_EQ(eventPayload(c.kind, d.Data), eventPayload(c.kind, c.data));
    }
  }

  // Requests cross as their request records and come back without reply channels.
  auto approval = decodeEventPayload(agent::EventApprovalRequest, std::nullopt, 0,
                                     Enc(ApprovalRequestData{"approval-1", call}));
  ASSERT_FALSE(approval.Err);
  auto* req = std::get_if<agent::ApprovalRequest>(&approval.Data);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->ToolCall, call);
  // Scopes and the reply channel have no key in ApprovalRequestData, so they come back empty and
  // null. The client puts in its own channel before it delivers the request.
  EXPECT_TRUE(req->Scopes.empty());
  EXPECT_EQ(req->Respond, nullptr);
  auto question = decodeEventPayload(agent::EventUserQuestion, EventSource{"a", ""}, 0,
                                     Enc(QuestionRequestData{"question-1", "ok?"}));
  ASSERT_FALSE(question.Err);
  // std::get throws if another alternative is held, which also fails the test.
  EXPECT_EQ(std::get<agent::UserQuestionRequest>(question.Data).Question, "ok?");
  EXPECT_EQ(question.SourceSessionID, "a");

  // Kind 10 carries the inference record as a plain value.
  auto inference = decodeEventPayload(agent::EventInferenceEnd, std::nullopt, 0, R"({"a":1})");
  EXPECT_EQ(std::get<base::Json>(inference.Data), (base::Json{{"a", 1}}));
  // Unlike the record kinds, an inference payload that is not JSON raises no error; the event just
  // comes back without a Json value.
  auto broken = decodeEventPayload(agent::EventInferenceEnd, std::nullopt, 0, "{not json");
  EXPECT_FALSE(broken.Err);
  EXPECT_FALSE(std::holds_alternative<base::Json>(broken.Data));
}

TEST(RemoteProtocolTest, PayloadsThatDoNotFitTheirKindFail) {
  struct Case {
    int kind;
    std::string payload;
    std::string prefix;
  };
  // Each payload is valid JSON of the wrong shape. Rows 6 and 13 have the right outer object and
  // one bad member, the others the wrong JSON type altogether. Only the prefix is compared, which
  // leaves the detail after it free to change.
  const Case cases[] = {
      {0, "[]", "unmarshal ThoughtData: "},
      {4, "1", "unmarshal MessageData: "},
      {6, R"({"Args":5})", "unmarshal ToolCallData: "},
      {8, "true", "unmarshal ApprovalRequestData: "},
      {11, "{}", "unmarshal error string: "},
      {31, "3", "unmarshal error string: "},
      {13, R"({"UsedTokens":"x"})", "unmarshal ContextData: "},
      {15, "[]", "unmarshal SubAgentData: "},
      {17, R"("yes")", "unmarshal bool: "},
      {19, "{}", "unmarshal tasks: "},
      {20, "[]", "unmarshal CostData: "},
      {21, "1", "unmarshal ExitSessionData: "},
      {22, "1", "unmarshal CompactData: "},
      {24, "{}", "unmarshal directory path: "},
      {25, "[]", "unmarshal model changed data: "},
      {26, "[]", "unmarshal retry data: "},
      {27, "2", "unmarshal QuestionRequestData: "},
      {28, "{}", "unmarshal cache miss notice: "},
      {30, "[]", "unmarshal response metrics: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto d = decodeEventPayload(c.kind, std::nullopt, 0, c.payload);
    ASSERT_TRUE(d.Err);
    EXPECT_THAT(d.Err->Text(), StartsWith(c.prefix));
    // Index 0 is what a default-built variant holds, so a failed decode must not leave a
    // half-filled record behind.
    EXPECT_FALSE(d.Data.index() != 0) << "no data on failure";
  }
}

TEST(RemoteProtocolTest, UnknownKindsAndMissingPayloads) {
  CapturedLog log;
  // Without a payload no kind decodes into anything, and nothing is logged.
  for (int kind = 0; kind <= 33; ++kind) {
    // The range takes in 32, which is unknown as shown below, so an empty payload has to be
    // settled before the decoder warns about the kind.
    auto d = decodeEventPayload(kind, std::nullopt, 2, "");
    EXPECT_FALSE(d.Err);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.Data)) << kind;
  }
  // Must come before the loop below: the sink is not emptied in between, and that loop logs this
  // very text.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("unknown remote event type")));

  for (int kind : {32, 40}) {
    // An unknown kind is no error: its payload is handed on as plain Json, so a client can pass
    // along events it has no record for.
    auto d = decodeEventPayload(kind, std::nullopt, 0, R"({"k":[1]})");
    EXPECT_FALSE(d.Err);
    EXPECT_EQ(std::get<base::Json>(d.Data), (base::Json{{"k", {1}}}));
  }
  std::string text = log.Text();
  // The size is that of the payload text: {"k":[1]} has 9 characters.
  EXPECT_THAT(text, HasSubstr("msg=\"unknown remote event type\" type=32 payload_bytes=9"));
  EXPECT_THAT(text, HasSubstr("type=40"));
}

}  // namespace
}  // namespace lumect::remote
