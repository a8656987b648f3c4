/*
 * Checks the text and JSON forms of events, then how a session numbers, queues, drops and relays
 * them. The first two tests run tables through free functions. The emit tests share a fixture: its
 * fake clock replaces the session's own, one helper fills the queue while nobody reads, and
 * another steps the clock through the retry pauses of an emit blocked on a second thread. Draining
 * the queue afterwards shows by sequence number or kind what got in. The last test covers the
 * metadata of a fresh session and the error of a failed checkpoint.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/events.h"
#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/clock.h"
#include "base/json.h"

namespace lumect::agent {
namespace {

TEST(CleanErrorMessageTest, Table) {
  // 250 bytes are over the limit of 200, so 197 are kept and the three dots bring the result to
  // exactly 200.
  std::string long250(250, 'x');
  // 196 ASCII bytes then a two-byte character straddling the 197-byte cut.
  std::string straddle = std::string(196, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // A JSON body without "message" leaves the text whole. A newline at the very start does not end
  // the first line, as cutting there would leave an empty message.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"POST https://api.example/v1/chat: 429 Too Many Requests "
       "{\"error\":{},\"message\":\"slow down\"}",
       "429 Too Many Requests: slow down"},
      {"request failed {\"message\":\"bad key\"}", "bad key"},
      {"status 500 {\"error\":\"no message here\"}", "status 500 {\"error\":\"no message here\"}"},
      {"first line\nsecond line", "first line"},
      {"\nleading newline kept", "\nleading newline kept"},
      {long250, std::string(197, 'x') + "..."},
      {straddle, std::string(196, 'a') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanErrorMessage(base::Error(c.in)), c.want) << c.in;
  }
}

TEST(EventPayloadTest, WireFormsAndUnsafeText) {
  struct Case {
    Event event;
    std::string want;  // compact JSON, or "none"
  } cases[] = {
      {MakeEvent(EventTurnDone), "none"},
      {MakeEvent(EventRetryCountdown, RetryData{2, 10, 1, "boom"}),
       R"({"attempt":2,"max_retries":10,"seconds_left":1,"error":"boom"})"},
      {MakeEvent(EventError, base::Error("agent panic: x")), R"("agent panic: x")"},
      {MakeEvent(EventPlanMode, true), "true"},
      {MakeEvent(EventMessageDelta, MessageData{"a\xff<b", "\xff"}),
       R"({"Text":"a\ufffd\u003cb","Delta":"\ufffd","SubAgentID":""})"},
      {MakeEvent(EventApprovalRequest,
                 ApprovalRequest{
                     .ToolCall = {.ID = "c1", .Name = "shell", .Args = {{"z", 1}, {"a", "x"}}},
                     .Respond = std::make_shared<base::Channel<ApprovalResponse>>(1)}),
       R"({"ToolCall":{"ID":"c1","Name":"shell","Args":{"a":"x","z":1},"Result":"","Error":"",)"
       R"("SubAgentID":""},"Scopes":null})"},
      {MakeEvent(EventInferenceEnd, std::shared_ptr<const provider::InferenceEvent>()), "null"},
      {MakeEvent(EventResponseMetrics, std::make_shared<const provider::ResponseMetrics>(
                                           provider::ResponseMetrics{5, 7})),
       R"({"tokens":5,"durationMs":7})"},
  };
  for (const auto& c : cases) {
    auto payload = EventPayloadJSON(c.event);
    // "none" stands for an absent payload, which differs from a payload that is JSON null, as the
    // null inference reference gives.
    std::string got = payload ? base::Marshal(*payload) : "none";
    EXPECT_EQ(got, c.want) << EventTypeName(c.event.Type);
  }
}

class EmitTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> Root() {
    auto s = NewSession(std::make_shared<provider::ScriptedProvider>(), nullptr, nullptr, "sys");
    s->SetClock(clock_);
    return s;
  }
  // Fills the root queue to its 4096 slots.
  void Fill(Session& s) {
    // Runs on the test thread with no reader, so each emit must find a free slot. On a new session
    // the queued events get the numbers 1 to 4096.
    for (size_t i = 0; i < kEventQueueSize; ++i) s.emit(MakeEvent(EventMessageDelta));
    ASSERT_EQ(s.Events().Size(), kEventQueueSize);
  }
  // Lets the 50 retry pauses of one blocked emit pass.
  void PassRetries() {
    for (int i = 0; i < kEmitRetries; ++i) {
      // The sender has to be waiting on the clock before time moves; an advance made earlier would
      // not end a pause that starts later.
      ASSERT_TRUE(clock_.BlockUntil(1));
      clock_.Advance(kEmitRetryPause);
    }
  }
  // Used by the test thread and the sender thread together. As a fixture member it outlives the
  // session handles held in a test body.
  base::FakeClock clock_;
};

// An event that arrives with a number keeps it and does not move the session's counter: after the
// given 7 the next own event gets 2, not 8.
TEST_F(EmitTest, NumbersEventsAndKeepsGivenNumbers) {
  auto s = Root();
  s->emit(MakeEvent(EventThoughtStart));
  Event relayed = MakeEvent(EventThoughtEnd);
  relayed.Seq = 7;
  s->emit(relayed);
  s->emit(MakeEvent(EventMessageStart));
  std::vector<uint64_t> seqs;
  while (auto e = s->Events().TryRecv()) seqs.push_back(e->Seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 7, 2}));
}

TEST_F(EmitTest, FullQueueDropsDeltaAfterRetries) {
  auto s = Root();
  Fill(*s);
  std::thread sender([&] { s->emit(MakeEvent(EventMessageDelta)); });
  PassRetries();
  // The join returns although nothing was read, so the emit gave up by itself once its pauses had
  // passed.
  sender.join();
  EXPECT_EQ(s->Events().Size(), kEventQueueSize);
  // The size alone would not tell a dropped newcomer from a dropped oldest event. The last number
  // does: it stays 4096, where a queued extra delta would have made it 4097.
  uint64_t last = 0;
  while (auto e = s->Events().TryRecv()) last = e->Seq;
  EXPECT_EQ(last, kEventQueueSize);  // the extra delta never arrived
}

// These kinds must not be lost: a front end waits for the end of the turn, and a question or
// approval that never arrives would never be answered. The sender therefore keeps waiting after
// the retries that make a delta give up.
TEST_F(EmitTest, TurnDoneAndReplyCarryingEventsWaitForTheReader) {
  struct Case {
    const char* name;
    Event event;
  } cases[] = {
      {"turn done", MakeEvent(EventTurnDone)},
      {"approval",
       MakeEvent(EventApprovalRequest,
                 ApprovalRequest{.Respond = std::make_shared<base::Channel<ApprovalResponse>>(1)})},
      {"question",
       MakeEvent(EventUserQuestion,
                 UserQuestionRequest{
                     .Question = "?",
                     .Respond = std::make_shared<base::Channel<UserQuestionResponse>>(1)})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case gives an empty queue to fill; the clock is shared by all cases.
    auto s = Root();
    Fill(*s);
    EventType type = c.event.Type;
    std::thread sender([&] { s->emit(c.event); });
    PassRetries();
    // Only once the reader frees a slot can the sender finish; the event must then be queued.
    ASSERT_TRUE(s->Events().TryRecv().has_value());
    // Joining before the drain makes sure the event is already queued, so it must be the last one
    // read.
    sender.join();
    std::optional<Event> last;
    while (auto e = s->Events().TryRecv()) last = std::move(e);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Type, type);
  }
}

// A child's queue gives way at the old end instead of blocking: with one event too many and no
// reader, number 1 is gone and number 2 comes first. The relay still sees every event, including
// the dropped one, and has run by the time emit returns.
TEST_F(EmitTest, ChildDropsOldestAndRelaysEverything) {
  auto parent = Root();
  std::vector<uint64_t> relayed;
  auto child =
      NewChildSession(std::make_shared<provider::ScriptedProvider>(), {}, nullptr, nullptr, "sys",
                      ChildLink{.parent = parent,
                                .relay = [&](const Event& e) { relayed.push_back(e.Seq); },
                                .depth = 1});
  for (size_t i = 0; i < kChildEventQueueSize + 1; ++i) child->emit(MakeEvent(EventMessageDelta));
  EXPECT_EQ(relayed.size(), kChildEventQueueSize + 1);
  EXPECT_EQ(child->Events().Size(), kChildEventQueueSize);
  EXPECT_EQ(child->Events().TryRecv()->Seq, 2u);
  EXPECT_EQ(child->Depth(), 1);
  EXPECT_EQ(child->promptCacheKey(), parent->promptCacheKey());
}

// Without provider settings the name falls back to the provider's own, and a new session already
// counts one message. An error from the checkpoint hook comes back from checkpoint with a prefix
// that says what was being saved.
TEST(SessionRecordTest, NewSessionMetadataAndCheckpointError) {
  auto prov = std::make_shared<provider::ScriptedProvider>("adapter-name");
  auto s = NewSession(prov, nullptr, nullptr, "sys");
  auto meta = s->RemoteMetadata();
  EXPECT_EQ(base::Marshal(base::ToJson(meta)),
            R"({"provider_name":"adapter-name","working_dir":"","state":"idle",)"
            R"("plan_mode":false,"explore_mode":false,"in_worktree":false,"message_count":1})");
  s->SetOnCheckpoint(
      [](const std::vector<provider::Message>&) { return base::Failf("disk full"); });
  auto status = s->checkpoint();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "saving completed action: disk full");
}

}  // namespace
}  // namespace lumect::agent
