/*
 * These tests drive a Desktop the way the page does, by method name and JSON array through a
 * webview binding, and check what comes back. One group holds the method tables against a fixed
 * list of names and against what the binding really exposes. The others go through the calls by
 * subject: refused arguments, terminals, prompts, queues, usage, settings, the folder chooser and
 * files. Each test makes its Desktop and binds it before the first call, and results are compared
 * as whole records where their exact shape matters to the page. Work that goes on after a call has
 * answered is awaited through recorded events or by reading on until the expected text appears.
 */
#include "gui/methods.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "gui/test_fixture.h"
#include "platform/confinement.h"
#include "tests/support/scoped_env.h"
#include "webview/binding.h"
#include "webview/runtime.h"

namespace lumect::gui::testing {
namespace {

using namespace testsupport::chat;
using ::testing::ElementsAre;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Every method of the bound object, as the page and the program know them.
constexpr std::string_view kAllMethods[] = {
    "NewSession",
    "LoadSession",
    "SelectConversation",
    "GetConversationSelection",
    "GetConversationActivity",
    "ListSessions",
    "GetSessionItems",
    "RenameSession",
    "DeleteSession",
    "StopAndDeleteSession",
    "GetCurrentSession",
    "ForkResponse",
    "ExportSession",
    "ExportResponsePDF",
    "SetWindowFocused",
    "SendPrompt",
    "CancelTurn",
    "GetTurnState",
    "QueuePrompt",
    "TakeQueuedPrompts",
    "GetSlashCompletions",
    "ResolveSlashPrompt",
    "AttachDroppedFiles",
    "GetStartupItems",
    "GetContextUsage",
    "GetProviderInfo",
    "CompactContext",
    "ReadFileForDisplay",
    "SendApproval",
    "RespondApproval",
    "GetApprovalFilePreview",
    "GetApprovalMode",
    "SetUnsafeMode",
    "SendQuestionAnswer",
    "DismissQuestion",
    "GetUIMode",
    "SetUIMode",
    "GetSessionLocation",
    "SetSessionLocation",
    "ChooseSessionFolder",
    "GetWorkingDirectory",
    "ListSessionFolder",
    "OpenSessionFile",
    "OpenConversationPath",
    "GetConnectionState",
    "ListConnections",
    "ConnectLocal",
    "CreateSSHConnection",
    "CreateKubernetesConnection",
    "SwitchConnection",
    "GetSettings",
    "SaveSettings",
    "ShowSettings",
    "GetConfigDocument",
    "SaveConfigDocument",
    "ListModelProviders",
    "ListProviderModels",
    "SelectModel",
    "GetUsage",
    "ListSubagents",
    "GetSubagentItems",
    "GetTrajectoryMap",
    "GetDesktopUpdateStatus",
    "CheckDesktopUpdates",
    "QuitToInstallUpdate",
    "ShowUpdates",
    "GetUpdatePreferences",
    "SaveUpdatePreferences",
    "OpenUpdateSettings",
    "RefreshModelsOnStartup",
    "CreateTerminal",
    "CreateTerminalFrom",
    "ListTerminals",
    "ReadTerminal",
    "WaitReadTerminal",
    "WriteTerminal",
    "ResizeTerminal",
    "RenameTerminal",
    "CloseTerminal",
    "Startup",
    "DomReady",
    "Shutdown",
    "SetStartupInfo",
    "SetSystemPrompt",
};

// The methods whose backend has not landed: every one has.
const std::set<std::string_view> kStillPending;

// Arguments of the right count, and of the right type where the table knows it.
base::Json argsFor(size_t n) {
  // Each element is the text "x", so argsFor(2) gives ["x","x"] and argsFor(0) an empty array. The
  // count is what matters to the caller: it gets the call past the arity check.
  base::Json a = base::Json::array();
  for (size_t i = 0; i < n; ++i) a.push_back("x");
  return a;
}

// Adds one binding to the desktop fixture. GoogleTest builds a new fixture object for each test,
// so no bound method carries over from one test to the next.
class MethodsTest : public DesktopTest {
 protected:
  // Looks the method up by name, as the page would, so a refusal by the binding and a failure
  // inside the handler both come back as the same kind of error result. The default empty array
  // suits methods of arity 0.
  base::Result<base::Json> Call(std::string_view name, base::Json args = base::Json::array()) {
    return binding_.Call(name, args);
  }
  // Binding has to come before any Call, since the names are filled in by Bind. Several tests drop
  // the returned pointer and go on calling through binding_, so the bound desktop must stay usable
  // without the caller's own reference.
  std::shared_ptr<Desktop> MakeBound(std::shared_ptr<webview::Runtime> window = nullptr) {
    auto d = Make(std::move(window));
    d->Bind(binding_);
    return d;
  }
  // A member of the derived class, so it is destroyed before the members of DesktopTest.
  webview::Binding binding_;
};

// Counts entries and distinct names separately, because the set alone would hide a duplicate. A
// name listed in two tables would give 85 entries but still 84 names. A new method therefore needs
// its table entry, its line in kAllMethods and both counts raised together.
TEST_F(MethodsTest, EveryMethodIsInTheTableAndOnlyThePagesAreBound) {
  MakeBound();
  std::set<std::string_view> table;
  size_t entries = 0;
  for (const auto& m : BuiltMethods()) table.insert(m.name), ++entries;
  for (const auto& m : PendingMethods()) table.insert(m.name), ++entries;
  for (auto name : ProgramOnlyMethods()) table.insert(name), ++entries;
  EXPECT_EQ(entries, 84u);
  EXPECT_EQ(table, std::set<std::string_view>(std::begin(kAllMethods), std::end(kAllMethods)));
  EXPECT_EQ(table.size(), 84u);

  // The begin and the end come from two separate calls, which form one range only while both spans
  // view the same array.
  std::set<std::string_view> programOnly(ProgramOnlyMethods().begin(), ProgramOnlyMethods().end());
  // CompactContext sits among the page's names in kAllMethods but belongs to the program here, so
  // the page cannot call it by name.
  EXPECT_EQ(programOnly,
            (std::set<std::string_view>{"Startup", "DomReady", "Shutdown", "SetStartupInfo",
                                        "SetSystemPrompt", "CompactContext"}));
  for (auto name : kAllMethods) {
    // Checks both directions: the 6 program-only names must be absent from the binding and the
    // other 78 present. A handler that is in the table but was not bound fails here with its name.
    EXPECT_EQ(binding_.Has(name), !programOnly.contains(name)) << name;
  }
}

// kStillPending is empty, so PendingMethods must be empty too and the loop body does not run at
// present. If a method is put back among the pending ones, its answer is checked here and its name
// has to be added to kStillPending.
TEST_F(MethodsTest, MethodsWithoutTheirBackendSayNotAvailableYet) {
  MakeBound();
  std::set<std::string_view> pending;
  for (const auto& m : PendingMethods()) {
    pending.insert(m.name);
    // The argument count must match, or the arity error would come back in place of
    // kNotAvailableYet.
    auto r = Call(m.name, argsFor(m.arity));
    ASSERT_FALSE(r) << m.name;
    EXPECT_EQ(r.error().Text(), kNotAvailableYet) << m.name;
  }
  EXPECT_EQ(pending, kStillPending);
}

TEST_F(MethodsTest, WrongArgumentsFailWithTheirReason) {
  MakeBound();
  // One refused call and the exact text it must give. The page receives these texts, so a changed
  // wording has to be changed here as well.
  struct Case {
    std::string_view method;
    base::Json args;
    std::string_view error;
  };
  // The cases follow the order of the checks: the count first, then the type of each argument,
  // then its value. Argument numbers in the messages start at 1. The number 1e12 passes as whole
  // although it is far beyond a 32-bit int, so the size limit must be applied before any
  // narrowing. No terminal called "id" exists, yet "%" is reported as invalid input, which shows
  // that the Base64 text is checked before the terminal is looked up.
  const Case cases[] = {
      {"SendPrompt", base::Json::array(), "SendPrompt takes 1 argument, got 0"},
      {"SendPrompt", base::Json::array({"a", "b"}), "SendPrompt takes 1 argument, got 2"},
      {"NewSession", base::Json::array({1}), "NewSession takes 0 arguments, got 1"},
      {"RenameSession", base::Json::array({"id"}), "RenameSession takes 2 arguments, got 1"},
      {"SendPrompt", base::Json::array({7}), "argument 1 must be a text"},
      {"RenameSession", base::Json::array({"id", nullptr}), "argument 2 must be a text"},
      {"SetWindowFocused", base::Json::array({"yes"}), "argument 1 must be true or false"},
      {"SaveUpdatePreferences", base::Json::array({true}),
       "argument 1 must be the update preferences"},
      {"SaveSettings", base::Json::array({"dark"}), "argument 1 must be the settings"},
      {"ForkResponse", base::Json::array({"id", -1, "text"}),
       "argument 2 must be a whole number of at least 0"},
      {"ForkResponse", base::Json::array({"id", 0.5, "text"}),
       "argument 2 must be a whole number of at least 0"},
      {"ExportResponsePDF", base::Json::array({"<p>", "wide"}), "argument 2 must be a number"},
      // The count is checked before the method runs.
      {"CreateTerminal", base::Json::array({80}), "CreateTerminal takes 2 arguments, got 1"},
      {"CreateTerminal", base::Json::array({80, "24"}), "argument 2 must be a whole number"},
      {"ResizeTerminal", base::Json::array({"id", 80.5, 24}), "argument 2 must be a whole number"},
      {"CreateTerminal", base::Json::array({1e12, 24}),
       "terminal size must be 2\u20131000 columns and 1\u2013500 rows"},
      {"WriteTerminal", base::Json::array({"id", "%"}), "invalid terminal input"},
      {"WaitReadTerminal", base::Json::array({"NOSUCHTERMINAL"}), "terminal is closed"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    // Stops at the first call that succeeds, since there would be no error to read on the next
    // line. The dumped arguments tell apart cases that share a method.
    ASSERT_FALSE(r) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().Text(), c.error) << c.method << " " << c.args.dump();
  }
}

// Reads a terminal through the binding until its output holds the marker (10 s at most).
std::string ReadTerminalUntil(webview::Binding& b, const std::string& id, std::string_view marker) {
  // The output gathers over all reads and the marker is sought in the whole of it, because a read
  // may end in the middle: "h" and then "i\r\n" still match "hi\r\n".
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline is looked at only between reads, so the time spent waiting inside one call can
  // carry the loop past it.
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto r = b.Call("WaitReadTerminal", base::Json::array({id}));
    // A failed read, such as one from a closed terminal, ends the loop with what was gathered so
    // far. The caller's own search for the marker then decides whether the test fails.
    if (!r) break;
    EXPECT_EQ(r->size(), 2u);
    // Terminal output travels as Base64 because it is raw bytes that need not be valid JSON text.
    // Data that does not decode adds nothing.
    out += base::Base64Decode((*r)["data"].get<std::string>()).value_or("");
    // Tested after the append, so output that arrives together with the exit is kept.
    if ((*r)["exited"].get<bool>()) break;
  }
  return out;
}

// Follows two terminals through their whole life: creation, input, renaming, resizing, a second
// one made from the first, closing, and the end of the window.
TEST_F(MethodsTest, TerminalsStartWhereTheConversationWorksAndStopWithTheWindow) {
  // Fixes the shell before any terminal starts, so the result does not depend on the login shell
  // of whoever runs the test.
  testsupport::ScopedEnv shell("SHELL", "/bin/bash");
  auto d = MakeBound();
  auto made = Call("CreateTerminal", base::Json::array({80, 24}));
  ASSERT_TRUE(made) << made.error().Text();
  const std::string id = (*made)["id"];
  // Compares the whole record, so an added or missing field fails as well as a wrong value.
  EXPECT_EQ(
      *made,
      (base::Json{
          {"id", id}, {"name", "Terminal 1"}, {"directory", home_.WorkDir()}, {"sandbox", false}}));
  // The terminal echoes the typed line, which contains h''i and not hi. Finding "hi" followed by a
  // line end therefore proves that the shell ran the command. The marker ends in \r\n because the
  // terminal turns the newline of the output into that pair.
  ASSERT_TRUE(Call("WriteTerminal", base::Json::array({id, base::Base64Encode("echo h''i\n")})));
  EXPECT_NE(ReadTerminalUntil(binding_, id, "hi\r\n").find("hi\r\n"), std::string::npos);

  // The blanks around the name are trimmed: " Build " is listed below as "Build".
  ASSERT_TRUE(Call("RenameTerminal", base::Json::array({id, " Build "})));
  ASSERT_TRUE(Call("ResizeTerminal", base::Json::array({id, 100, 30})));
  auto split = Call("CreateTerminalFrom", base::Json::array({id, 100, 30}));
  ASSERT_TRUE(split) << split.error().Text();
  // The numbering goes on to 2 although the first terminal is no longer called "Terminal 1".
  EXPECT_EQ((*split)["name"], "Terminal 2");
  auto listed = Call("ListTerminals");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["name"], "Build");
  // Closing answers null on success, and the list shrinks to the one made from it, which must stay
  // readable after its source is gone.
  EXPECT_EQ(*Call("CloseTerminal", base::Json::array({id})), nullptr);
  EXPECT_EQ(Call("ListTerminals")->size(), 1u);
  auto read = Call("ReadTerminal", base::Json::array({(*split)["id"]}));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->contains("data") && read->contains("exited"));

  // Terminals belong to the window: a new conversation leaves them, the window's end stops them.
  ASSERT_TRUE(Call("NewSession"));
  EXPECT_EQ(Call("ListTerminals")->size(), 1u);
  // Called on the object itself because Shutdown is a program-only method with no bound name.
  // Afterwards the bound methods still answer: the list is empty, and a new terminal is refused
  // with a reason.
  d->Shutdown(nullptr);
  EXPECT_EQ(*Call("ListTerminals"), base::Json::array());
  EXPECT_EQ(Call("CreateTerminal", base::Json::array({80, 24})).error().Text(),
            "terminals are shutting down");
}

// The conversation keeps a path that no longer exists, and the terminal must still start, in the
// home folder instead of failing.
TEST_F(MethodsTest, ATerminalOfAConversationWhoseFolderIsGoneStartsAtHome) {
  testsupport::ScopedEnv shell("SHELL", "/bin/bash");
  const std::string gone = home_.WorkDir() + "/gone";
  std::filesystem::create_directory(gone);
  MakeBound();
  // The folder has to exist while it is set as the location and is removed only afterwards, so it
  // is the start of the terminal that meets the missing path.
  ASSERT_TRUE(Call("SetSessionLocation", base::Json::array({false, gone})));
  std::filesystem::remove(gone);
  auto made = Call("CreateTerminal", base::Json::array({80, 24}));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((*made)["directory"], home_.Home());
}

// Checks the sandbox from two sides: the record the page gets, and what a shell inside the
// terminal sees as its home.
TEST_F(MethodsTest, ASandboxedConversationsTerminalIsConfinedToItsSandbox) {
  testsupport::ScopedEnv shell("SHELL", "/bin/bash");
  // Replaces the platform's confinement for the length of the test and is in place before the
  // desktop is made, so the test does not depend on what the machine supports.
  platform::ScopedConfinement fake(std::make_shared<platform::FakeConfinement>());
  auto d = MakeBound();
  ASSERT_TRUE(Call("SetSessionLocation", base::Json::array({true, ""})));
  auto made = Call("CreateTerminal", base::Json::array({80, 24}));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((*made)["sandbox"], true);
  // The sandbox folder is not known beforehand. It is read from the terminal's record and must
  // equal the location of the current conversation.
  const std::string root = (*made)["directory"];
  EXPECT_EQ(root, d->current()->GetSessionLocation().Path);
  // The echoed input shows $HOME unexpanded, so "H=" followed by the real path can only come from
  // the shell's output. The dot marks the end of the path: without it a longer path that begins
  // with the same root would match too.
  ASSERT_TRUE(Call("WriteTerminal",
                   base::Json::array({(*made)["id"], base::Base64Encode("echo H=$HOME.\n")})));
  const std::string out = ReadTerminalUntil(binding_, (*made)["id"], "H=" + root + ".");
  EXPECT_NE(out.find("H=" + root + "."), std::string::npos) << out;
}

// Takes one prompt from the binding to the scripted chat server and back, then reads the result
// through the methods the page would use.
TEST_F(MethodsTest, APromptThroughTheBindingRunsInTheSelectedConversation) {
  server_.On("POST", kChatPath, [](const RecordedRequest&) {
    return TextAnswer({"Hi ", "there"});
  });
  auto d = MakeBound();
  // Remembered so that NewSession can be shown to select another conversation while the first
  // stays open, which makes the count 2.
  const std::string first = d->GetConversationSelection().at("key");
  ASSERT_TRUE(Call("NewSession"));
  auto selection = Call("GetConversationSelection");
  ASSERT_TRUE(selection);
  EXPECT_NE((*selection)["key"], first);
  EXPECT_EQ((*selection)["id"], "");
  EXPECT_EQ(d->ConversationCount(), 2u);

  auto greeting = Call("GetStartupItems");
  ASSERT_TRUE(greeting);
  ASSERT_TRUE(greeting->is_array());
  ASSERT_FALSE(greeting->empty());
  EXPECT_TRUE((*greeting)[0].contains("kind"));

  auto sent = Call("SendPrompt", base::Json::array({"hello"}));
  ASSERT_TRUE(sent) << sent.error().Text();
  // SendPrompt answers null and not the reply. The turn reports its progress through events, so
  // the checks below must wait for "agent:done" before they read the state.
  EXPECT_EQ(*sent, nullptr);
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  auto created = rec_->WaitFor("session:created");
  ASSERT_TRUE(created);

  auto current = Call("GetCurrentSession");
  ASSERT_TRUE(current);
  // The event and the method must name the same session, because the page can learn the id from
  // either.
  EXPECT_EQ(*current, created->value["id"]);
  auto state = Call("GetTurnState");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["busy"], false);
  EXPECT_TRUE(state->contains("transitioning") && state->contains("canCancel"));
  auto usage = Call("GetContextUsage");
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->contains("used") && usage->contains("max") && usage->contains("estimated"));
  auto items = Call("GetSessionItems", base::Json::array({created->value["id"]}));
  ASSERT_TRUE(items);
  // Two items are stored, the prompt and the answer. The answer came in the pieces "Hi " and
  // "there" and is kept as one text, "Hi there".
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1]["text"], "Hi there");
  auto folder = Call("GetWorkingDirectory");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home_.WorkDir());
}

// Queued prompts belong to the conversation that was selected when they were queued, so the test
// switches away and back to see that they neither leak nor get lost.
TEST_F(MethodsTest, QueueAndSlashCommandsAnswerForTheSelectedConversation) {
  auto d = MakeBound();
  const std::string first = d->GetConversationSelection().at("key");
  ASSERT_TRUE(Call("QueuePrompt", base::Json::array({"  keep me "})));
  ASSERT_TRUE(Call("NewSession"));
  auto other = Call("TakeQueuedPrompts");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, base::Json::array());
  ASSERT_TRUE(Call("SelectConversation", base::Json::array({first})));
  auto taken = Call("TakeQueuedPrompts");
  ASSERT_TRUE(taken);
  // The text comes back with its blanks untouched, unlike the names of terminals and sessions,
  // which are trimmed.
  EXPECT_EQ(*taken, base::Json::array({"  keep me "}));

  auto list = Call("GetSlashCompletions");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_TRUE(list->is_array());
  // Searched by name so that the test does not depend on the order of the list or on which other
  // commands are in it.
  auto help = std::find_if(list->begin(), list->end(),
                           [](const base::Json& e) { return e["name"] == "help"; });
  ASSERT_NE(help, list->end());
  EXPECT_EQ(*help, (base::Json{{"name", "help"},
                               {"description", "Show available commands"},
                               {"skill", false},
                               {"profile", false}}));
  // A known command that the desktop cannot run fails with a reason instead of being sent as a
  // prompt. Text without a slash comes back unchanged.
  auto refused = Call("ResolveSlashPrompt", base::Json::array({"/trace"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "/trace is not yet available in the desktop app");
  auto plain = Call("ResolveSlashPrompt", base::Json::array({"just words"}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "just words");
}

TEST_F(MethodsTest, UsageAndUpdatePreferencesKeepTheirRecordShapes) {
  // Stored before the desktop is made, so that usage has exactly one session on one day to count.
  StoreRecord("usage-one", "count me");
  MakeBound();
  auto usage = Call("GetUsage");
  ASSERT_TRUE(usage) << usage.error().Text();
  ASSERT_EQ(usage->size(), 1u);
  const auto& day = (*usage)[0];
  EXPECT_TRUE(day["date"].is_string());
  EXPECT_EQ(day["sessions"], 1);
  EXPECT_TRUE(day["tokens"].is_number_unsigned());
  EXPECT_EQ(day["estimated"], true);

  auto prefs = Call("GetUpdatePreferences");
  ASSERT_TRUE(prefs) << prefs.error().Text();
  // With nothing saved yet, both preferences are on. Only "enabled" is switched off below, so the
  // later read shows the saved value and not the default.
  EXPECT_EQ(*prefs, (base::Json{{"enabled", true}, {"async", true}}));
  ASSERT_TRUE(Call("SaveUpdatePreferences",
                   base::Json::array({base::Json{{"enabled", false}, {"async", true}}})));
  auto saved = Call("GetUpdatePreferences");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["enabled"], false);
}

TEST_F(MethodsTest, ApprovalModeAndConfigDocumentKeepTheirRecordShapes) {
  MakeBound();
  ASSERT_TRUE(Call("SetUnsafeMode", base::Json::array({true})));
  auto mode = Call("GetApprovalMode");
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_EQ(*mode, (base::Json{{"unsafe", true}, {"remote", false}}));
  // No approval is waiting, so an id the desktop does not know gets the same answer as a request
  // that has since changed.
  auto preview = Call("GetApprovalFilePreview", base::Json::array({"call_0"}));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().Text(), "approval request has changed");

  auto doc = Call("GetConfigDocument");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, (base::Json{{"text", ""}, {"path", home_.ConfigDir() + "/config.yaml"}}));
  // The second argument becomes the document's text, as the next read shows.
  ASSERT_TRUE(Call("SaveConfigDocument", base::Json::array({"", "style: plain\n"})));
  doc = Call("GetConfigDocument");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["text"], "style: plain\n");
}

TEST_F(MethodsTest, RenamesAndSettingsRequestsReachThePage) {
  StoreRecord("stored-one", "old");
  MakeBound();
  // Drops the events recorded while the desktop was being made, so that the exact list of names
  // below holds only what these calls emit.
  rec_->Clear();
  // Not open in any conversation, and still announced.
  ASSERT_TRUE(Call("RenameSession", base::Json::array({"stored-one", "  New name  "})));
  // An id that climbs out of the session folder is refused and must not announce anything: four
  // calls are made, but only three events are expected.
  auto refused = Call("RenameSession", base::Json::array({"../x", "Name"}));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(Call("OpenUpdateSettings"));
  ASSERT_TRUE(Call("ShowSettings"));
  EXPECT_THAT(Names(), ElementsAre("session:renamed", "settings:updates", "settings:open"));
  auto events = rec_->Events();
  // The event carries the trimmed title, "New name" for "  New name  ", so the page shows the same
  // text as the stored session listed below.
  EXPECT_EQ(events[0].value, (base::Json{{"id", "stored-one"}, {"title", "New name"}}));
  EXPECT_EQ(events[1].value, nullptr);
  EXPECT_EQ(events[2].value, nullptr);
  auto listed = Call("ListSessions");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["title"], "New name");
}

// A window whose folder chooser answers a set path and records its title.
class ChooserWindow final : public webview::Runtime {
 public:
  explicit ChooserWindow(std::string answer) : answer_(std::move(answer)) {}
  void EventsEmit(std::string, base::Json) override {}
  base::Status BrowserOpenURL(std::string) override { return base::Ok(); }
  bool ClipboardSetText(std::string) override { return false; }
  // Answers at once without showing anything, so the test needs no display and no user.
  base::Result<std::string> OpenDirectoryDialog(webview::DialogOptions options) override {
    title = options.title;
    return answer_;
  }
  base::Result<std::string> SaveFileDialog(webview::DialogOptions) override { return ""; }
  void WindowShow() override {}
  void WindowUnminimise() override {}
  void Quit() override {}
  std::string title;

 private:
  std::string answer_;
};

// Runs twice, with a path and with the empty answer of a cancelled dialog. Both are successes:
// cancelling is not an error, and the page tells it by the empty text.
TEST_F(MethodsTest, TheFolderChooserAnswersThePathOrNothingWhenCancelled) {
  for (std::string answer : {"/somewhere/else", ""}) {
    auto window = std::make_shared<ChooserWindow>(answer);
    auto d = MakeBound(window);
    const auto before = d->current()->GetWorkingDirectory();
    auto chosen = Call("ChooseSessionFolder");
    ASSERT_TRUE(chosen) << chosen.error().Text();
    EXPECT_EQ(*chosen, answer);
    EXPECT_EQ(window->title, "Choose conversation folder");
    // Choosing only answers the path. The conversation keeps its working folder in both rounds.
    EXPECT_EQ(d->current()->GetWorkingDirectory(), before);
    // The next round makes its own desktop, so the first one is shut down, the fixture lets go of
    // it, and a fresh binding takes the place of the one whose methods belong to it.
    d->Shutdown(nullptr);
    desk_.reset();
    binding_ = webview::Binding();
  }
}

TEST_F(MethodsTest, TheFilesOfTheSelectedConversationKeepTheirShapes) {
  MakeBound();
  const std::string work = home_.WorkDir();
  testsupport::TempHome::Write(work + "/note.txt", "x");
  auto listing = Call("ListSessionFolder", base::Json::array({"", ""}));
  ASSERT_TRUE(listing) << listing.error().Text();
  // The root is part of the answer, so the page can hand it back when it opens a file from this
  // listing. Paths and names are given relative to it.
  EXPECT_EQ(*listing, (base::Json{{"root", work},
                                  {"path", ""},
                                  {"entries", base::Json::array({base::Json{
                                                  {"name", "note.txt"}, {"directory", false}}})},
                                  {"truncated", false}}));
  // The first argument is the root the page believes it is looking at. It differs from the
  // conversation's folder, so the call is refused before the name could be taken to mean a file in
  // another place.
  auto moved = Call("OpenSessionFile", base::Json::array({"/elsewhere", "note.txt"}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "session location changed; refresh the folder viewer");
  // Outside a sandbox the dropped files are named where they are.
  auto attached = Call("AttachDroppedFiles", base::Json::array({base::Json::array({work})}));
  ASSERT_TRUE(attached) << attached.error().Text();
  EXPECT_EQ(*attached, base::Json::array({work}));
  auto exported = Call("ExportSession", base::Json::array({"md"}));
  ASSERT_TRUE(exported) << exported.error().Text();
  ASSERT_TRUE(exported->is_string());
  // Only the start of the path is compared, since the rest of the file name is chosen by the
  // export.
  EXPECT_TRUE(exported->get<std::string>().starts_with(work + "/session-"));
}

}  // namespace
}  // namespace lumect::gui::testing
