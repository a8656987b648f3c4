/*
 * Runs the memory tools against a real store inside a temporary home and checks the exact texts
 * they return. The tests write through one tool and read through the other, with the working
 * folder of a shared environment deciding which store both of them use. Longer answers are
 * compared with golden files, which can be regenerated through an environment variable. The
 * refused writes are followed by a listing, so that an error which still left a file behind would
 * be noticed.
 */
#include "tools/memory_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"
#include "memory/memory.h"
#include "tools/environment.h"

namespace lumect::tools {
namespace {

// Temporary HOME and XDG folders, restored afterwards, so nothing touches the real home.
class MemoryTempHome {
 public:
  MemoryTempHome() {
    // mkdtemp fills in the X characters in place, which needs a writable array.
    char tmpl[] = "/tmp/lumect-mtools-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      const char* old = ::getenv(name);
      // A variable that was unset is kept as nullopt, so the destructor unsets it again instead of
      // leaving it empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  }
  ~MemoryTempHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // With an error code the removal does not throw on file system errors, as a destructor must
    // not.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Compares a text with a stored file. With LUMECT_UPDATE_GOLDEN set to exactly "1" the file is
// first overwritten with the current text, so the comparison then passes and the changed file
// itself has to be checked by eye.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(LUMECT_TESTDATA) + "/" + name;
  if (const char* u = ::getenv("LUMECT_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << "missing golden file " << path;
  EXPECT_EQ(got, *want) << "golden " << name;
}

class MemoryToolsTest : public ::testing::Test {
 protected:
  // The path serves to select a store; the tests never create this folder.
  void SetUp() override { env_.SetWorkingDir("/work/project-a"); }
  base::Result<ResultPtr> Read(const Args& args) {
    return read_.Run(base::Context::Background(), env_, args);
  }
  base::Result<ResultPtr> Write(const Args& args) {
    return write_.Run(base::Context::Background(), env_, args);
  }
  // The short defaults "d" and "c" are valid values, so a case can spoil one argument and leave
  // the others acceptable.
  static Args WriteArgs(std::string name, std::string type, std::string description = "d",
                        std::string content = "c") {
    return {{"name", name}, {"description", description}, {"type", type}, {"content", content}};
  }

  // Declared first so that the temporary home exists before the other members are built and is
  // removed after them.
  MemoryTempHome home_;
  LocalEnvironment env_;
  MemoryReadTool read_;
  MemoryWriteTool write_;
};

TEST_F(MemoryToolsTest, EmptyStoreAndNumberFilenameList) {
  auto r = Read({});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->String(), "No memories stored yet. Use memory_write to create one.");
  // A filename of the wrong type counts as missing: the listing again.
  auto n = Read({{"filename", 3.0}});
  ASSERT_TRUE(n);
  // Compared with the first answer instead of a literal, since the point is that both calls take
  // the same path.
  EXPECT_EQ((*n)->String(), (*r)->String());
}

TEST_F(MemoryToolsTest, WriteListReadGolden) {
  auto w1 = Write(WriteArgs("build as lmdev", "feedback", "How to build", "Use `lmdev build`.\n"));
  ASSERT_TRUE(w1) << w1.error().Text();
  const std::string dir = memory::MemoryDir("/work/project-a");
  // The file name is made of the type and the name, with spaces turned into underscores: feedback
  // and "build as lmdev" give feedback_build_as_lmdev.md.
  EXPECT_EQ((*w1)->String(), "Memory saved: build as lmdev (feedback)\nFile: " + dir +
                                 "/feedback_build_as_lmdev.md");

  auto one = Read({});
  ASSERT_TRUE(one);
  // The count is not made singular.
  ExpectGolden("model_memory_list_one.txt", (*one)->String());

  ASSERT_TRUE(Write(WriteArgs("Owner", "user", "Who owns the repo", "Kim.")));
  auto two = Read({});
  ASSERT_TRUE(two);
  ExpectGolden("model_memory_list_two.txt", (*two)->String());

  auto entry = Read({{"filename", "feedback_build_as_lmdev.md"}});
  ASSERT_TRUE(entry) << entry.error().Text();
  ExpectGolden("model_memory_read_entry.txt", (*entry)->String());

  // The memories follow the working folder.
  env_.SetWorkingDir("/work/project-b");
  // The same tool object is used after the change of folder, so this also shows that it does not
  // hold on to the earlier store.
  auto other = Read({});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->String(), "No memories stored yet. Use memory_write to create one.");
}

TEST_F(MemoryToolsTest, ReadUnknownEntryIsError) {
  // A name that matches no entry has to fail; falling back to the listing would hide the mistake
  // from the model.
  auto r = Read({{"filename", "user_nothing.md"}});
  EXPECT_FALSE(r);
}

TEST_F(MemoryToolsTest, WriteValidation) {
  struct Case {
    Args args;
    std::string want;
  };
  // Takes the type already quoted, so a case shows exactly how it appears in the message; an empty
  // type appears as "".
  auto typeErr = [&](std::string q) {
    return "invalid memory type " + q + " (must be user, feedback, project, or reference)";
  };
  // The first three rows combine a bad type with another missing value to pin the order of the
  // checks.
  std::vector<Case> cases = {
      // The type is checked last.
      {WriteArgs("", "bogus"), "name is required"},
      {WriteArgs("n", "bogus", ""), "description is required"},
      {WriteArgs("n", "bogus", "d", ""), "content is required"},
      {WriteArgs("n", "User"), typeErr("\"User\"")},
      {WriteArgs("n", ""), typeErr("\"\"")},
      {{{"name", "n"}, {"description", "d"}, {"content", "c"}}, typeErr("\"\"")},
      // A name of the wrong type counts as missing.
      {{{"name", 5.0}, {"description", "d"}, {"type", "user"}, {"content", "c"}},
       "name is required"},
  };
  for (const auto& c : cases) {
    auto r = Write(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Nothing was written.
  auto list = Read({});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->String(), "No memories stored yet. Use memory_write to create one.");
}

TEST_F(MemoryToolsTest, WriteStoreRefusalIsWrapped) {
  // The name is not empty and the type is valid, so the tool's own checks pass. The line break is
  // refused by the store, whose error must arrive with the prefix.
  auto r = Write(WriteArgs("two\nlines", "user"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("writing memory: ")) << r.error().Text();
}

TEST_F(MemoryToolsTest, ParamsSchema) {
  auto params = write_.Params();
  ASSERT_EQ(params.size(), 4u);
  // Index 2 is the type argument, so the order of the parameters is fixed by this test too.
  EXPECT_EQ(params[2].Enum, (std::vector<std::string>{"user", "feedback", "project", "reference"}));
  for (const auto& p : params) EXPECT_TRUE(p.Required) << p.Name;
  auto readParams = read_.Params();
  ASSERT_EQ(readParams.size(), 1u);
  EXPECT_FALSE(readParams[0].Required);
  // The reading tool does not derive from ApprovableTool, hence the null pointer: there is no
  // approval to ask for.
  EXPECT_EQ(AsApprovable(read_), nullptr);
  // Written memories reach later system prompts: writing one is asked like writing a file.
  const auto* approvable = AsApprovable(write_);
  ASSERT_NE(approvable, nullptr);
  Args args;
  args["name"] = "style";
  EXPECT_TRUE(approvable->NeedsApproval(args));
  EXPECT_EQ(approvable->ApprovalMessage(args), "Write memory: style");
}

}  // namespace
}  // namespace lumect::tools
