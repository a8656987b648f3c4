/*
 * Checks the file preview and the answering of approval requests. The preview cases call
 * previewFileChange directly on a temporary folder, one table row per call. The answer tests build
 * an App through the ConversationTest fixture: two of them queue hand-made requests whose reply
 * channels they hold, and the last lets a scripted conversation raise its requests itself. In the
 * queued tests the order of calls matters, since a request can be previewed or answered just while
 * it is on screen, and answering it brings up the next.
 */
#include "desktop/approvals.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/conversation_test_fixture.h"
#include "tools/environment.h"

namespace lumect::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ConversationTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testsupport::chat;

// The messages are written out here rather than taken from the code under test, so a change of
// wording there fails a test.
constexpr const char* kReadNote = "File preview · snapshot before approval";
constexpr const char* kChangeNote = "Proposed change · snapshot before approval";
constexpr const char* kTooLarge = "preview unavailable: file is non-regular or larger than 128 KiB";
constexpr const char* kBinary = "preview unavailable: oversized or binary file";
constexpr const char* kAfterTooLarge = "preview unavailable: proposed file exceeds 128 KiB";
constexpr const char* kNotUnique = "edit does not uniquely match the current file";

agent::ToolCallData fileCall(const std::string& tool, base::Json args) {
  return agent::ToolCallData{.ID = "c1", .Name = tool, .Args = std::move(args)};
}

// Files are laid out first, then each row is run against the same folder. Rows share files such as
// hello.txt, which works because a preview writes nothing; a row that changed one would upset the
// rows after it.
TEST(FilePreviewTest, ShowsTheFileBeforeAndAfterOrSaysWhyNot) {
  testsupport::TempHome home;
  // Has to be free of symbolic links itself, as paths come back resolved and are compared with
  // this prefix at the end.
  const std::string dir = home.WorkDir();
  const std::string limit(kMaxPreviewBytes, 'a');
  testsupport::TempHome::Write(dir + "/exact.txt", limit);
  testsupport::TempHome::Write(dir + "/over.txt", limit + "a");
  // The explicit length 3 keeps the NUL and the b, which a plain literal would cut off.
  testsupport::TempHome::Write(dir + "/nul.txt", std::string("a\0b", 3));
  // In UTF-8 the byte e9 opens a three-byte sequence; here the text ends right after it, so it is
  // invalid.
  testsupport::TempHome::Write(dir + "/latin1.txt", "caf\xe9");
  testsupport::TempHome::Write(dir + "/twice.txt", "x and x");
  testsupport::TempHome::Write(dir + "/hello.txt", "hello world");
  testsupport::TempHome::Write(home.Root() + "/outside.txt", "secret");
  fs::create_directories(dir + "/sub");
  // The link lies inside the allowed folder and its target outside, so its row passes only if
  // links are resolved before the scope check.
  fs::create_symlink(home.Root() + "/outside.txt", dir + "/link.txt");

  tools::LocalEnvironment env;
  env.SetWorkingDir(dir);
  env.AllowedPaths = {dir};

  struct Case {
    const char* what;
    std::string tool;
    base::Json args;
    // An empty string is not the same as unset: "" expects a preview of a file that does not exist
    // yet, as in the new file row.
    std::optional<std::string> before;  // unset: the call fails with error
    std::string after;
    std::string error;
  };
  const std::string limitPlus = limit + "b";
  // The edit that grows past the limit fails before the new text is built: 131072 matches of one
  // byte, each to become two, would make 262144. The row with replace_all as the string "true"
  // expects the same refusal as the row without the flag.
  const std::vector<Case> cases = {
      {"a file of exactly the limit", "read_file", {{"path", "exact.txt"}}, limit, limit, ""},
      {"one byte more", "read_file", {{"path", "over.txt"}}, std::nullopt, "", kTooLarge},
      {"a folder", "read_file", {{"path", "sub"}}, std::nullopt, "", kTooLarge},
      {"a NUL byte", "read_file", {{"path", "nul.txt"}}, std::nullopt, "", kBinary},
      {"not UTF-8", "edit_file", {{"path", "latin1.txt"}}, std::nullopt, "", kBinary},
      {"a new file", "write_file", {{"path", "new.txt"}, {"content", "fresh"}}, "", "fresh", ""},
      {"content not text",
       "write_file",
       {{"path", "hello.txt"}, {"content", 5}},
       "hello world",
       "",
       ""},
      {"a proposed file over the limit",
       "write_file",
       {{"path", "new.txt"}, {"content", limitPlus}},
       std::nullopt,
       "",
       kAfterTooLarge},
      {"one match",
       "edit_file",
       {{"path", "hello.txt"}, {"old_string", "world"}, {"new_string", "there"}},
       "hello world",
       "hello there",
       ""},
      {"two matches",
       "edit_file",
       {{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"}},
       std::nullopt,
       "",
       kNotUnique},
      {"two matches, all replaced",
       "edit_file",
       {{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}},
       "x and x",
       "y and y",
       ""},
      {"replace_all that is no boolean",
       "edit_file",
       {{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       std::nullopt,
       "",
       kNotUnique},
      {"no match",
       "edit_file",
       {{"path", "hello.txt"}, {"old_string", "moon"}},
       std::nullopt,
       "",
       kNotUnique},
      {"an empty old text",
       "edit_file",
       {{"path", "hello.txt"}, {"old_string", ""}},
       std::nullopt,
       "",
       kNotUnique},
      {"an edit that grows past the limit",
       "edit_file",
       {{"path", "exact.txt"}, {"old_string", "a"}, {"new_string", "bb"}, {"replace_all", true}},
       std::nullopt,
       "",
       kAfterTooLarge},
      {"a missing file to edit",
       "edit_file",
       {{"path", "gone.txt"}, {"old_string", "a"}},
       std::nullopt,
       "",
       "open " + dir + "/gone.txt: ..."},
      {"a deletion", "delete_file", {{"path", dir + "/hello.txt"}}, "hello world", "", ""},
      {"a removal", "remove_file", {{"path", "hello.txt"}}, "hello world", "", ""},
      {"outside the allowed folder",
       "read_file",
       {{"path", home.Root() + "/outside.txt"}},
       std::nullopt,
       "",
       "file is outside the allowed scope"},
      {"a link that leads outside",
       "read_file",
       {{"path", "link.txt"}},
       std::nullopt,
       "",
       "file is outside the allowed scope"},
      {"no path", "read_file", base::Json::object(), std::nullopt, "", "file path missing"},
      {"a path that is no text", "read_file", {{"path", 3}}, std::nullopt, "", "file path missing"},
      {"not a file tool", "shell", {{"command", "ls"}}, std::nullopt, "", "not a file operation"},
  };
  for (const auto& c : cases) {
    auto got = previewFileChange(fileCall(c.tool, c.args), env);
    if (!c.before) {
      ASSERT_FALSE(got) << c.what;
      // A trailing "..." marks an error whose end is the system's own wording; the three dots are
      // cut off and the rest compared as a prefix.
      if (c.error.ends_with("...")) {
        EXPECT_THAT(got.error().Text(), StartsWith(c.error.substr(0, c.error.size() - 3)))
            << c.what;
      } else {
        EXPECT_EQ(got.error().Text(), c.error) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->Before, *c.before) << c.what;
    EXPECT_EQ(got->After, c.after) << c.what;
    EXPECT_EQ(got->Kind, c.tool) << c.what;
    EXPECT_EQ(got->Note, c.tool == "read_file" ? kReadNote : kChangeNote) << c.what;
    EXPECT_TRUE(got->Path.starts_with(dir + "/")) << c.what << ": " << got->Path;
  }
  // A preview changes nothing.
  EXPECT_FALSE(fs::exists(dir + "/new.txt"));
  EXPECT_TRUE(fs::exists(dir + "/hello.txt"));
}

struct Pending {
  agent::ApprovalRequest request;
  agent::ApprovalReply reply;
};

Pending pendingRequest(const std::string& id, const std::string& tool, base::Json args,
                       bool scoped = true, const std::string& subAgent = "") {
  Pending p;
  // Room for one answer: with nobody reading, a first TrySend succeeds and a second fails until
  // the first is taken out.
  p.reply = std::make_shared<base::Channel<agent::ApprovalResponse>>(1);
  p.request.ToolCall = {.ID = id, .Name = tool, .Args = std::move(args), .SubAgentID = subAgent};
  if (scoped) p.request.Scopes = {{.Key = "k", .Label = "this folder"}};
  p.request.Respond = p.reply;
  return p;
}

using ApprovalAnswerTest = ConversationTest;

// A request from a subagent goes on screen with an ordinary one behind it. Neither can be
// previewed at first, for different reasons: the first belongs to a subagent, the second is not on
// screen until the first is answered.
TEST_F(ApprovalAnswerTest, ThePreviewIsOfTheRequestOnScreenOnly) {
  testsupport::TempHome::Write(home_.WorkDir() + "/notes.txt", "one\n");
  auto app = Make();
  auto none = app->GetApprovalFilePreview("a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kApprovalChanged);

  auto sub = pendingRequest("s", "read_file", {{"path", "notes.txt"}}, true, "child-1");
  auto main = pendingRequest("m", "edit_file",
                             {{"path", "notes.txt"}, {"old_string", "one"}, {"new_string", "two"}});
  app->enqueueApproval(sub.request);
  app->enqueueApproval(main.request);
  auto fromSub = app->GetApprovalFilePreview("s");
  ASSERT_FALSE(fromSub);
  EXPECT_EQ(fromSub.error().Text(), kPreviewUnavailable);
  auto waiting = app->GetApprovalFilePreview("m");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Text(), kApprovalChanged);

  ASSERT_TRUE(app->RespondApproval("s", "approve"));
  // A relative path is the conversation's working folder's.
  auto preview = app->GetApprovalFilePreview("m");
  ASSERT_TRUE(preview) << preview.error().Text();
  // Compares the full struct, so a field added to FilePreview is checked here too.
  EXPECT_EQ(*preview, (FilePreview{.Path = home_.WorkDir() + "/notes.txt",
                                   .Before = "one\n",
                                   .After = "two\n",
                                   .Kind = "edit_file",
                                   .Note = kChangeNote}));
}

// Walks two requests through refusals, a full reply slot and accepted answers. The steps build on
// each other: a must still be on screen after the refusals, and b comes up once a is answered.
TEST_F(ApprovalAnswerTest, AnAnswerNamesTheRequestOnScreenAndIsGivenOnce) {
  auto app = Make();
  auto first = pendingRequest("a", "shell", {{"command", "ls"}});
  auto unscoped = pendingRequest("b", "shell", {{"command", "ls"}}, /*scoped=*/false);
  app->enqueueApproval(first.request);
  app->enqueueApproval(unscoped.request);

  struct Refusal {
    const char* id;
    const char* decision;
    const char* error;
  };
  // b is a real request but still waits, so its id is refused like an unknown one. The rows for a
  // have the right id and fail on the decision.
  const Refusal refusals[] = {
      {"b", "approve", "approval request has already changed"},
      {"", "approve", "approval request has already changed"},
      {"a", "maybe", "invalid approval decision"},
      {"a", "", "invalid approval decision"},
  };
  for (const auto& r : refusals) {
    auto st = app->RespondApproval(r.id, r.decision);
    ASSERT_FALSE(st) << r.id << " " << r.decision;
    EXPECT_EQ(st.error().Text(), r.error) << r.id << " " << r.decision;
  }
  EXPECT_FALSE(first.reply->TryRecv());

  // A reply slot that is already full leaves the request on screen.
  ASSERT_TRUE(first.reply->TrySend(agent::ApprovalResponse{.Approved = false}));
  // Drops the events so far, so the check below sees just what the failed answer emits.
  rec_->Clear();
  auto full = app->RespondApproval("a", "approve");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "approval request already answered");
  EXPECT_TRUE(rec_->Events().empty());
  (void)first.reply->TryRecv();

  ASSERT_TRUE(app->RespondApproval("a", "always"));
  EXPECT_EQ(*first.reply->TryRecv(),
            (agent::ApprovalResponse{.Approved = true, .AlwaysAllowScoped = true}));
  // There is no closing event, as b was waiting; the events were cleared before, so this one
  // announces b.
  ASSERT_THAT(rec_->Names(), ElementsAre("agent:approval-request"));
  EXPECT_EQ(rec_->Events()[0].value["toolCallId"], "b");

  // b was built without scopes. The refusal keeps it on screen, so the deny after it still reaches
  // it.
  auto noScope = app->RespondApproval("b", "always");
  ASSERT_FALSE(noScope);
  EXPECT_EQ(noScope.error().Text(), "this request cannot be permanently scoped");
  ASSERT_TRUE(app->RespondApproval("b", "deny"));
  EXPECT_EQ(*unscoped.reply->TryRecv(), agent::ApprovalResponse{});
  EXPECT_EQ(rec_->Names().back(), "agent:approval-closed");
  auto gone = app->RespondApproval("b", "deny");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "approval request has already changed");
}

// Plays a scripted turn of four shell calls and a closing text. The three requests are answered
// always, deny and approve, and the results show which commands ran.
TEST_F(ApprovalAnswerTest, TheThreeAnswersDecideWhatTheTurnRuns) {
  auto shell = [](const char* command) { return ToolAnswer({{"shell", {{"command", command}}}}); };
  // The second echo is covered by the first one's "always"; printf is asked about each time.
  Script({shell("echo one-ran"), shell("echo two-ran"), shell("printf three-ran"),
          shell("printf four-ran"), TextAnswer({"done"})});
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("run them"));

  auto asked = rec_->WaitFor("agent:approval-request", 1);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->value["args"]["command"], "echo one-ran");
  ASSERT_TRUE(app->RespondApproval(asked->value["toolCallId"].get<std::string>(), "always"));

  // The second request is already printf: echo two-ran raised none, being covered by the scope
  // granted above.
  asked = rec_->WaitFor("agent:approval-request", 2);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->value["args"]["command"], "printf three-ran");
  ASSERT_TRUE(app->RespondApproval(asked->value["toolCallId"].get<std::string>(), "deny"));

  asked = rec_->WaitFor("agent:approval-request", 3);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->value["args"]["command"], "printf four-ran");
  ASSERT_TRUE(app->RespondApproval(asked->value["toolCallId"].get<std::string>(), "approve"));

  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  EXPECT_EQ(rec_->Named("agent:approval-request").size(), 3u);
  std::vector<std::string> results;
  // A result may carry its text under either key, so both are joined; a missing one adds nothing.
  for (const auto& r : rec_->Named("agent:tool-result")) {
    results.push_back(r.value.value("Result", "") + r.value.value("Error", ""));
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_THAT(results[0], HasSubstr("one-ran"));
  EXPECT_THAT(results[1], HasSubstr("two-ran"));
  EXPECT_THAT(results[2], HasSubstr("denied"));
  // The command's own output must be missing, or the denied printf would have run.
  EXPECT_THAT(results[2], ::testing::Not(HasSubstr("three-ran")));
  EXPECT_THAT(results[3], HasSubstr("four-ran"));
}

}  // namespace
}  // namespace lumect::desktop
