/*
 * Sends messages to a model through Update and checks the state, the returned command and the
 * amount of redrawing that follow. Other tests go in by neighbouring doors: Init for the start-up
 * commands, View for the focus flag, loadTranscript for a stored session, and a real program on a
 * pty. The model, its composer and a hand-driven clock come from the transcript fixture, so time
 * passes only when a test advances that clock. A command comes back unexecuted; a test that needs
 * its answer calls it and sends the result into Update again, as the program's loop would.
 */
#include "tui/update.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process_threads.h"
#include "session/session.h"
#include "tests/support/fake_agent_session.h"
#include "tests/support/temp_home.h"
#include "tui/construct.h"
#include "tui/screen/frame.h"
#include "tui/screen/layout.h"
#include "tui/screen/notifications.h"
#include "tui/transcript/frame_scheduler.h"
#include "tui/transcript/transcript_fixture.h"
#include "tui/view.h"
#include "ui/pty_harness.h"

namespace lumect::tui {
namespace {

using std::chrono::milliseconds;
using testing::item;

// A present record of a type only its own code completes (the update dialogs' state).
template <typename T>
std::shared_ptr<T> present() {
  // The tag only lends its address. The aliasing constructor with an empty owner gives a pointer
  // that tests as set but owns nothing, so no deleter of the incomplete T is needed. The pointer
  // must never be dereferenced, because no T lives there.
  static char tag;
  return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(&tag));
}

// Code and text are separate fields, so a caller that wants a character typed has to pass both, as
// in press('a', "a").
ui::KeyPressMsg press(char32_t code, std::string text = {}) {
  ui::KeyPressMsg k;
  k.code = code;
  k.text = std::move(text);
  return k;
}

// The messages a command delivers, a batch opened up.
std::vector<ui::Msg> run(const ui::Cmd& cmd) {
  // Commands run one after another on the calling thread, so the result keeps the batch's order
  // and StartUpCommands can compare it exactly. An empty outer command gives an empty list.
  std::vector<ui::Msg> out;
  if (!cmd) return out;
  ui::Msg msg = cmd();
  if (const auto* b = msg.As<ui::BatchMsg>()) {
    // Only one level is opened: a batch returned by a member stays a single message. Members are
    // called without a check, so the batch must hold no empty command.
    for (const auto& c : b->cmds) out.push_back(c());
  } else {
    out.push_back(std::move(msg));
  }
  return out;
}

// Focuses the composer at the start, so a key that reaches it changes its value and an unchanged
// value proves that the key was held back.
struct Loop : testing::Transcript {
  Loop() { m.composer.input.Focus(); }
  ui::Cmd send(const ui::Msg& msg) { return m.Update(msg); }
};

// Runs once for each of the two dialogs. Only the presence of the dialog pointer may matter on
// this path, since present() supplies an address with no object behind it.
TEST(UpdateRoutingTest, UpdateDialogsTakeKeysAndSwallowThePointer) {
  for (const bool settings : {true, false}) {
    Loop t;
    if (settings) {
      t.m.pickers.updateSettings = present<updateSettingsState>();
    } else {
      t.m.pickers.updateDialog = present<updateInfo>();
    }
    t.send(press('a', "a"));
    EXPECT_EQ(t.m.composer.input.Value(), "") << settings;
    EXPECT_TRUE(t.m.pickers.updateInteracted);
    // Reset by hand so that the click below has to set the flag itself; otherwise the key press
    // would already satisfy the check.
    t.m.pickers.updateInteracted = false;
    ui::MouseClickMsg click;
    click.button = ui::MouseButton::Left;
    EXPECT_FALSE(t.send(click));
    EXPECT_TRUE(t.m.pickers.updateInteracted);
    // Dropped before anything else sees it: no frame state is even made for it.
    EXPECT_EQ(t.m.screen.frameState, nullptr);
    // Everything that is no key or pointer input goes on as usual.
    t.send(PendingInputMsg{"typed"});
    EXPECT_EQ(t.m.composer.input.Value(), "typed");
  }
}

// Each overlay is opened by its Active flag alone, and the same three inputs follow: a key, a new
// size and a batch of agent events.
TEST(UpdateRoutingTest, OverlaysTakeKeysAndSizesAndLetTheRestThrough) {
  struct Case {
    const char* name;
    void (*open)(model&);
  };
  const Case cases[] = {
      {"history", [](model& m) { m.pickers.historyBrowser.Active = true; }},
      {"fork", [](model& m) { m.pickers.forkTurn.Active = true; }},
      {"switcher", [](model& m) { m.pickers.subagentMenu.Active = true; }},
      {"picker", [](model& m) { m.pickers.modelSelector.Active = true; }},
  };
  for (const Case& c : cases) {
    Loop t;
    c.open(t.m);
    // A width set by hand gives the later check a known value: a resize to 100 that reached the
    // composer would replace the 78.
    t.m.composer.input.SetWidth(78);
    t.send(press('a', "a"));
    EXPECT_EQ(t.m.composer.input.Value(), "") << c.name;
    // The size is stored; the transcript and the composer keep theirs until the overlay closes.
    t.send(ui::WindowSizeMsg{100, 30});
    EXPECT_EQ(t.m.width, 100) << c.name;
    EXPECT_EQ(t.m.height, 30) << c.name;
    EXPECT_EQ(t.m.viewport.Width(), 80) << c.name;
    EXPECT_EQ(t.m.composer.input.Width(), 78) << c.name;
    // Zero shows that the resize did not even begin a burst, so no delayed re-wrap is waiting
    // behind the overlay.
    EXPECT_EQ(t.m.resizeSeq, 0) << c.name;
    // Agent events are handled under every overlay, so the listener is armed again.
    agentEventBatchMsg batch;
    // Default-built events are enough, because only the running total is checked: it goes from 0
    // to 3 by the batch's received count.
    batch.events.resize(3);
    batch.received = 3;
    t.send(batch);
    EXPECT_EQ(t.m.eventsReceived, 3u) << c.name;
  }
}

TEST(UpdateRoutingTest, TheControllersOwnMessages) {
  Loop t;
  t.send(press('h', "h"));
  EXPECT_EQ(t.m.composer.input.Value(), "h");
  // The release carries text like a press does, so the message type alone has to keep it from
  // being inserted a second time.
  ui::KeyReleaseMsg release;
  release.code = 'x';
  release.text = "x";
  EXPECT_FALSE(t.send(release));
  EXPECT_EQ(t.m.composer.input.Value(), "h");

  // The composer still holds "h" here. The message replaces that value rather than adding to it,
  // so the result is "early" and not "hearly", and the model's own copy is emptied.
  t.m.pendingInput = "early";
  t.send(PendingInputMsg{"early"});
  EXPECT_EQ(t.m.pendingInput, "");
  EXPECT_EQ(t.m.composer.input.Value(), "early");

  // A failed install is shown; the transcript keeps it at the end.
  t.add(item(itemUser, "hi"));
  t.send(terminalUpdateInstalledMsg{base::Error("disk full")});
  ASSERT_EQ(t.m.items.size(), 2u);
  EXPECT_EQ(t.m.items[1].Kind, itemError);
  EXPECT_EQ(t.m.items[1].Text, "disk full");
  EXPECT_TRUE(t.m.items[1].Done);
  // A parent index of -1 marks a top-level item, so the error belongs to no group.
  EXPECT_EQ(t.m.items[1].ParentIdx, -1);

  auto info = std::make_shared<gitStatusInfo>();
  info->Branch = "main";
  // The pointers themselves are compared: the model keeps the record it was sent. A message
  // without one then clears it, so an old branch does not stay on screen.
  t.send(gitInfoMsg{info});
  EXPECT_EQ(t.m.screen.gitInfo, info);
  t.send(gitInfoMsg{});
  EXPECT_EQ(t.m.screen.gitInfo, nullptr);
}

TEST(UpdateRoutingTest, PastesInsertTextAndAnEmptyOneAsksForAnImageOnce) {
  Loop t;
  t.send(ui::PasteMsg{"pasted"});
  EXPECT_EQ(t.m.composer.input.Value(), "pasted");

  // An empty paste carries no text, so it yields a command that looks for an image. While that
  // read is pending, a second empty paste yields no command, which keeps two reads from
  // overlapping.
  ui::Cmd ask = t.send(ui::PasteMsg{""});
  ASSERT_TRUE(ask);
  EXPECT_TRUE(t.m.composer.pendingClipboardImg);
  EXPECT_FALSE(t.send(ui::PasteMsg{""}));
  // The answer clears the pending read, so the next empty paste asks again.
  t.send(ask());
  EXPECT_FALSE(t.m.composer.pendingClipboardImg);
  EXPECT_TRUE(t.send(ui::PasteMsg{""}));
}

TEST(UpdateRoutingTest, TheComposerIsLeftAloneWhileAnApprovalWaits) {
  Loop t;
  t.m.pendingApproval = std::make_shared<agent::ApprovalRequest>();
  // A type declared inside the test can match no case in Update, so it takes the path for unknown
  // messages, the one that could otherwise hand it on to the composer.
  struct otherMsg {};
  EXPECT_FALSE(t.send(otherMsg{}));
  // A click before the first frame is resolved against a frame composed for it.
  ui::MouseClickMsg click;
  t.send(click);
  ASSERT_NE(t.m.screen.frameState, nullptr);
  EXPECT_FALSE(t.m.screen.frameState->frame.Text.empty());
}

// Each case lists only what it adds to four fixed messages. For "both" the full list has seven
// entries: the four, then the typed input, the stored items and the recovered run. Order counts,
// because the two type lists are compared as a whole.
TEST(InitTest, StartUpCommands) {
  struct Case {
    const char* name;
    std::string pending;
    bool resume;
    bool record;
    std::vector<ui::MsgType> want;  // after the update plan, the spinner tick, the listener
                                    // start and the git status
  };
  const Case cases[] = {
      {"plain", "", false, false, {}},
      {"typed early", "ab", false, false, {ui::MsgTypeOf<PendingInputMsg>()}},
      {"resume without record", "", true, false, {}},
      {"record", "", false, true, {ui::MsgTypeOf<recoveredRunMsg>()}},
      {"resume",
       "",
       true,
       true,
       {ui::MsgTypeOf<sessionItemsMsg>(), ui::MsgTypeOf<recoveredRunMsg>()}},
      {"both",
       "ab",
       true,
       true,
       {ui::MsgTypeOf<PendingInputMsg>(), ui::MsgTypeOf<sessionItemsMsg>(),
        ui::MsgTypeOf<recoveredRunMsg>()}},
  };
  for (const Case& c : cases) {
    testsupport::TempHome home;  // the update plan reads the state folder
    model m;
    m.version = "dev";
    m.workingDir = home.WorkDir();
    m.pendingInput = c.pending;
    m.needsResumeLoad = c.resume;
    // The record's presence decides, not its content: a default-built session is enough for the
    // recovered-run check. Asking for a resume without a record adds no command.
    if (c.record) m.sess = std::make_shared<session::Session>();
    std::vector<ui::Msg> got = run(m.Init());
    std::vector<ui::MsgType> want = {
        ui::MsgTypeOf<terminalUpdatePlanMsg>(), ui::MsgTypeOf<ui::SpinnerTickMsg>(),
        ui::MsgTypeOf<startAgentEventListenerMsg>(), ui::MsgTypeOf<gitInfoMsg>()};
    want.insert(want.end(), c.want.begin(), c.want.end());
    std::vector<ui::MsgType> types;
    for (const auto& g : got) types.push_back(g.Type());
    EXPECT_EQ(types, want) << c.name;
    for (const auto& g : got) {
      if (const auto* p = g.As<PendingInputMsg>()) {
        EXPECT_EQ(p->Text, "ab") << c.name;
      }
    }
  }
}

// Of the three modes only 2 turns reporting off. The check is repeated with a picker open because
// View returns from a different place there and has to pass the flag on again.
TEST(InitTest, FocusReportingFollowsTheNotificationMode) {
  for (const int mode : {0, 1, 2}) {
    testing::Transcript t;
    t.m.notifier = newNotifier("/w");
    t.m.SetNotifyMode(static_cast<NotifyMode>(mode));
    EXPECT_EQ(View(t.m).reportFocus, mode != 2) << mode;
    t.m.pickers.modelSelector.Active = true;
    EXPECT_EQ(View(t.m).reportFocus, mode != 2) << mode;
  }
}

// The real loop on a terminal: the focus-reporting sequence is written only when notifications
// are on, and typed text reaches the composer.
TEST(InitTest, OnATerminal) {
  for (const int mode : {0, 2}) {
    testsupport::TempHome home;
    // Written before the model and the program exist, so the setting is in place when start-up
    // reads the config.
    testsupport::TempHome::Write(home.ConfigDir() + "/config.yaml", "enable_updates: false\n");
    ui::uitest::Pty pty(60, 16);
    ASSERT_TRUE(pty.Ok());
    model m;
    m.workingDir = home.WorkDir();
    m.notifier = newNotifier("/w");
    m.SetNotifyMode(static_cast<NotifyMode>(mode));
    m.composer.input.Focus();
    // The program must work on this very model and not on a copy, since the typed text is read
    // back from m after the loop has ended.
    ui::Program program(m, {.input = pty.Slave(), .output = pty.Slave()});
    base::Status status;
    // Run blocks until Quit, so it gets its own thread. That thread writes status and changes m;
    // the test reads both only after the join.
    std::thread loop([&] { status = program.Run(); });
    // The rule around the composer appears with the first drawn frame, so waiting for it means the
    // keys are typed at a running screen.
    ASSERT_TRUE(pty.WaitOutput("────"));
    pty.Type("hey");
    EXPECT_TRUE(pty.WaitOutput("hey"));
    program.Quit();
    loop.join();
    // Init's background commands (the git status fetch) may still run; they read the
    // environment that the next round's home changes, so they end first, as at the program's end.
    base::StopProcessThreads();
    EXPECT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(pty.Output().find("\x1b[?1004h") != std::string::npos, mode != 2) << mode;
    EXPECT_EQ(m.composer.input.Value(), "hey");
  }
}

// Holds messages but no display items, summary or totals, so the loader has to rebuild the items,
// and each test adds just the fields it is about.
session::Session storedSession() {
  session::Session rec;
  rec.ID = "0a1b2c3d";
  rec.Messages = {{.Role = "user", .Content = "fix it"}, {.Role = "assistant", .Content = "done"}};
  return rec;
}

// The totals all have different values, so two token counts swapped on their way into the agent
// would fail the comparison.
TEST(TranscriptLoaderTest, RestoresTheAgentAndRebuildsMissingItems) {
  testsupport::FakeAgentSession fake;
  session::Session rec = storedSession();
  rec.Summary = "fixing";
  rec.TotalCostUSD = 0.25;
  rec.TotalTurns = 2;
  rec.TotalInputTokens = 100;
  rec.TotalOutputTokens = 20;
  rec.TotalReasoningTokens = 5;
  rec.TotalCacheReadTokens = 7;
  rec.TotalCacheWriteTokens = 3;
  sessionItemsMsg got = loadTranscript(&fake, rec);
  ASSERT_EQ(fake.CallsNamed("LoadMessages").size(), 1u);
  EXPECT_EQ(fake.history, rec.Messages);
  ASSERT_EQ(fake.CallsNamed("LoadAnalytics").size(), 1u);
  EXPECT_EQ(fake.loadedCostUSD, 0.25);
  EXPECT_EQ(fake.loadedTurns, 2);
  EXPECT_EQ(fake.loadedTokens, (agent::TurnUsage{.ReasoningTokens = 5,
                                                 .InputTokens = 100,
                                                 .OutputTokens = 20,
                                                 .CacheReadTokens = 7,
                                                 .CacheWriteTokens = 3}));
  EXPECT_TRUE(got.HasSummary);
  // The record has no display items, so these can come only from its two messages; the first is
  // the user's.
  ASSERT_FALSE(got.Items.empty());
  EXPECT_EQ(got.Items[0].Kind, itemUser);
  EXPECT_EQ(got.Items[0].Text, "fix it");
}

TEST(TranscriptLoaderTest, NoTotalsNoSummaryAndARemoteSession) {
  testsupport::FakeAgentSession fake;
  session::Session rec = storedSession();
  EXPECT_FALSE(loadTranscript(&fake, rec).HasSummary);
  EXPECT_EQ(fake.CallsNamed("LoadMessages").size(), 1u);
  // With all totals at zero the loader skips the analytics call altogether, while the messages are
  // still loaded once.
  EXPECT_TRUE(fake.CallsNamed("LoadAnalytics").empty());
  // A summary without any message is no summary of this conversation.
  rec.Summary = "old";
  rec.Messages.clear();
  // The agent pointer is null here: the loader must still build its answer when there is no agent
  // to restore.
  EXPECT_FALSE(loadTranscript(nullptr, rec).HasSummary);
}

TEST(SessionItemsTest, OldItemsOfALongResumedTranscriptAreDeferred) {
  // The last 30 items are rendered at once and the ones before them are deferred, so the mark is
  // the larger of n - 30 and 0: 45 gives 15, 31 gives 1 and 30 gives 0.
  for (const auto& [n, want] : {std::pair{45, 15}, std::pair{30, 0}, std::pair{31, 1}}) {
    Loop t;
    t.m.needsResumeLoad = true;
    sessionItemsMsg msg{.HasSummary = true};
    // Stops two short of n, because two tool calls with the same id follow. For n = 45 there are
    // 43 plain items, the calls sit at 43 and 44, and the index has to name 44.
    for (int i = 0; i + 2 < n; ++i) msg.Items.push_back(item(itemUser, std::to_string(i)));
    msg.Items.push_back(testing::call("shell", "{}", "c1"));
    msg.Items.push_back(testing::call("shell", "{}", "c1"));
    t.send(msg);
    ASSERT_EQ(static_cast<int>(t.m.items.size()), n);
    EXPECT_EQ(t.m.deferredRenderEnd, want) << n;
    EXPECT_FALSE(t.m.needsResumeLoad);
    EXPECT_TRUE(t.m.hasLLMSummary);
    EXPECT_TRUE(t.m.needsScroll || t.m.viewport.AtBottom());
    EXPECT_EQ(t.m.toolCallIndex.at("c1"), n - 1);  // the last call of that id
  }
}

// A prompt sent before the resumed history is in waits for it: a turn started earlier would
// overwrite the stored history with one that lacks it.
TEST(SessionItemsTest, PromptTypedWhileTheHistoryLoadsWaitsForIt) {
  Loop t;
  auto agent = std::make_shared<testsupport::FakeAgentSession>();
  t.m.agentSession = agent;
  t.m.needsResumeLoad = true;
  t.m.composer.input.SetValue("hello");
  (void)t.m.submitComposer();
  // The text is moved to the queue rather than lost, and busy stays false because no turn has
  // begun.
  EXPECT_TRUE(agent->CallsNamed("Prompt").empty());
  EXPECT_EQ(t.m.composer.queuedPrompt, "hello");
  EXPECT_FALSE(t.m.busy);

  sessionItemsMsg msg;
  msg.Items = {item(itemUser, "old"), item(itemAssistant, "reply")};
  t.send(msg);
  // The arriving history itself releases the queued prompt, exactly once. The prompt becomes item
  // 2, after the two restored items, so the agent's turn starts with the history in place.
  ASSERT_EQ(agent->CallsNamed("Prompt").size(), 1u);
  EXPECT_EQ(agent->CallsNamed("Prompt")[0].Text, "hello");
  EXPECT_TRUE(t.m.busy);
  EXPECT_TRUE(t.m.composer.queuedPrompt.empty());
  ASSERT_EQ(t.m.items.size(), 3u);
  EXPECT_EQ(t.m.items[0].Text, "old");
  EXPECT_EQ(t.m.items[2].Text, "hello");
}

// Two restored items go in front of three that are already there, so every stored index into the
// list has to grow by 2: the group moves from 0 to 2, its member from 1 to 3 and the call from 2
// to 4.
TEST(SessionItemsTest, ItemsShownAtStartUpStayAfterTheHistory) {
  Loop t;
  t.add(testing::group("notice", 1));
  t.add(item(itemSystem, "member", 0));
  t.add(testing::call("shell", "{}", "late"));
  t.m.planGroupIdx = 0;
  sessionItemsMsg msg;
  msg.Items = {item(itemUser, "old"), item(itemAssistant, "reply")};
  t.send(msg);
  ASSERT_EQ(t.m.items.size(), 5u);
  EXPECT_EQ(t.m.items[0].Text, "old");
  // A sub-agent's group without a number gets one once the history is in.
  EXPECT_EQ(t.m.items[2].Text, "1. notice");
  // The member still points at its group, which moved down with it.
  EXPECT_EQ(t.m.items[3].ParentIdx, 2);
  // The -1 of a top-level item is a marker and not an index, so it must not be shifted; adding 2
  // would make it 1 and hang the group under the restored reply.
  EXPECT_EQ(t.m.items[2].ParentIdx, -1);
  EXPECT_EQ(t.m.planGroupIdx, 2);
  EXPECT_EQ(t.m.toolCallIndex.at("late"), 4);
  EXPECT_FALSE(t.m.hasLLMSummary);
  EXPECT_EQ(t.m.deferredRenderEnd, 0);
}

// Forty items are rendered before the test body starts, so any later rise in the drawn count comes
// from the test's own messages.
struct Resized : Loop {
  Resized() {
    for (int i = 0; i < 40; ++i) add(item(itemAssistant, "reply number " + std::to_string(i)));
    m.updateViewport();
  }
  uint64_t drawn() const { return m.renderStats.Drawn; }
};

// Re-wrapping is the costly part of a resize. The first size of a burst draws at once, later ones
// only store their widths, and one delayed message draws the final state.
TEST(WindowSizeTest, ABurstOfResizesReWrapsAtItsStartAndOnceAfterItsEnd) {
  Resized t;
  const uint64_t before = t.drawn();
  std::vector<ui::Cmd> timers;
  std::vector<uint64_t> drawn;
  for (const int w : {100, 90, 70}) {
    timers.push_back(t.send(ui::WindowSizeMsg{w, 30}));
    drawn.push_back(t.drawn());
  }
  EXPECT_GT(drawn[0], before);
  EXPECT_EQ(drawn[1], drawn[0]);
  EXPECT_EQ(drawn[2], drawn[0]);
  EXPECT_EQ(t.m.resizeSeq, 3);
  EXPECT_TRUE(t.m.resizePending);
  // The widths follow each resize even though nothing is redrawn: the viewport is at the last
  // width, 70, and the composer two columns narrower, at 68.
  EXPECT_EQ(t.m.viewport.Width(), 70);
  EXPECT_EQ(t.m.viewport.MouseWheelDelta, 1);
  EXPECT_EQ(t.m.composer.input.Width(), 68);

  // The last timer fires 250 ms after its resize with that resize's number.
  ui::Msg fired;
  // The command blocks on the fake clock, so it needs a thread of its own. BlockUntil(1) waits
  // until it is registered; a clock advanced earlier would not count towards its 250 ms.
  std::thread timer([&] { fired = timers[2](); });
  ASSERT_TRUE(t.clock.BlockUntil(1));
  // One millisecond short, the timer is still waiting; the next advance brings it to exactly 250
  // and releases it.
  t.clock.Advance(milliseconds(249));
  EXPECT_EQ(t.clock.Pending(), 1u);
  t.clock.Advance(milliseconds(1));
  timer.join();
  ASSERT_TRUE(fired.Is<resizeRenderMsg>());
  EXPECT_EQ(fired.As<resizeRenderMsg>()->seq, 3);

  // The first two find a newer resize and do nothing; the third re-wraps.
  t.send(resizeRenderMsg{1});
  t.send(resizeRenderMsg{2});
  EXPECT_EQ(t.drawn(), drawn[0]);
  EXPECT_TRUE(t.m.resizePending);
  t.send(fired);
  EXPECT_GT(t.drawn(), drawn[0]);
  EXPECT_FALSE(t.m.resizePending);
}

TEST(WindowSizeTest, TheBottomStaysInViewAndAScrolledViewKeepsItsTopItem) {
  Resized t;
  t.send(ui::WindowSizeMsg{80, 20});
  // Answering with the current number ends the burst, so the next resize counts as the start of a
  // new one and re-wraps at once.
  t.send(resizeRenderMsg{t.m.resizeSeq});
  t.m.viewport.GotoBottom();
  t.send(ui::WindowSizeMsg{30, 20});
  EXPECT_TRUE(t.m.viewport.AtBottom());
  t.send(resizeRenderMsg{t.m.resizeSeq});

  // A scroll request left over from the earlier steps would pull the view back to the bottom, so
  // it is dropped before item 10 is put at the top.
  t.m.needsScroll = false;
  t.m.scrollToItem(10);
  ASSERT_EQ(t.m.firstVisibleItemIdx(), 10);
  t.send(ui::WindowSizeMsg{60, 20});
  EXPECT_FALSE(t.m.viewport.AtBottom());
  // Items take a different number of lines at the new width, so it is the top item and not the
  // line offset that has to be kept.
  EXPECT_EQ(t.m.firstVisibleItemIdx(), 10);
}

TEST(WindowSizeTest, AClickedItemStaysOnItsRowWhateverMessageComes) {
  Resized t;
  t.m.viewport.GotoBottom();
  // Becomes the first transcript line of item 10: itemLines gives the item index for each line,
  // and the loop stops at the first 10.
  int first = 0;
  while (t.m.itemLines[static_cast<size_t>(first)] != 10) ++first;
  t.m.screen.clickPinActive = true;
  t.m.screen.clickPinItem = 10;
  // The offset wanted is the item's first line minus the row it was clicked on. Row 3 gives first
  // - 3; row first + 5 would give -5, which is held at 0.
  for (const auto& [row, want] : {std::pair{3, first - 3}, std::pair{first + 5, 0}}) {
    t.m.screen.clickPinScreenY = row;
    // This message has nothing to do with clicks or scrolling, which shows that the pin is applied
    // after whatever message was handled. The pin also stays active afterwards.
    t.send(scrollbarHideMsg{});
    EXPECT_EQ(t.m.viewport.YOffset(), want) << row;
    EXPECT_TRUE(t.m.screen.clickPinActive);
  }
}

// Losing terminal focus is recorded for the notifier only. The composer is blurred first to show
// that a focus message brings its focus back, and a blur message then leaves it alone.
TEST(FocusTest, FocusIsKeptForTheNotifierAndTheComposerKeepsTyping) {
  Loop t;
  t.m.notifier = newNotifier("/w");
  t.m.composer.input.Blur();
  t.send(ui::FocusMsg{});
  EXPECT_TRUE(t.m.terminalFocused());
  EXPECT_TRUE(t.m.composer.input.Focused());
  t.send(ui::BlurMsg{});
  EXPECT_FALSE(t.m.terminalFocused());
  EXPECT_TRUE(t.m.composer.input.Focused());
  t.send(press('x', "x"));
  EXPECT_EQ(t.m.composer.input.Value(), "x");
}

TEST(RenderTickTest, OnlyTheCurrentTimerDrawsAndOnlyWhatChanged) {
  struct Case {
    const char* name;
    uint64_t gen;
    bool dirty;
    uint64_t wantFrames, wantStale;
    bool wantDirty, wantArmed;
  };
  // The scheduler stands at generation 5. A tick numbered 4 comes from a replaced timer: it is
  // counted as stale and leaves both the dirty mark and the armed timer for the real one. A tick
  // numbered 5 disarms the timer and draws only if something is dirty.
  const Case cases[] = {
      {"stale", 4, true, 0, 1, true, true},
      {"current", 5, true, 1, 0, false, false},
      {"current, nothing changed", 5, false, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    Loop t;
    t.add(item(itemUser, "hi"));
    frameSchedulerState& fs = t.m.scheduler();
    fs.clock = &t.clock;
    fs.generation = 5;
    fs.timerArmed = true;
    fs.deadline = t.clock.Now() + milliseconds(10);
    fs.dirty = c.dirty;
    fs.priority = c.dirty ? priorityNormal : priorityNone;
    // Moves 40 ms on, past the 10 ms deadline, so the current tick is due and cannot be put off as
    // too early.
    t.clock.Advance(milliseconds(40));
    EXPECT_FALSE(t.send(renderTickMsg{c.gen})) << c.name;
    EXPECT_EQ(fs.stats.Frames, c.wantFrames) << c.name;
    EXPECT_EQ(fs.stats.StaleTicks, c.wantStale) << c.name;
    EXPECT_EQ(fs.dirty, c.wantDirty) << c.name;
    EXPECT_EQ(fs.timerArmed, c.wantArmed) << c.name;
    // Nothing was rendered before the tick, so a line count above zero proves that this tick drew
    // the transcript.
    EXPECT_EQ(t.m.vpLineCount > 0, c.wantFrames == 1) << c.name;
    if (c.wantFrames == 1) {
      EXPECT_EQ(fs.lastFrame, t.clock.Now());
      EXPECT_EQ(fs.priority, priorityNone);
    }
  }
}

// Each tick asks for the next one, so the animation ends by itself once a tick finds nothing
// running. Starting work again therefore needs a fresh tick from somewhere else.
TEST(SpinnerTickTest, TicksGoOnOnlyWhileSomethingRuns) {
  struct Case {
    const char* name;
    void (*set)(model&);
    bool wantTick;
  };
  const Case cases[] = {
      {"idle", [](model&) {}, false},
      {"turn", [](model& m) { m.busy = true; }, true},
      {"compaction", [](model& m) { m.compacting = true; }, true},
      {"update check", [](model& m) { m.pickers.updateChecking = true; }, true},
      {"streaming sub-agent",
       [](model& m) {
         // The Busy flag inside the entry decides: the idle case below has an entry under the same
         // key and must not keep the spinner going.
         m.subagentStreamState["a"] = std::make_shared<streamState>(streamState{.Busy = true});
       },
       true},
      {"idle sub-agent",
       [](model& m) { m.subagentStreamState["a"] = std::make_shared<streamState>(); }, false},
  };
  for (const Case& c : cases) {
    Loop t;
    c.set(t.m);
    const int frame = t.m.spinner.FrameIndex();
    // Tick returns a command; calling it at once gives a genuine tick message, which the spinner
    // will accept as its own.
    const ui::Msg tick = t.m.spinner.Tick()();
    EXPECT_EQ(static_cast<bool>(t.send(tick)), c.wantTick) << c.name;
    EXPECT_EQ(t.m.spinner.FrameIndex() != frame, c.wantTick) << c.name;
  }
}

TEST(ScrollbarHideTest, HidesOnlyOnceTheLastScrollIsOldEnough) {
  struct Case {
    int scrolledMsAgo;  // -1: never scrolled
    bool wantVisible;
  };
  // The limit of 1500 ms is inclusive: at 1499 the bar still shows and at 1500 it goes. Without
  // any recorded scroll there is no age to measure, so the bar stays.
  for (const Case c : {Case{-1, true}, Case{1499, true}, Case{1500, false}, Case{4000, false}}) {
    Loop t;
    t.m.screen.scrollbarVisible = true;
    if (c.scrolledMsAgo >= 0) {
      // The scroll time is taken from the wall clock of the same fake clock, so the advance below
      // sets its age exactly.
      t.m.screen.lastScrollTime = t.clock.WallNow();
      t.clock.Advance(milliseconds(c.scrolledMsAgo));
    }
    t.send(scrollbarHideMsg{});
    EXPECT_EQ(t.m.screen.scrollbarVisible, c.wantVisible) << c.scrolledMsAgo;
  }
}

}  // namespace
}  // namespace lumect::tui
