/*
 * Runs the export command on a model with a small session and checks the notice in the transcript
 * together with the file on disk. The fixture builds the session in a temporary work folder, and
 * each test alters it before giving the command. Expected contents are rendered anew from the same
 * session through BuildExportBundle, so the tests pin what the command writes and where, not the
 * layout of each format.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "session/export.h"
#include "session/session.h"
#include "session/trace.h"
#include "tests/support/temp_home.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

// A session with one written file in the working folder and, when asked, a stored sub-agent trace.
struct ExportFixture : testing::TurnFixture {
  // Built before the constructor body runs, which takes the work folder from it.
  testsupport::TempHome home;
  ExportFixture() {
    m.workingDir = home.WorkDir();
    m.sess = std::make_shared<session::Session>(session::New("openai", "m", home.WorkDir()));
    provider::Message ask;
    ask.Role = "user";
    ask.Content = "write notes";
    provider::Message call;
    call.Role = "assistant";
    // This call is what makes notes.txt count as an artifact of the session; its relative path
    // names the file written to the work folder below.
    call.ToolCalls = std::vector<provider::ToolCallResult>{
        {.ID = "c1", .Name = "write_file", .Args = R"({"path":"notes.txt"})"}};
    // The order matters: a later test cuts the list to its first message to get a session without
    // the call.
    m.sess->Messages = {ask, call};
    testsupport::TempHome::Write(home.WorkDir() + "/notes.txt", "the notes");
  }
  // Stored under the session's own ID, by which the export finds it. It returns void because a
  // fatal gtest assertion can only leave a void function.
  void addTrace() {
    session::SubAgentTrace t;
    t.ID = "sub1";
    t.Status = "completed";
    ASSERT_TRUE(session::SaveSubAgentTrace(m.sess->ID, t));
  }
  // Repeats the command's naming but with the raw ID, so it holds as long as SanitizeID leaves the
  // generated ID unchanged.
  std::string exportPath(const std::string& ext) const {
    return home.WorkDir() + "/session-" + m.sess->ID + "." + ext;
  }
};

TEST(ExportCommandTest, FormatWordsPickTheFileOrAreRefused) {
  struct Case {
    const char* command;
    const char* ext;  // nullptr: refused
    // Set only for refused rows; for the others the expected text depends on the path and is built
    // in the loop.
    const char* notice;
  };
  // Only the second word picks the format, so further words are ignored, and the comparison is
  // case-sensitive, so "JSON" is refused.
  const std::vector<Case> cases = {
      {"/export", "md", nullptr},
      {"/export md", "md", nullptr},
      {"/export markdown", "md", nullptr},
      {"/export html and further words", "html", nullptr},
      {"/export json", "json", nullptr},
      {"/export JSON", nullptr, "Unknown format \"JSON\". Use: markdown, json, or html"},
      {"/export pdf now", nullptr, "Unknown format \"pdf\". Use: markdown, json, or html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A new fixture for each row, so that the last item comes from this row's command.
    ExportFixture f;
    (void)f.m.handleExportCommand(c.command);
    ASSERT_FALSE(f.m.items.empty());
    const conversationItem& last = f.m.items.back();
    EXPECT_EQ(last.Kind, itemSystem);
    EXPECT_TRUE(last.Done);
    if (!c.ext) {
      EXPECT_EQ(last.Text, c.notice);
      // A refused word must not leave a file in any of the formats.
      for (const char* ext : {"md", "html", "json"}) {
        EXPECT_FALSE(std::filesystem::exists(f.exportPath(ext)));
      }
      // The checks below build strings from c.ext, which is null here.
      continue;
    }
    const std::string path = f.exportPath(c.ext);
    // No trace here, but the written file is an artifact.
    EXPECT_EQ(last.Text,
              "Exported session to " + path + " (embedded 0 sub-agent trace(s), 1 artifact(s))");
    auto data = base::ReadFile(path);
    ASSERT_TRUE(data);
    const session::ExportBundle bundle = session::BuildExportBundle(*f.m.sess);
    if (std::string(c.ext) == "md") {
      EXPECT_EQ(*data, bundle.Markdown());
    }
    if (std::string(c.ext) == "html") {
      EXPECT_EQ(*data, bundle.HTML());
    }
    if (std::string(c.ext) == "json") {
      EXPECT_EQ(*data, *bundle.JSON());
      EXPECT_TRUE(base::Parse(*data));
    }
    // Only the owner's write bit is compared; the other permission bits are left open.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::owner_write);
  }
}

TEST(ExportCommandTest, CountsTracesAndReplacesAnEarlierFile) {
  ExportFixture f;
  f.addTrace();
  const std::string path = f.exportPath("md");
  // The old content is long, so that an overwrite in place without truncation would leave x's
  // behind and fail the comparison below.
  testsupport::TempHome::Write(path, std::string(100000, 'x'));
  // ctrl+e exports as Markdown.
  (void)f.m.handleKey(testkeys::key("ctrl+e"));
  EXPECT_EQ(f.m.items.back().Text,
            "Exported session to " + path + " (embedded 1 sub-agent trace(s), 1 artifact(s))");
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, session::BuildExportBundle(*f.m.sess).Markdown());
  EXPECT_NE(data->find("sub1"), std::string::npos);

  // A link at the name is replaced by the export, never written through.
  const std::string outside = f.home.Root() + "/outside.txt";
  testsupport::TempHome::Write(outside, "keep me");
  const std::string htmlPath = f.exportPath("html");
  std::filesystem::create_symlink(outside, htmlPath);
  (void)f.m.handleExportCommand("/export html");
  EXPECT_EQ(f.m.items.back().Kind, itemSystem) << f.m.items.back().Text;
  EXPECT_EQ(base::ReadFile(outside).value_or(""), "keep me");
  // is_symlink looks at the name itself and not at its target, so this fails if the link is still
  // there.
  EXPECT_FALSE(std::filesystem::is_symlink(htmlPath));
  EXPECT_EQ(base::ReadFile(htmlPath).value_or(""), session::BuildExportBundle(*f.m.sess).HTML());
}

TEST(ExportCommandTest, PlainSessionRemoteSessionAndFailedWrite) {
  {
    ExportFixture f;
    // Without the tool call there are neither traces nor artifacts, and the notice ends after the
    // path.
    f.m.sess->Messages.resize(1);  // no written file
    (void)f.m.handleExportCommand("/export");
    EXPECT_EQ(f.m.items.back().Text, "Exported session to " + f.exportPath("md"));
  }
  {
    ExportFixture f;
    // exportPath reads the session's ID, so it can't be used after this.
    f.m.sess.reset();
    (void)f.m.handleExportCommand("/export json");
    ASSERT_EQ(f.m.items.size(), 1u);
    EXPECT_EQ(f.m.items.back().Text, "No active session to export.");
  }
  {
    ExportFixture f;
    // The folder doesn't exist and the command doesn't create it, so the write fails.
    f.m.workingDir = f.home.WorkDir() + "/missing";
    (void)f.m.handleExportCommand("/export html");
    EXPECT_EQ(f.m.items.back().Kind, itemError);
    // Only the prefix is fixed; the rest is the text of the write error.
    EXPECT_TRUE(f.m.items.back().Text.starts_with("Export failed: ")) << f.m.items.back().Text;
  }
}

}  // namespace
}  // namespace lumect::tui
