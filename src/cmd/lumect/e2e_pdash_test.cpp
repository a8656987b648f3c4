// End-to-end runs of `lumect pdash --headless` in a temporary git repository whose origin is a
// local bare repository, with the agents' model scripted on 127.0.0.1: claimed tasks get their
// own worktree and branch, a run that committed pushes its branch, and a run that left
// uncommitted work keeps its worktree.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cmd/lumect/e2e_run.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"

namespace lumect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport::chat;
using ::testing::HasSubstr;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// A chat request carries its whole history, so the number of tool results in it tells how far a
// run has come: 0 on the first request, 1 once the shell call has been answered. A body without
// messages gives 0.
int ToolResults(const base::Json& body) {
  int n = 0;
  if (body.contains("messages"))
    for (const auto& m : body["messages"]) n += m.value("role", "") == "tool" ? 1 : 0;
  return n;
}

// The task a chat request works for, from the rendered prompt in its history.
std::string TaskOf(const std::string& body) {
  // The colon comes from the prompt template in pdash.md and ends the id, so "T1" would not match
  // a task "T10". The raw body can be searched because JSON escapes none of these characters.
  for (const char* id : {"T1", "T2", "T3"})
    if (body.find(std::string("Work on ") + id + ":") != std::string::npos) return id;
  return "";
}

// The test process plays the model and the command under test does the rest. log_ is filled by the
// server's handler and read by the test body, both under mu_.
class PdashRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumect-pdash-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can change.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Expected messages contain full paths. Resolving links first keeps them equal to what the
    // program prints when the temporary directory is itself reached through a link.
    root_ = fs::canonical(tmpl).string();
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    origin_ = root_ + "/origin.git";
    for (const auto& d : {work_, home_ + "/.config/lumect", home_ + "/.local/state"})
      fs::create_directories(d);
    Git(root_, {"init", "-q", "--bare", origin_});
    // Naming the branch makes the push below independent of git's default branch name.
    Git(work_, {"init", "-q", "-b", "trunk"});
    // The identity is stored in the repository, whose configuration its worktrees share, so the
    // agent's own git commit works without a user-wide git configuration.
    Git(work_, {"config", "user.email", "pipeline@example.com"});
    Git(work_, {"config", "user.name", "Pipeline"});
    ASSERT_TRUE(base::WriteFile(work_ + "/README", "readme\n"));
    Git(work_, {"add", "README"});
    // The repository needs a commit before worktrees and branches can be made from it.
    Git(work_, {"commit", "-q", "-m", "start"});
    Git(work_, {"remote", "add", "origin", origin_});
    Git(work_, {"push", "-q", "origin", "trunk"});

    server_.Start();
    server_.Enqueue("GET", "/v1/models/m",
                    ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})"));
    server_.Enqueue(
        "GET", "/v1/models",
        ScriptedResponse::Json(200, R"({"data":[{"id":"m","context_length":131072}]})"));
    // The answer depends on the request alone, not on the order of arrival, so runs going on at
    // once cannot receive each other's script.
    server_.On("POST", kChatPath, [this](const RecordedRequest& r) {
      auto body = base::Parse(r.body);
      std::string task = TaskOf(r.body);
      int step = body ? ToolResults(*body) : 0;
      {
        // Held only for the entry, not while the answer is built. Entries read "T1#0" for a first
        // request and "T1#1" for the one after its tool call.
        std::lock_guard lk(mu_);
        log_.push_back(task + "#" + std::to_string(step));
      }
      ScriptedResponse resp;
      // T3 never calls a tool, so it changes nothing. T1 commits its file, and T2 writes one
      // without committing it; these are the three outcomes checked at the end.
      if (step > 0 || task == "T3") {
        resp = TextAnswer({"All ", "done."});
      } else if (task == "T1") {
        resp = ToolAnswer({{"shell",
                            {{"command",
                              "echo work > result.txt && git add result.txt && git commit -q -m "
                              "'T1 work'"}}}});
      } else {
        resp = ToolAnswer({{"shell", {{"command", "echo draft > draft.txt"}}}});
      }
      // The first answers take a moment, so two runs at once overlap in the log.
      if (step == 0) resp.delay = 2s;
      return resp;
    });
    ASSERT_TRUE(base::WriteFile(home_ + "/.config/lumect/config.yaml",
                                fmt::format("provider:\n  type: openai\n  base_url: {}\n  api_key: "
                                            "test\n  model_id: m\n",
                                            server_.Url())));
    // Two slots for three tasks make the third wait, which the check on the request log relies on.
    // The first line of the prompt must keep the wording that TaskOf looks for.
    ASSERT_TRUE(base::WriteFile(work_ + "/pdash.md",
                                "---\n"
                                "tracker:\n  kind: local\n"
                                "orchestrator:\n  poll_interval: 1s\n  max_concurrent: 2\n"
                                "agent:\n  provider: openai\n  model: m\n"
                                "---\n"
                                "Work on {{.Issue.ID}}: {{.Issue.Title}}\n\n{{.Issue.Body}}\n"));
    ASSERT_TRUE(base::WriteFile(work_ + "/pdash-tasks.yaml",
                                "tasks:\n"
                                "  - {id: T1, title: Commit a result, state: todo}\n"
                                "  - {id: T2, title: Leave a draft, state: todo}\n"
                                "  - {id: T3, title: Just answer, state: todo}\n"));
  }
  void TearDown() override {
    // The handler uses members of this fixture, so the server stops before anything is cleared
    // away. The error code keeps a failed removal from throwing.
    server_.Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Git(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd{.dir = dir};
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The temporary home keeps the user's git configuration from affecting the result.
    cmd.Setenv("HOME", home_);
    auto out = base::CombinedOutput(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(out && out->Check()) << (out ? out->stdOut : out.error().Text());
  }
  // Does not check the exit status. Error text is part of the result, so a comparison with "" also
  // fails when git complains.
  std::string GitOut(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd{.dir = dir};
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto out = base::CombinedOutput(base::Context::Background(), std::move(cmd));
    return out ? out->stdOut : out.error().Text();
  }

  // Runs in the work tree, where pdash looks for pdash.md when no file is named.
  base::Command Command(std::vector<std::string> args) const {
    return cli::e2e::ScrubbedCommand(LUMECT_BINARY, std::move(args), work_,
                                     cli::e2e::ScrubbedEnv(home_));
  }

  std::string root_, home_, work_, origin_;
  HttpServer server_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(PdashRun, HeadlessRunsPushCommittedWorkAndKeepUncommittedWork) {
  base::Command cmd = Command({"pdash", "--headless"});
  // The command keeps polling for tasks and does not end by itself, so its output has to be read
  // while it runs.
  cmd.stdOut = base::Stdio::Pipe();
  cmd.stdErr = base::Stdio::Pipe();
  // Longer than the 90 second wait below, so a stuck run first fails there, with its output so
  // far, before this limit is reached.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto proc = base::Process::Start(ctx, std::move(cmd));
  ASSERT_TRUE(proc) << proc.error().Text();
  // Guards out while the reader is running. err needs no lock because it is read only after its
  // thread has been joined.
  std::mutex m;
  std::condition_variable grew;
  std::string out, err;
  std::jthread outReader([&] {
    char buf[4096];
    for (;;) {
      auto n = proc->Stdout().Read(buf);
      if (!n || *n == 0) break;
      // Taken after the read returns; a blocked read holding the lock would keep the waiting test
      // from checking the output.
      std::lock_guard lk(m);
      out.append(buf, *n);
      grew.notify_all();
    }
  });
  // Read on its own thread so that the child cannot stall on a full error pipe while the test
  // follows standard output.
  std::jthread errReader([&] { err = proc->Stderr().ReadAll(1 << 20).value_or(""); });
  // Call with m held. A failed task also counts as ended, so the wait stops at once and the checks
  // below report it. Searching all the output finds a line even when two reads split it.
  auto ended = [&](const char* id) {
    return out.find(fmt::format("[DONE] task {}", id)) != std::string::npos ||
           out.find(fmt::format("[FAILED] task {}", id)) != std::string::npos;
  };
  {
    std::unique_lock lk(m);
    // An expectation and not an assertion, so that after a timeout the process is still
    // interrupted and the threads joined.
    EXPECT_TRUE(grew.wait_for(lk, 90s, [&] { return ended("T1") && ended("T2") && ended("T3"); }))
        << out;
  }
  (void)proc->Signal(SIGINT);
  auto st = proc->Wait();
  // From here on out and err are complete and can be read without the lock.
  outReader.join();
  errReader.join();
  cancel();
  ASSERT_TRUE(st);
  SCOPED_TRACE("stdout:\n" + out + "\nstderr:\n" + err);
  // The interrupt ends the command with the context's error.
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(err, HasSubstr("context canceled"));

  // T1's lines in order: claimed, started, its tool lines, done.
  std::vector<std::string> t1;
  // Answer lines such as "[T1] All " carry no tool mark and are left out here; they are checked
  // separately below.
  for (auto line : base::SplitLines(out))
    if (line.find("T1") != std::string_view::npos && line.find("[tool]") != std::string_view::npos)
      t1.emplace_back(line);
    else if (line.starts_with("[CLAIMED] task T1") || line.starts_with("[STARTED] task T1") ||
             line.starts_with("[DONE] task T1") || line.starts_with("[FAILED] task T1"))
      t1.emplace_back(line);
  EXPECT_THAT(t1,
              ::testing::ElementsAre("[CLAIMED] task T1", "[STARTED] task T1", "[T1] [tool] shell",
                                     "[T1] [tool] shell -> ok", "[DONE] task T1"));
  // Its answer's lines follow each other, though other tasks' lines may come between them.
  std::string t1Answer;
  for (auto line : base::SplitLines(out)) {
    if (line.starts_with("[T1] ") && line.find("[tool]") == std::string_view::npos) {
      t1Answer += std::string(line) + "\n";
    }
  }
  // The model sends its answer in two pieces, "All " and "done.", and each gets a line of its own
  // with the task's prefix. The space after "All" is kept.
  EXPECT_EQ(t1Answer, "[T1] All \n[T1] done.\n");
  // Uncommitted work does not make a run fail: T2 is done as well.
  EXPECT_THAT(out, HasSubstr("[DONE] task T2"));
  EXPECT_THAT(out, HasSubstr("[DONE] task T3"));

  // The tasks file, the pushed branch and the worktrees.
  auto tasks = base::ReadFile(work_ + "/pdash-tasks.yaml");
  ASSERT_TRUE(tasks);
  // The new state is written back to the file; the empty body shows up although the original entry
  // had none.
  EXPECT_THAT(*tasks,
              HasSubstr("id: T1\n    title: Commit a result\n    body: \"\"\n    state: done"));
  // Read from the bare repository, so this proves the push and not just a local commit. The
  // worktree is then no longer needed and must be gone.
  EXPECT_THAT(GitOut(origin_, {"log", "--format=%s", "pdash-T1"}), HasSubstr("T1 work"));
  EXPECT_FALSE(fs::exists(work_ + "/.claude/worktrees/pdash-T1"));
  // The draft keeps its worktree, and the log says where.
  EXPECT_TRUE(fs::exists(work_ + "/.claude/worktrees/pdash-T2/draft.txt"));
  EXPECT_THAT(out, HasSubstr("[T2] [pdash] worktree kept at " + work_ +
                             "/.claude/worktrees/pdash-T2: it has uncommitted changes"));
  // A run that changed nothing leaves neither worktree nor branch.
  EXPECT_FALSE(fs::exists(work_ + "/.claude/worktrees/pdash-T3"));
  EXPECT_EQ(GitOut(work_, {"branch", "--list", "pdash-T3"}), "");
  // T2 committed nothing, so its branch must not reach the origin.
  EXPECT_EQ(GitOut(origin_, {"branch", "--list", "pdash-T2"}), "");

  // Two agents ran at once: both first requests came before either run's second one, and the
  // third task waited for a free slot.
  std::vector<std::string> log;
  {
    std::lock_guard lk(mu_);
    log = log_;
  }
  // Five requests are expected: two each for T1 and T2, one for T3. This has to be an assertion
  // because the next check takes the first two entries.
  ASSERT_GE(log.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 2),
              ::testing::UnorderedElementsAre("T1#0", "T2#0"));
  auto firstT3 = std::find(log.begin(), log.end(), "T3#0");
  // A slot becomes free only when a run has had its second answer. The earliest valid order is
  // T1#0, T2#0, T1#1, T3#0 or the same with T2#1, which puts T3#0 at index 3.
  EXPECT_GT(firstT3 - log.begin(), 2);
}

TEST_F(PdashRun, SetUpErrors) {
  // setup is a shell command run in the work tree before the case; want is a part of the expected
  // error text.
  struct {
    std::vector<std::string> args;
    std::string setup;
    std::string want;
  } cases[] = {
      {{"pdash", "a", "b"}, "", "accepts at most 1 arg(s), received 2"},
      {{"pdash", "--headless", "missing.md"}, "", "parsing config: reading config file: "},
      {{"pdash", "--headless"},
       "rm pdash.md",
       "no config file found (looked for pdash.md, PDASH.md, VANTREL.md)"},
      {{"pdash", "--headless", "other.md"},
       "printf -- '---\\n\\n---\\n' > other.md",
       "unsupported tracker kind: \"\" (supported: local)"},
      {{"pdash", "--headless", "sub/w.md"},
       "mkdir -p sub && printf -- '---\\ntracker:\\n  kind: local\\n---\\n' > sub/w.md",
       "tasks file not found: sub/pdash-tasks.yaml"},
  };
  // The cases share one work tree and depend on their order: the third deletes pdash.md, so the
  // ones after it name their own file. The last one shows that the tasks file is looked for beside
  // the named file, since the work tree itself still has one.
  for (const auto& c : cases) {
    if (!c.setup.empty()) {
      base::Command sh{.argv = {"sh", "-c", c.setup}, .dir = work_};
      ASSERT_TRUE(base::Output(base::Context::Background(), std::move(sh)));
    }
    auto res = cli::e2e::RunToEnd(Command(c.args));
    EXPECT_EQ(res.status.code, 1) << c.want;
    EXPECT_THAT(res.stdErr, HasSubstr(c.want));
  }
  // Help works without a configuration file; pdash.md has been deleted by now.
  auto help = cli::e2e::RunToEnd(Command({"pdash", "--help"}));
  EXPECT_THAT(help.stdOut, HasSubstr("approve every tool call"));
  EXPECT_THAT(help.stdOut, HasSubstr("Run without TUI (log to stdout)"));
}

}  // namespace
}  // namespace lumect
