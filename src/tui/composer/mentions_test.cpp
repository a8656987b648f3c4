/*
 * Checks mentions on two levels. The first tests call the free functions on plain strings and on
 * project folders built under a TempHome: finding a mention, ranking candidates, ignore rules, the
 * folder walk, and the blocks put before a prompt. The later ones send keys through a model's
 * handleKey and read the result from m.composer, whose mention record carries matches, highlight,
 * ghost text and the file listing from one key to the next. The order of keys matters there: with
 * the list open, enter accepts the highlighted name, and only once it is closed does enter send
 * the prompt.
 */
#include "tui/composer/mentions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/temp_home.h"
#include "tools/registry.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"
#include "tui/view.h"

namespace lumect::tui {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// The cursor is a byte index, and what follows it is left out of the prefix: in "@src/mabc" at 7
// the prefix is "src/ma". A cursor past the end counts as the end, so 99 in "@abc" still yields
// "abc", while 0 lies before the trigger and finds nothing. Only the trigger asked for counts, so
// "$rev" is no mention for '@'.
TEST(MentionDetectTest, TriggerBeforeTheCursor) {
  const struct {
    const char* text;
    int cursor;  // -1: the end
    char trigger;
    bool found;
    const char* prefix;
    int pos;
  } cases[] = {
      {"see @src/ma", -1, '@', true, "src/ma", 4},
      {"@", -1, '@', true, "", 0},
      {"mail me@host", -1, '@', false, "", 0},  // after a letter: an address
      {"x9@y", -1, '@', false, "", 0},          // after a digit as well
      {"(@src", -1, '@', true, "src", 1},       // after a bracket it starts one
      {"@src done", -1, '@', false, "", 0},     // white space since the trigger
      {"@src\nnext", -1, '@', false, "", 0},
      {"@src/ma rest", 7, '@', false, "", 0},  // a space at the cursor: the word is finished
      {"@src/mabc", 7, '@', true, "src/ma", 0},
      {"é ü @fo", -1, '@', true, "fo", 6},  // bytes, not characters
      {"@abc", 0, '@', false, "", 0},
      {"@abc", 99, '@', true, "abc", 0},
      {"ask $rev", -1, '$', true, "rev", 4},
      {"ask $rev", -1, '@', false, "", 0},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    const int cursor = c.cursor < 0 ? static_cast<int>(text.size()) : c.cursor;
    const triggeredMention d = detectTriggeredMention(text, cursor, c.trigger);
    EXPECT_EQ(d.found, c.found) << text << " at " << cursor;
    // Prefix and position mean something only for a found mention; a wrong found flag has already
    // been reported above.
    if (!c.found || !d.found) continue;
    EXPECT_EQ(d.prefix, c.prefix) << text;
    EXPECT_EQ(d.pos, c.pos) << text;
  }
}

// An "@" with no path after it yields no mention. In "@@x @ @'q'" the first is ended by the second
// "@", the third by a space and the last by a quote, which leaves only "x".
TEST(MentionDetectTest, MentionsInAPrompt) {
  const struct {
    const char* text;
    std::vector<std::string> paths;
  } cases[] = {
      {"look at @a.go, @b/c.h and me@host.org", {"a.go", "b/c.h"}},
      {"(@src/main.go) [@x]", {"src/main.go", "x"}},
      {"@one@two", {"one"}},  // the second "@" ends the first and follows a letter
      {"@@x @ @'q'", {"x"}},
      {"end @path?", {"path"}},
      {"no mentions", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& m : extractMentions(c.text)) got.push_back(m.Path);
    EXPECT_EQ(got, c.paths) << c.text;
  }
  // End is exclusive: "@cd" takes bytes 3, 4 and 5, so End is 6 and End - Start is the length
  // including the "@".
  const auto ms = extractMentions("ab @cd e");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Start, 3);
  EXPECT_EQ(ms[0].End, 6);
}

TEST(MentionDetectTest, CursorBytePosition) {
  EXPECT_EQ(cursorBytePos("héllo", 0, 2), 3);  // "h" and the two bytes of "é"
  EXPECT_EQ(cursorBytePos("ab\nçd @x", 1, 5), 3 + 6);
  EXPECT_EQ(cursorBytePos("ab\ncd", 1, 99), 5);  // at most the line's length
  EXPECT_EQ(cursorBytePos("ab", 3, 0), 2);       // past the last line
}

TEST(MentionFilterTest, BeginningThenContainingShortestFirst) {
  const std::vector<std::string> files = {"docs/README.md",   "src/main.go", "main.go",
                                          "cmd/xmain/run.go", "Makefile",    "src/remain.go"};
  // Two groups, each sorted by length: "main.go" (7) and "Makefile" (8) begin with the query;
  // "src/main.go" (11), "src/remain.go" (13) and "cmd/xmain/run.go" (16) only contain it. A longer
  // name that begins with the query therefore still comes before a shorter one that contains it.
  EXPECT_EQ(filterFiles(files, "MA"),
            (std::vector<std::string>{"main.go", "Makefile", "src/main.go", "src/remain.go",
                                      "cmd/xmain/run.go"}));
  EXPECT_EQ(filterFiles(files, ""), files) << "an empty query keeps the list order";
  EXPECT_TRUE(filterFiles(files, "zzz").empty());

  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("f" + std::to_string(i));
  EXPECT_EQ(filterFiles(many, "").size(), 8u);
  EXPECT_EQ(filterFiles(many, "f").size(), 8u);
  // "f0" to "f9" are equally long, so the list order has to survive the sort for "f0" to stay in
  // front.
  EXPECT_EQ(filterFiles(many, "f").front(), "f0");
}

// Rules are read top to bottom and the last match wins. With "*.log" then "!keep.log" the path
// keep.log ends up kept; with the two lines swapped, "*.log" matches last and ignores it.
TEST(MentionIgnoreTest, RulesInOrder) {
  const struct {
    const char* gitignore;
    const char* path;
    bool dir;
    bool ignored;
  } cases[] = {
      {"build/\n", "build", true, true},
      {"build/\n", "build", false, false},  // folder-only
      {"build/\n", "src/build", true, true},
      {"/docs/*.md\n", "docs/a.md", false, true},  // anchored: the whole path
      {"/docs/*.md\n", "x/docs/a.md", false, false},
      {"docs/*.md\n", "docs/sub/a.md", false, false},  // "*" stops at "/"
      {"*.log\n", "deep/down/x.log", false, true},     // plain: the last element
      {"*.log\n!keep.log\n", "keep.log", false, false},
      {"!keep.log\n*.log\n", "keep.log", false, true},  // a negation before has no effect
      {"  # comment\n\n  *.tmp  \n", "a.tmp", false, true},
      {"[\n", "[", false, false},  // malformed: matches nothing
      {"\\#lit\n", "#lit", false, true},
      {"!.env\n", ".env", false, true},  // the built-in rules come last
      {"!node_modules/\n", "node_modules", true, true},
      {"", "x.pyc", false, true},
      {"", "__pycache__", false, false},  // folder-only built-in
      {"", "main.go", false, false},
  };
  // One folder serves all the cases, so each write has to replace the .gitignore of the case
  // before it.
  TempHome home;
  for (const auto& c : cases) {
    TempHome::Write(home.WorkDir() + "/.gitignore", c.gitignore);
    // Loading goes through loadGitignore rather than parseIgnoreRules so that the built-in rules
    // are appended too; the rows with an empty .gitignore depend on them.
    EXPECT_EQ(isIgnored(c.path, c.dir, loadGitignore(home.WorkDir())), c.ignored)
        << c.gitignore << " / " << c.path;
  }
}

TEST(MentionWalkTest, ListsProjectFilesWithinBounds) {
  TempHome home;
  const std::string w = home.WorkDir();
  // Folder "f" lies six levels below the root, the deepest that is still read, so six.txt is
  // listed while seven.txt in "g", at level seven, is not. Only "build/" is named in the
  // .gitignore; the .git, .env and node_modules entries must be dropped without it.
  for (const char* f :
       {"main.go", "src/main.go", "src/util/strings.go", "build/out.bin", "node_modules/x/index.js",
        ".git/config", ".env", "a/b/c/d/e/f/six.txt", "a/b/c/d/e/f/g/seven.txt"}) {
    TempHome::Write(w + "/" + f, "x");
  }
  TempHome::Write(w + "/.gitignore", "build/\n");
  TempHome::Write(home.Root() + "/outside/secret.txt", "s");
  // If links were followed, the list would gain linked/secret.txt from outside the project and
  // alias.go as a second name for main.go.
  fs::create_symlink(home.Root() + "/outside", w + "/linked");
  fs::create_symlink(w + "/main.go", w + "/alias.go");

  // Equal lengths keep the walk's name order.
  const std::vector<std::string> want = {"main.go", ".gitignore", "src/main.go",
                                         "a/b/c/d/e/f/six.txt", "src/util/strings.go"};
  EXPECT_EQ(listFiles(w), want) << "shortest first; ignored, linked and too deep ones left out";
  // A folder that cannot be read gives an empty list, not an exception.
  EXPECT_TRUE(listFiles(w + "/missing").empty());
}

// Folder "d" alone holds three files more than the cap, so the walk has to stop inside it and
// never gets to "z", which comes later in name order.
TEST(MentionWalkTest, StopsAtTheFileCap) {
  TempHome home;
  const std::string w = home.WorkDir();
  fs::create_directories(w + "/d");
  for (size_t i = 0; i < kMentionMaxFiles + 3; ++i) {
    // Each descriptor is closed before the next file is opened; keeping some 5000 open could
    // exceed the process's limit.
    const int fd = ::open((w + "/d/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  TempHome::Write(w + "/z/late", "");
  const auto files = listFiles(w);
  EXPECT_EQ(files.size(), kMentionMaxFiles);
  EXPECT_EQ(std::count(files.begin(), files.end(), "z/late"), 0);
}

class MentionInjectTest : public ::testing::Test {
 protected:
  std::string W() const { return home.WorkDir(); }
  std::string outside() const { return home.Root() + "/outside"; }
  TempHome home;
};

// The limit is inclusive: 200000 bytes are sent whole, and one byte more turns the content into a
// notice. The oversized file still produced a block, so it appears in Paths as well.
TEST_F(MentionInjectTest, SizeLimitAndBlockForm) {
  TempHome::Write(W() + "/fits.txt", std::string(kMentionMaxFileBytes, 'a'));
  TempHome::Write(W() + "/big.txt", std::string(kMentionMaxFileBytes + 1, 'b'));
  const injectedPrompt r = injectFileContents("read @fits.txt and @big.txt", W());
  EXPECT_EQ(r.Text, "<file_context path=\"fits.txt\">\n" + std::string(kMentionMaxFileBytes, 'a') +
                        "\n</file_context>\n\n<file_context path=\"big.txt\">\n(File too large: "
                        "200001 bytes, max 200000 bytes)\n</file_context>\n\nread @fits.txt and "
                        "@big.txt");
  EXPECT_EQ(r.Paths, (std::vector<std::string>{"fits.txt", "big.txt"}));

  // The file's name holds a single backslash. It is doubled inside the quoted path attribute,
  // while the prompt after the block keeps it as typed.
  TempHome::Write(W() + "/odd\\name", "q");
  EXPECT_EQ(injectFileContents("@odd\\name", W()).Text,
            "<file_context path=\"odd\\\\name\">\nq\n</file_context>\n\n@odd\\name");
}

// Four of the five mentions are spellings of the same a.go: plain, with "./", absolute, and
// through "src/..". Duplicates are thus judged by the resolved file, and the block carries the
// spelling that came first.
TEST_F(MentionInjectTest, OneBlockPerFile) {
  TempHome::Write(W() + "/a.go", "package a");
  TempHome::Write(W() + "/src/b.go", "package b");
  const injectedPrompt r =
      injectFileContents("@a.go @./a.go @" + W() + "/a.go then @src/b.go and @src/../a.go", W());
  EXPECT_EQ(r.Paths, (std::vector<std::string>{"a.go", "src/b.go"}));
  // Finding the text at index 0 proves that the blocks open the prompt, in the order of first
  // mention and with nothing before them.
  EXPECT_EQ(r.Text.find("<file_context path=\"a.go\">\npackage a\n</file_context>\n\n"
                        "<file_context path=\"src/b.go\">\npackage b\n</file_context>\n\n@a.go"),
            0u)
      << r.Text;
}

TEST_F(MentionInjectTest, NothingFromOutsideTheFolder) {
  TempHome::Write(outside() + "/secret.txt", "secret");
  TempHome::Write(W() + "/real/inner.txt", "inner");
  TempHome::Write(W() + "/target.txt", "target");
  fs::create_directories(W() + "/folder");
  fs::create_symlink(outside(), W() + "/out");                 // a folder link leading out
  fs::create_symlink(W() + "/target.txt", W() + "/link.txt");  // a final link, even inside
  fs::create_symlink(W() + "/real", W() + "/inlink");          // a folder link staying inside
  // Opening a pipe for reading normally blocks until something writes to it, so a pipe that was
  // not turned away by its file type could hang this test.
  ASSERT_EQ(::mkfifo((W() + "/pipe").c_str(), 0600), 0);

  for (const std::string& prompt : std::vector<std::string>{
           "@../outside/secret.txt", "@" + outside() + "/secret.txt", "@out/secret.txt",
           "@link.txt", "@folder", "@missing.txt", "@pipe", "@/etc/hostname"}) {
    const injectedPrompt r = injectFileContents(prompt, W());
    // A refused mention is no error: the prompt goes on unchanged, with no block or notice.
    EXPECT_EQ(r.Text, prompt);
    EXPECT_TRUE(r.Paths.empty()) << prompt;
  }
  EXPECT_EQ(injectFileContents("@inlink/inner.txt", W()).Paths,
            std::vector<std::string>{"inlink/inner.txt"})
      << "a link that stays inside the folder is followed";
  // By its text alone this path lies inside the folder; only resolving the "out" link shows that
  // it leads elsewhere.
  EXPECT_FALSE(resolveMentionPath("out/secret.txt", W()).second);
  // There is no folder "x", so "x/.." has to be removed from the text before the real path is
  // looked up; otherwise the lookup would fail and the file would count as not inside.
  EXPECT_EQ(resolveMentionPath("x/../target.txt", W()),
            (std::pair<std::string, bool>{W() + "/target.txt", true}));
}

// The composer with the model's keys, in a project of a few files.
class MentionModelTest : public ::testing::Test {
 protected:
  MentionModelTest() {
    // Each file's content is "// " and its own path, which lets a test tell from a sent prompt
    // which file was read.
    for (const char* f : {"src/main.go", "src/map.go", "src/xmain/ma.go", "README.md"}) {
      TempHome::Write(home.WorkDir() + "/" + f, std::string("// ") + f);
    }
    m.workingDir = home.WorkDir();
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    m.composer.input.SetWidth(78);
    m.composer.input.Focus();
  }
  // Sends one key per byte, so the text must be ASCII; a character of several bytes would be torn
  // into separate keys.
  void type(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      (void)m.handleKey(testkeys::key(text.substr(i, 1)));
    }
  }
  void press(std::string_view name) { (void)m.handleKey(testkeys::key(name)); }

  TempHome home;
  testing::TurnFixture t;
  // Refers to the model inside the fixture, so t must stay declared above it: members are
  // initialized in the order of declaration.
  model& m = t.m;
};

TEST_F(MentionModelTest, TypingOpensTheListAndTabAccepts) {
  type("see @src/ma");
  ASSERT_TRUE(mentionHasMatches(m.composer.mention));
  // Both names begin with the prefix, and "src/map.go" is one character shorter, so it comes first
  // and supplies the ghost text "p.go".
  EXPECT_EQ(m.composer.mention.Matches, (std::vector<std::string>{"src/map.go", "src/main.go"}));
  EXPECT_EQ(m.composer.mention.GhostText, "p.go");
  press("down");
  EXPECT_EQ(m.composer.mention.GhostText, "in.go");
  press("down");
  EXPECT_EQ(m.composer.mention.Cursor, 0) << "wraps around";
  // With two matches the highlight runs 0, 1, 0 on the two downs, and this up wraps from 0 back to
  // 1, which is "src/main.go".
  press("up");
  EXPECT_EQ(m.composer.mention.Cursor, 1);
  press("tab");
  EXPECT_EQ(m.composer.input.Value(), "see @src/main.go ");
  EXPECT_FALSE(mentionActive(m.composer.mention));
  EXPECT_TRUE(m.composer.mention.GhostText.empty());

  type("@READ");
  EXPECT_TRUE(mentionHasMatches(m.composer.mention));
  press("esc");
  EXPECT_FALSE(mentionActive(m.composer.mention));
  EXPECT_EQ(m.composer.input.Value(), "see @src/main.go @READ") << "esc only closes the list";
}

TEST_F(MentionModelTest, AcceptingAContainingMatchReplacesThePrefix) {
  type("@xmain");
  ASSERT_EQ(m.composer.mention.Matches, std::vector<std::string>{"src/xmain/ma.go"});
  EXPECT_TRUE(m.composer.mention.GhostText.empty())
      << "no ghost for a match that does not begin so";
  type(" tail");
  // SetCursor does not pass through handleKey, so the mention state has to be recomputed by hand
  // after it.
  m.composer.input.SetCursor(0, 6);  // back after "@xmain"
  m.updateMentionState();
  ASSERT_TRUE(m.composer.mention.Matches.empty()) << "a space at the cursor: no list";
  // The cursor now stands between "@xmain" and "z". Accepting replaces only what lies between the
  // "@" and the cursor, so the "z" survives behind the inserted name and its space.
  m.composer.input.SetValue("@xmainz tail");
  m.composer.input.SetCursor(0, 6);
  m.updateMentionState();
  ASSERT_TRUE(mentionHasMatches(m.composer.mention));
  press("enter");
  EXPECT_EQ(m.composer.input.Value(), "@src/xmain/ma.go z tail");
  // "@src/xmain/ma.go" is 16 characters and the space added after it makes 17.
  EXPECT_EQ(m.composer.input.Column(), 17) << "the cursor right after the inserted name";
  EXPECT_TRUE(t.agent->Calls().empty()) << "enter accepted rather than sent";
}

// A prefix typed in another case than the file's name is replaced by the name, so the mention
// names the file and its contents go with the prompt.
TEST_F(MentionModelTest, AcceptingTakesTheNamesOwnCase) {
  type("explain @readme");
  ASSERT_TRUE(mentionHasMatches(m.composer.mention));
  press("tab");
  EXPECT_EQ(m.composer.input.Value(), "explain @README.md ");
  // "explain " is 8 characters, "@README.md" 10, and the added space makes 19.
  EXPECT_EQ(m.composer.input.Column(), 19);
  EXPECT_EQ(injectFileContents(m.composer.input.Value(), home.WorkDir()).Paths,
            std::vector<std::string>{"README.md"});
}

TEST_F(MentionModelTest, FileListIsKeptForTenSeconds) {
  type("@");
  EXPECT_EQ(m.composer.mention.Matches.front(), "README.md");
  // A one-letter name would sort to the front of a fresh listing, so whichever name comes first
  // tells whether the cache was used.
  TempHome::Write(home.WorkDir() + "/a", "");
  // Removing the "@" closes the list but keeps the file listing, which the next "@" then reuses
  // until it is too old or the folder changes.
  press("backspace");
  type("@");
  EXPECT_EQ(m.composer.mention.Matches.front(), "README.md") << "still the cached list";
  t.clock.Advance(std::chrono::seconds(11));
  press("backspace");
  type("@");
  EXPECT_EQ(m.composer.mention.Matches.front(), "a");
  m.workingDir = home.Root();
  press("backspace");
  type("@");
  EXPECT_EQ(m.composer.mention.CacheDir, home.Root()) << "another folder is listed anew";
}

TEST_F(MentionModelTest, DollarCompletesProfiles) {
  m.composer.mention.Profiles = {"auditor", "reviewer", "rewriter"};
  type("ask $re");
  EXPECT_TRUE(m.composer.mention.Profile);
  // Both names have eight letters, so they keep the order of Profiles; "auditor" does not contain
  // "re".
  EXPECT_EQ(m.composer.mention.Matches, (std::vector<std::string>{"reviewer", "rewriter"}));
  press("tab");
  EXPECT_EQ(m.composer.input.Value(), "ask $reviewer ");

  // The live configuration's profiles replace the list when the registry offers them.
  auto reg = tools::NewRegistry({});
  config::Config live;
  live.SubagentProfiles["tester"] = {};
  // The lambda holds its own copy of the configuration, so later changes to live would not reach
  // the registry.
  reg->SetRuntimeConfig([live] { return live; });
  m.toolRegistry = reg;
  type("$t");
  EXPECT_EQ(m.composer.mention.Matches, std::vector<std::string>{"tester"});
  EXPECT_EQ(m.composer.mention.Profiles, std::vector<std::string>{"tester"});
}

TEST_F(MentionModelTest, DropdownLines) {
  EXPECT_EQ(renderMentionDropdown(m), "");
  // The record is filled in by hand, so the drawing is tested without typing or a file listing.
  m.composer.mention.Active = true;
  m.composer.mention.Prefix = "MA";
  m.composer.mention.Matches = {"src/main.go", "Makefile", "doc\x1b]52;c;eA==\x07\n.md"};
  m.composer.mention.Cursor = 1;
  // The matched part is bold in the name's own letters, "ma" and "Ma", although the prefix is
  // "MA". Code 22 ends only the bold, so the row's colour lasts until the final reset. The third
  // name does not contain the prefix and gets no bold; its escape, bell and newline bytes are
  // drawn as visible symbols.
  EXPECT_EQ(renderMentionDropdown(m),
            "  \x1b[38;5;243m  src/\x1b[1mma\x1b[22min.go\x1b[0m\n"
            "  \x1b[38;5;75m❯ \x1b[1mMa\x1b[22mkefile\x1b[0m\n"
            "  \x1b[38;5;243m  doc␛]52;c;eA==␇␊.md\x1b[0m\n")
      << "a name from the project cannot drive the terminal or break the line";
  m.composer.mention.Matches.clear();
  EXPECT_EQ(renderMentionDropdown(m), "");
}

TEST_F(MentionModelTest, SentPromptCarriesTheFilesTranscriptTheTypedText) {
  type("explain @README.md");
  // The typed path still matches README.md, so the list is open; without this esc the enter would
  // accept the name instead of sending.
  press("esc");
  press("enter");
  const auto calls = t.agent->CallsNamed("Prompt");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text,
            "<file_context path=\"README.md\">\n// README.md\n</file_context>\n\n"
            "explain @README.md");
  ASSERT_FALSE(m.items.empty());
  // The transcript's entry holds the text as typed, without the block that went to the agent.
  EXPECT_EQ(m.items.back().Text, "explain @README.md");
}

}  // namespace
}  // namespace lumect::tui
