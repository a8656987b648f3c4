/*
 * Checks the Desktop from the page's side: a test calls its bound methods, or makes a
 * conversation's App emit an event, and then compares the published events, names and JSON values
 * in order, with what is expected. The recorder is cleared before a step whose events are compared
 * as an exact list, unless the list is meant to start at construction. Provider answers come from
 * a scripted server, and gated or hanging ones hold a turn open while the selection changes.
 * Events emitted directly on an App are read back at once; work on other threads is polled for or
 * awaited through the recorder.
 */
#include "gui/desktop.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_session.h"
#include "gui/test_fixture.h"
#include "tests/support/scoped_env.h"
#include "webview/binding.h"
#include "webview/runtime.h"

namespace lumect::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport::chat;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// A file that cannot be opened reads as "", so a caller that polls for output sees a missing file
// and an empty one alike, as not written yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An answer that streams its first piece and then waits for the gate.
ScriptedResponse GatedAnswer(const std::shared_ptr<testsupport::Gate>& gate) {
  // The gate goes on the second stream entry. The checked access throws if the answer ever has
  // fewer than two, instead of quietly leaving it without a gate.
  auto resp = TextAnswer({"Hel", "lo"});
  resp.stream.at(1).gate = gate;
  return resp;
}

// Gives the condition about 20 s (2000 looks, 10 ms apart) and returns at once when it already
// holds. A timeout comes back as false, so the result has to be asserted.
bool waitUntil(const std::function<bool()>& ok) {
  for (int i = 0; i < 2000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Records what would have been shown natively and keeps the click handler, so that a test can play
// the user's click itself.
class FakeNotifier final : public Notifier {
 public:
  void Send(const std::string& id, const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu);
    sent.push_back(id + "|" + title + "|" + body);
  }
  void Configure(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu);
    onClick = std::move(handler);
  }
  // Guards both fields below. Send runs on a task of its own, so the test has to take this lock
  // too when it reads them.
  std::mutex mu;
  std::vector<std::string> sent;
  std::function<void(const std::string&)> onClick;
};

// --- selection and the registry ------------------------------------------------------------

TEST_F(DesktopTest, NewConversationsAreSelectedAndReachableByTheirKeys) {
  auto d = Make();
  auto first = d->GetConversationSelection();
  // An unsaved draft has no id yet, so the key is what identifies it.
  EXPECT_EQ(first.at("id"), "");
  EXPECT_EQ(first.at("key").size(), kConversationKeyLength);
  // A conversation announces its connection when it starts.
  EXPECT_THAT(Names(), ElementsAre("connection:changed"));
  rec_->Clear();

  ASSERT_TRUE(d->NewSession());
  auto second = d->GetConversationSelection();
  EXPECT_NE(second.at("key"), first.at("key"));
  // The first draft stays open although it is empty: one conversation from the start plus the new
  // one.
  EXPECT_EQ(d->ConversationCount(), 2u);
  // The new conversation is shown as it stands: an empty draft.
  EXPECT_THAT(Names(), ElementsAre("session:loaded", "queue:changed", "desktop:activity"));
  EXPECT_EQ(
      rec_->Events()[0].value,
      (base::Json{
          {"id", ""}, {"key", second.at("key")}, {"items", base::Json::array()}, {"busy", false}}));

  ASSERT_TRUE(d->SelectConversation(first.at("key")));
  EXPECT_EQ(d->GetConversationSelection().at("key"), first.at("key"));
  // An unknown key is refused before the selection is touched, so the first conversation is still
  // selected afterwards.
  auto gone = d->SelectConversation("NOSUCHKEY");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), kGoneRefusal);
  EXPECT_EQ(d->GetConversationSelection().at("key"), first.at("key"));

  d->Shutdown(nullptr);
  // No session "x" is stored, yet its load reports the closing too: that check comes before any
  // lookup. The count below shows that the refused NewSession opened nothing.
  for (auto st : {d->SelectConversation(first.at("key")), d->NewSession(), d->LoadSession("x"),
                  d->SendPrompt("hi")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), kClosingRefusal);
  }
  EXPECT_EQ(d->ConversationCount(), 2u);
}

// Two threads switch the selection while a third emits events from both conversations and a fourth
// reads. The order of events is left open; what must hold is that the selection is one of the two
// registered conversations at every look.
TEST_F(DesktopTest, SelectionRacesLeaveOneRegisteredSelection) {
  auto d = Make();
  auto p = TwoConversations();
  const std::set<std::string> keys = {p.keyA, p.keyB};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop variable changes and ends while the thread runs. It
    // also shifts the parity, so in the same round the two threads ask for different keys: for i =
    // 0 thread 0 asks for B and thread 1 for A.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        (void)d->SelectConversation((i + t) % 2 ? p.keyA : p.keyB);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // Alternating the source means that events come from the selected conversation and from a
      // background one, so both ways through the router run during the switches.
      auto& app = i % 2 ? p.a : p.b;
      app->emit("agent:message-start");
      app->emit("agent:message-delta", base::Json{{"Text", ""}, {"Delta", "x"}});
      app->emit("agent:error", base::Json("e"));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      EXPECT_TRUE(keys.contains(d->GetConversationSelection().at("key")));
      (void)d->GetConversationActivity();
      // Not just a read: gaining the focus clears the selected conversation's unread mark, which
      // the agent:error events may be setting at the same moment.
      d->SetWindowFocused(true);
    }
  });
  // The two selecting threads end by themselves and are joined first, so the other two overlap
  // them for their whole run. Those loop until stop is set, and joining them earlier would never
  // return.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_TRUE(keys.contains(d->GetConversationSelection().at("key")));
  EXPECT_EQ(d->ConversationCount(), 2u);
}

// --- routing ---------------------------------------------------------------------------------

TEST_F(DesktopTest, TheRouterForwardsOnlyTheSelectedConversationAndMarksTheOthers) {
  auto d = Make();
  auto p = TwoConversations();
  // With A selected, B is the background conversation. In the activity list A has index 0 and B
  // index 1.
  ASSERT_TRUE(d->SelectConversation(p.keyA));
  d->SetWindowFocused(true);

  struct Case {
    const char* name;
    base::Json value;
    bool attention;  // marks a background conversation unread and notifies
    bool activity;   // publishes the activity list wherever it comes from
  };
  // The rows run in order on the same two conversations, so state carries over from one to the
  // next. Each approval or question request is therefore followed by its closing, which leaves no
  // request open for later rows.
  const Case cases[] = {
      {"agent:message-start", nullptr, false, false},
      {"agent:tool-call", base::Json{{"ID", "c"}, {"Name", "shell"}}, false, false},
      {"agent:context-usage", base::Json{{"UsedTokens", 1}}, false, false},
      {"agent:approval-request", base::Json{{"toolCallId", "c"}, {"subAgentId", ""}}, true, true},
      {"agent:approval-closed", nullptr, false, false},
      {"agent:question-request", base::Json{{"question", "?"}, {"subAgentId", ""}}, true, true},
      {"agent:question-closed", nullptr, false, false},
      {"agent:error", base::Json("boom"), true, true},
      {"agent:done", nullptr, true, true},
      {"queue:changed", base::Json::array(), false, false},
      {"ui:mode-changed", base::Json{{"mode", "code"}}, false, false},
      {"session:deleted", base::Json{{"id", "gone"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The selected conversation, window in front: forwarded, never unread or notified.
    rec_->Clear();
    p.a->emit(c.name, c.value);
    // The event itself goes out first and the activity list after it, so for agent:done the page
    // gets "agent:done" and then "desktop:activity".
    std::vector<std::string> want = {c.name};
    if (c.activity) want.push_back("desktop:activity");
    EXPECT_EQ(Names(), want);
    EXPECT_EQ(rec_->Events()[0].value, c.value);

    // A background conversation: only the deletion, the notification and the activity.
    rec_->Clear();
    p.b->emit(c.name, c.value);
    want.clear();
    // The deletion is the one event in the table that passes from a background conversation; the
    // others change its mirror without being forwarded.
    if (std::string_view(c.name) == "session:deleted") want.push_back(c.name);
    if (c.attention) want.push_back("desktop:notification");
    if (c.activity) want.push_back("desktop:activity");
    EXPECT_EQ(Names(), want);
    auto activity = d->GetConversationActivity();
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_FALSE(activity[0].Unread);
    EXPECT_EQ(activity[1].Unread, c.attention);
    if (c.attention) {
      EXPECT_EQ(
          rec_->Named("desktop:notification")[0].value,
          (base::Json{{"id", "bbbb"},
                      {"kind", std::string_view(c.name) == "agent:done" ? "finished"
                                                                        : "needs attention"}}));
      // The published list already shows the mark, so the conversation has to be marked before the
      // activity goes out.
      EXPECT_TRUE(rec_->Named("desktop:activity")[0].value[1]["unread"]);
      // Looking at it clears the mark.
      ASSERT_TRUE(d->SelectConversation(p.keyB));
      // Returning to A restores what the next row relies on: B in the background and unmarked. If
      // the mark stayed, agent:approval-closed, which expects no mark, would fail after
      // agent:approval-request.
      ASSERT_TRUE(d->SelectConversation(p.keyA));
      EXPECT_FALSE(d->GetConversationActivity()[1].Unread);
    }
  }

  // The selected conversation while the window is in the background is noticed too.
  d->SetWindowFocused(false);
  rec_->Clear();
  p.a->emit("agent:error", base::Json("late"));
  EXPECT_THAT(Names(), ElementsAre("agent:error", "desktop:notification", "desktop:activity"));
  EXPECT_TRUE(d->GetConversationActivity()[0].Unread);
  // Losing the focus publishes nothing; gaining it clears the selected conversation's mark.
  rec_->Clear();
  d->SetWindowFocused(false);
  EXPECT_THAT(Names(), IsEmpty());
  d->SetWindowFocused(true);
  EXPECT_THAT(Names(), ElementsAre("desktop:activity"));
  EXPECT_FALSE(d->GetConversationActivity()[0].Unread);
}

// The event that a conversation emits is rebuilt for the page, not passed on as it is: the key and
// the busy flag are added, "summary" is dropped, and the item gains the fields it did not carry.
TEST_F(DesktopTest, SessionLoadedReachesThePageInTheDesktopsForm) {
  auto d = Make();
  const std::string key = d->GetConversationSelection().at("key");
  d->current()->emit(
      "session:loaded",
      base::Json{{"id", "s1"},
                 {"summary", "kept from the page"},
                 {"items", base::Json::array({base::Json{{"kind", "user"}, {"text", "hi"}}})}});
  auto loaded = rec_->Named("session:loaded");
  ASSERT_EQ(loaded.size(), 1u);
  // Compares the marshalled text, not the JSON value, so the order of the fields is checked as
  // well.
  EXPECT_EQ(base::Marshal(loaded[0].value),
            R"({"id":"s1","key":")" + key +
                R"(","items":[{"kind":"user","text":"hi","done":false,"expanded":false,)"
                R"("success":false}],"busy":false})");
  // The id in the event also becomes the conversation's own, which turns the draft into session
  // s1.
  EXPECT_EQ(d->GetConversationSelection().at("id"), "s1");
}

TEST_F(DesktopTest, TheActivityListHoldsOnlyConversationsWithAnID) {
  auto d = Make();
  ASSERT_TRUE(d->NewSession());
  // Two drafts are open here, and neither has an id that the page could match to a session.
  EXPECT_THAT(d->GetConversationActivity(), IsEmpty());
  rec_->Clear();
  d->current()->emit("session:created", base::Json{{"id", "s2"}});
  EXPECT_THAT(Names(), ElementsAre("session:created", "desktop:activity"));
  // The list has one entry although two conversations are open: the other is still a draft.
  EXPECT_EQ(rec_->Named("desktop:activity")[0].value,
            base::Json::array({base::Json{
                {"id", "s2"}, {"busy", false}, {"unread", false}, {"waiting", false}}}));
  // The subAgentId that is not empty is what matters here: the question belongs to sub-agent x,
  // not to the turn that ends with the next event.
  d->current()->emit("agent:question-request", base::Json{{"question", "?"}, {"subAgentId", "x"}});
  d->current()->emit("agent:done");
  // A sub-agent's question outlives the turn: still waiting.
  EXPECT_TRUE(d->GetConversationActivity()[0].Waiting);
}

// Builds up B's state entirely in the background, then selects B and expects the page to receive
// all of it from the mirror.
TEST_F(DesktopTest, SelectingReplaysTheMirrorWithTextStillStreaming) {
  auto d = Make();
  auto p = TwoConversations();
  ASSERT_TRUE(d->SelectConversation(p.keyA));
  p.b->emit("agent:message-start");
  p.b->emit("agent:message-delta", base::Json{{"Text", "Hel"}, {"Delta", "Hel"}});
  p.b->emit("queue:changed", base::Json::array({"next"}));
  const base::Json approval{{"toolCallId", "c"}, {"toolName", "shell"}, {"subAgentId", ""}};
  p.b->emit("agent:approval-request", approval);
  rec_->Clear();

  ASSERT_TRUE(d->SelectConversation(p.keyB));
  // The replay has a fixed order: the items, the queue, the open approval request, then the
  // activity list. Without an open request that event is simply absent, as when a new draft is
  // shown.
  EXPECT_THAT(Names(), ElementsAre("session:loaded", "queue:changed", "agent:approval-request",
                                   "desktop:activity"));
  auto events = rec_->Events();
  EXPECT_EQ(events[0].value["id"], "bbbb");
  EXPECT_EQ(events[0].value["key"], p.keyB);
  EXPECT_EQ(events[0].value["items"][0]["kind"], "assistant");
  // No event has ended the message yet. The text is there because the gathered stream text is
  // written into its item before the items are copied.
  EXPECT_EQ(events[0].value["items"][0]["text"], "Hel");
  EXPECT_EQ(events[1].value, base::Json::array({"next"}));
  EXPECT_EQ(events[2].value, approval);

  // Later pieces arrive through the forwarded events; the mirror keeps gathering.
  rec_->Clear();
  // The event carries the whole text so far and the new piece. The mirror must end at "Hello",
  // neither "HelHello" nor "lo", and in the same single item.
  p.b->emit("agent:message-delta", base::Json{{"Text", "Hello"}, {"Delta", "lo"}});
  EXPECT_THAT(Names(), ElementsAre("agent:message-delta"));
  auto items = d->GetSessionItems("bbbb");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Text, "Hello");
}

// --- a turn in the background ----------------------------------------------------------------

TEST_F(DesktopTest, ABackgroundConversationThatFinishesIsUnreadAndNotified) {
  const std::string capture = home_.Root() + "/notifications.jsonl";
  // Names the file where native notifications end up, one JSON object per line. It is declared
  // before the Desktop, so the variable is still set while the Desktop is being destroyed.
  testsupport::ScopedEnv env("LUMECT_VERIFY_NOTIFICATIONS", capture);
  auto gate = std::make_shared<testsupport::Gate>();
  server_.On("POST", kChatPath, [gate](const RecordedRequest&) { return GatedAnswer(gate); });
  auto d = Make();
  const std::string keyA = d->GetConversationSelection().at("key");

  ASSERT_TRUE(d->SendPrompt("hi"));
  // The closed gate keeps the first turn from finishing, so this prompt is certain to meet a
  // running conversation.
  auto twice = d->SendPrompt("again");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), kRunningRefusal);
  auto created = rec_->WaitFor("session:created");
  ASSERT_TRUE(created);
  const std::string id = created->value["id"];
  // The first activity list, published before the turn began, does not know the draft yet.
  auto activity = rec_->Named("desktop:activity");
  ASSERT_GE(activity.size(), 2u);
  EXPECT_EQ(activity[0].value, base::Json::array());
  EXPECT_EQ(activity[1].value[0]["busy"], true);
  // Waits for the first piece, so that "Hel" arrives while the conversation is selected and "lo"
  // after it has moved to the background.
  ASSERT_TRUE(rec_->WaitFor("agent:message-delta"));

  // Another conversation comes to the front while the answer is held halfway.
  ASSERT_TRUE(d->NewSession());
  // NewSession published an activity list of its own. It has to be cleared before the gate opens,
  // or the wait below would be satisfied by that list and not by the end of the turn.
  rec_->Clear();
  gate->Open();
  // The activity list is the last event of the finish, so once it has been recorded the
  // notification before it has been too.
  ASSERT_TRUE(rec_->WaitFor("desktop:activity"));
  EXPECT_THAT(Names(), ElementsAre("desktop:notification", "desktop:activity"));
  EXPECT_EQ(rec_->Events()[0].value, (base::Json{{"id", id}, {"kind", "finished"}}));
  EXPECT_EQ(rec_->Events()[1].value,
            base::Json::array(
                {base::Json{{"id", id}, {"busy", false}, {"unread", true}, {"waiting", false}}}));
  // The page's event and the native notification are separate paths, and the native one runs on a
  // task of its own, so the file may appear later.
  ASSERT_TRUE(waitUntil([&] { return !readFile(capture).empty(); }));
  EXPECT_EQ(readFile(capture),
            "{\"Kind\":\"desktop\",\"Title\":\"Lumect\",\"Body\":"
            "\"Conversation finished\"}\n");

  // Back to it: the whole answer is there and the mark is gone.
  rec_->Clear();
  ASSERT_TRUE(d->SelectConversation(keyA));
  auto loaded = rec_->Named("session:loaded").at(0).value;
  EXPECT_EQ(loaded["busy"], false);
  // The prompt and the answer: "lo" was added in the background to the same item that already held
  // "Hel".
  ASSERT_EQ(loaded["items"].size(), 2u);
  EXPECT_EQ(loaded["items"][0]["text"], "hi");
  EXPECT_EQ(loaded["items"][1]["text"], "Hello");
  EXPECT_FALSE(d->GetConversationActivity().at(0).Unread);
}

TEST_F(DesktopTest, APromptTheConversationRefusesLeavesTheMirrorAsItWas) {
  auto d = Make();
  auto refused = d->SendPrompt("   ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "message cannot be empty");
  // The refused prompt publishes two activity lists, after the connection event from the start.
  // The conversation must nevertheless end up idle and empty, which the replay below shows.
  EXPECT_THAT(Names(), ElementsAre("connection:changed", "desktop:activity", "desktop:activity"));
  rec_->Clear();
  // Selecting the conversation that is already selected replays its mirror, which makes it a way
  // to see the mirror as the page would.
  ASSERT_TRUE(d->SelectConversation(d->GetConversationSelection().at("key")));
  EXPECT_EQ(rec_->Named("session:loaded").at(0).value["items"], base::Json::array());
  EXPECT_EQ(rec_->Named("session:loaded").at(0).value["busy"], false);
}

// --- loading and deleting --------------------------------------------------------------------

TEST_F(DesktopTest, LoadingAnOpenSessionByPrefixSelectsItInsteadOfOpeningItTwice) {
  StoreRecord("abcd1234", "first");
  StoreRecord("ef015678", "second");
  auto d = Make();
  ASSERT_TRUE(d->LoadSession("abcd"));
  // The draft from the start and the loaded session: loading opens a conversation and does not
  // replace the draft.
  EXPECT_EQ(d->ConversationCount(), 2u);
  auto opened = d->GetConversationSelection();
  EXPECT_EQ(opened.at("id"), "abcd1234");
  auto items = rec_->Named("session:loaded").back().value["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["text"], "answer to first");

  // Moves the selection to a third conversation, so that the first load in the loop has to bring
  // the open one back to the front.
  ASSERT_TRUE(d->NewSession());
  rec_->Clear();
  for (const char* id : {"abcd1234", "abc", "ABCD"}) {
    SCOPED_TRACE(id);
    auto st = d->LoadSession(id);
    if (std::string_view(id) == "ABCD") {
      // Not a prefix of any stored id: the store's own error, nothing opened.
      ASSERT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    // Compares the key as well as the id. A second conversation opened on the same session would
    // have the same id but a different key.
    EXPECT_EQ(d->GetConversationSelection(), opened);
    EXPECT_EQ(d->ConversationCount(), 3u);
  }
  auto missing = d->LoadSession("zzzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no session matching \"zzzz\"");
  EXPECT_EQ(d->ConversationCount(), 3u);
  EXPECT_EQ(d->GetConversationSelection(), opened);
}

// With no conversation open on the session, deleting it removes the stored file and tells the
// page. Nothing is replayed, because the selection has not changed.
TEST_F(DesktopTest, DeletingAStoredSessionThatIsNotOpenKeepsTheSelection) {
  StoreRecord("aaaa1111", "keep");
  StoreRecord("bbbb2222", "throw");
  auto d = Make();
  ASSERT_TRUE(d->LoadSession("aaaa1111"));
  auto selected = d->GetConversationSelection();
  rec_->Clear();
  ASSERT_TRUE(d->DeleteSession("bbbb2222"));
  EXPECT_THAT(Names(), ElementsAre("session:deleted"));
  EXPECT_EQ(rec_->Events()[0].value, (base::Json{{"id", "bbbb2222"}}));
  EXPECT_EQ(d->GetConversationSelection(), selected);
  EXPECT_EQ(d->ConversationCount(), 2u);
  EXPECT_FALSE(fs::exists(session::Store::Default().FilePathWithSuffix("bbbb2222", "")));

  auto missing = d->DeleteSession("cccc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no session matching \"cccc\"");
  EXPECT_EQ(d->ConversationCount(), 2u);
}

TEST_F(DesktopTest, DeletingAnOpenConversationShutsItDownWithoutSavingItAgain) {
  StoreRecord("aaaa1111", "keep");
  StoreRecord("bbbb2222", "throw");
  auto d = Make();
  ASSERT_TRUE(d->LoadSession("bbbb2222"));
  // Keeps the App alive past its removal from the Desktop, so that its state after the shutdown
  // can still be looked at.
  auto background = d->current();
  ASSERT_TRUE(background->AgentSessionHandle());
  ASSERT_TRUE(d->LoadSession("aaaa1111"));
  auto selected = d->GetConversationSelection();
  // Three: the draft from the start and the two loaded sessions.
  const size_t before = d->ConversationCount();

  // While its approval request is open it may not go.
  background->emit("agent:approval-request", base::Json{{"toolCallId", "c"}, {"subAgentId", ""}});
  // No turn is running here; the open request alone is enough for the conversation to count as
  // working. Once it is closed, the same deletion goes through.
  auto refused = d->DeleteSession("bbbb2222");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kStopBeforeDeleteRefusal);
  background->emit("agent:approval-closed");

  // By prefix, as the page may pass it.
  ASSERT_TRUE(d->DeleteSession("bbbb"));
  EXPECT_EQ(d->ConversationCount(), before - 1);
  EXPECT_EQ(d->GetConversationSelection(), selected);
  // The agent session is gone, so the App was shut down and not merely dropped from the list.
  EXPECT_FALSE(background->AgentSessionHandle());
  const std::string file = session::Store::Default().FilePathWithSuffix("bbbb2222", "");
  // Looked at after the shutdown on purpose: an App that saved its session while closing would
  // have brought the file back.
  EXPECT_FALSE(fs::exists(file));
  auto listed = d->ListSessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "aaaa1111");

  // The selected one: a new empty conversation takes its place.
  auto gone = d->current();
  rec_->Clear();
  ASSERT_TRUE(d->DeleteSession("aaaa1111"));
  // The same count as before this deletion: 3 became 2 with the first one, and now one
  // conversation goes while a new draft comes.
  EXPECT_EQ(d->ConversationCount(), before - 1);
  auto now = d->GetConversationSelection();
  EXPECT_EQ(now.at("id"), "");
  EXPECT_NE(now.at("key"), selected.at("key"));
  EXPECT_FALSE(gone->AgentSessionHandle());
  // The page hears of the deletion before the replacement is shown. The last replay carries the
  // replacement's key, so the page does not end on the deleted conversation.
  EXPECT_EQ(Names().front(), "session:deleted");
  EXPECT_EQ(rec_->Named("session:loaded").back().value["key"], now.at("key"));
  EXPECT_FALSE(fs::exists(session::Store::Default().FilePathWithSuffix("aaaa1111", "")));
}

// --- settings --------------------------------------------------------------------------------

TEST_F(DesktopTest, SavedSettingsReachEveryConversationAndThePageOnce) {
  auto d = Make();
  auto p = TwoConversations();
  const size_t count = d->ConversationCount();
  struct Bad {
    desktop::DesktopSettings settings;
    const char* error;
  };
  // Each row puts one field out of range and leaves the others at their defaults, so the error can
  // come only from that field. 31 and 10001 are the first values above their limits.
  const Bad bad[] = {
      {{.TerminalPosition = "left"}, "terminal position must be bottom or right"},
      {{.SidebarListLimit = 31}, "sidebar list limit must be between 1 and 30"},
      {{.SidebarListLimit = -1}, "sidebar list limit must be between 1 and 30"},
      {{.ThinkingTurns = 10001}, "thinking turns must be between 0 and 10000"},
  };
  for (const auto& b : bad) {
    auto st = d->SaveSettings(b.settings);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), b.error);
  }
  EXPECT_EQ(d->ConversationCount(), count);
  // A refused save leaves no trace: no file is written and no event is published.
  EXPECT_FALSE(fs::exists(desktop::SettingsPath()));
  EXPECT_THAT(rec_->Named("settings:changed"), IsEmpty());

  // LatestProvider is filled in to show that a value sent by the page is not taken over; both
  // conversations report "" for it below.
  desktop::DesktopSettings good{.TerminalPosition = "right",
                                .SidebarListLimit = 12,
                                .NotifyFinished = false,
                                .DefaultProvider = "latest",
                                .DefaultLocation = "latest",
                                .ThinkingTurns = 3,
                                .LatestProvider = "not the page's to set"};
  ASSERT_TRUE(d->SaveSettings(good));
  EXPECT_EQ(d->ConversationCount(), count);
  for (const auto& app : {p.a, p.b}) {
    auto s = app->GetSettings();
    EXPECT_EQ(s.TerminalPosition, "right");
    EXPECT_EQ(s.SidebarListLimit, 12);
    EXPECT_EQ(s.LatestProvider, "");
  }
  auto changed = rec_->Named("settings:changed");
  // One event although two conversations took the settings; one for each of them would make it
  // two.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].value["notifyFinished"], false);
  // A switch that was not set is left out and not written as true. Absent counts as on, which is
  // why the question further down still notifies.
  EXPECT_FALSE(changed[0].value.contains("notifyAttention"));
  // Mode 0600 exactly: the owner may read and write, and neither the group nor others have any
  // access.
  EXPECT_EQ(fs::status(desktop::SettingsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Finishing in the background now marks the conversation without a notification, while a
  // question still notifies.
  rec_->Clear();
  ASSERT_TRUE(d->SelectConversation(p.keyA));
  p.b->emit("agent:done");
  EXPECT_TRUE(d->GetConversationActivity()[1].Unread);
  EXPECT_THAT(rec_->Named("desktop:notification"), IsEmpty());
  p.b->emit("agent:question-request", base::Json{{"question", "?"}, {"subAgentId", ""}});
  ASSERT_EQ(rec_->Named("desktop:notification").size(), 1u);
  EXPECT_EQ(rec_->Named("desktop:notification")[0].value["kind"], "needs attention");
}

TEST_F(DesktopTest, StartupReadsTheNotificationSwitchesAndSendsNotificationsAway) {
  // Has to exist before the Desktop is made, because the switches are read at startup.
  testsupport::TempHome::Write(home_.ConfigDir() + "/gui-settings.json",
                               R"({"notifyAttention": false})");
  const std::string capture = home_.Root() + "/notifications.jsonl";
  testsupport::ScopedEnv env("LUMECT_VERIFY_NOTIFICATIONS", capture);
  auto d = Make();
  auto p = TwoConversations();
  ASSERT_TRUE(d->SelectConversation(p.keyA));
  p.b->emit("agent:approval-request", base::Json{{"toolCallId", "c"}, {"subAgentId", ""}});
  // The approval request is silent because of its own switch, while the finish below still
  // notifies: the two switches work independently.
  EXPECT_THAT(rec_->Named("desktop:notification"), IsEmpty());
  // An absent switch counts as on.
  p.b->emit("agent:done");
  ASSERT_EQ(rec_->Named("desktop:notification").size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return !readFile(capture).empty(); }));
  // The file holds exactly one line, so the silenced approval request did not reach the native
  // side either.
  EXPECT_EQ(readFile(capture),
            "{\"Kind\":\"desktop\",\"Title\":\"Lumect\",\"Body\":"
            "\"Conversation finished\"}\n");
}

// --- the window and the notifier ----------------------------------------------------------------

TEST_F(DesktopTest, WithoutAnEmitterEventsGoToTheWindowAndAClickOpensTheConversation) {
  StoreRecord("cafe0001", "clicked");
  auto window = std::make_shared<FakeWindow>(rec_);
  auto notifier = std::make_shared<FakeNotifier>();
  auto d = Make(window, notifier);
  ASSERT_TRUE(d->NewSession());
  // The recorder sits behind the fake window here, so the event can be in it only by having gone
  // through the window.
  EXPECT_EQ(rec_->Named("session:loaded").size(), 1u);

  std::function<void(const std::string&)> click;
  {
    // The handler is copied out under the lock and called after it is released: a handler that
    // came back into the notifier would otherwise block on the same mutex.
    std::lock_guard lock(notifier->mu);
    click = notifier->onClick;
  }
  ASSERT_TRUE(click);
  click("nope");
  // The window comes to the front only when the conversation could be opened; an unknown id leaves
  // it where it is.
  EXPECT_EQ(window->shown, 0);
  click("cafe0001");
  // The session was stored but not open, so the click loaded it and did not merely select it.
  EXPECT_EQ(d->GetConversationSelection().at("id"), "cafe0001");
  EXPECT_EQ(window->shown, 1);
  EXPECT_EQ(window->unminimised, 1);

  // The native notification goes through the notifier, on a task of its own.
  auto p = d->current();
  // Puts the clicked conversation in the background, where its finish is worth a notification even
  // with the window in front.
  ASSERT_TRUE(d->NewSession());
  p->emit("agent:done");
  ASSERT_TRUE(waitUntil([&] {
    // Taken anew at each look and released between looks; holding it while waiting would keep Send
    // from ever recording anything.
    std::lock_guard lock(notifier->mu);
    return !notifier->sent.empty();
  }));
  std::lock_guard lock(notifier->mu);
  EXPECT_EQ(notifier->sent, std::vector<std::string>{"cafe0001|Lumect|Conversation finished"});
}

// --- modes, hooks and the method table ---------------------------------------------------------

TEST_F(DesktopTest, AModeChangeWhileATurnRunsOpensANewConversation) {
  // The answer never comes, so the turn stays busy until it is cancelled and cannot end before the
  // mode change.
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return ScriptedResponse::Hang(); });
  auto d = Make();
  auto running = d->current();
  ASSERT_TRUE(d->SendPrompt("wait"));
  ASSERT_TRUE(waitUntil([&] { return running->GetTurnState().Busy; }));
  ASSERT_TRUE(d->SetUIMode("office"));
  EXPECT_EQ(d->ConversationCount(), 2u);
  EXPECT_NE(d->current(), running);
  EXPECT_EQ(d->current()->GetUIMode(), "office");
  // The running conversation keeps the mode its turn started with; the new mode applies to the new
  // conversation alone.
  EXPECT_EQ(running->GetUIMode(), "code");
  (void)running->CancelTurn();
  ASSERT_TRUE(waitUntil([&] { return !running->GetTurnState().Busy; }));

  // An idle conversation changes in place.
  ASSERT_TRUE(d->SetUIMode("claw"));
  // The selected conversation is the one just opened, which has run no turn, so no further one is
  // needed.
  EXPECT_EQ(d->ConversationCount(), 2u);
  EXPECT_EQ(d->current()->GetUIMode(), "claw");
}

TEST_F(DesktopTest, ANewPlaceWhileATurnRunsOpensANewConversationThere) {
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return ScriptedResponse::Hang(); });
  auto d = Make();
  auto running = d->current();
  ASSERT_TRUE(d->SendPrompt("wait"));
  ASSERT_TRUE(waitUntil([&] { return running->GetTurnState().Busy; }));
  const std::string other = home_.Root() + "/other";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(d->SetSessionLocation(false, other));
  EXPECT_EQ(d->ConversationCount(), 2u);
  EXPECT_NE(d->current(), running);
  EXPECT_EQ(d->current()->GetSessionLocation().Path, other);
  // The running turn goes on in the folder it started in; only the new conversation works in the
  // other one.
  EXPECT_EQ(running->GetSessionLocation().Path, home_.WorkDir());
  (void)running->CancelTurn();
  ASSERT_TRUE(waitUntil([&] { return !running->GetTurnState().Busy; }));

  // An idle conversation moves in place, and the page hears of it.
  rec_->Clear();
  ASSERT_TRUE(d->SetSessionLocation(false, home_.WorkDir()));
  EXPECT_EQ(d->ConversationCount(), 2u);
  auto changed = rec_->WaitFor("location:changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value["path"], home_.WorkDir());
}

TEST_F(DesktopTest, ShutdownCancelsRunningTurnsAndDropsLaterEvents) {
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return ScriptedResponse::Hang(); });
  auto d = Make();
  auto first = d->current();
  ASSERT_TRUE(d->SendPrompt("wait"));
  ASSERT_TRUE(d->NewSession());
  auto second = d->current();
  ASSERT_TRUE(d->SendPrompt("wait too"));
  // Both turns must be running, one in the background and one selected, or the shutdown would have
  // nothing to cancel.
  ASSERT_TRUE(waitUntil([&] { return first->GetTurnState().Busy && second->GetTurnState().Busy; }));
  rec_->Clear();
  d->Shutdown(nullptr);
  // Read without waiting: Shutdown may return only after the turns have ended and the agent
  // sessions are closed.
  EXPECT_FALSE(first->GetTurnState().Busy);
  EXPECT_FALSE(second->GetTurnState().Busy);
  EXPECT_FALSE(first->AgentSessionHandle());
  EXPECT_FALSE(second->AgentSessionHandle());
  // The cancelled turns' ends came after the window closed: nothing reached the page.
  second->emit("agent:error", base::Json("late"));
  // The late error came from the selected conversation, whose events were forwarded until the
  // shutdown, so it is the closing that drops it.
  EXPECT_THAT(Names(), IsEmpty());
}

TEST_F(DesktopTest, PageReadyReplaysTheSelectedConversation) {
  auto d = Make();
  // Nothing has been selected or loaded here, so a session:loaded can come only from the page
  // becoming ready.
  d->DomReady(nullptr);
  auto loaded = rec_->WaitFor("session:loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value["key"], d->GetConversationSelection().at("key"));
  EXPECT_TRUE(rec_->WaitFor("desktop:activity"));
}

TEST_F(DesktopTest, ThePageCanCallOnlyThePagesMethods) {
  auto d = Make();
  webview::Binding binding;
  d->Bind(binding);
  for (const char* name :
       {"SelectConversation", "NewSession", "LoadSession", "GetConversationSelection",
        "GetConversationActivity", "SetWindowFocused", "SendPrompt", "DeleteSession", "SetUIMode",
        "ListSessions", "GetSessionItems"}) {
    EXPECT_TRUE(binding.Has(name)) << name;
  }
  // The hooks are tried in several spellings, so that none becomes callable under another form of
  // its name. SetSystemPrompt and CompactContext stand for the backend calls that the page must
  // not reach.
  for (const char* name :
       {"Startup", "DomReady", "Shutdown", "SetSystemPrompt", "CompactContext", "startup",
        "domReady", "shutdown", "OnStartup", "OnDomReady", "OnShutdown"}) {
    EXPECT_FALSE(binding.Has(name)) << name;
  }
  auto selection = binding.Call("GetConversationSelection", base::Json::array());
  ASSERT_TRUE(selection);
  EXPECT_EQ((*selection)["key"], d->GetConversationSelection().at("key"));
  // An argument of the wrong type makes the call fail; 42 is not turned into the key "42".
  auto bad = binding.Call("SelectConversation", base::Json::array({42}));
  ASSERT_FALSE(bad);
  auto gone = binding.Call("SelectConversation", base::Json::array({"NOPE"}));
  ASSERT_FALSE(gone);
  // The method's own error text passes through the table unchanged, so the page sees the same
  // refusal as a direct caller.
  EXPECT_EQ(gone.error().Text(), kGoneRefusal);
  auto listed = binding.Call("ListSessions", base::Json::array());
  ASSERT_TRUE(listed);
  // With nothing stored the page gets an empty array and not null, so it can go through the result
  // without a special case.
  EXPECT_EQ(*listed, base::Json::array());
}

}  // namespace
}  // namespace lumect::gui::testing
