/*
 * Exercises forking a conversation at a response, deleting one that may still be working, and
 * exporting a response as PDF. The cut of the history is tested on plain message lists; the other
 * tests drive a Desktop made by the fixture, with stored sessions, a scripted chat server and
 * recorded page events. Deadline tests swap in a fake clock and a tool that ignores cancellation,
 * so the test decides when time passes and when the work ends. Fake windows and exporters stand at
 * both ends of the PDF path.
 */
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/trash.h"
#include "gui/desktop.h"
#include "gui/test_fixture.h"
#include "webview/runtime.h"

namespace lumect::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport::chat;
using ::testing::Contains;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Reads in binary, so that two results can be compared byte for byte. A file that cannot be opened
// reads as an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls in real time, 2000 times 10 ms or about 20 seconds at most, whatever a fake clock shows.
// The condition runs on the calling thread.
bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 2000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

provider::Message msg(std::string_view role, std::string content,
                      std::vector<std::string> calls = {}) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  // Without calls ToolCalls stays unset instead of becoming an empty list, because the tests tell
  // the two apart with has_value().
  if (!calls.empty()) {
    m.ToolCalls.emplace();
    for (auto& id : calls) m.ToolCalls->push_back({.ID = id, .Name = "shell", .Args = "{}"});
  }
  return m;
}

provider::Message toolResult(std::string id) {
  // The id set below pairs this result with the assistant message's call of the same id.
  provider::Message m = msg(provider::kRoleTool, "ok");
  m.ToolCallID = std::move(id);
  return m;
}

// A planning conversation: a silent tool call, a response that ends in a tool call, a second
// prompt and its answer.
std::vector<provider::Message> planning() {
  // Responses are counted over assistant messages with text: index 1 has none, so index 3 is
  // response 0 and index 6 is response 1.
  return {msg(provider::kRoleUser, "plan it"),
          msg(provider::kRoleAssistant, "", {"c0"}),
          toolResult("c0"),
          msg(provider::kRoleAssistant, "Here is the plan", {"c1"}),
          toolResult("c1"),
          msg(provider::kRoleUser, "shorter"),
          msg(provider::kRoleAssistant, "Short plan")};
}

std::string trashed(const std::string& id) {
  return desktop::TrashDir() + "/files/" + id + ".json";
}

// --- responsePrefix ------------------------------------------------------------------------

TEST(ResponsePrefixTest, CutsAtTheNumberedCompletedResponse) {
  auto history = planning();
  // The marker has the user role but carries a Compaction, which keeps it out of the turn count.
  // Inserted at index 5, it moves "shorter" to 6 and "Short plan" to 7.
  provider::Message marker = msg(provider::kRoleUser, "summary of before");
  marker.Compaction = provider::Compaction{.ID = "", .Summary = "before", .ContentLength = 17};
  history.insert(history.begin() + 5, marker);

  struct Case {
    size_t response;
    std::string text;
    std::string error;  // empty: kept
    size_t kept = 0;
    int64_t turns = 0;
  };
  // Response 0 sits at index 3, so 4 messages are kept with the one prompt before it. Response 1
  // sits at index 7, so 8 are kept, with the prompts at 0 and 6 as its 2 turns. Response 2 does
  // not exist, so the search runs off the end and its text is never compared.
  const Case cases[] = {
      // The empty assistant message with only a tool call is not a response.
      {0, "Here is the plan", "", 4, 1},
      // The compaction marker is no turn of its own.
      {1, "Short plan", "", 8, 2},
      {1, "Short plan, edited", std::string(kResponseChangedRefusal)},
      {0, "Short plan", std::string(kResponseChangedRefusal)},
      {2, "", std::string(kResponseNotSavedRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    auto r = responsePrefix(history, c.response, c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Messages.size(), c.kept);
    EXPECT_EQ(r->Turns, c.turns);
    EXPECT_EQ(r->Messages.back().Content, c.text);
    // The result of call c1 lies behind the cut, so a kept call would be left without its answer.
    EXPECT_FALSE(r->Messages.back().ToolCalls.has_value());
    // Only the last message loses its calls.
    EXPECT_TRUE(r->Messages[1].ToolCalls.has_value());
  }
  // The prefix is a copy: stripping the calls from its last message must not reach the history it
  // was cut from.
  EXPECT_TRUE(history[3].ToolCalls.has_value());
}

class ResponseActionsTest : public DesktopTest {
 protected:
  // A stored conversation of the mode's suffix with these messages and summary.
  void StoreMessages(const std::string& id, const std::string& suffix, const std::string& summary,
                     std::vector<provider::Message> messages) {
    auto rec = session::New("openai", "m", home_.WorkDir());
    // A fixed id replaces the generated one, so that tests can load the session and find its file
    // by name.
    rec.ID = id;
    rec.Summary = summary;
    rec.SetMessages(messages);
    auto st = session::Store::Default().SaveWithSuffix(rec, suffix);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Takes effect only in tests that hand it to SetClock.
  base::FakeClock clock_;
};

// --- fork ----------------------------------------------------------------------------------

TEST_F(ResponseActionsTest, AForkStoresTheConversationUpToTheResponseAndOpensIt) {
  auto d = Make();
  ASSERT_TRUE(d->SetUIMode("office"));
  // The padding around the summary shows that it is trimmed before " (fork)" is added.
  StoreMessages("0ff1ce01", "-office", "  Plan the trip  ", planning());
  ASSERT_TRUE(d->LoadSession("0ff1ce01"));
  auto source = d->current();
  // Switched on here so that the fork can be seen to take the approval mode over from its source.
  ASSERT_TRUE(source->SetUnsafeMode(true));
  const std::string sourceFile =
      session::Store::Default().FilePathWithSuffix("0ff1ce01", "-office");
  // Read after loading and after the mode change, so a later difference could come only from the
  // fork.
  const std::string before = fileText(sourceFile);
  const size_t open = d->ConversationCount();

  // Refused before anything is stored or opened.
  struct Refusal {
    std::string id;
    size_t response;
    std::string text;
    std::string_view error;
  };
  // Each refusal stops at a different check: the id is not the selected one, the text differs by
  // one character, and a third response does not exist in a history with two.
  const Refusal refusals[] = {
      {"someother", 0, "Here is the plan", kSelectionChangedRefusal},
      {"0ff1ce01", 0, "Here is the plan!", kResponseChangedRefusal},
      {"0ff1ce01", 2, "later", kResponseNotSavedRefusal},
  };
  for (const auto& r : refusals) {
    auto st = d->ForkResponse(r.id, r.response, r.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), r.error);
  }
  EXPECT_EQ(d->ConversationCount(), open);
  EXPECT_EQ(d->current(), source);

  // Drops the events of the first load, so that the last session:loaded below belongs to the fork.
  rec_->Clear();
  ASSERT_TRUE(d->ForkResponse("0ff1ce01", 0, "Here is the plan"));
  EXPECT_EQ(d->ConversationCount(), open + 1);
  auto fork = d->current();
  ASSERT_NE(fork, source);
  const std::string forkID = d->GetConversationSelection().at("id");
  ASSERT_FALSE(forkID.empty());
  EXPECT_NE(forkID, "0ff1ce01");
  EXPECT_TRUE(fork->GetApprovalMode().Unsafe);
  EXPECT_EQ(fork->GetUIMode(), "office");

  auto stored = session::Store::Default().LoadWithSuffix(forkID, "-office");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Summary, "Plan the trip (fork)");
  EXPECT_EQ(stored->ForkedFrom, "0ff1ce01");
  // Only "plan it" precedes the response, so the fork reaches through turn 1.
  EXPECT_EQ(stored->ForkedThroughTurn, 1);
  EXPECT_EQ(stored->Directory, home_.WorkDir());
  // The agent's history: its system message, then the conversation through the response.
  ASSERT_EQ(stored->Messages.size(), 5u);
  EXPECT_EQ(stored->Messages.front().Role, provider::kRoleSystem);
  // Indexes 0 to 3 of planning() make four messages, and the system message in front makes five.
  EXPECT_EQ(stored->Messages.back().Content, "Here is the plan");
  EXPECT_FALSE(stored->Messages.back().ToolCalls.has_value());
  // The fork was saved under the source's suffix, so no file may exist under the plain name.
  EXPECT_FALSE(fs::exists(session::Store::Default().FilePathWithSuffix(forkID, "")));

  // The page switched to the fork and shows it.
  auto loaded = rec_->Named("session:loaded");
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back().value["id"], forkID);
  EXPECT_EQ(loaded.back().value["items"].back()["text"], "Here is the plan");
  // The source is untouched.
  EXPECT_EQ(fileText(sourceFile), before);
}

TEST_F(ResponseActionsTest, AForkOfASessionWithoutSummaryIsCalledForkedSession) {
  auto d = Make();
  // A summary of blanks is empty once trimmed, which selects the fixed name.
  StoreMessages("5e551001", "", "   ", planning());
  ASSERT_TRUE(d->LoadSession("5e551001"));
  ASSERT_TRUE(d->ForkResponse("5e551001", 1, "Short plan"));
  const std::string forkID = d->GetConversationSelection().at("id");
  auto stored = session::Store::Default().LoadWithSuffix(forkID, "");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Summary, "Forked session");
  // Response 1 follows both prompts, hence turn 2.
  EXPECT_EQ(stored->ForkedThroughTurn, 2);
  EXPECT_FALSE(d->current()->GetApprovalMode().Unsafe);
}

// --- stop-and-delete -------------------------------------------------------------------------

TEST_F(ResponseActionsTest, StopAndDeleteOfAnIdleOrClosedConversationDeletesAtOnce) {
  StoreMessages("c105ed01", "", "closed", planning());
  StoreMessages("1d1e0001", "", "idle", planning());
  auto d = Make();
  // Only this one is opened; "c105ed01" stays in the store, which sends its deletion down the path
  // without a conversation to stop.
  ASSERT_TRUE(d->LoadSession("1d1e0001"));
  auto idle = d->current();
  const size_t open = d->ConversationCount();

  // Not open: as DeleteSession would.
  rec_->Clear();
  ASSERT_TRUE(d->StopAndDeleteSession("c105ed01"));
  EXPECT_EQ(rec_->Named("session:deleted").at(0).value, (base::Json{{"id", "c105ed01"}}));
  EXPECT_EQ(d->ConversationCount(), open);
  EXPECT_EQ(d->current(), idle);

  // Open and idle: gone, and a new empty conversation takes its place.
  ASSERT_TRUE(d->StopAndDeleteSession("1d1e0001"));
  // The count stays the same because one conversation left and an empty one replaced it.
  EXPECT_EQ(d->ConversationCount(), open);
  EXPECT_NE(d->current(), idle);
  // The replacement has not been stored yet, so its id is empty.
  EXPECT_EQ(d->GetConversationSelection().at("id"), "");
  // The test's own pointer keeps the removed conversation alive, so its state can still be read:
  // no agent session, and the stop begun for the deletion has ended.
  EXPECT_FALSE(idle->AgentSessionHandle());
  EXPECT_FALSE(idle->GetTurnState().Transitioning);
  for (const char* id : {"c105ed01", "1d1e0001"}) {
    EXPECT_FALSE(fs::exists(session::Store::Default().FilePathWithSuffix(id, ""))) << id;
    EXPECT_TRUE(fs::exists(trashed(id))) << id;
  }
  // No conversation has this id, so the call falls through to DeleteSession, whose error comes
  // back unchanged.
  auto missing = d->StopAndDeleteSession("d0e5n0t1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no session matching \"d0e5n0t1\"");
}

TEST_F(ResponseActionsTest, StopAndDeleteCancelsARunningTurnFirst) {
  // The reply never completes, so the turn stays busy until something cancels it.
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return ScriptedResponse::Hang(); });
  auto d = Make();
  auto running = d->current();
  ASSERT_TRUE(d->SendPrompt("wait"));
  // A new conversation has no id until its first prompt stores it; the event is where the test
  // learns it.
  auto created = rec_->WaitFor("session:created");
  ASSERT_TRUE(created);
  const std::string id = created->value["id"];
  ASSERT_TRUE(eventually([&] { return running->GetTurnState().Busy; }));

  // DeleteSession alone refuses a running conversation.
  auto refused = d->DeleteSession(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kStopBeforeDeleteRefusal);

  ASSERT_TRUE(d->StopAndDeleteSession(id));
  auto names = Names();
  auto done = std::find(names.begin(), names.end(), "agent:done");
  auto deleted = std::find(names.begin(), names.end(), "session:deleted");
  ASSERT_NE(done, names.end());
  ASSERT_NE(deleted, names.end());
  // Both iterators point into the same list, so the smaller one is the earlier event: the turn has
  // to end before the session is deleted.
  EXPECT_LT(done, deleted);
  EXPECT_EQ(rec_->Named("agent:done").back().value, (base::Json{{"cancelled", true}}));
  EXPECT_FALSE(running->GetTurnState().Busy);
  EXPECT_NE(d->current(), running);
  EXPECT_EQ(d->ConversationCount(), 1u);
  EXPECT_TRUE(fs::exists(trashed(id)));
}

// A tool that takes no notice of cancellation: it returns only once the test lets it.
class StallTool final : public tools::Tool {
 public:
  std::string Name() const override { return "stall"; }
  std::string Description() const override { return "stalls"; }
  std::vector<tools::Param> Params() const override { return {}; }
  // The context is ignored, so cancelling the turn or the sub-agent cannot end the call.
  base::Result<tools::ResultPtr> Run(const base::Context&, tools::Environment&,
                                     const tools::Args&) override {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    // The wait gives up the mutex, which lets WaitStarted and Release take it. released_ is not
    // set back, so a call that begins after Release returns at once.
    cv_.wait(lock, [&] { return released_; });
    return tools::TextOf("stalled");
  }
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    // Bounded, so a tool that is never called fails the test instead of hanging it.
    return cv_.wait_for(lock, 20s, [&] { return started_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
};

// A tool message in the request means that the model's call has been answered, so the script can
// move on to its closing text.
bool hasToolResult(const base::Json& body) {
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool") return true;
  }
  return false;
}

// Tells a sub-agent's request from the main one by its task text in a user message. The main
// conversation's prompts never contain that text; there it occurs only in the arguments of the
// delegate call. Content that is not a string is skipped, since get<std::string>() would throw on
// it.
bool isChild(const base::Json& body) {
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string() &&
        m["content"].get<std::string>().find("stall please") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The stall tool of one test, released on every way out of it so that no shutdown waits for it.
struct InstalledStall {
  std::shared_ptr<StallTool> tool = std::make_shared<StallTool>();
  ~InstalledStall() { tool->Release(); }
};

TEST_F(ResponseActionsTest, ASubagentThatKeepsRunningStopsTheDeletionAtTheDeadline) {
  InstalledStall installed;
  extraTools_ = {installed.tool};
  auto& stall = installed.tool;
  // The main agent delegates first and answers "started" once it has the tool result; the child
  // calls stall first and would answer "child done" afterwards. The main turn can therefore end
  // while its sub-agent hangs in the tool.
  server_.On("POST", kChatPath, [](const RecordedRequest& r) {
    auto body = Body(r);
    const bool answered = hasToolResult(body);
    if (isChild(body))
      return answered ? TextAnswer({"child done"}) : ToolAnswer({{"stall", base::Json::object()}});
    return answered ? TextAnswer({"started"})
                    : ToolAnswer({{"delegate", base::Json{{"task", "stall please"}}}});
  });
  auto d = Make();
  d->SetClock(clock_);
  auto app = d->current();
  ASSERT_TRUE(d->SendPrompt("go"));
  auto created = rec_->WaitFor("session:created");
  ASSERT_TRUE(created);
  const std::string id = created->value["id"];
  // Both waits are needed: with the turn over and the child inside the tool, the deletion passes
  // its wait for the turn and stays in the sub-agent poll.
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  ASSERT_TRUE(stall->WaitStarted());
  ASSERT_TRUE(app->HasActiveDelegates());

  // The call blocks until the fake clock moves, so it needs a thread of its own. With a deferred
  // launch it would not start before get(), and BlockUntil would have nothing to wait for.
  auto stopping = std::async(std::launch::async, [&] { return d->StopAndDeleteSession(id); });
  // The deadline and the sub-agent poll.
  ASSERT_TRUE(clock_.BlockUntil(2));
  // The deletion is now held in its poll, with the conversation marked as deleting: a prompt and a
  // second deletion are both refused, each with its own text.
  auto prompt = d->SendPrompt("meanwhile");
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().Text(), kDeletingRefusal);
  auto twice = d->StopAndDeleteSession(id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), kAlreadyDeletingRefusal);
  EXPECT_TRUE(app->GetTurnState().Transitioning);

  // Moves the clock to the deadline, whose timer closes the channel that the poll loop also
  // watches.
  clock_.Advance(kStopDeadline);
  auto st = stopping.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kSubagentsStillStopping);

  // Nothing deleted, and the conversation works again once its sub-agent ends.
  EXPECT_TRUE(fs::exists(session::Store::Default().FilePathWithSuffix(id, "")));
  // The failed deletion has to leave the selection and the id as they were and undo its marks on
  // the way out.
  EXPECT_EQ(d->current(), app);
  EXPECT_EQ(d->GetConversationSelection().at("id"), id);
  EXPECT_FALSE(app->GetTurnState().Transitioning);
  // Released only after the refusal has been checked; earlier, the sub-agent could end and the
  // deletion succeed.
  stall->Release();
  ASSERT_TRUE(eventually([&] { return !app->HasActiveDelegates(); }));
  // Removes the first turn's agent:done, which the wait below would otherwise accept at once.
  rec_->Clear();
  ASSERT_TRUE(d->SendPrompt("again"));
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  // A message piece reaching the page shows that event delivery was resumed after the failed stop.
  EXPECT_THAT(Names(), Contains("agent:message-delta"));
}

TEST_F(ResponseActionsTest, ATurnThatKeepsRunningStopsTheDeletionAtTheDeadline) {
  InstalledStall installed;
  extraTools_ = {installed.tool};
  auto& stall = installed.tool;
  // Here the main agent itself calls stall, so it is the turn that cannot end; no sub-agent is
  // involved.
  server_.On("POST", kChatPath, [](const RecordedRequest& r) {
    return hasToolResult(Body(r)) ? TextAnswer({"stalled"})
                                  : ToolAnswer({{"stall", base::Json::object()}});
  });
  auto d = Make();
  d->SetClock(clock_);
  auto app = d->current();
  ASSERT_TRUE(d->SendPrompt("go"));
  auto created = rec_->WaitFor("session:created");
  ASSERT_TRUE(created);
  const std::string id = created->value["id"];
  // Stopping before the tool has started could cancel the turn in the ordinary way, and the
  // deadline would never matter.
  ASSERT_TRUE(stall->WaitStarted());

  auto stopping = std::async(std::launch::async, [&] { return d->StopAndDeleteSession(id); });
  // The deadline alone: the poll of the sub-agents comes after the turn.
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(kStopDeadline);
  auto st = stopping.get();
  ASSERT_FALSE(st);
  // The wait for the turn fails first, so the text names the turn and not the sub-agents.
  EXPECT_EQ(st.error().Text(), kTurnStillStopping);
  EXPECT_TRUE(fs::exists(session::Store::Default().FilePathWithSuffix(id, "")));
  EXPECT_FALSE(app->GetTurnState().Transitioning);

  // Once the turn has ended the conversation can go.
  stall->Release();
  // The cancellation from the first attempt is still pending, and the turn ends once the tool
  // returns. The second attempt is accepted because the first took its deleting mark back.
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  ASSERT_TRUE(d->StopAndDeleteSession(id));
  EXPECT_TRUE(fs::exists(trashed(id)));
}

// --- PDF export --------------------------------------------------------------------------------

// A window whose save dialog answers a set path and records how it was asked.
class SaveWindow final : public webview::Runtime {
 public:
  explicit SaveWindow(std::string answer) : answer_(std::move(answer)) {}
  void EventsEmit(std::string, base::Json) override {}
  base::Status BrowserOpenURL(std::string) override { return base::Ok(); }
  bool ClipboardSetText(std::string) override { return false; }
  base::Result<std::string> OpenDirectoryDialog(webview::DialogOptions) override { return ""; }
  // Counts the dialogs and keeps the options of the latest one. An empty answer stands for a
  // dialog the user cancelled.
  base::Result<std::string> SaveFileDialog(webview::DialogOptions o) override {
    ++asked;
    options = std::move(o);
    return answer_;
  }
  void WindowShow() override {}
  void WindowUnminimise() override {}
  void Quit() override {}
  int asked = 0;
  webview::DialogOptions options;

 private:
  std::string answer_;
};

class RecordingExporter final : public PDFExporter {
 public:
  base::Status Export(const std::string& document, const std::string& path, double width) override {
    // Records the length in place of the text, which is enough to match a call to its case and
    // keeps the largest documents out of the record.
    calls.push_back({document.size(), path, width});
    return base::Ok();
  }
  struct Call {
    size_t bytes;
    std::string path;
    double width;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
};

TEST_F(ResponseActionsTest, TheExportChecksTheDocumentAsksWhereAndHandsItOver) {
  const std::string target = home_.Root() + "/out.pdf";
  auto window = std::make_shared<SaveWindow>(target);
  auto d = Make(window);
  auto exporter = std::make_shared<RecordingExporter>();
  d->SetPDFExporter(exporter);

  struct Case {
    size_t bytes;
    double width;
    bool ok;
  };
  // Both width limits are inclusive: 100 and 4000 pass, 99.5 and 4000.5 do not. The size is tried
  // at zero, exactly at the limit and one byte above it.
  const Case cases[] = {
      {10, 100, true},
      {10, 4000, true},
      {10, 99.5, false},
      {10, 4000.5, false},
      {0, 800, false},
      {kMaxExportDocumentBytes + 1, 800, false},
      {kMaxExportDocumentBytes, 800, true},
  };
  std::vector<RecordingExporter::Call> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes at " << c.width);
    auto st = d->ExportResponsePDF(std::string(c.bytes, 'x'), c.width);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().Text();
      want.push_back({c.bytes, target, c.width});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), kInvalidExportRefusal);
    }
  }
  // Compares the order as well as the arguments, so each accepted case has to reach the exporter
  // once with its own size and width.
  EXPECT_EQ(exporter->calls, want);
  // Three cases are accepted, so three dialogs: the four refused ones must fail before the user is
  // asked anything.
  EXPECT_EQ(window->asked, static_cast<int>(want.size()));
  EXPECT_EQ(window->options.title, "Export response as PDF");
  EXPECT_EQ(window->options.defaultFilename, "Lumect response.pdf");
  EXPECT_EQ(window->options.defaultDirectory, "");
  ASSERT_EQ(window->options.filters.size(), 1u);
  EXPECT_EQ(window->options.filters[0].name, "PDF document");
  EXPECT_EQ(window->options.filters[0].pattern, "*.pdf");
}

TEST_F(ResponseActionsTest, ACancelledExportWritesNothingAndTheDefaultServiceRefuses) {
  // The empty answer cancels the dialog, with a recording exporter installed to prove it is not
  // called. The path is answered with the default service left in place.
  for (std::string answer : {"", "/nowhere/out.pdf"}) {
    SCOPED_TRACE(answer);
    auto window = std::make_shared<SaveWindow>(answer);
    auto d = Make(window);
    auto exporter = std::make_shared<RecordingExporter>();
    // Cancelled: the export service is never reached.
    if (answer.empty()) d->SetPDFExporter(exporter);
    auto st = d->ExportResponsePDF("<html></html>", 800);
    // Expected in both passes, since even the refusal of the default service comes only after the
    // dialog.
    EXPECT_EQ(window->asked, 1);
    if (answer.empty()) {
      // Cancelling is a user's choice and not an error, so the status is a success.
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(exporter->calls.empty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), kPDFUnavailable);
      EXPECT_FALSE(fs::exists(answer));
    }
    // Ends this pass's desktop and clears the fixture's pointer before the next pass makes another
    // with a different window.
    d->Shutdown(nullptr);
    desk_.reset();
  }
}

}  // namespace
}  // namespace lumect::gui::testing
