/*
 * Exercises connection profiles from the saved file up to a running conversation: loading and
 * saving, account lookup, ssh argument building and value checks, reading a server's ready record,
 * and creating or restoring a remote backend through App. The file, account and App tests use the
 * fixture's temporary home, so they share gui-connections.json between direct calls and the
 * conversation. Server starts are real child processes: shell scripts stand in for the server, and
 * a fake ssh placed first on PATH logs its arguments and fails. Tests that write the profile file
 * or set the environment do so before Make, because start-up reads the saved state.
 */
#include "desktop/connections.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "desktop/app.h"
#include "desktop/conversation_test_fixture.h"
#include "tests/support/scoped_env.h"

namespace lumect::desktop {
namespace {

using testing::ConversationTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The whole file as raw bytes, so tests can check indentation and the last character. A file that
// cannot be opened gives an empty text, not a failure.
std::string profilesFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flattens each profile to "id/name/kind", for example "a/A/ssh", so one matcher checks those
// fields and the order. Accounts, targets and the ssh or Kubernetes settings are not compared.
std::vector<std::string> ids(const std::vector<ConnectionProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.ID + "/" + p.Name + "/" + p.Kind);
  return out;
}

using ConnectionsTest = ConversationTest;

// Loading puts the local profile first and restores its name and kind, and an empty active id
// becomes "local". An unknown id such as "gone" is passed through as it is; resolving it is left
// to the conversation.
TEST_F(ConnectionsTest, LoadingRepairsTheLocalProfileAndTheActiveID) {
  struct Case {
    const char* what;
    const char* file;  // null: no file
    std::vector<std::string> want;
    std::string active;
  };
  // The last case must stay last: its file is still on disk when Make runs after the loop, and its
  // "gone" id is what the final checks depend on.
  const Case cases[] = {
      {"no file", nullptr, {"local/Local/local"}, "local"},
      {"no local profile",
       R"({"activeProfileId":"","profiles":[{"id":"a","name":"A","kind":"ssh"}]})",
       {"local/Local/local", "a/A/ssh"},
       "local"},
      {"a broken local profile",
       R"({"activeProfileId":"gone","profiles":[{"id":"local","name":"  ","kind":"ssh"}]})",
       {"local/Local/local"},
       "gone"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so a null case really loads without one wherever it stands
    // in the table.
    std::remove(connectionsFilePath().c_str());
    if (c.file) testsupport::TempHome::Write(connectionsFilePath(), c.file);
    auto loaded = loadConnectionProfiles();
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_THAT(ids(loaded->Profiles), ::testing::ContainerEq(c.want)) << c.what;
    EXPECT_EQ(loaded->ActiveProfileID, c.active) << c.what;
  }
  // An active id that names no profile starts the conversation locally.
  auto app = Make();
  EXPECT_EQ(app->GetConnectionState().ProfileID, "local");
  EXPECT_TRUE(app->GetConnectionState().Connected);
}

TEST_F(ConnectionsTest, SavingKeepsWhatAnotherConversationSavedAndWritesAPrivateFile) {
  ConnectionProfile mine{.ID = "mine",
                         .Name = "Mine",
                         .Kind = "ssh",
                         .Target = "h",
                         .SSH = SSHConnectionConfig{.Host = "h", .Port = 22, .User = {}}};
  ConnectionProfile theirs{.ID = "theirs", .Name = "Theirs", .Kind = "kubectl", .Target = "c"};
  ASSERT_TRUE(saveConnectionProfiles("theirs", {LocalProfile(), theirs}));
  // This conversation read the file before the other one added its profile.
  auto written = saveConnectionProfiles("mine", {LocalProfile(), mine});
  ASSERT_TRUE(written);
  // The caller's own profiles come first in their order, and the one found only in the file is
  // appended.
  EXPECT_THAT(ids(*written),
              ElementsAre("local/Local/local", "mine/Mine/ssh", "theirs/Theirs/kubectl"));
  const std::string text = profilesFileText(connectionsFilePath());
  EXPECT_TRUE(text.starts_with("{\n  \"activeProfileId\": \"mine\",\n  \"profiles\": [")) << text;
  EXPECT_NE(text.back(), '\n');
  // The line break straight after 22, with no comma, shows that the empty user is left out of the
  // object.
  EXPECT_THAT(text, HasSubstr("\"ssh\": {\n        \"host\": \"h\",\n        \"port\": 22\n"));
  struct stat st {};
  ASSERT_EQ(::stat(connectionsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = loadConnectionProfiles();
  ASSERT_TRUE(back);
  // Index 1 because the local profile holds index 0. The full comparison also shows that the
  // omitted user reads back as an empty string.
  EXPECT_EQ(back->Profiles[1], mine);
}

TEST_F(ConnectionsTest, TheAccountComesFromGhThenGitThenUser) {
  const std::string gh = home_.Root() + "/gh";
  testsupport::TempHome::Write(gh + "/hosts.yml",
                               "github.com:\n  user: octo\nghe.example:\n  user: enterprise\n");
  // Together with the next line this hides the machine's global and system git identity, which
  // would otherwise be found before USER is considered.
  testsupport::ScopedEnv git("GIT_CONFIG_GLOBAL", home_.Root() + "/no-gitconfig");
  testsupport::ScopedEnv noSystem("GIT_CONFIG_NOSYSTEM", "1");
  {
    testsupport::ScopedEnv dir("GH_CONFIG_DIR", gh);
    EXPECT_EQ(defaultAccountID(base::Context::Background()), "octo");
    // With the same hosts.yml, GH_HOST moves the lookup from the github.com entry to the
    // ghe.example one.
    testsupport::ScopedEnv host("GH_HOST", "ghe.example");
    EXPECT_EQ(defaultAccountID(base::Context::Background()), "enterprise");
  }
  testsupport::ScopedEnv dir("GH_CONFIG_DIR", home_.Root() + "/no-gh");
  testsupport::ScopedEnv user("USER", "someone");
  EXPECT_EQ(defaultAccountID(base::Context::Background()), "someone");
  testsupport::ScopedEnv noUser("USER", nullptr);
  EXPECT_EQ(defaultAccountID(base::Context::Background()), "lumect");
}

// A started server stand-in: sh running script, with its output and error output on pipes.
base::Result<ReadyInfo> readyOf(const std::string& script, base::Clock& clock,
                                std::chrono::nanoseconds limit, base::Process* keep = nullptr) {
  base::Command cmd;
  cmd.argv = {"sh", "-c", script};
  cmd.stdOut = base::Stdio::Pipe();
  cmd.stdErr = base::Stdio::Pipe();
  auto child = base::Process::Start(std::move(cmd));
  if (!child) return base::Fail(child.error());
  // The pipe ends move to the reader while the process handle stays here. The call returns on a
  // ready record, on the server's exit or at the limit.
  auto r = readServeReadyInfo(std::move(child->Stdout()), std::move(child->Stderr()), clock, limit);
  // Handed over on failure too, since a script ending in "exec sleep" is still running and the
  // caller has to kill it.
  if (keep) *keep = std::move(*child);
  return r;
}

TEST(ServeReadyInfo, SkipsOtherLinesAndReportsWhatAFailedServerSaid) {
  struct Case {
    const char* what;
    const char* script;
    const char* url;    // the record's url, or
    const char* error;  // the failure
  };
  // In the first case a plain word, an array, an object without a url and an empty line are all
  // passed over before the indented record is accepted. In the last, five error lines are written
  // but only a to d are reported, and the non-JSON output line does not appear.
  const Case cases[] = {
      {"other lines first",
       "echo starting; echo '[1,2]'; echo '{\"addr\":\"x\"}'; echo; "
       "echo '  {\"addr\":\"127.0.0.1:9\",\"websocket_url\":\"ws://127.0.0.1:9/ws?token=t\"}'; "
       "exec sleep 30",
       "ws://127.0.0.1:9/ws?token=t", nullptr},
      {"nothing said", "exit 3", nullptr, "remote backend exited before reporting ready state"},
      {"errors said", "for l in a b c d e; do echo $l >&2; done; echo not-json; exit 1", nullptr,
       "remote backend exited: a | b | c | d"},
  };
  for (const auto& c : cases) {
    // A short-lived placeholder that readyOf replaces with the script's process.
    base::Process child = *base::Process::Start(base::Command{.argv = {"true"}});
    auto r = readyOf(c.script, base::RealClock(), std::chrono::seconds(60), &child);
    if (c.url) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(r->WebSocketURL, c.url) << c.what;
      EXPECT_EQ(r->Addr, "127.0.0.1:9") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
    }
    (void)child.Kill();
  }
}

TEST(ServeReadyInfo, TimesOutWithTheLinesSaidSoFar) {
  base::FakeClock clock;
  base::Process child = *base::Process::Start(base::Command{.argv = {"true"}});
  std::thread advance([&] {
    ASSERT_TRUE(clock.BlockUntil(1));
    // The error line comes before the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Moves the clock by exactly the limit, so reaching the deadline already counts as timing out.
    clock.Advance(kServeReadyTimeout);
  });
  auto r = readyOf("echo warming up >&2; exec sleep 60", clock, kServeReadyTimeout, &child);
  // Joined before the assertions below, because a failing ASSERT returns at once and destroying a
  // thread that is still joinable ends the program.
  advance.join();
  (void)child.Kill();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timed out waiting for remote backend startup: warming up");
}

TEST(ConnectionArgs, ValuesCannotBecomeOptions) {
  ConnectionProfile p{.ID = "x", .Name = "x", .Kind = "ssh"};
  p.SSH = SSHConnectionConfig{.Host = "h", .Port = 2222, .User = "u"};
  EXPECT_THAT(sshBaseArgs(p), ElementsAre("-p", "2222", "--", "u@h"));
  p.SSH = SSHConnectionConfig{.Host = "h", .Port = 0, .User = {}};
  // Port 0 drops "-p" and an empty user drops "u@", but "--" stays so that the host is never
  // parsed as an option.
  EXPECT_THAT(sshBaseArgs(p), ElementsAre("--", "h"));
  struct Case {
    SSHConnectionConfig ssh;
    KubernetesConnectionConfig kube;
    const char* error;
  };
  const Case cases[] = {
      {{"-oProxyCommand=touch x", 22, ""}, {}, "ssh host must not start with \"-\""},
      {{"h", 22, "-l"}, {}, "ssh user must not start with \"-\""},
      {{}, {"-c", "n", "p"}, "kubernetes context must not start with \"-\""},
      {{}, {"c", "--all-namespaces", "p"}, "kubernetes namespace must not start with \"-\""},
      {{}, {"c", "n", "-it"}, "kubernetes pod must not start with \"-\""},
  };
  for (const auto& c : cases) {
    // Each row fills only one of the two configurations; an empty ssh host marks it as a kubectl
    // row.
    ConnectionProfile bad{.ID = "x", .Name = "x", .Kind = c.ssh.Host.empty() ? "kubectl" : "ssh"};
    if (c.ssh.Host.empty()) {
      bad.Kubernetes = c.kube;
    } else {
      bad.SSH = c.ssh;
    }
    auto err = checkConnectionValues(bad);
    ASSERT_TRUE(err) << c.error;
    EXPECT_THAT(err->Text(), HasSubstr(c.error));
  }
  // Each inner quote closes the quoted text, adds an escaped quote and opens it again, so 'b'
  // becomes '\''b'\''. The $c stays literal inside single quotes.
  EXPECT_EQ(shellQuote("a 'b' $c"), "'a '\\''b'\\'' $c'");
}

TEST_F(ConnectionsTest, CreatedProfilesAreCheckedAndOnlyKeptOnceTheirBackendStarted) {
  // An ssh that fails at once: the server never reports ready.
  const std::string bin = home_.Root() + "/bin";
  // Appends its arguments, joined by spaces, to ssh.log beside the script. The log therefore
  // exists only if ssh was run.
  testsupport::TempHome::Write(bin + "/ssh", "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexit 255\n");
  ::chmod((bin + "/ssh").c_str(), 0755);
  testsupport::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  auto app = Make();
  // A host of blanks counts as missing.
  EXPECT_EQ(
      app->CreateSSHConnection({.Name = "n", .Host = "  ", .Port = 0, .User = "u"}).error().Text(),
      "ssh host is required");
  EXPECT_EQ(
      app->CreateKubernetesConnection({.Name = "", .Context = "c", .Namespace = "n", .Pod = " "})
          .error()
          .Text(),
      "kubernetes context, namespace, and pod are required");
  EXPECT_THAT(
      app->CreateSSHConnection({.Name = "", .Host = "-oProxyCommand=x", .Port = 0, .User = ""})
          .error()
          .Text(),
      HasSubstr("must not start with"));
  // No log yet: the three refused inputs were turned away before any ssh process started.
  EXPECT_FALSE(base::FileExists(bin + "/ssh.log"));

  auto failed = app->CreateSSHConnection({.Name = "", .Host = "h", .Port = 0, .User = "u"});
  ASSERT_FALSE(failed);
  // The fake ssh writes nothing to its error output, so the failure text carries no quoted lines.
  EXPECT_EQ(failed.error().Text(), "remote backend exited before reporting ready state");
  // The server was started with the default port, after "--".
  EXPECT_THAT(profilesFileText(bin + "/ssh.log"), HasSubstr("-p 22 -- u@h sh -lc"));
  EXPECT_THAT(ids(*app->ListConnections()), ElementsAre("local/Local/local"));
  EXPECT_EQ(app->GetConnectionState().Kind, "local");
  EXPECT_EQ(app->SwitchConnection("nope").error().Text(), "connection \"nope\" not found");
  // The conversation is still usable: the transition ended.
  EXPECT_TRUE(app->SendPrompt("hi"));
}

TEST_F(ConnectionsTest, ASavedRemoteProfileThatCannotStartFallsBackToLocalAtStartUp) {
  const std::string bin = home_.Root() + "/bin";
  testsupport::TempHome::Write(bin + "/ssh", "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexit 255\n");
  ::chmod((bin + "/ssh").c_str(), 0755);
  testsupport::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  testsupport::TempHome::Write(
      connectionsFilePath(),
      R"({"activeProfileId":"box","profiles":[{"id":"local","name":"Local","kind":"local"},)"
      R"({"id":"box","name":"Box","kind":"ssh","target":"h","ssh":{"host":"h","port":22}}]})");
  auto app = Make();
  // The conversation announces the saved profile first, then tries it in the background.
  std::optional<base::Json> announced;
  // Only the first connection:changed event is kept, since the fallback may already have added
  // later ones.
  for (const auto& e : rec_->Events()) {
    if (e.name == "connection:changed" && !announced) announced = e.value;
  }
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["profileId"], "box");
  EXPECT_EQ((*announced)["connected"], false);
  // Polls for up to 30 s (600 times 50 ms) until the background attempt has saved "local" as
  // active. Running out of tries is not an error here; the checks below then fail.
  for (int i = 0;
       i < 600 &&
       !profilesFileText(connectionsFilePath()).contains("\"activeProfileId\": \"local\"");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(profilesFileText(bin + "/ssh.log"), HasSubstr("-p 22 -- h sh -lc"));
  EXPECT_EQ(app->GetConnectionState().Kind, "local");
  EXPECT_THAT(profilesFileText(connectionsFilePath()), HasSubstr("\"activeProfileId\": \"local\""));
  // The saved profile stays for a later try.
  EXPECT_EQ(app->ListConnections()->size(), 2u);
}

}  // namespace
}  // namespace lumect::desktop
