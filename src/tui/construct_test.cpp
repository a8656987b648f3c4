/*
 * Tests how the model is built and configured, for local and remote sessions. LocalModelFixture
 * joins New to a real agent session in a temporary home, so saves, the run ledger and the usage
 * totals hit real files there. The remote cases pass a FakeAgentSession to NewRemote and read back
 * the calls it logged, which shows what did or did not reach the agent. Files that construction
 * reads have to be written before the model is built.
 */
#include "tui/construct.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/context/usage_totals.h"
#include "agent/session/session.h"
#include "base/json.h"
#include "config/paths.h"
#include "provider/scripted_provider.h"
#include "runlog/runlog.h"
#include "session/session.h"
#include "tests/support/fake_agent_session.h"
#include "tests/support/temp_home.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tui/composer/prompt_history.h"
#include "tui/composer/slash_suggest.h"
#include "tui/screen/notifications.h"
#include "tui/transcript/items_store.h"

namespace lumect::tui {
namespace {

// Only the name matters: New decides on web support by looking names up in the registry, so Run is
// just a valid filler.
class StubNamedTool : public tools::Tool {
 public:
  explicit StubNamedTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "test tool"; }
  std::string Name() const override { return name_; }
  std::vector<tools::Param> Params() const override { return {}; }
  base::Result<tools::ResultPtr> Run(const base::Context&, tools::Environment&,
                                     const tools::Args&) override {
    return tools::TextOf("ok");
  }

 private:
  std::string name_;
};

// A model over a real agent session in a temporary home, with a provider that answers nothing.
struct LocalModelFixture {
  // Declared first, so it is destroyed last, after the registry. Tests declare the model after the
  // fixture, which keeps the home in place for as long as the model lives.
  testsupport::TempHome home;
  std::shared_ptr<tools::Registry> registry;

  model build(std::shared_ptr<session::Session> sess, std::vector<std::string> toolNames = {}) {
    std::vector<tools::ToolPtr> tools;
    for (auto& n : toolNames) tools.push_back(std::make_shared<StubNamedTool>(n));
    registry = tools::NewRegistry(tools);
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->SetWorkingDir(home.WorkDir());
    provider::Config cfg;
    cfg.Type = "openai";
    // This differs on purpose from the gpt-rec of record(), so a test can tell whether a value
    // came from the config or from the session record.
    cfg.ModelID = "gpt-test";
    // The 64000 given to the provider comes back as the model's contextMaxTokens.
    auto s = agent::NewSession(std::make_shared<provider::ScriptedProvider>("scripted", 64000),
                               registry, env, "system");
    // The profiles are listed out of alphabetical order, so the expected auditor, reviewer order
    // shows the sorting. The two null registries are merely stored by New.
    return New(cfg, s, {{"reviewer", {}}, {"auditor", {}}}, "1.2.3", sess, nullptr, nullptr);
  }

  // The record exists in memory only. Its one message makes needsResumeLoad true, and its cost
  // above zero lets recordUsage count the session.
  std::shared_ptr<session::Session> record() {
    auto s = std::make_shared<session::Session>(session::New("openai", "gpt-rec", home.WorkDir()));
    provider::Message hi;
    hi.Role = std::string(provider::kRoleUser);
    hi.Content = "hi";
    s->Messages = {hi};
    s->TotalCostUSD = 0.75;
    return s;
  }
};

TEST(ConstructTest, ReadyBannerNamesTheFolder) {
  // A trailing slash must not give an empty name, yet the root has to stay "/". The empty folder
  // is the case of a session without an environment.
  struct Case {
    const char* dir;
    const char* shown;
  } cases[] = {
      {"/", "/"}, {"/home/dev/proj/", "proj"}, {"/home/dev/proj", "proj"}, {".", "."}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readyBanner("1.2.3", "gpt-x", c.dir),
              std::string("Lumect v-1.2.3 ready. Serving gpt-x at directory ") + c.shown)
        << c.dir;
  }
}

TEST(ConstructTest, NewComposesTheLocalSession) {
  LocalModelFixture lm;
  auto rec = lm.record();
  // hasLLMSummary needs a summary as well as messages, and record() supplies only the messages.
  rec->Summary = "a summary";
  model m = lm.build(rec);
  ASSERT_TRUE(m.agentDirect);
  // The cast gives both sides the same pointer type, so the test compares the identity of one
  // object seen through two interfaces.
  EXPECT_EQ(m.agentSession.get(), static_cast<agent::AgentSession*>(m.agentDirect.get()));
  EXPECT_EQ(m.agentDirect->SessionID(), rec->ID);
  EXPECT_TRUE(m.agentDirect->Settings().SteeringEvents);
  EXPECT_EQ(m.agentDirect->SubagentProfileNames(),
            (std::vector<std::string>{"auditor", "reviewer"}));
  EXPECT_EQ(m.composer.mention.Profiles, (std::vector<std::string>{"auditor", "reviewer"}));
  // Just the banner: building the model does not look up recovered runs.
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].Text, "Lumect v-1.2.3 ready. Serving gpt-test at directory work");
  EXPECT_TRUE(m.items[0].Done);
  // The record's model wins here, although the banner above names gpt-test from the config.
  EXPECT_EQ(m.modelID, "gpt-rec");
  EXPECT_EQ(m.providerName, "openai");
  EXPECT_EQ(m.workingDir, lm.home.WorkDir());
  EXPECT_EQ(m.sessionCostUSD, 0.75);
  EXPECT_EQ(m.contextMaxTokens, 64000);
  EXPECT_TRUE(m.hasLLMSummary);
  EXPECT_TRUE(m.needsResumeLoad);
  EXPECT_EQ(m.activeTaskGroup, -1);
  EXPECT_EQ(m.deferredNextTurn, -1);
  EXPECT_TRUE(m.agentDirect->CronScheduler());
  EXPECT_EQ(m.SessionID(), rec->ID);

  // Without a record: nothing of it is read.
  LocalModelFixture bare;
  model b = bare.build(nullptr);
  EXPECT_FALSE(b.needsResumeLoad);
  EXPECT_EQ(b.modelID, "");
  EXPECT_EQ(b.SessionID(), "");
  auto [id, err] = b.ForkSession();
  EXPECT_EQ(id, "");
  // A false status is a failure. The check is an ASSERT because error() on the next line may be
  // read only then.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no active session");
}

TEST(ConstructTest, WebFlagFollowsTheRegisteredWebTools) {
  // Either web tool is enough, and the unrelated read_file in the last case does not disturb the
  // result.
  struct Case {
    std::vector<std::string> tools;
    bool web;
  } cases[] = {{{}, false}, {{"web_fetch"}, true}, {{"web_search", "read_file"}, true}};
  for (const auto& c : cases) {
    LocalModelFixture lm;
    model m = lm.build(nullptr, c.tools);
    EXPECT_EQ(m.webEnabled, c.web);
  }
}

TEST(ConstructTest, TheNewestRecoveredRunIsNoticed) {
  LocalModelFixture lm;
  auto rec = lm.record();
  // The runs go under the root of a default Store, the same kind that recoveredRunNotice opens.
  const std::string root = runlog::Store().Root();
  auto writeRun = [&](std::string id, std::string session, int seconds, std::string errorClass) {
    runlog::Run r = runlog::NewRun(session, "t", "openai", "gpt", lm.home.WorkDir());
    r.ID = id;
    // The seconds are offsets from one common base; only their order, 10 to 40, matters to the
    // test.
    r.CreatedAt = base::Time::InUTC(WallTime{} + std::chrono::seconds(1'765'000'000 + seconds));
    r.Status = "interrupted";
    r.Reason = "reason " + id;
    r.ErrorClass = std::move(errorClass);
    testsupport::TempHome::Write(root + "/" + id + "/run.json", base::Marshal(base::ToJson(r)));
  };
  // Of the four runs, run-other is newest but belongs to another session, and run-plain at 30 has
  // no error class, so it is not a recovery. That leaves run-new at 20 ahead of run-old at 10.
  writeRun("run-old", rec->ID, 10, "startup_recovery");
  writeRun("run-new", rec->ID, 20, "ledger_corruption");
  writeRun("run-plain", rec->ID, 30, "");
  writeRun("run-other", "other", 40, "startup_recovery");
  model m = lm.build(rec);
  // Looked up off the loop: the first frame shows the banner alone.
  ASSERT_EQ(m.items.size(), 1u);
  // The second pair of parentheses runs the command directly, in place of the interface loop.
  ui::Msg got = recoveredRunLoader(rec->ID)();
  const auto* notice = got.As<recoveredRunMsg>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->Text, "Recovered run run-new as interrupted (reason run-new)");
  applyRecoveredRun(m, *notice);
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[1].Text, notice->Text);
  EXPECT_EQ(m.items[1].Kind, itemSystem);
  EXPECT_TRUE(m.items[1].Done);
  // A session without recovered runs gets nothing.
  const ui::Msg nothing = recoveredRunLoader("other-session")();
  const auto* none = nothing.As<recoveredRunMsg>();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Text, "");
  applyRecoveredRun(m, *none);
  EXPECT_EQ(m.items.size(), 2u);
}

TEST(ConstructTest, AFailedHistorySaveReachesTheNextCheckpoint) {
  LocalModelFixture lm;
  auto rec = lm.record();
  model m = lm.build(rec);
  // The save hooks are driven the way the session drives them itself.
  auto& s = static_cast<agent::Session&>(*m.agentDirect);
  provider::Message hi;
  hi.Role = std::string(provider::kRoleUser);
  hi.Content = "hello";
  // The text differs from the "hi" already in the record, so the load at the end can show that the
  // hook replaced the messages and did not append to them.
  s.LoadMessages({hi});

  // A file where the sessions folder belongs makes every save fail.
  const std::string dir = config::SessionDir();
  std::filesystem::remove_all(dir);
  testsupport::TempHome::Write(dir, "in the way");
  // This call reports nothing itself: the hook tries to save, fails and keeps the error, which the
  // checkpoint on the next line then returns.
  s.notifyMessagesChanged();
  auto failed = s.checkpoint();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("saving completed action"), std::string::npos);
  // The checkpoint only reports; it does not clear the kept error.
  EXPECT_FALSE(s.checkpoint());

  // Only the blocking file is removed, not replaced by a folder, so the next save must also manage
  // to create the folder. Its success clears the kept error, and the checkpoint passes again.
  std::filesystem::remove(dir);
  s.notifyMessagesChanged();
  EXPECT_TRUE(s.checkpoint());
  auto loaded = session::Store::Default().Load(rec->ID);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->Messages.size(), 1u);
  EXPECT_EQ(loaded->Messages[0].Content, "hello");

  // The loop's own save goes into the same record (a copy of the model shares it).
  model copy = m;
  copy.items.push_back(conversationItem{.Kind = itemUser, .Text = "hello", .Done = true});
  // recordUsage saves the items when this flag is set or when their number differs from the last
  // saved count.
  copy.itemsDirty = true;
  copy.recordUsage();
  loaded = session::Store::Default().Load(rec->ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Messages.size(), 1u);
  // Two items: the banner from New and the user line added to the copy.
  EXPECT_EQ(unmarshalItems(loaded->RawItems.Text()).size(), 2u);
  // The session's cost went into the usage totals.
  auto totals = copy.usageTracker->Snapshot();
  ASSERT_EQ(totals.Daily.size(), 1u);
  // The record's cost of 0.75 is above zero, so recordUsage counts one session under the day.
  EXPECT_EQ(totals.Daily.begin()->second.Sessions, 1);
}

TEST(ConstructTest, SettersOnLocalAndRemoteSessions) {
  LocalModelFixture lm;
  model m = lm.build(nullptr);
  config::ToolsConfig tools;
  // Zero must leave the default depth in place, which the next check reads back; 4 then replaces
  // it.
  tools.MaxDelegateDepth = 0;
  m.SetToolsConfig(tools);
  EXPECT_EQ(m.agentDirect->MaxDelegateDepth(), agent::kDefaultMaxDelegateDepth);
  tools.MaxDelegateDepth = 4;
  m.SetToolsConfig(tools);
  EXPECT_EQ(m.agentDirect->MaxDelegateDepth(), 4);
  m.SetAutoApprove(true);
  m.SetNoIncludeThinking(true, 3);
  EXPECT_TRUE(m.agentDirect->Settings().AutoApprove);
  EXPECT_EQ(m.agentDirect->Settings().ThinkingStaleness, 3);
  m.SetSaveData(true);
  EXPECT_TRUE(m.saveData);
  EXPECT_TRUE(m.agentDirect->Settings().SaveData);

  auto fake = std::make_shared<testsupport::FakeAgentSession>();
  model r = NewRemote(fake, "Remote", "gpt-r", "2.0", "/srv/app", true);
  EXPECT_EQ(r.items[0].Text, "Lumect v-2.0 ready. Serving gpt-r at directory app");
  EXPECT_TRUE(r.webEnabled);
  EXPECT_FALSE(r.agentDirect);
  // tools still carries the depth of 4, so a setter that wrongly got past its guard would have
  // something to send.
  r.SetToolsConfig(tools);
  r.SetAutoApprove(true);
  r.SetSaveData(true);
  EXPECT_TRUE(r.saveData);
  // agentDirect is null, so all three setters stop before reaching the agent. SaveData still
  // changed the model's own flag, because that is set ahead of the guard.
  EXPECT_TRUE(fake->Calls().empty());
  r.SetSubagentProfileNames({"b", "a"});
  EXPECT_EQ(r.composer.mention.Profiles, (std::vector<std::string>{"a", "b"}));
  r.SetVimMode(true);
  EXPECT_EQ(r.composer.vim.mode, vimMode::Normal);
  r.SetVimMode(false);
  EXPECT_EQ(r.composer.vim.mode, vimMode::Insert);
  r.SetNotifyMode(NotifyOff);
  EXPECT_EQ(r.notifier->mode, NotifyOff);

  // The working folder the agent announced wins until it is applied.
  r.pendingDirectory = "/srv/other";
  EXPECT_EQ(r.FinalWorkingDir(), "/srv/other");
  (void)r.applyPendingDirectory();  // its command refreshes the git information
  EXPECT_EQ(r.workingDir, "/srv/other");
  EXPECT_EQ(r.directoryHistory, (std::vector<std::string>{"/srv/app"}));
  EXPECT_EQ(r.items.back().Text, "Working directory: /srv/other");
  ASSERT_EQ(fake->CallsNamed("SetWorkingDir").size(), 1u);
  EXPECT_EQ(fake->CallsNamed("SetWorkingDir")[0].Text, "/srv/other");
  // The folder is now already the working one, so the request is dropped: a null command, an
  // emptied pendingDirectory, and FinalWorkingDir falling back to workingDir.
  r.pendingDirectory = "/srv/other";
  EXPECT_FALSE(r.applyPendingDirectory());
  EXPECT_EQ(r.pendingDirectory, "");
  EXPECT_EQ(r.FinalWorkingDir(), "/srv/other");
}

TEST(ConstructTest, StartupItemsAndComposer) {
  model m =
      NewRemote(std::make_shared<testsupport::FakeAgentSession>(), "p", "gpt", "1.0", "/", false);
  m.pickers.updateNotice = "Update available";
  auto items = m.startupItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Text, "Lumect v-1.0 ready. Serving gpt at directory /");
  EXPECT_FALSE(items[0].Transient);
  // Only the update notice is transient; the banner before it is not.
  EXPECT_TRUE(items[1].Transient);
  EXPECT_TRUE(items[1].Done);

  ui::TextArea ta = newInputTextarea();
  EXPECT_TRUE(ta.Focused());
  EXPECT_EQ(ta.Height(), 1);
  // Two columns, the width shared by the mark on the first row and the indent on later rows.
  EXPECT_EQ(ta.PromptWidth(), 2);
  EXPECT_FALSE(ta.KeyMap.InsertNewline.Matches("enter"));
  EXPECT_TRUE(ta.KeyMap.InsertNewline.Matches("shift+enter"));
  EXPECT_TRUE(ta.KeyMap.WordBackward.Matches("ctrl+left"));
  EXPECT_TRUE(ta.KeyMap.DeleteBeforeCursor.Matches("super+backspace"));
  // LineStart was given a new key list without ctrl+a, while CharacterBackward was never assigned
  // and keeps its default ctrl+b.
  EXPECT_FALSE(ta.KeyMap.LineStart.Matches("ctrl+a"));
  EXPECT_TRUE(ta.KeyMap.CharacterBackward.Matches("ctrl+b"));
}

TEST(ConstructTest, RecordsReadFromTheStateFolder) {
  testsupport::TempHome home;
  const std::string state = config::StateDir();
  // Each slash of the folder turns into a dash, the leading one included, so every folder here
  // maps to one flat file name.
  EXPECT_EQ(promptHistoryPath("/home/dev/app"), state + "/history/-home-dev-app.json");
  // Both files must exist before NewRemote, since initModelCommon loads them while building. The
  // second entry has no timestamp and must still be read.
  testsupport::TempHome::Write(
      promptHistoryPath("/home/dev/app"),
      R"([{"text":"first","timestamp":"2026-12-15T10:00:00Z"},{"text":"second"}])");
  testsupport::TempHome::Write(state + "/slash_usage.json", R"({"counts":{"clear":3,"fork":1}})");
  model m = NewRemote(std::make_shared<testsupport::FakeAgentSession>(), "p", "gpt", "1.0",
                      "/home/dev/app", false);
  ASSERT_EQ(m.composer.promptHist->entries.size(), 2u);
  EXPECT_EQ(m.composer.promptHist->entries[1].Text, "second");
  EXPECT_EQ(m.composer.slashUsage->Counts,
            (std::map<std::string, int64_t>{{"clear", 3}, {"fork", 1}}));
  EXPECT_EQ(m.notifier->directory, "/home/dev/app");
  EXPECT_EQ(m.notifier->mode, NotifyOn);

  // Unreadable files give empty records.
  testsupport::TempHome::Write(promptHistoryPath("/x"), "{");
  testsupport::TempHome::Write(state + "/slash_usage.json", "[");
  model e =
      NewRemote(std::make_shared<testsupport::FakeAgentSession>(), "p", "gpt", "1.0", "/x", false);
  EXPECT_TRUE(e.composer.promptHist->entries.empty());
  // The path is set even though the file could not be parsed, so the empty history still knows
  // which file it belongs to.
  EXPECT_EQ(e.composer.promptHist->path, promptHistoryPath("/x"));
  EXPECT_TRUE(e.composer.slashUsage->Counts.empty());
}

}  // namespace
}  // namespace lumect::tui
