/*
 * Exercises the memory store on real files in a temporary folder. The fixture points HOME and
 * XDG_CONFIG_HOME into that folder, so functions that work out their own paths stay inside it, and
 * restores both afterwards. The tests move from file names and folders through writing, listing
 * and replacing to parsing, refused input and the combined index text. Many of them compare the
 * exact bytes on disk or the exact error text, so a change to a format or a message has to be made
 * here too.
 */
#include "memory/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"

namespace lumect::memory {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder. dir_ is only a path at the start: tests rely on it not existing
// until something creates it.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumect-memory-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // nullopt records that the variable was unset, which TearDown has to tell apart from one set
      // to an empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (tmp_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ + "/config").c_str(), 1);
    dir_ = tmp_ + "/mem";
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The overload with an error code reports a failed removal through ec instead of throwing out
    // of TearDown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  // Failure is turned into a marker text, so a comparison against expected content fails with a
  // readable message.
  std::string Read(const std::string& path) {
    auto t = base::ReadFile(path);
    return t ? *t : std::string("<missing>");
  }

  std::string tmp_;
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(MemorySlugTest, FilenameFor) {
  struct Case {
    std::string type, name, want;
  };
  // In "Café au lait" the accented letter and the space after it form one run, hence
  // "caf_au_lait". The Kelvin literal is split in two because "e" is a hexadecimal digit and would
  // otherwise be taken into the escape before it.
  for (const Case& c : std::vector<Case>{
           {"feedback", "Use Gofmt!", "feedback_use_gofmt.md"},
           {"project", "  --Build & Test--  ", "project_build_test.md"},
           {"user", "?!...", "user_untitled.md"},
           {"user", "", "user_untitled.md"},
           {"reference", std::string(100, 'a'), "reference_" + std::string(60, 'a') + ".md"},
           {"project", "Café au lait", "project_caf_au_lait.md"},
           {"project", "v2.0 release/notes", "project_v2_0_release_notes.md"},
           {"project",
            "\xe2\x84\xaa"
            "elvin",
            "project_kelvin.md"},  // KELVIN SIGN lower-cases to k
           {"Odd Type", "x", "Odd Type_x.md"},
       }) {
    EXPECT_EQ(FilenameFor(c.type, c.name), c.want) << c.name;
  }
  // The cut comes after the trim, so 60 characters may end in an underscore.
  EXPECT_EQ(internal::slugify(std::string(59, 'a') + " b"), std::string(59, 'a') + "_");
}

TEST_F(MemoryTest, FoldersAndHash) {
  // Worked out here separately from projectHash, so a change to the digest or its length shows up.
  std::string hash = base::Sha256Hex("/work/proj").substr(0, 16);
  EXPECT_EQ(MemoryDir("/work/proj"), tmp_ + "/config/lumect/memory/" + hash);
  EXPECT_EQ(MemoryDir("/work/proj"), MemoryDir("/work/proj"));
  // The path is hashed without being normalised, so a trailing slash selects another folder.
  EXPECT_NE(MemoryDir("/work/proj"), MemoryDir("/work/proj/"));
  EXPECT_EQ(MemoryDir("/work/proj", "/elsewhere"), "/elsewhere/" + hash);
  EXPECT_EQ(ClaudeMemoryDir("/work/proj"), tmp_ + "/home/.claude/projects/-work-proj/memory");
  ::unsetenv("HOME");
  // With HOME unset the first part of the join is empty and the path comes out relative. TearDown
  // sets the variable again.
  EXPECT_EQ(ClaudeMemoryDir("/work/proj"), ".claude/projects/-work-proj/memory");
}

TEST_F(MemoryTest, WriteListAndIndexGolden) {
  Store store(dir_);
  // The folder does not exist yet; both the index and the list must report that as empty and not
  // as an error.
  auto empty = store.ReadIndex();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto none = store.ListEntries();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Entry first{"Use gofmt", "Format Go code with gofmt", "feedback", "Always run gofmt.\n", ""};
  ASSERT_TRUE(store.WriteEntry(first));
  // The generated name is stored in the caller's entry, which is why WriteEntry takes a reference
  // that is not const.
  EXPECT_EQ(first.Filename, "feedback_use_gofmt.md");
  // The content already ends in a line feed and Marshal adds its own, hence the two at the end.
  EXPECT_EQ(Read(dir_ + "/feedback_use_gofmt.md"),
            "---\nname: Use gofmt\ndescription: Format Go code with gofmt\ntype: feedback\n---\n\n"
            "Always run gofmt.\n\n");
  EXPECT_EQ(Read(dir_ + "/MEMORY.md"),
            "# Memory Index\n\n- [feedback_use_gofmt.md](feedback_use_gofmt.md) \u2014 Format Go "
            "code with gofmt\n");

  // A colon in the name and quotes in the description check that values are stored raw and still
  // read back.
  Entry second{"Build: make", "\"How\" to build", "project", "Run `make -j3`.", ""};
  ASSERT_TRUE(store.WriteEntry(second));
  // A damaged file and a sub-folder are left out of the list and the index.
  ASSERT_TRUE(base::WriteFile(dir_ + "/aaa_broken.md", "no front matter"));
  // Ends in ".md" on purpose, so that the suffix test does not already drop it.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/folder.md"));
  // This text would parse, so it is the suffix that has to keep it out.
  ASSERT_TRUE(base::WriteFile(dir_ + "/notes.txt", "---\nname: txt\n---\n"));
  Entry third{"Zeta", "last", "user", "z", ""};
  // Writing rebuilds the index, so this call is what puts the stray files above to the test.
  ASSERT_TRUE(store.WriteEntry(third));

  // Compared byte for byte: a change to the layout made by WriteIndex needs the golden file
  // updated as well.
  auto index = base::ReadFile(std::string(LUMECT_TESTDATA) + "/memory_index_golden.md");
  ASSERT_TRUE(index);
  EXPECT_EQ(Read(dir_ + "/MEMORY.md"), *index);

  auto list = store.ListEntries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The content comes back without its final line feed because ParseEntry trims it. The order is
  // that of the file names: feedback_, project_, user_.
  EXPECT_EQ((*list)[0], (Entry{"Use gofmt", "Format Go code with gofmt", "feedback",
                               "Always run gofmt.", "feedback_use_gofmt.md"}));
  EXPECT_EQ((*list)[1], (Entry{"Build: make", "\"How\" to build", "project", "Run `make -j3`.",
                               "project_build_make.md"}));
  EXPECT_EQ((*list)[2].Filename, "user_zeta.md");

  // Same type and name: the same file, replaced.
  Entry again{"use GOFMT", "changed", "feedback", "new body", ""};
  // "use GOFMT" and "Use gofmt" both give the slug "use_gofmt", so the count below stays at three.
  ASSERT_TRUE(store.WriteEntry(again));
  auto reread = store.ReadEntry("feedback_use_gofmt.md");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Description, "changed");
  EXPECT_EQ(store.ListEntries()->size(), 3u);

  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  Store fresh(tmp_ + "/fresh");
  // WriteIndex is called directly, because a rebuild that follows a write has the new entry to
  // list.
  ASSERT_TRUE(WriteIndex(tmp_ + "/index.md", {}));
  EXPECT_EQ(Read(tmp_ + "/index.md"), "# Memory Index\n\nNo memories stored yet.\n");
}

// Entry and index files are replaced whole (a reader that opened the old file keeps reading all
// of it), and a file that is a symbolic link stays one, its target replaced.
TEST_F(MemoryTest, WritesAreAtomicAndKeepLinks) {
  Store store(dir_);
  Entry e{"Use gofmt", "old", "feedback", "old body", ""};
  ASSERT_TRUE(store.WriteEntry(e));
  const std::string entryPath = dir_ + "/" + e.Filename;
  const std::string oldEntry = Read(entryPath);
  const std::string oldIndex = Read(dir_ + "/MEMORY.md");
  // These descriptors stay on the old files. If a write changed a file in place instead of
  // replacing it, the new text would show through them.
  int entryFd = ::open(entryPath.c_str(), O_RDONLY);
  int indexFd = ::open((dir_ + "/MEMORY.md").c_str(), O_RDONLY);
  ASSERT_GE(entryFd, 0);
  ASSERT_GE(indexFd, 0);

  // The index is kept elsewhere and linked in.
  const std::string kept = tmp_ + "/kept";
  ASSERT_TRUE(base::MkdirAll(kept));
  // A rename leaves indexFd on the same file at its new place, so the later read through it checks
  // that the link's target is replaced whole.
  ASSERT_EQ(::rename((dir_ + "/MEMORY.md").c_str(), (kept + "/MEMORY.md").c_str()), 0);
  ASSERT_EQ(::symlink((kept + "/MEMORY.md").c_str(), (dir_ + "/MEMORY.md").c_str()), 0);
  // So is a second entry, by a relative link.
  ASSERT_TRUE(base::WriteFile(kept + "/user_linked.md", "---\nname: Linked\n---\n\nx\n"));
  // A relative link is resolved from the folder that holds it, so this works because "mem" and
  // "kept" are neighbours.
  ASSERT_EQ(::symlink("../kept/user_linked.md", (dir_ + "/user_linked.md").c_str()), 0);

  e.Description = "new";
  e.Content = "new body";
  // e.Filename is still set from the first write, so the same file is replaced.
  ASSERT_TRUE(store.WriteEntry(e));
  Entry linked{"Linked", "through", "user", "y", "user_linked.md"};
  ASSERT_TRUE(store.WriteEntry(linked));

  EXPECT_EQ(base::ReadAll(entryFd, entryPath).value(), oldEntry);
  EXPECT_EQ(base::ReadAll(indexFd, "MEMORY.md").value(), oldIndex);
  ::close(entryFd);
  ::close(indexFd);
  EXPECT_EQ(store.ReadEntry(e.Filename)->Description, "new");
  for (const char* name : {"MEMORY.md", "user_linked.md"}) {
    SCOPED_TRACE(name);
    // symlink_status looks at the link itself; status would follow it and never report a link.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ + "/" + name)));
  }
  EXPECT_EQ(store.ReadEntry("user_linked.md")->Description, "through");
  // Reading from the real location proves that the rebuilt index went through the link.
  EXPECT_NE(Read(kept + "/MEMORY.md").find("user_linked.md) \u2014 through"), std::string::npos)
      << Read(kept + "/MEMORY.md");
  // Nothing but the files themselves is left in either folder.
  std::vector<std::string> names;
  for (const auto& dir : {dir_, kept}) {
    for (const auto& f : fs::directory_iterator(dir)) names.push_back(f.path().filename());
  }
  std::sort(names.begin(), names.end());
  // Two names occur twice, once as the link and once as its target. A temporary file left behind
  // by a write would appear as an extra name.
  EXPECT_EQ(names, (std::vector<std::string>{"MEMORY.md", "MEMORY.md", "feedback_use_gofmt.md",
                                             "user_linked.md", "user_linked.md"}));
}

TEST_F(MemoryTest, ParseEntry) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
    // The default lets the failing cases leave out the expected entry.
    Entry want = {};
  };
  // In the last case the header ends after "description: a". The "type: user" line therefore falls
  // into the content, and the type becomes "project" by default. In the case before it, "noise" is
  // skipped for want of a colon and "Name" because keys are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {"no leading delimiter", "name: x\n---\n", "missing frontmatter delimiter"},
           {"no closing delimiter", "---\nname: x\n", "missing closing frontmatter delimiter"},
           {"no name", "---\ndescription: d\n---\nbody", "frontmatter missing 'name' field"},
           {"no type reads as project",
            "\n  ---\nname: n\n---\n\n body \n",
            "",
            {"n", "", "project", "body", ""}},
           {"quotes stay, later lines win, other keys ignored",
            "---\nname: \"first\"\nName: ignored\nname:  'second' \nnoise\ntype: user\n---\nc",
            "",
            {"'second'", "", "user", "c", ""}},
           {"a --- inside the description ends the header",
            "---\nname: n\ndescription: a --- b\ntype: user\n---\nbody",
            "",
            {"n", "a", "project", "b\ntype: user\n---\nbody", ""}},
       }) {
    SCOPED_TRACE(c.name);
    auto e = ParseEntry(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(*e, c.want);
  }
  // Marshal is called directly, without the checks of WriteEntry. The round trip trims the outer
  // white space of name and content, keeps the "---" in the body and loses the file name, which is
  // not part of the text.
  Entry round{" spaced ", "desc: with colon", "reference", "\n\nbody\n---\nmore\n", "f.md"};
  auto back = ParseEntry(round.Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Entry{"spaced", "desc: with colon", "reference", "body\n---\nmore", ""}));
}

TEST_F(MemoryTest, RefusedFileNames) {
  Store store(dir_);
  ASSERT_TRUE(base::MkdirAll(dir_));
  // This file exists outside the store and would parse, so "../secret.md" can fail only because of
  // the name check.
  ASSERT_TRUE(base::WriteFile(tmp_ + "/secret.md", "---\nname: secret\n---\n"));
  struct Case {
    std::string name, error;
  };
  // The expected text shows the backslash doubled because base::Quote escapes it; the name itself
  // has one.
  for (const Case& c : std::vector<Case>{
           {"", "empty filename"},
           {"../secret.md",
            R"(invalid filename "../secret.md": must not contain path separators or '..')"},
           {"a/b.md", R"(invalid filename "a/b.md": must not contain path separators or '..')"},
           {"a\\b.md", R"(invalid filename "a\\b.md": must not contain path separators or '..')"},
           {"x..md", R"(invalid filename "x..md": must not contain path separators or '..')"},
           {"/etc/passwd",
            R"(invalid filename "/etc/passwd": must not contain path separators or '..')"},
       }) {
    SCOPED_TRACE(c.name);
    auto e = store.ReadEntry(c.name);
    ASSERT_FALSE(e);
    // Name errors come back without the "reading memory" prefix, since validation runs before the
    // file is opened.
    EXPECT_EQ(e.error().Text(), c.error);
    Entry w{"n", "d", "user", "c", c.name};
    if (c.name.empty()) continue;  // an empty name is filled in by the writer
    auto st = store.WriteEntry(w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  EXPECT_FALSE(base::FileExists(tmp_ + "/b.md"));
  auto missing = store.ReadEntry("nope.md");
  ASSERT_FALSE(missing);
  // Only the prefix is compared; what follows it comes from the file layer.
  EXPECT_TRUE(missing.error().Text().starts_with("reading memory nope.md: "))
      << missing.error().Text();
  // "no name" has no colon and is skipped, so the header is complete but lacks the required field.
  ASSERT_TRUE(base::WriteFile(dir_ + "/bad.md", "---\nno name\n---\n"));
  auto bad = store.ReadEntry("bad.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parsing memory bad.md: frontmatter missing 'name' field");
}

// Entries whose header would not read back as written are refused and nothing is written.
TEST_F(MemoryTest, RefusedHeaderValues) {
  Store store(dir_);
  struct Case {
    std::string label;
    Entry entry;
    std::string error;
  };
  // The description with a "---" line breaks both rules; the line break is tested first and
  // decides the message.
  for (const Case& c : std::vector<Case>{
           {"no name", {"", "d", "user", "c", ""}, "memory entry needs a name"},
           {"line feed in name",
            {"a\nb", "d", "user", "c", ""},
            R"(invalid memory name "a\nb": must be a single line)"},
           {"carriage return in description",
            {"n", "d\r", "user", "c", ""},
            R"(invalid memory description "d\r": must be a single line)"},
           {"--- line in description",
            {"n", "first\n---\ntype: user", "user", "c", ""},
            R"(invalid memory description "first\n---\ntype: user": must be a single line)"},
           {"--- inside description",
            {"n", "a --- b", "user", "c", ""},
            R"(invalid memory description "a --- b": must not contain "---")"},
           {"--- in name",
            {"---", "d", "user", "c", ""},
            R"(invalid memory name "---": must not contain "---")"},
           {"line feed in type",
            {"n", "d", "user\nname: other", "c", ""},
            R"(invalid memory type "user\nname: other": must be a single line)"},
       }) {
    SCOPED_TRACE(c.label);
    // A copy is needed because the case is const and WriteEntry may fill in the file name.
    Entry e = c.entry;
    auto st = store.WriteEntry(e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // The checks run before the folder is created, so refused entries must not leave even an empty
  // folder.
  EXPECT_FALSE(fs::exists(dir_));

  // What is accepted reads back as written.
  Entry ok{"Name: with - dashes -- two", "desc -- two dashes", "user", "body", ""};
  ASSERT_TRUE(store.WriteEntry(ok));
  auto back = store.ReadEntry(ok.Filename);
  ASSERT_TRUE(back);
  // Equality includes Filename, which WriteEntry set in ok and ReadEntry set from its argument.
  // The values have no outer white space, so trimming changes nothing.
  EXPECT_EQ(*back, ok);
}

TEST_F(MemoryTest, LoadAllMemories) {
  const std::string project = "/work/proj";
  std::string own = MemoryDir(project);
  std::string claude = ClaudeMemoryDir(project);
  // Neither folder exists yet, and that must give an empty text.
  EXPECT_EQ(LoadAllMemories(project), "");

  ASSERT_TRUE(base::MkdirAll(claude));
  ASSERT_TRUE(base::WriteFile(claude + "/MEMORY.md", "claude index\n"));
  // With no own index the other one is returned as it is, without the heading.
  EXPECT_EQ(LoadAllMemories(project), "claude index\n");

  Entry e{"Own", "own entry", "project", "c", ""};
  ASSERT_TRUE(Store(own).WriteEntry(e));
  std::string ownIndex = "# Memory Index\n\n- [project_own.md](project_own.md) \u2014 own entry\n";
  // The own index already ends in a line feed and the separator starts with two more, which makes
  // two blank lines before the heading.
  EXPECT_EQ(LoadAllMemories(project), ownIndex + "\n\n## Claude Code Memories\nclaude index\n");

  // An empty file has to behave like a missing one: no heading may be left over.
  ASSERT_TRUE(base::WriteFile(claude + "/MEMORY.md", ""));
  EXPECT_EQ(LoadAllMemories(project), ownIndex);
  ASSERT_EQ(::unlink((claude + "/MEMORY.md").c_str()), 0);
  EXPECT_EQ(LoadAllMemories(project), ownIndex);
  // A different spelling of the path is another project.
  EXPECT_EQ(LoadAllMemories(project + "/"), "");
}

}  // namespace
}  // namespace lumect::memory
