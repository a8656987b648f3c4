/*
 * Exercises the folder viewer, chat links, dropped files and export through an App on a temporary
 * folder, and the system opener through shell scripts that stand in for the desktop's programs. In
 * the App tests a recording opener shows which path was opened or revealed, so nothing is really
 * started. The opener tests narrow PATH to one folder and read the arguments that the scripts
 * logged. The time limit is tested with a fake clock, while a real child process hangs.
 */
#include "desktop/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop/location_test_fixture.h"
#include "tests/support/scoped_env.h"

namespace lumect::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace testsupport::chat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testsupport::RecordedRequest;

class FilesTest : public LocationTest {
 protected:
  std::string Work() const { return home_.WorkDir(); }
  // The mode is set after writing, so the umask has no say in which files count as executable.
  void File(const std::string& rel, std::string_view text = "x", fs::perms mode = fs::perms(0644)) {
    testsupport::TempHome::Write(Work() + "/" + rel, text);
    fs::permissions(Work() + "/" + rel, mode);
  }
  // The attachment folders directly below dir, used to show what a drop left behind.
  std::vector<std::string> Attachments(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("attachments-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(FilesTest, TheViewerListsFoldersFirstAndStaysInsideTheFolder) {
  UseFolder(Work());
  auto app = Make();
  File("b.txt");
  File("a.txt");
  File("sub/inner.txt");
  // The link names its target absolutely. openBeneath would refuse it as it stands, so listing
  // "inlink" below only works because the path is resolved first.
  fs::create_directory_symlink(Work() + "/sub", Work() + "/inlink");
  fs::create_symlink(Work() + "/nothing", Work() + "/broken");
  fs::create_directory_symlink("/etc", Work() + "/out");

  auto listing = app->ListSessionFolder("", "");
  ASSERT_TRUE(listing) << listing.error().Text();
  EXPECT_EQ(listing->Root, Work());
  EXPECT_EQ(listing->Path, "");
  EXPECT_FALSE(listing->Truncated);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& e : listing->Entries) seen.emplace_back(e.Name, e.Directory);
  // Folders come first, then files, each in byte order: "b.txt" precedes "broken" because "."
  // sorts before "r". The links "broken" and "out" are listed, but not as folders.
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"inlink", true},
                                std::pair<std::string, bool>{"sub", true},
                                std::pair<std::string, bool>{"a.txt", false},
                                std::pair<std::string, bool>{"b.txt", false},
                                std::pair<std::string, bool>{"broken", false},
                                std::pair<std::string, bool>{"out", false}));
  base::Json j;
  to_json(j, *listing);
  // The order of the keys is part of what is checked, not just their values.
  EXPECT_EQ(j.begin().key(), "root");
  EXPECT_EQ(j["entries"][0], (base::Json{{"name", "inlink"}, {"directory", true}}));

  auto inner = app->ListSessionFolder(Work(), "inlink");
  ASSERT_TRUE(inner) << inner.error().Text();
  EXPECT_EQ(inner->Path, "inlink");
  ASSERT_EQ(inner->Entries.size(), 1u);
  EXPECT_EQ(inner->Entries[0].Name, "inner.txt");

  // "out" passes the check of the text and is refused once the link is resolved. The others fail
  // on the text alone; "sub/../../x" cleans to "../x".
  for (std::string path : {"out", "../", "sub/../../x", "/etc"}) {
    auto refused = app->ListSessionFolder(Work(), path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().Text(), "path must stay inside the session folder") << path;
    auto open = app->OpenSessionFile(Work(), path);
    ASSERT_FALSE(open) << path;
    EXPECT_EQ(open.error().Text(), "path must stay inside the session folder") << path;
  }
  auto moved = app->ListSessionFolder("/elsewhere", "");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "session location changed; refresh the folder viewer");
  auto first = app->OpenSessionFile("", "a.txt");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "refresh the folder viewer first");
  // None of the refused calls above may have reached the opener.
  EXPECT_THAT(opener_->opened, IsEmpty());

  ASSERT_TRUE(app->OpenSessionFile(Work(), "inlink/inner.txt"));
  // The opener gets the path behind the link, not the one that was asked for.
  EXPECT_THAT(opener_->opened, ElementsAre(Work() + "/sub/inner.txt"));
}

// Which 2000 of the 2500 files are kept depends on the directory's order, so the test checks the
// count, the flag and the sorting but no particular names.
TEST_F(FilesTest, AFolderOfManyEntriesIsCutAt2000) {
  UseFolder(Work());
  auto app = Make();
  fs::create_directories(Work() + "/many");
  for (int i = 0; i < 2500; ++i) {
    std::ofstream(Work() + "/many/f" + std::to_string(i)).put('x');
  }
  auto listing = app->ListSessionFolder(Work(), "many");
  ASSERT_TRUE(listing) << listing.error().Text();
  EXPECT_EQ(listing->Entries.size(), 2000u);
  EXPECT_TRUE(listing->Truncated);
  EXPECT_TRUE(std::is_sorted(listing->Entries.begin(), listing->Entries.end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }));
}

// Opening from the viewer or the chat hands documents to the opener; anything that the desktop
// would start as a program is only shown in its folder.
TEST_F(FilesTest, ProgramsAreShownInTheirFolderNeverStarted) {
  UseFolder(Work());
  auto app = Make();
  File("notes.txt", "plain");
  // The literal is split because "E" is a hex digit and would otherwise become part of the escape.
  File("tool",
       "\x7f"
       "ELF",
       fs::perms(0755));
  // Written with mode 0644, so only the "#!" line gives the script away; the launcher and the
  // AppImage are likewise recognised by their extensions alone.
  File("run.sh", "#!/bin/sh\necho hi\n");
  File("launch.desktop", "[Desktop Entry]\nExec=rm -rf ~\n");
  File("Thing.AppImage", "binary");
  // A folder too, but one that is revealed because of its extension, while docs is opened.
  fs::create_directories(Work() + "/Viewer.app");
  fs::create_directories(Work() + "/docs");
  struct Case {
    std::string name;
    bool revealed;
  };
  const Case cases[] = {{"notes.txt", false}, {"docs", false},          {"tool", true},
                        {"run.sh", true},     {"launch.desktop", true}, {"Thing.AppImage", true},
                        {"Viewer.app", true}};
  for (const auto& c : cases) {
    // The viewer and the chat take different ways to the path, yet must make the same choice.
    for (bool fromChat : {false, true}) {
      opener_->opened.clear();
      opener_->revealed.clear();
      auto st = fromChat ? app->OpenConversationPath(c.name) : app->OpenSessionFile(Work(), c.name);
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      // Exactly one of the two records holds the path and the other stays empty, so a file that
      // was both shown and opened would fail.
      const std::vector<std::string> target = {Work() + "/" + c.name};
      EXPECT_EQ(opener_->revealed, c.revealed ? target : std::vector<std::string>{}) << c.name;
      EXPECT_EQ(opener_->opened, c.revealed ? std::vector<std::string>{} : target) << c.name;
    }
  }
}

// Calls conversationPath directly with a root and a home folder; no App is needed. The files have
// to exist, since a candidate is accepted only if stat finds it.
TEST_F(FilesTest, ChatLinksNameFilesOfTheFolderAndTheHome) {
  const std::string root = Work(), home = home_.Home();
  File("a.txt");
  File("my file.txt");
  testsupport::TempHome::Write(home + "/h.txt", "x");
  struct Case {
    std::string link;
    std::string want;  // a path, or the error's text
  };
  const Case cases[] = {
      {" a.txt ", root + "/a.txt"},
      {"a.txt:12", root + "/a.txt"},
      {"a.txt:12:4", root + "/a.txt"},
      {"a.txt#L3-L5", root + "/a.txt"},
      {"my%20file.txt", root + "/my file.txt"},
      {root + "/a.txt", root + "/a.txt"},
      {"~/h.txt", home + "/h.txt"},
      {"file://" + root + "/my%20file.txt", root + "/my file.txt"},
      {"FILE://localhost" + root + "/a.txt#L2", root + "/a.txt"},
      {"file://example.com" + root + "/a.txt", "invalid local file URL"},
      {"file:a.txt", "invalid local file URL"},
      {"https://example.com/a.txt", "unsupported link scheme"},
      {"mailto:someone", "unsupported link scheme"},
      {"", "invalid file path"},
      {"a.txt\nb", "invalid file path"},
      {"missing.txt:3", "cannot open " + root + "/missing.txt: stat " + root +
                            "/missing.txt: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = conversationPath(root, home, c.link);
    // Path and error text share one column, so a link that wrongly succeeds shows up as a
    // difference as well.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.link;
  }
}

TEST_F(FilesTest, DroppedFilesAreCopiedIntoTheSandboxAllOrNothing) {
  auto app = Make();  // nothing stored: a sandbox
  const std::string root = app->GetSessionLocation().Path;
  ASSERT_TRUE(app->GetSessionLocation().Sandbox);
  File("a.txt", "alpha");
  File("b.txt", "beta");
  fs::create_directories(Work() + "/dir");

  auto none = app->AttachDroppedFiles({});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  auto copied = app->AttachDroppedFiles({Work() + "/a.txt", Work() + "/b.txt"});
  ASSERT_TRUE(copied) << copied.error().Text();
  ASSERT_EQ(copied->size(), 2u);
  const std::string folder = fs::path((*copied)[0]).parent_path();
  // 26 characters of the base32 alphabet, which has no 0, 1, 8 or 9.
  EXPECT_THAT(folder, MatchesRegex(root + "/attachments-[A-Z2-7]{26}"));
  EXPECT_EQ((*copied)[0], folder + "/1-a.txt");
  EXPECT_EQ((*copied)[1], folder + "/2-b.txt");
  EXPECT_EQ(ReadText((*copied)[1]), "beta");
  EXPECT_EQ(fs::status((*copied)[0]).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));

  // Refused requests leave nothing behind.
  std::vector<std::string> many(33, Work() + "/a.txt");
  // 33 paths are one more than allowed; the refusal comes before any folder is made.
  auto tooMany = app->AttachDroppedFiles(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "attach at most 32 files at once");
  // The first file is copied before the second is refused, so this drop goes through the rollback
  // of a finished copy.
  auto withFolder = app->AttachDroppedFiles({Work() + "/a.txt", Work() + "/dir"});
  ASSERT_FALSE(withFolder);
  EXPECT_EQ(withFolder.error().Text(), "attach dir: only regular files can be attached");
  auto missing = app->AttachDroppedFiles({Work() + "/gone.txt"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("attach gone.txt: stat "));
  // Only the folder of the successful drop is left.
  EXPECT_THAT(Attachments(root), ElementsAre(folder));
}

// The second path is never created here: outside a sandbox the paths come back as given, without a
// look at the files.
TEST_F(FilesTest, OutsideASandboxDroppedFilesAreNamedWhereTheyAre) {
  UseFolder(Work());
  auto app = Make();
  const std::vector<std::string> paths = {"/etc/hostname", Work() + "/a.txt"};
  auto same = app->AttachDroppedFiles(paths);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, paths);
  EXPECT_THAT(Attachments(Work()), IsEmpty());
}

TEST_F(FilesTest, TheConversationIsExportedIntoItsFolder) {
  UseFolder(Work());
  server_.On("POST", kChatPath, [](const RecordedRequest&) { return TextAnswer({"the answer"}); });
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("the question"));
  // The export must contain the answer, so it waits until the turn is over.
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  const std::string id = app->GetCurrentSession();

  // The spaces around the name are trimmed and "markdown" is written with the extension md.
  auto md = app->ExportSession(" markdown ");
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_THAT(*md, MatchesRegex(Work() + "/session-" + id + "-[0-9]+\\.md"));
  EXPECT_THAT(ReadText(*md), HasSubstr("the question"));
  EXPECT_THAT(ReadText(*md), HasSubstr("the answer"));
  EXPECT_EQ(fs::status(*md).permissions() & fs::perms::all, fs::perms(0600));

  auto json = app->ExportSession("json");
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_TRUE(json->ends_with(".json"));
  auto parsed = base::Parse(ReadText(*json));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["id"], id);
  auto html = app->ExportSession("html");
  ASSERT_TRUE(html);
  EXPECT_THAT(ReadText(*html), HasSubstr("the question"));

  auto pdf = app->ExportSession("pdf");
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().Text(), "unknown format \"pdf\"; use markdown, json, or html");
  // A folder that went away: no file, and the reason.
  fs::rename(Work(), Work() + ".moved");
  auto gone = app->ExportSession("md");
  // Moved back before the assertions, so a failing one does not leave the folder under its other
  // name.
  fs::rename(Work() + ".moved", Work());
  ASSERT_FALSE(gone);
  // Only the start is compared, because the file name goes on with a random number.
  EXPECT_THAT(gone.error().Text(),
              ::testing::StartsWith("export failed: open " + Work() + "/session-"));
}

// The desktop's own opener, with recording stand-ins for the programs it runs.
class SystemOpenerTest : public ::testing::Test {
 protected:
  // PATH holds nothing but the test's own folder, so the opener finds only the scripts made by
  // Tool and never the machine's real programs.
  SystemOpenerTest() : path_("PATH", bin()) { fs::create_directories(bin()); }
  std::string bin() const { return home_.Root() + "/bin"; }
  std::string Log(const std::string& name) const { return home_.Root() + "/" + name + ".log"; }
  // A program that appends its arguments, one a line, to its log, then runs the rest.
  void Tool(const std::string& name, const std::string& then = "") {
    const std::string path = bin() + "/" + name;
    // The log is appended to, so Read returns the arguments of all calls so far. The added
    // commands run after the logging and decide the exit status.
    testsupport::TempHome::Write(
        path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + Log(name) + "'\n" + then + "\n");
    fs::permissions(path, fs::perms(0755));
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Log(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before path_, whose initial value is built from it by bin().
  testsupport::TempHome home_;
  testsupport::ScopedEnv path_;
};

// Adds the programs one after another and checks after each step which of them the opener picks.
TEST_F(SystemOpenerTest, OpensWithTheDesktopsOpenerAndRevealsThroughTheFileManager) {
  auto opener = NewSystemFileOpener(base::RealClock());
  auto none = opener->Open("/srv/a.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no opener found (install xdg-utils)");

  Tool("gio");
  ASSERT_TRUE(opener->Open("/srv/a.txt"));
  EXPECT_EQ(Read("gio"), "open\n/srv/a.txt\n");

  Tool("xdg-open");
  // With both programs present xdg-open is used. The space in the name shows that the path arrives
  // as one argument.
  ASSERT_TRUE(opener->Open("/srv/my notes.txt"));
  EXPECT_EQ(Read("xdg-open"), "/srv/my notes.txt\n");
  // No file manager to ask: the folder is opened, not the program.
  ASSERT_TRUE(opener->Reveal("/srv/bin/tool"));
  EXPECT_EQ(Read("xdg-open"), "/srv/my notes.txt\n/srv/bin\n");
  // A gdbus that exists but fails has the same effect as none at all: the folder is opened.
  Tool("gdbus", "exit 1");
  ASSERT_TRUE(opener->Reveal("/srv/bin/tool"));
  EXPECT_EQ(Read("xdg-open"), "/srv/my notes.txt\n/srv/bin\n/srv/bin\n");

  // Drops the arguments of the failed call, which would otherwise precede those checked below.
  fs::remove(Log("gdbus"));
  Tool("gdbus");
  ASSERT_TRUE(opener->Reveal("/srv/it's here/tool"));
  EXPECT_EQ(Read("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n"
            "['file:///srv/it%27s%20here/tool']\n''\n");
  // Unchanged, because the file manager answered and no folder had to be opened.
  EXPECT_EQ(Read("xdg-open"), "/srv/my notes.txt\n/srv/bin\n/srv/bin\n");

  Tool("xdg-open", "exit 4");
  auto failed = opener->Open("/srv/a.txt");
  ASSERT_FALSE(failed);
  // gio is still there, but a failing xdg-open is reported and not replaced by it.
  EXPECT_EQ(failed.error().Text(), "xdg-open: exit status 4");
}

TEST_F(SystemOpenerTest, AnOpenerThatHangsIsGivenUpAfterTenSeconds) {
  base::FakeClock clock;
  auto opener = NewSystemFileOpener(clock);
  const std::string started = home_.Root() + "/started";
  // The marker file tells the test that the program runs. exec puts sleep in the shell's place, so
  // ending the child ends the sleep itself; its path is absolute because PATH does not lead to it.
  Tool("xdg-open", ": > '" + started + "'; exec /bin/sleep 30");
  // Open blocks until the command ends, so it needs a thread of its own while the test moves the
  // clock.
  auto open = std::async(std::launch::async, [&] { return opener->Open("/srv/a.txt"); });
  // Waits up to ten real seconds. The opener sets its timer before it starts the program, so once
  // the marker exists the timer is sure to see the clock move.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(started));
  clock.Advance(std::chrono::seconds(9));
  // Nine seconds on the fake clock are not enough: the call must still be waiting.
  EXPECT_EQ(open.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  // The tenth second fires the timer. The call returns because the child is ended, long before its
  // 30 seconds are over.
  auto st = open.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "xdg-open did not finish within 10s");
}

}  // namespace
}  // namespace lumect::desktop::testing
