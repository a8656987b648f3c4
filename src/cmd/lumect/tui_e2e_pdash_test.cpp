// The pipeline dashboard in a real terminal (tmux): the list with its header, tabs and rows, the
// detail view, a resize, and the terminal given back after quitting.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "cmd/lumect/e2e_run.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"
#include "tests/support/tmux_driver.h"

namespace lumect {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TmuxDriver;
using namespace testsupport::chat;

// Runs a program inside the pane for the tests: $1 is the folder for the results, and the
// arguments left after the shift are the command. The echo has to come straight after the program,
// since any other command would replace $?. The status file is moved into place last, so once a
// test sees it, the exit code is complete and stty.after has been written.
constexpr const char* kWrapper =
    "out=$1; shift\n"
    "stty -a > \"$out/stty.before\"\n"
    "\"$@\" 2> \"$out/stderr\"\n"
    "echo $? > \"$out/status.tmp\"\n"
    "stty -a > \"$out/stty.after\"\n"
    "mv \"$out/status.tmp\" \"$out/status\"\n";

// The screen line that holds the text.
std::string RowOf(const std::string& screen, std::string_view text) {
  // Only the first match counts, and a missing text gives an empty string. In "ab\ncd\nef" the
  // text "d" is at 4, the newline before it at 2 and the one after it at 5, so the result is
  // substr(3, 2), "cd".
  size_t at = screen.find(text);
  if (at == std::string::npos) return {};
  size_t start = screen.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = screen.find('\n', at);
  return screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Gives each test its own home, git work folder and scripted model server, all of its files under
// one temporary root.
class PdashDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxDriver::Available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = (fs::temp_directory_path() / "lumect-pdash-tui-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl has to be a writable string and holds the real
    // folder name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    for (const auto& d : {work_, home_ + "/.config/lumect", home_ + "/.local/state"})
      fs::create_directories(d);
    // The identity is set before the commit because git needs an author, and --allow-empty is
    // needed because the folder has no files yet.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"init", "-q", "-b", "trunk"},
                                               {"config", "user.email", "p@example.com"},
                                               {"config", "user.name", "P"},
                                               {"commit", "-q", "--allow-empty", "-m", "start"}}) {
      base::Command cmd{.dir = work_};
      cmd.argv = {"git"};
      cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
      auto out = base::CombinedOutput(base::Context::Background(), std::move(cmd));
      ASSERT_TRUE(out && out->Check()) << (out ? out->stdOut : out.error().Text());
    }
    server_.Start();
    server_.Enqueue("GET", "/v1/models/m",
                    ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
    // The handler ignores the request, so both tasks get the same answer in whichever order they
    // ask.
    server_.On("POST", kChatPath, [](const RecordedRequest&) {
      return TextAnswer({"Looked at it.", " Nothing to do."});
    });
    ASSERT_TRUE(base::WriteFile(home_ + "/.config/lumect/config.yaml",
                                fmt::format("provider:\n  type: openai\n  base_url: {}\n  api_key: "
                                            "test\n  model_id: m\n",
                                            server_.Url())));
    // The max_concurrent value here is the 2 that the list test expects in "slots 0/2".
    ASSERT_TRUE(
        base::WriteFile(work_ + "/pdash.md",
                        "---\ntracker:\n  kind: local\norchestrator:\n  max_concurrent: 2\n"
                        "agent:\n  provider: openai\n  model: m\n---\nWork on {{.Issue.ID}}\n"));
    ASSERT_TRUE(base::WriteFile(work_ + "/pdash-tasks.yaml",
                                "tasks:\n"
                                "  - {id: T1, title: First task, state: todo}\n"
                                "  - {id: T2, title: Second task, state: todo}\n"));
    ASSERT_TRUE(base::WriteFile(root_ + "/wrap.sh", kWrapper));
  }
  // gtest calls this even when SetUp skipped or failed; the error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    server_.Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string root_, home_, work_;
  HttpServer server_;
};

TEST_F(PdashDashboard, ListDetailResizeAndQuit) {
  testsupport::TmuxPaneOptions opts;
  opts.argv = {"sh", root_ + "/wrap.sh", root_, LUMECT_BINARY, "pdash"};
  opts.dir = work_;
  opts.width = 100;
  opts.height = 24;
  opts.env = cli::e2e::ScrubbedEnv(home_);
  TmuxDriver tmux(opts);
  ASSERT_TRUE(tmux.Ok()) << tmux.Error();

  // Both runs end quickly: the header counts them with no slot in use.
  auto list = tmux.WaitForText({"VANTREL PIPELINE | 2 tasks | slots 0/2", "ALL (2)", "DONE (2)",
                                "First task", "Second task"});
  ASSERT_TRUE(list.ok) << list.text;
  EXPECT_THAT(list.text, HasSubstr("IN PROGRESS (0)"));
  EXPECT_THAT(list.text, HasSubstr("done:2"));
  EXPECT_THAT(list.text, HasSubstr("[Sort: state]  2 shown"));
  EXPECT_THAT(list.text, HasSubstr("q quit"));
  std::string rule;
  // The character takes three bytes in UTF-8 but one cell, so the rule is 300 bytes long and fills
  // the 100 columns.
  for (int i = 0; i < 100; ++i) rule += "\u2500";
  EXPECT_THAT(list.text, HasSubstr(rule));

  // No cursor key was sent before this, so Enter is expected to open the first row, T1.
  ASSERT_TRUE(tmux.SendKeys({"Enter"}));
  auto detail =
      tmux.WaitForText({"Task T1: First task (1/", "j/k scroll  g/G top/bottom  esc back"});
  ASSERT_TRUE(detail.ok) << detail.text;
  EXPECT_THAT(detail.text, HasSubstr("Looked at it."));

  // In the detail view "q" goes back to the list, while in the list it quits; the wait below makes
  // sure that the later "q" reaches the list.
  ASSERT_TRUE(tmux.SendText("q"));
  auto back = tmux.WaitForText({"VANTREL PIPELINE", "Second task"});
  ASSERT_TRUE(back.ok) << back.text;

  ASSERT_TRUE(tmux.Resize(60, 20));
  auto narrow = tmux.WaitFor([](const std::string& s) {
    std::string rule60;
    for (int i = 0; i < 60; ++i) rule60 += "\u2500";
    return s.find(rule60 + "\n") != std::string::npos && s.find("Second task") != std::string::npos;
  });
  ASSERT_TRUE(narrow.ok) << narrow.text;
  // The rows are laid out again: the title column is the width less 40 cells (at least 10),
  // so a row ends with its duration at cell 86 on 100 columns and at cell 46 on 60.
  EXPECT_EQ(RowOf(list.text, "First task").size(), 86u) << list.text;
  // list.text was captured before the resize, so both layouts can be compared here. The title
  // column is 60 cells and then 20, which leaves 26 for the rest both times: 86 - 60 and 46 - 20.
  // size() counts bytes, which equal cells only for one-byte characters.
  EXPECT_EQ(RowOf(narrow.text, "First task").size(), 46u) << narrow.text;

  ASSERT_TRUE(tmux.SendText("q"));
  ASSERT_TRUE(testsupport::PollUntil([&] { return fs::exists(root_ + "/status"); }));
  EXPECT_EQ(base::ReadFile(root_ + "/status").value_or(""), "0\n");
  // The terminal settings come back as found (the first line holds the size, which changed).
  auto settings = [&](const std::string& name) {
    // An unreadable file yields its own name, so two missing files differ instead of comparing
    // equal. Without a newline, find gives npos, npos + 1 wraps to 0 and the whole text is kept.
    std::string text = base::ReadFile(root_ + "/" + name).value_or(name);
    return text.substr(text.find('\n') + 1);
  };
  EXPECT_EQ(settings("stty.after"), settings("stty.before"));
  auto after = tmux.Capture();
  EXPECT_THAT(after, Not(HasSubstr("VANTREL PIPELINE")));
  EXPECT_THAT(base::ReadFile(work_ + "/pdash-tasks.yaml").value_or(""), HasSubstr("state: done"));
}

TEST_F(PdashDashboard, AnInterruptEndsTheDashboard) {
  testsupport::TmuxPaneOptions opts;
  opts.argv = {"sh", root_ + "/wrap.sh", root_, LUMECT_BINARY, "pdash"};
  opts.dir = work_;
  opts.env = cli::e2e::ScrubbedEnv(home_);
  TmuxDriver tmux(opts);
  ASSERT_TRUE(tmux.Ok()) << tmux.Error();
  // The signal must not be sent before the dashboard is up: an early SIGINT could meet the default
  // action and end the program with no handling.
  ASSERT_TRUE(tmux.WaitForText({"VANTREL PIPELINE"}).ok);
  // The pane runs the wrapper; the program is its child.
  auto wrapper = tmux.CommandPid();
  ASSERT_TRUE(wrapper);
  auto children = TmuxDriver::ChildPids(*wrapper);
  // With exactly one child, children[0] can only be the program. The signal goes to it alone, so
  // the shell lives on to record the status.
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGINT), 0);
  ASSERT_TRUE(testsupport::PollUntil([&] { return fs::exists(root_ + "/status"); }));
  // A program killed by SIGINT would be recorded by the shell as 130 (128 + 2), so 0 means that it
  // handled the signal and exited normally.
  EXPECT_EQ(base::ReadFile(root_ + "/status").value_or(""), "0\n");
  EXPECT_THAT(tmux.Capture(), Not(HasSubstr("VANTREL PIPELINE")));
}

}  // namespace
}  // namespace lumect
