// End-to-end runs of the real lumect binary for the subcommands that work on stored data
// (history, export, purge), the diagnostics report, the sandbox status, and the zsh integration:
// the completion script and .zshrc block a run installs, driven in a real zsh inside tmux.
//
// Every test gets a fresh temporary HOME with its XDG folders under it and a clean environment.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "cmd/lumect/e2e_run.h"
#include "session/session.h"
#include "tests/support/temp_home.h"

namespace lumect {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each run builds its command line and environment anew from these fields, so a test can change
// shell_ or extraEnv_ between two runs and the next child sees the change. Stored data under the
// temporary root carries over from run to run within one test.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Env puts this directory first on PATH, so a bare "lumect" typed in a shell finds the binary
    // under test before an installed one.
    bin_ = home_.Root() + "/bin";
    fs::create_directories(bin_);
    // The completion script runs the program by the name the user typed.
    fs::create_symlink(LUMECT_BINARY, bin_ + "/lumect");
  }

  // Must stay in step with XDG_STATE_HOME in Env: Fixture writes sessions here directly and the
  // binary has to find them.
  std::string StateDir() const { return home_.Root() + "/state/lumect"; }
  std::string Zshrc() const { return home_.Home() + "/.zshrc"; }

  base::Command MakeCommand(std::vector<std::string> args) const {
    base::Command cmd;
    cmd.argv = {bin_ + "/lumect"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = home_.WorkDir();
    // Nothing is inherited from the test runner; the child gets just the pairs that Env returns.
    cmd.emptyEnv = true;
    for (const auto& [k, v] : Env()) cmd.Setenv(k, v);
    return cmd;
  }

  std::vector<std::pair<std::string, std::string>> Env() const {
    std::vector<std::pair<std::string, std::string>> env;
    // Sanitizer settings are the exception to the clean environment, so an instrumented binary
    // runs with the options of the test run. Unset ones are skipped because getenv returns null
    // for them.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.emplace_back(keep, v);
    }
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    env.emplace_back("HOME", home_.Home());
    env.emplace_back("XDG_CONFIG_HOME", home_.Root() + "/config");
    env.emplace_back("XDG_STATE_HOME", home_.Root() + "/state");
    env.emplace_back("XDG_DATA_HOME", home_.Root() + "/data");
    env.emplace_back("LANG", "C.UTF-8");
    env.emplace_back("SHELL", shell_);
    // A test's own pairs come last, so they are set after the defaults.
    for (const auto& e : extraEnv_) env.push_back(e);
    return env;
  }

  // No input and an empty input are passed on as different values; the purge test uses "" for an
  // answer that never comes.
  base::ProcessOutput Run(std::vector<std::string> args,
                          std::optional<std::string> input = std::nullopt) const {
    return cli::e2e::RunToEnd(MakeCommand(std::move(args)), std::move(input));
  }

  // Saves a session with one user message; the title and archive mark afterwards.
  std::string Fixture(const std::string& text, const std::string& title = "",
                      bool archived = false) {
    // Writes through the store in this process, on the directories the binary reads, so no run is
    // needed to create a session. The checks are EXPECT because ASSERT macros only work in
    // functions that return void.
    session::Store store(StateDir() + "/sessions", StateDir() + "/forks");
    // The name is longer than its column in the history list, which cuts it to its first ten
    // characters, "model-with".
    auto s = store.New("openai", "model-with-a-long-name", home_.WorkDir());
    s.Messages.push_back({.Role = "user", .Content = text});
    EXPECT_TRUE(store.Save(s));
    // Without a title the list falls back to the text of the first message, as the archived
    // "second question" row shows.
    if (!title.empty()) EXPECT_TRUE(store.Rename(s.ID, title));
    if (archived) EXPECT_TRUE(store.Archive(s.ID));
    return s.ID;
  }

  testsupport::TempHome home_;
  std::string bin_;
  // Becomes SHELL in the child. With bash a run leaves .zshrc alone; the completion test switches
  // to zsh.
  std::string shell_ = "/bin/bash";
  std::vector<std::pair<std::string, std::string>> extraEnv_;
};

TEST_F(Maintenance, HistoryListsAndManagesSessionsByPrefix) {
  // Has to run before the first Fixture call, while there is nothing to list.
  auto empty = Run({"history"});
  EXPECT_EQ(empty.status.code, 0);
  EXPECT_EQ(empty.stdOut,
            "No saved sessions.\nSessions are stored in: " + StateDir() + "/sessions\n");

  const std::string a = Fixture("first question", "Alpha");
  const std::string b = Fixture("second question", "", true);
  auto list = Run({"history"});
  EXPECT_EQ(list.status.code, 0) << list.stdErr;
  // The id of the active session follows the header directly, so it is the first row; the archived
  // one, though saved later, must not come before it.
  EXPECT_THAT(list.stdOut, StartsWith("ID          UPDATED              PROVIDER      MODEL       "
                                      "STATE     TITLE / SUMMARY\n" +
                                      a));
  EXPECT_THAT(list.stdOut, HasSubstr("  openai        model-with  active    Alpha\n"));
  EXPECT_THAT(list.stdOut, Not(HasSubstr(b)));
  // "sessions" is another name for the same command. --archived shows archived sessions alone,
  // while --all shows both kinds.
  auto archived = Run({"sessions", "--archived"}).stdOut;
  EXPECT_THAT(archived, HasSubstr(b + "  "));
  EXPECT_THAT(archived, Not(HasSubstr(a)));
  auto all = Run({"history", "--all"}).stdOut;
  EXPECT_THAT(all, HasSubstr(a));
  EXPECT_THAT(all, HasSubstr("archived  second question"));
  // The two filters exclude each other, so giving both is an error and neither wins.
  EXPECT_EQ(Run({"history", "--all", "--archived"}).status.code, 1);

  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // The steps run in order on the same two sessions and swap their states: the first ends up
  // archived, the second active. Shortened ids of four and five characters are given, yet the
  // messages print the full id.
  for (const auto& step : std::vector<Step>{
           {{"history", "rename", a.substr(0, 4), "  Renamed title "},
            "Renamed session " + a + "\n"},
           {{"history", "archive", a.substr(0, 5)}, "Archived session " + a + "\n"},
           {{"history", "unarchive", b}, "Unarchived session " + b + "\n"},
       }) {
    auto r = Run(step.args);
    EXPECT_EQ(r.status.code, 0) << r.stdErr;
    EXPECT_EQ(r.stdOut, step.out);
  }
  all = Run({"history"}).stdOut;
  EXPECT_THAT(all, HasSubstr(b + "  "));
  EXPECT_THAT(all, Not(HasSubstr(a)));
  // Also proves that the new title was trimmed. "archived" plus two spaces fills the ten-character
  // state column, so a leading space would widen the gap, and a trailing one would come before the
  // newline.
  EXPECT_THAT(Run({"history", "--archived"}).stdOut, HasSubstr("archived  Renamed title\n"));

  // The count covers what follows the subcommand's name: the id is there, the title is not.
  auto rename = Run({"history", "rename", a});
  EXPECT_EQ(rename.status.code, 1);
  EXPECT_THAT(rename.stdErr, StartsWith("Error: accepts 2 arg(s), received 1\n"));
  auto missing = Run({"history", "delete", "ffff"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.stdErr, "Error: no session matching \"ffff\"\n");

  auto del = Run({"history", "delete", b});
  EXPECT_EQ(del.stdOut, "Deleted session " + b + "\n");
  // Deleting removes the file itself, not just the row in the list.
  EXPECT_FALSE(fs::exists(StateDir() + "/sessions/" + b + ".json"));
}

TEST_F(Maintenance, ExportFormatsToStdoutAndFile) {
  // The archived session is saved last, so an export that simply took the newest one would pick
  // the wrong session. The special characters in the text are for the JSON check below.
  const std::string older = Fixture("older <question> & more");
  const std::string newest = Fixture("archived one", "", true);
  // Without an argument: the newest session that is not archived.
  auto md = Run({"export"});
  EXPECT_EQ(md.status.code, 0) << md.stdErr;
  EXPECT_THAT(md.stdOut, StartsWith("# Session Export\n"));
  EXPECT_THAT(md.stdOut, HasSubstr(older));
  EXPECT_THAT(md.stdOut, Not(HasSubstr(newest)));
  // The short name "md" with an explicit id must give the same text as the defaults.
  EXPECT_EQ(Run({"export", "-f", "md", older}).stdOut, md.stdOut);

  auto json = Run({"export", "--format", "json", older.substr(0, 3)});
  EXPECT_EQ(json.status.code, 0) << json.stdErr;
  // The JSON export is the stored file byte for byte. That is why "<", ">" and "&" appear as their
  // code points 3c, 3e and 26, and why no newline is added at the end.
  EXPECT_EQ(json.stdOut, *base::ReadFile(StateDir() + "/sessions/" + older + ".json"));
  EXPECT_THAT(json.stdOut, HasSubstr("older \\u003cquestion\\u003e \\u0026 more"));
  EXPECT_NE(json.stdOut.back(), '\n');

  const std::string out = home_.WorkDir() + "/out.html";
  // With -o the document goes to the file and the notice to standard error, so standard output
  // stays empty. Naming the id also reaches an archived session.
  auto html = Run({"export", "-f", "html", "-o", out, newest});
  EXPECT_EQ(html.status.code, 0) << html.stdErr;
  EXPECT_EQ(html.stdOut, "");
  EXPECT_EQ(html.stdErr, "Exported session " + newest + " to " + out + "\n");
  EXPECT_THAT(*base::ReadFile(out), HasSubstr("archived one"));

  // Format names are case sensitive: "html" worked above, "HTML" is refused.
  auto bad = Run({"export", "-f", "HTML"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.stdErr, "Error: unknown format \"HTML\" (use markdown, json, or html)\n");
}

TEST_F(Maintenance, PurgeNeedsTheWordYes) {
  Fixture("keep me");
  // Gives the configuration directory something to hold, so its removal can be checked along with
  // that of the state directory.
  testsupport::TempHome::Write(home_.ConfigDir() + "/config.yaml", "{}\n");
  const std::string prompt = "This will permanently delete:\n  " + home_.ConfigDir() + "\n  " +
                             StateDir() + "\n\nType 'yes' to confirm: ";
  // Only the exact word counts: a short form, capitals, extra words and an input that ends at once
  // all abort. Aborting is not an error, so the code is 0. These cases come before the real purge
  // because each needs the data still in place.
  for (const char* answer : {"y\n", "YES\n", "yes please\n", ""}) {
    auto r = Run({"purge"}, answer);
    EXPECT_EQ(r.status.code, 0) << answer;
    EXPECT_EQ(r.stdOut, prompt + "Aborted.\n") << answer;
    EXPECT_TRUE(fs::exists(StateDir() + "/sessions")) << answer;
  }
  auto r = Run({"purge"}, "yes\n");
  EXPECT_EQ(r.status.code, 0) << r.stdErr;
  EXPECT_EQ(r.stdOut, prompt + "All lumect data removed.\n");
  EXPECT_FALSE(fs::exists(home_.ConfigDir()));
  EXPECT_FALSE(fs::exists(StateDir()));
}

TEST_F(Maintenance, DoctorAndSandboxStatus) {
  // TERM has to be given here because the clean environment has none. The report shows just the
  // first six and last four characters of the key.
  extraEnv_ = {{"LUMECT_API_KEY", "sk-abcdefghijklmnopqrstuvwxyz0123456789"}, {"TERM", "dumb"}};
  auto r = Run({"doctor"});
  EXPECT_THAT(r.stdOut, StartsWith("lumect doctor\n\n  Environment\n"));
  EXPECT_THAT(r.stdOut, HasSubstr("\n  Provider\n    [ok] API key: configured ("));
  EXPECT_THAT(r.stdOut, HasSubstr("[sk-abc...6789]\n"));
  EXPECT_THAT(r.stdOut, HasSubstr("\n  Storage\n    [ok] Config file: "));
  EXPECT_THAT(r.stdOut, HasSubstr("    [ok] TERM: dumb\n"));
  // The compression engine's filters, as the next agent loads them.
  EXPECT_THAT(r.stdOut, HasSubstr("    [ok] save_tokens: 76 filters loaded\n"));
  EXPECT_THAT(r.stdOut, Not(HasSubstr("Terminal size"))) << "standard output is a pipe";
  EXPECT_THAT(r.stdOut, HasSubstr("\n  Project\n    [!!] Project instructions: no AGENTS.md"));
  // Other checks depend on the machine, so the exit code is tied to the report instead of being
  // fixed. A "[!!]" line does not count as a failure: the missing AGENTS.md gives one, and the
  // code may still be 0.
  const bool failed = r.stdOut.find("[xx]") != std::string::npos;
  EXPECT_EQ(r.status.code, failed ? 1 : 0);

  // Assigning replaces the whole list, so TERM is gone too. A key that is set but empty counts as
  // not configured.
  extraEnv_ = {{"LUMECT_API_KEY", ""}};
  r = Run({"doctor"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stdOut, HasSubstr("[xx] API key: not configured"));

  auto st = Run({"sandbox", "status"});
  EXPECT_EQ(st.status.code, 0);
  // The text after "Status:" is left open because it depends on the machine.
  EXPECT_THAT(st.stdOut, StartsWith("Platform: linux\nBackend:  bwrap\nStatus:   "));
}

// Runs commands in zsh inside a tmux server of the test's own.
class Tmux {
 public:
  Tmux(std::string socket, std::vector<std::pair<std::string, std::string>> env)
      : socket_(std::move(socket)), env_(std::move(env)) {}
  // The sessions are detached, so the server would outlive the test if it were not stopped here.
  ~Tmux() { (void)run({"kill-server"}); }

  // The private socket and the empty configuration keep the user's own tmux server and settings
  // out. Returns the standard output, or nothing when tmux cannot start or exits with an error.
  std::optional<std::string> run(std::vector<std::string> args) const {
    base::Command cmd;
    cmd.argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.emptyEnv = true;
    // The first command starts the server, which takes over this environment and hands it to the
    // shells in its sessions.
    for (const auto& [k, v] : env_) cmd.Setenv(k, v);
    cmd.Setenv("TERM", "xterm-256color");
    auto out = base::Output(base::Context::Background(), std::move(cmd));
    if (!out || !out->status.Success()) return std::nullopt;
    return out->stdOut;
  }
  // Waits until the pane shows every text; the last screen when it never does.
  std::string waitFor(const std::string& session, const std::vector<std::string>& texts) const {
    std::string screen;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      // A failed capture counts as an empty screen and is tried again, every 50 ms for up to 30
      // seconds. All texts must be on the same capture; the caller has to check the result, since
      // a timeout returns a screen as well.
      screen = run({"capture-pane", "-p", "-t", session}).value_or("");
      bool all = true;
      for (const auto& t : texts) all = all && screen.find(t) != std::string::npos;
      if (all) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return screen;
  }

 private:
  std::string socket_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(Maintenance, ZshCompletionInstalledOnceAndCompletesOnTab) {
  // Nothing for bash users.
  Run({"version"});
  EXPECT_FALSE(fs::exists(Zshrc()));

  shell_ = "/usr/bin/zsh";
  const std::string script = StateDir() + "/completions_lumect.zsh";
  const std::string legacy =
      "# lumect: shell completion v2\nsource <(lumect completion zsh)\nc1\nc2\n\n";
  // Two random session ids can share their first characters; zsh would then only insert that
  // common part on the first Tab and list nothing (its list_ambiguous option).
  const std::string own =
      "PS1='ready> '\nunsetopt list_ambiguous\nautoload -Uz compinit && compinit -u -D\n";
  // The old block, its c1 and c2 lines included, must be replaced by the new one, while the user's
  // own lines before it stay as they were.
  ASSERT_TRUE(base::WriteFile(Zshrc(), own + legacy));
  Run({"version"});
  // The -f test lets zsh start without an error after the script is gone, for instance once purge
  // has removed the state directory.
  const std::string block = "\n# lumect: shell completion (lumect)\n[[ -f '" + script +
                            "' ]] && source '" + script + "'\n";
  const std::string want = own + block;
  EXPECT_EQ(*base::ReadFile(Zshrc()), want);
  ASSERT_TRUE(fs::exists(script));
  // The mode is 0644; the mask keeps only the nine read, write and execute bits.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  Run({"version"});
  EXPECT_EQ(*base::ReadFile(Zshrc()), want) << "a second run changes nothing";

  // Saved after the script was installed, so the ids offered on Tab must come from the store and
  // not from the script's text.
  const std::string first = Fixture("the first summary");
  const std::string second = Fixture("q2");

  auto env = Env();
  // zsh reads .zshrc from this directory.
  env.emplace_back("ZDOTDIR", home_.Home());
  Tmux tmux(home_.Root() + "/tmux.sock", env);
  // Each line is typed into a zsh of its own once its prompt shows, so nothing typed early is
  // lost while the shell starts.
  auto tabAfter = [&](const std::string& session, const std::string& line,
                      const std::vector<std::string>& texts) {
    // The wide pane keeps an id and its description on one line; a wrapped line would split the
    // text being searched for.
    if (!tmux.run({"new-session", "-d", "-s", session, "-x", "150", "-y", "40", "zsh", "-i"})) {
      // Failures come back as text in place of the screen, so the checks below fail and print the
      // reason.
      return std::string("tmux did not start");
    }
    std::string screen = tmux.waitFor(session, {"ready>"});
    if (screen.find("ready>") == std::string::npos) return "no prompt:\n" + screen;
    // The line ends in a space, so Tab completes a new word, the option's value. "Tab" is a key
    // name to tmux, while the line is typed as characters.
    if (!tmux.run({"send-keys", "-t", session, line, "Tab"}))
      return std::string("send-keys failed");
    return tmux.waitFor(session, texts);
  };
  auto screen = tabAfter("notify", "lumect --notify ", {"always notify", "disable notifications"});
  EXPECT_THAT(screen, HasSubstr("always notify")) << screen;
  EXPECT_THAT(screen, HasSubstr("notify when unfocused (default)")) << screen;
  screen = tabAfter("resume", "lumect --resume ", {first, second});
  EXPECT_THAT(screen, HasSubstr(first)) << screen;
  EXPECT_THAT(screen, HasSubstr(second)) << screen;
  EXPECT_THAT(screen, HasSubstr("the first summary")) << screen;
}

}  // namespace
}  // namespace lumect
