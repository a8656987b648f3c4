/*
 * Runs the sub-agent list and transcripts against real session and trace files in the default
 * store. Each test writes its files through the fixture, creates the app with Make() and then
 * compares what it returns. The caching tests rewrite a file's bytes but restore its modification
 * time, so old text in the answer shows that the file was not read again. Moving the time forward
 * then shows that the new text is picked up. The order matters: the app has to read a file once
 * before it is rewritten, or there is nothing cached to observe.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/subagents.h"
#include "desktop/trace_test_fixture.h"
#include "session/trace.h"

namespace lumect::desktop {
namespace {

using testing::delegation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::msg;
using testing::repeat;

// The helpers return void because GoogleTest's ASSERT macros need it. A failed ASSERT ends the
// helper, not the test that called it.
class SubagentsTest : public testing::TraceTest {
 protected:
  // Replaces a file's bytes in place and gives it back its modification time, so that only its
  // content differs from what a status query saw before.
  static void RewriteKeepingState(const std::string& path, std::string_view from,
                                  std::string_view to) {
    // The size is part of the compared state, so the replacement must be as long as the text it
    // replaces.
    ASSERT_EQ(from.size(), to.size());
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text;
    {
      std::ifstream in(path);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path;
    text.replace(at, from.size(), to);
    {
      // Opening for both reading and writing neither truncates nor replaces the file, so its inode
      // stays the same as well.
      std::fstream out(path, std::ios::in | std::ios::out);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static void Touch(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    // Index 1 is the modification time. Five seconds more is enough to make the state differ while
    // the content stays as it is.
    times[1].tv_sec += 5;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

std::vector<std::string> ids(const std::vector<SubagentSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

// The traces cover each source of a name in turn: the delegate call, the first line of the task,
// and the trace's own name just above and at the limit. The minutes passed to Trace fix the
// expected order.
TEST_F(SubagentsTest, ListingNamesParentsAndSkipsWhatDoesNotBelong) {
  StoreConversation("conv1", {msg("user", "split the work"),
                              delegation("call_a", R"({"name":"  Scout  ","task":"look"})"),
                              delegation("call_x", "not json")});
  StoreConversation("conv2", {msg("user", "other")});

  auto a = Trace("conv1", "call_a", "", 1);
  // The call for call_b sits in the messages of call_a, which is what makes call_a its parent.
  a.Messages = {msg("user", "look"), delegation("call_b", R"({"name":"inner"})")};
  auto b = Trace("conv1", "call_b", "", 2);
  b.Depth = 2;
  auto c = Trace("conv1", "call_c", " ", 3);
  c.Task = "  First line \nsecond line";
  // With 61 code points this is one over the limit and gets cut; the next one has exactly 60 and
  // stays whole.
  auto d = Trace("conv1", "call_d", repeat("é", 61), 4);
  auto e = Trace("conv1", "call_e", repeat("é", 60), 5);
  auto stray = Trace("conv2", "call_s", "stray", 6);  // filed under conv1 by mistake
  for (const auto& t : {a, b, c, d, e}) Save("conv1", t);
  Save("conv1", stray);
  {
    // Invalid JSON drops out of the list without failing it, yet asking for this transcript
    // directly reports the error, as the table below checks.
    std::ofstream broken(session::SubAgentTracePath(Store(), "conv1", "call_z"));
    broken << "{ not json";
  }
  auto app = Make();

  auto list = app->ListSubagents("conv1");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_THAT(ids(*list), ElementsAre("call_a", "call_b", "call_c", "call_d", "call_e"));
  EXPECT_EQ((*list)[0].Name, "Scout");
  EXPECT_EQ((*list)[0].ParentAgentID, "");
  EXPECT_EQ((*list)[1].Name, "inner");
  EXPECT_EQ((*list)[1].ParentAgentID, "call_a");
  EXPECT_EQ((*list)[1].Depth, 2);
  EXPECT_EQ((*list)[2].Name, "First line");
  EXPECT_EQ((*list)[3].Name, repeat("é", 60) + "…");
  EXPECT_EQ((*list)[4].Name, repeat("é", 60));
  base::Json j;
  to_json(j, (*list)[1]);
  EXPECT_EQ(j["parentAgentId"], "call_a");
  // An empty parent leaves the key out of the JSON instead of writing an empty string.
  to_json(j, (*list)[0]);
  EXPECT_FALSE(j.contains("parentAgentId")) << j.dump();

  // A conversation without a trace folder has none; one without a session file is an error.
  auto none = app->ListSubagents("conv2");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  struct Case {
    std::string conv;
    std::string sub;  // empty: list the conversation's sub-agents
    std::string want;
  };
  // Every row must fail. call_s lies in the folder of conv1 but names conv2 as its parent, while
  // call_a exists under conv1 and so has no file under conv2.
  for (const auto& [conv, sub, want] : std::vector<Case>{
           {"..", "", "invalid conversation identifier"},
           {"a/b", "", "invalid conversation identifier"},
           {"a\\b", "", "invalid conversation identifier"},
           {"gone", "", "no such file"},
           {"conv1", "..", "invalid subagent identifier"},
           {"conv1", "x/y", "invalid subagent identifier"},
           {"..", "call_a", "invalid conversation identifier"},
           {"conv1", "call_s", "subagent does not belong to this conversation"},
           {"conv2", "call_a", "no such file"},
           {"conv1", "call_z", "invalid JSON"},
       }) {
    auto err =
        sub.empty() ? app->ListSubagents(conv).error() : app->GetSubagentItems(conv, sub).error();
    EXPECT_THAT(err.Text(), HasSubstr(want)) << conv << " " << sub;
  }
}

TEST_F(SubagentsTest, TranscriptOfAFailedSubagentEndsWithItsError) {
  StoreConversation("conv1", {msg("user", "go")});
  auto t = Trace("conv1", "call_a", "worker", 1);
  t.Status = "failed";
  t.Error = "model went away";
  t.Messages = {msg("user", "do it"), msg("assistant", "trying")};
  Save("conv1", t);
  auto app = Make();

  auto items = app->GetSubagentItems("conv1", "call_a");
  ASSERT_TRUE(items) << items.error().Text();
  // Two messages plus the error item that is added at the end.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Text, "do it");
  EXPECT_EQ((*items)[1].Text, "trying");
  EXPECT_EQ((*items)[2],
            (ConversationItem{
                .Kind = "error", .Text = "model went away", .Done = true, .Expanded = true}));
}

TEST_F(SubagentsTest, ChangedFilesAreReadAgainAndUnchangedOnesAreNot) {
  StoreConversation("conv1", {msg("user", "go"), delegation("call_a", R"({"name":"outer"})")});
  auto a = Trace("conv1", "call_a", "", 1);
  a.Messages = {msg("user", "first answer"), delegation("call_b", R"({"name":"inner"})")};
  Save("conv1", a);
  Save("conv1", Trace("conv1", "call_b", "", 2));
  auto app = Make();
  const std::string pathA = session::SubAgentTracePath(Store(), "conv1", "call_a");

  // The parsed trace is kept while its file is unchanged.
  auto items = app->GetSubagentItems("conv1", "call_a");
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_EQ((*items)[0].Text, "first answer");
  RewriteKeepingState(pathA, "first answer", "other answer");
  // The file now says "other answer", so the old text can only come from the cached trace.
  EXPECT_EQ(app->GetSubagentItems("conv1", "call_a")->at(0).Text, "first answer");
  Touch(pathA);
  EXPECT_EQ(app->GetSubagentItems("conv1", "call_a")->at(0).Text, "other answer");

  auto list = app->ListSubagents("conv1");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->at(1).Name, "inner");

  // A new sub-agent makes the labels refresh, but only from the files that changed.
  RewriteKeepingState(pathA, R"(\"inner\")", R"(\"again\")");
  Save("conv1", Trace("conv1", "call_c", "", 3));
  // The unlabelled call_c starts a refresh, but the state of call_a's file matches the recorded
  // one, so its messages are not scanned and the old label stays.
  EXPECT_EQ(app->ListSubagents("conv1")->at(1).Name, "inner");
  Touch(pathA);
  // Another unlabelled trace is needed here: call_c was scanned before, but it is the missing
  // label that starts the refresh in which the touched file is noticed.
  Save("conv1", Trace("conv1", "call_d", "", 4));
  EXPECT_EQ(app->ListSubagents("conv1")->at(1).Name, "again");
}

TEST_F(SubagentsTest, LabelsAreForgottenOnceThirtyTwoOtherConversationsWereListed) {
  StoreConversation("conv0", {msg("user", "go"), delegation("call_a", R"({"name":"alpha"})")});
  Save("conv0", Trace("conv0", "call_a", "", 1));
  for (int i = 1; i <= 32; ++i) StoreConversation("other" + std::to_string(i), {msg("user", "x")});
  auto app = Make();
  const std::string file = Store().FilePathWithSuffix("conv0", "");

  EXPECT_EQ(app->ListSubagents("conv0")->at(0).Name, "alpha");
  // Changes the name on disk while the file's state stays the same, so "omega" can appear only
  // after the cached labels are gone.
  RewriteKeepingState(file, R"(\"alpha\")", R"(\"omega\")");
  // conv0 and these 31 fill the cache to exactly 32 conversations, so nothing has been dropped
  // yet. They have no traces, but listing them still takes up an entry each.
  for (int i = 1; i <= 31; ++i) ASSERT_TRUE(app->ListSubagents("other" + std::to_string(i)));
  EXPECT_EQ(app->ListSubagents("conv0")->at(0).Name, "alpha");
  // The 33rd conversation finds the cache full and clears it, so conv0 is scanned afresh on the
  // next line.
  ASSERT_TRUE(app->ListSubagents("other32"));
  EXPECT_EQ(app->ListSubagents("conv0")->at(0).Name, "omega");
}

}  // namespace
}  // namespace lumect::desktop
