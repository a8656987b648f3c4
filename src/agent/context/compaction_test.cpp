/*
 * Drives compaction and recovery through real sessions whose model is a scripted provider, then
 * checks the text, file and context helpers on their own. A test loads a history, sets the
 * provider's answer and hook, and starts a compaction; the hook can change the session while the
 * summary is still streaming. The outcome is checked from several sides: the new history, the
 * request the provider recorded, the events, and the archive read back from disk. Archives and
 * trace line ranges need a session id, so a test leaves the id out when it wants neither.
 */
#include "agent/context/compaction.h"

#include <stdlib.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/path.h"
#include "config/paths.h"
#include "session/trace.h"

namespace lumect::agent {
namespace {

using namespace lumect::agent::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Streams one text answer and runs a hook first (to change the session mid-summary); records the
// last request. Without a text it fails the stream.
class SummaryProvider : public provider::Provider {
 public:
  explicit SummaryProvider(int64_t window) : window_(window) {}
  int64_t MaxContextTokens() const override { return window_; }
  std::string Name() const override { return "summary"; }
  provider::EventStream StreamInference(const base::Context& ctx,
                                        std::vector<provider::Message> msgs,
                                        std::vector<provider::ToolDef>) override {
    lastRequest = msgs;
    lastCacheKey = provider::PromptCacheKey(ctx);
    // Answer and hook are copied when the stream is requested, so a test that changes them later
    // affects the next request, not one already handed out.
    std::string text = answer;
    auto hook = onStream;
    return provider::EventStream([text, hook](const provider::StreamYield& yield) {
      // By now the request has been recorded, so whatever the hook does to the session cannot show
      // up in lastRequest. It also runs before a stream that fails.
      if (hook) hook();
      if (text.empty()) {
        yield(base::Fail(base::Error("overloaded")));
        return;
      }
      yield(Start());
      yield(Text(text, text));
      yield(TextEnd(text));
    });
  }
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string();
  }

  std::string answer;
  std::function<void()> onStream;
  std::vector<provider::Message> lastRequest;
  std::string lastCacheKey;

 private:
  int64_t window_;
};

// A tool message made without a call id is a case of its own: the request copy neither cuts it nor
// counts it among the newest results.
provider::Message Msg(std::string_view role, std::string content, std::string toolCallID = {}) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  m.ToolCallID = std::move(toolCallID);
  return m;
}

// The id has to equal the ToolCallID of a following tool message for the two to form the call and
// result pair that recovery must not split.
provider::Message CallMsg(std::string id) {
  provider::Message m = Msg(provider::kRoleAssistant, "");
  m.ToolCalls =
      std::vector{provider::ToolCallResult{.ID = std::move(id), .Name = "shell", .Args = "{}"}};
  return m;
}

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables point into the temporary directory before any session exists, so state paths
    // derived from them stay out of the real home. The last argument overwrites the value an
    // earlier test left behind.
    setenv("XDG_STATE_HOME", home_.path().c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
    env_ = std::make_shared<tools::LocalEnvironment>();
    env_->Dir = home_.path();
  }
  // Each call puts a new provider in prov_, so answer and onStream must be set after Make, not
  // before.
  std::shared_ptr<Session> Make(int64_t window) {
    prov_ = std::make_shared<SummaryProvider>(window);
    auto s = NewSession(prov_, nullptr, env_, "old system prompt");
    return s;
  }
  // Takes what is queued without waiting and removes it, so call it once the work that emits the
  // events has returned.
  std::vector<Event> Drain(Session& s) {
    std::vector<Event> out;
    while (auto ev = s.Events().TryRecv()) out.push_back(std::move(*ev));
    return out;
  }

  TempDir home_;
  std::shared_ptr<tools::LocalEnvironment> env_;
  std::shared_ptr<SummaryProvider> prov_;
};

TEST_F(CompactionTest, SummaryReplacesHistoryArchivesAndKeepsInjectedMessages) {
  auto s = Make(128000);
  s->SetSessionID("sess-1");
  // The trace file of the session: the subsession line ranges come from its line count.
  std::filesystem::create_directories(config::SessionDir());
  const std::string trace = base::Join(config::SessionDir(), "sess-1.json");
  { std::ofstream(trace) << "1\n2\n3\n4\n5"; }

  std::vector<provider::Message> old = {Msg(provider::kRoleSystem, "old system prompt"),
                                        Msg(provider::kRoleUser, "speed up the parser"),
                                        Msg(provider::kRoleAssistant, "done")};
  s->LoadMessages(old);
  std::string compacted;
  s->SetOnCompacted([&](const std::string& summary) { compacted = summary; });

  // Blanks around the title and the stray carriage return are there to be stripped from the
  // message text, while the stored summary and the callback must still get this string unchanged.
  const std::string summary = "  SUBSESSION_TITLE: Faster parser \n\r\nParser is 2x faster.";
  prov_->answer = summary;
  // The note arrives after the history was handed over for summarising, so it must follow the
  // summary as a message of its own and stay out of the archive.
  prov_->onStream = [&] { s->InjectContext("approval note"); };
  ASSERT_EQ(s->Compact(base::Context::Background(), {"the parser"}), std::nullopt);

  EXPECT_THAT(prov_->lastRequest.back().Content, HasSubstr("\n\nFOCUS AREA: the parser"));
  // 128000 / 10 * 3 / 4 = 9600, inside the bounds of 500 and 10000.
  EXPECT_THAT(prov_->lastRequest.back().Content, HasSubstr("approximately 9600 words"));

  auto msgs = s->Messages();
  ASSERT_EQ(msgs.size(), 3u);  // system, summary, and the note injected meanwhile
  EXPECT_EQ(msgs[0].Role, provider::kRoleSystem);
  // Compaction builds the system prompt anew instead of copying the old one, and the session's own
  // prompt has to change along with the message.
  EXPECT_NE(msgs[0].Content, "old system prompt");
  EXPECT_EQ(s->SystemPrompt(), msgs[0].Content);
  EXPECT_EQ(msgs[2].Content, "approval note");

  const auto& user = msgs[1];
  EXPECT_EQ(user.Role, provider::kRoleUser);
  ASSERT_TRUE(user.Compaction);
  EXPECT_EQ(user.Compaction->Summary, summary);
  EXPECT_EQ(user.Compaction->ContentLength, static_cast<int64_t>(user.Content.size()));
  // The same id names the archive file, both in the message text and in the ReadCompaction call
  // below.
  ASSERT_EQ(user.Compaction->ID.size(), 32u);
  EXPECT_TRUE(user.Content.starts_with(
      "Here is a summary of our conversation so far:\n\nParser is 2x faster."));
  EXPECT_THAT(user.Content, HasSubstr("## Agent identity and coordination snapshot\nName: main\n"
                                      "Parent: none (root session)\nNesting depth: 0\n"));
  EXPECT_THAT(user.Content,
              HasSubstr("- lines 1–5: Faster parser (just compacted — this summary covers it)\n"));
  EXPECT_THAT(user.Content, HasSubstr("compactions/" + user.Compaction->ID + ".json"));
  EXPECT_TRUE(user.Content.ends_with("Acknowledge briefly that you have the context."));
  EXPECT_EQ(compacted, summary);

  auto archived = session::ReadCompaction("sess-1", user.Compaction->ID);
  ASSERT_TRUE(archived) << archived.error().Text();
  // The archive holds the replaced messages including the old system prompt, but not the note
  // injected during the summary.
  EXPECT_EQ(*archived, old);

  auto usage = s->ContextUsage();
  // No provider count exists for the new history, so the figure is an estimate. It covers all
  // three messages, the carried-over note included.
  EXPECT_TRUE(usage.estimated);
  EXPECT_EQ(usage.used, provider::EstimateTokens(msgs));

  // A second compaction starts its segment after the first one and numbers an untitled summary.
  { std::ofstream(trace, std::ios::app) << "\n6\n7\n8\n9"; }
  prov_->onStream = nullptr;
  prov_->answer = "no title here";
  ASSERT_EQ(s->Compact(base::Context::Background()), std::nullopt);
  msgs = s->Messages();
  // The note that survived the first compaction is now part of the summarised history, so just the
  // system prompt and the new summary remain.
  ASSERT_EQ(msgs.size(), 2u);
  // The "just compacted" mark moves to the newest segment; the first one is listed without it.
  // With no title line, the second is named after its position in the list.
  EXPECT_THAT(msgs[1].Content, HasSubstr("- lines 1–5: Faster parser\n- lines 6–9: subsession #2 "
                                         "(just compacted"));
  EXPECT_THAT(prov_->lastRequest.back().Content, Not(HasSubstr("FOCUS AREA")));
  EXPECT_EQ((std::vector<Subsession>{{1, 5, "Faster parser"}, {6, 9, "subsession #2"}}),
            s->Subsessions());
}

// Only messages appended while the summary was made join the compacted history; any other change
// fails the compaction and leaves the history as that change made it.
TEST_F(CompactionTest, HistoryChangedDuringTheSummaryFailsTheCompaction) {
  struct Case {
    std::string name;
    std::function<void(Session&)> change;
  };
  const std::vector<Case> cases = {
      {"undo", [](Session& s) { s.UndoLastUserMessage(); }},
      {"clear", [](Session& s) { s.ClearMessages(); }},
      {"restore", [](Session& s) { s.LoadMessages({Msg(provider::kRoleSystem, "restored")}); }},
      {"insertion",
       [](Session& s) {
         // The new message lands ahead of the trailing "second". The history grows as it would on
         // an append, yet the old messages are no longer an unbroken prefix of it.
         s.insertBeforeTrailingUserMessages({Msg(provider::kRoleAssistant, "x")});
       }},
      {"undo then append",
       [](Session& s) {
         // One message goes and another comes, so the history is four messages long again;
         // comparing lengths alone would miss this change.
         s.UndoLastUserMessage();
         s.InjectContext("instead");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(128000);
    s->LoadMessages({Msg(provider::kRoleSystem, "sys"), Msg(provider::kRoleUser, "first"),
                     Msg(provider::kRoleAssistant, "answer"), Msg(provider::kRoleUser, "second")});
    prov_->answer = "summary";
    std::vector<provider::Message> changed;
    prov_->onStream = [&] {
      // The copy is taken right after the change, so the comparison below shows that the failed
      // compaction neither undid it nor added to it.
      c.change(*s);
      changed = s->Messages();
    };
    auto err = s->Compact(base::Context::Background());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "history changed during compaction; retry");
    // The distinction matters to checkContextSafety: it starts recovery for a summary failure
    // only, and hands this error back to its caller.
    EXPECT_FALSE(IsCompactionSummaryError(*err));
    EXPECT_EQ(s->Messages(), changed);
  }

  // Appending is carried over, and the summary request carries the session's cache key.
  auto s = Make(128000);
  s->SetSessionID("sess-key");
  s->LoadMessages({Msg(provider::kRoleSystem, "sys"), Msg(provider::kRoleUser, "first")});
  prov_->answer = "summary";
  prov_->onStream = [&] { s->InjectContext("meanwhile"); };
  ASSERT_EQ(s->Compact(base::Context::Background()), std::nullopt);
  auto msgs = s->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].Content, "meanwhile");
  EXPECT_EQ(prov_->lastCacheKey, s->promptCacheKey());
  // Without this check the comparison above would also pass if both keys were empty.
  EXPECT_FALSE(prov_->lastCacheKey.empty());
}

TEST_F(CompactionTest, SummaryFailuresLeaveTheHistory) {
  auto s = Make(128000);  // no session id: no archive, no trace
  std::vector<provider::Message> old = {Msg(provider::kRoleSystem, "sys"),
                                        Msg(provider::kRoleUser, "hi")};
  s->LoadMessages(old);
  // An empty answer makes the provider fail its stream with "overloaded", which then appears as
  // the cause in the error text.
  prov_->answer = "";
  auto err = s->Compact(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "compaction failed: overloaded");
  EXPECT_TRUE(IsCompactionSummaryError(*err));
  // Recognition works through the error chain, so a wrapped failure still counts, while a plain
  // error with similar wording does not.
  EXPECT_TRUE(IsCompactionSummaryError(base::Wrap(*err, "outer")));
  EXPECT_FALSE(IsCompactionSummaryError(base::Error("compaction failed")));
  EXPECT_EQ(s->Messages(), old);

  prov_->answer = "SUBSESSION_TITLE: t\n\nbody";
  ASSERT_EQ(s->Compact(base::Context::Background()), std::nullopt);
  auto msgs = s->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  // Without a session id there is no archive to name, so the id stays empty and the message points
  // to neither archive nor trace. The title is dropped as well, since no line range exists to
  // record it against.
  EXPECT_EQ(msgs[1].Compaction->ID, "");
  EXPECT_THAT(msgs[1].Content, Not(HasSubstr("archived at")));
  EXPECT_THAT(msgs[1].Content, Not(HasSubstr("Active conversation trace")));
  EXPECT_TRUE(s->Subsessions().empty());
}

TEST_F(CompactionTest, SummaryFailureAt96PercentRecoversFromArchive) {
  auto s = Make(30000);  // budget: 10000 - system estimate - 4000
  s->SetSessionID("sess-2");
  // At three bytes a token, three of these make 28800 tokens, already 96% of the 30000 window. One
  // alone is more than the recovery budget of under 6000, so none of them can be kept.
  const std::string big(9600 * 3, 'x');  // about 9600 tokens each
  std::vector<provider::Message> old = {Msg(provider::kRoleSystem, "sys"),
                                        Msg(provider::kRoleUser, "first request"),
                                        Msg(provider::kRoleAssistant, big),
                                        Msg(provider::kRoleUser, big),
                                        Msg(provider::kRoleAssistant, big),
                                        Msg(provider::kRoleUser, "go on"),
                                        CallMsg("c1"),
                                        Msg(provider::kRoleTool, "out", "c1"),
                                        Msg(provider::kRoleAssistant, "latest")};
  s->LoadMessages(old);
  const int64_t percent = s->ContextPercent();
  ASSERT_GE(percent, 96);
  prov_->answer = "";

  // The summary fails, yet the check reports success because the recovery that follows it works.
  ASSERT_EQ(s->checkContextSafety(base::Context::Background()), std::nullopt);

  std::vector<std::pair<int, CompactData>> compactEvents;
  for (auto& e : Drain(*s)) {
    if (e.Type == EventCompactionStart || e.Type == EventCompactionEnd) {
      compactEvents.emplace_back(e.Type, *e.As<CompactData>());
    }
  }
  const std::string reason = fmt::format("context at {}%", percent);
  const std::string recovery = reason + std::string(kRecoveryReasonSuffix);
  // The first start and end pair belongs to the failed compaction, the second to the recovery,
  // which checkContextSafety wraps in events itself.
  ASSERT_EQ(compactEvents.size(), 4u);
  EXPECT_EQ(compactEvents[0], std::pair(int(EventCompactionStart), CompactData{.Reason = reason}));
  EXPECT_EQ(compactEvents[1].first, EventCompactionEnd);
  EXPECT_EQ(compactEvents[1].second.Error, "compaction failed: overloaded");
  EXPECT_EQ(compactEvents[2],
            std::pair(int(EventCompactionStart), CompactData{.Reason = recovery}));
  EXPECT_EQ(compactEvents[3],
            std::pair(int(EventCompactionEnd),
                      CompactData{.Reason = recovery, .Summary = std::string(kRecoveredSummary)}));

  // Only the newest user turn fits; the cut lands on it, never between a call and its result.
  auto msgs = s->Messages();
  // System message and note, then old[5] to old[8]: "go on", the call, its result and "latest".
  ASSERT_EQ(msgs.size(), 2u + 4u);
  // Unlike a successful compaction, recovery leaves the system message as it was.
  EXPECT_EQ(msgs[0], old[0]);
  EXPECT_EQ(std::vector(msgs.begin() + 2, msgs.end()), std::vector(old.begin() + 5, old.end()));
  const auto& note = msgs[1];
  ASSERT_TRUE(note.Compaction);
  EXPECT_EQ(note.Compaction->Summary, kRecoveredSummary);
  EXPECT_TRUE(
      note.Content.starts_with("[Context recovery — no semantic summary was available.] Earlier "
                               "messages are preserved at "));
  EXPECT_THAT(note.Content, HasSubstr("Use read_session(id=\"sess-2\", archive=\"" +
                                      note.Compaction->ID + "\", offset=0, limit=5)"));
  EXPECT_THAT(note.Content, HasSubstr("\nOriginal user request (excerpt):\nfirst request"));
  EXPECT_THAT(note.Content, HasSubstr("\nLatest user context (excerpt):\ngo on\n"));

  auto archived = session::ReadCompaction("sess-2", note.Compaction->ID);
  ASSERT_TRUE(archived);
  // Just the first five messages are archived, the system message among them; the four that were
  // kept are not.
  EXPECT_EQ(*archived, std::vector(old.begin(), old.begin() + 5));
}

TEST_F(CompactionTest, RecoveryRefusals) {
  auto s = Make(30000);
  // The session has no id yet, so there is nowhere to write an archive, and recovery refuses
  // instead of dropping messages for good.
  s->LoadMessages({Msg(provider::kRoleSystem, "sys"), Msg(provider::kRoleUser, "hi")});
  EXPECT_EQ(s->recoverContext(base::Context::Background())->Text(),
            "cannot safely recover context without a trajectory archive");
  s->SetSessionID("sess-3");
  s->LoadMessages({Msg(provider::kRoleSystem, "sys")});
  EXPECT_EQ(s->recoverContext(base::Context::Background())->Text(),
            "not enough history to recover context");
  // 40000 bytes come to roughly 13300 tokens, more than the whole budget of 10000 before the
  // reserve is taken off.
  s->LoadMessages(
      {Msg(provider::kRoleSystem, std::string(40000, 's')), Msg(provider::kRoleUser, "hi")});
  EXPECT_EQ(s->recoverContext(base::Context::Background())->Text(),
            "system prompt leaves no room for context recovery");

  // Everything after the system message fits: nothing is kept, all of it is archived.
  s->LoadMessages({Msg(provider::kRoleSystem, "sys"), Msg(provider::kRoleUser, "hi"),
                   Msg(provider::kRoleAssistant, "hello")});
  ASSERT_EQ(s->recoverContext(base::Context::Background()), std::nullopt);
  auto msgs = s->Messages();
  // Keeping everything behind an extra note would make the history longer, so all three messages
  // go to the archive and the system message and note remain.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(session::ReadCompaction("sess-3", msgs[1].Compaction->ID)->size(), 3u);
}

TEST(CompactionText, SplitTitle) {
  struct Case {
    std::string in, title, body;
  };
  // The inputs cover blanks before the prefix, a prefix with nothing after it, text shorter than
  // the prefix, and the wrong letter case. When the prefix is not matched the body comes back
  // untouched, leading blank included.
  for (const auto& c : std::vector<Case>{
           {"SUBSESSION_TITLE: Faster parser\n\nBody\nmore", "Faster parser", "Body\nmore"},
           {"\n\t SUBSESSION_TITLE:  only a title  ", "only a title", ""},
           {"SUBSESSION_TITLE:", "", ""},
           {"SUBSESSION_TITL", "", "SUBSESSION_TITL"},
           {"plain summary", "", "plain summary"},
           {" subsession_title: x\nbody", "", " subsession_title: x\nbody"},
       }) {
    auto [title, body] = splitSubsessionTitle(c.in);
    EXPECT_EQ(title, c.title) << c.in;
    EXPECT_EQ(body, c.body) << c.in;
  }
}

TEST(CompactionText, TargetWordsAndSummaryLimit) {
  // 1000000 gives 75000 and is capped at 10000; 8000 gives 600; 4000 gives 300 and, like 0, is
  // raised to 500.
  for (auto [window, words] : std::vector<std::pair<int64_t, int64_t>>{
           {128000, 9600}, {1000000, 10000}, {8000, 600}, {4000, 500}, {0, 500}}) {
    EXPECT_EQ(CompactionTargetWords(window), words) << window;
  }
  EXPECT_THAT(CompactionInstruction(600), HasSubstr("TARGET LENGTH: approximately 600 words."));

  // 500 words allow 5000 bytes, and a summary of exactly that size is not cut.
  EXPECT_EQ(LimitSummary(std::string(5000, 'a'), 500), std::string(5000, 'a'));
  // A line feed past half the limit is the cut; one before it is not.
  std::string late = std::string(3000, 'a') + "\n" + std::string(3000, 'b');
  // The line feed at byte 3000 lies past the halfway mark of 2500, so the cut falls there and the
  // feed itself is dropped.
  EXPECT_EQ(LimitSummary(late, 500), std::string(3000, 'a') + std::string(kSummaryTruncatedNote));
  std::string early = std::string(1000, 'a') + "\n" + std::string(6000, 'b');
  // Here the feed at byte 1000 is too early, so the cut is at the full 5000. The note comes on top
  // of the limit.
  EXPECT_EQ(LimitSummary(early, 500).size(), 5000 + kSummaryTruncatedNote.size());
}

TEST(CompactionText, RequestCopyCutsOlderToolResults) {
  std::vector<provider::Message> msgs;
  for (int i = 0; i < 7; ++i) msgs.push_back(Msg(provider::kRoleTool, std::string(3000, 'r'), "c"));
  msgs.push_back(Msg(provider::kRoleTool, std::string(3000, 'n')));  // no call id: left alone
  // Seven results have a call id and the five newest stay whole, which leaves indexes 0 and 1 to
  // cut. The last message has no id; if it counted as one of the five, index 2 would be cut too.
  auto out = TruncateForCompaction(msgs);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].Content, std::string(2000, 'r') + std::string(kTrimmedForCompactionNote));
  }
  for (int i = 2; i < 8; ++i) EXPECT_EQ(out[i].Content.size(), 3000u) << i;
}

TEST(CompactionText, CountFileLines) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& body) {
    std::string p = dir.path() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << body;
    return p;
  };
  EXPECT_EQ(countFileLines(write("a", "")), 0);
  EXPECT_EQ(countFileLines(write("b", "x\ny\n")), 2);
  EXPECT_EQ(countFileLines(write("c", "x\ny")), 2);
  // Every byte is a line feed, so empty lines count too, and a reader that works in blocks has to
  // carry its count across them.
  EXPECT_EQ(countFileLines(write("d", std::string(70000, '\n'))), 70000);
  EXPECT_EQ(countFileLines(dir.path() + "/missing"), 0);
}

TEST(CompactionContext, DetachedDeadlineFollowsOnlyCancellation) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto [detached, stop] = detachDeadline(parent, std::chrono::minutes(8));
  EXPECT_FALSE(detached.IsDone());
  cancel();
  EXPECT_TRUE(detached.IsDone());
  stop();

  auto [timed, cancelTimed] =
      base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  // Waits until the parent has really expired, so the detached context is made from one that is
  // already done by its deadline and must still start out live.
  timed.Wait();
  auto [kept, stopKept] = detachDeadline(timed, std::chrono::minutes(8));
  EXPECT_FALSE(kept.IsDone());
  stopKept();
  EXPECT_TRUE(kept.IsDone());
  cancelTimed();
}

}  // namespace
}  // namespace lumect::agent
