/*
 * Compares the scopes of sample calls with expected keys and labels, then checks path resolution
 * and the JSON form. The fixture makes a real temporary folder in which w links to data/w, so a
 * resolved path differs from the written one. Shell cases use the plain text "/proj" as their
 * folder, because shell scopes never look at the disk.
 */
#include "agent/permissions/approval_scopes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace lumect::agent {
namespace {

namespace fs = std::filesystem;

class ApprovalScopesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "scopes-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may itself lie behind a link. Without the canonical form the expected
    // strings would not match what realpath returns.
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/data/w");
    fs::create_symlink(root_ + "/data/w", root_ + "/w");
  }
  // remove_all deletes the link w itself and does not follow it.
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

// Expected lists are in key order: "./run.sh" comes before "ls" because "." sorts before letters.
// The case with new false, cwd empty and rerun null shows that unset values do not force an exact
// scope.
TEST_F(ApprovalScopesTest, ShellTable) {
  const std::string dir = "/proj";
  struct Case {
    tools::Args args;
    std::vector<ApprovalScope> want;  // an empty key stands for this call's exact key
  };
  const Case cases[] = {
      {{{"command", "git status && go test ./..."}},
       {{"shell:/proj:git", "Bash · git (in /proj)"}, {"shell:/proj:go", "Bash · go (in /proj)"}}},
      {{{"command", "ls | ls -la ; ./run.sh"}},
       {{"shell:/proj:./run.sh", "Bash · ./run.sh (in /proj)"},
        {"shell:/proj:ls", "Bash · ls (in /proj)"}}},
      {{{"command", "bash -c 'ls'"}}, {{"", "Bash · this exact command"}}},
      {{{"command", "env FOO=1 make"}}, {{"", "Bash · this exact command"}}},
      {{{"command", "/usr/bin/env make"}}, {{"", "Bash · this exact command"}}},
      {{{"command", "echo $HOME"}}, {{"", "Bash · this exact command"}}},
      {{{"command", "ls\nrm x"}}, {{"", "Bash · this exact command"}}},
      {{{"command", "FOO=1 make"}}, {{"", "Bash · this exact command"}}},
      {{{"command", "ls && && ls"}}, {{"", "Bash · this exact command"}}},
      {{{"command", "ls"}, {"cwd", "sub"}}, {{"", "Bash · this exact invocation"}}},
      {{{"command", "ls"}, {"session_id", "s1"}}, {{"", "Bash · this exact invocation"}}},
      {{{"command", "ls"}, {"new", false}, {"cwd", ""}, {"rerun", nullptr}},
       {{"shell:/proj:ls", "Bash · ls (in /proj)"}}},
      {{{"command", "   "}}, {}},
      {{{"command", 3}}, {}},
  };
  for (const auto& c : cases) {
    // Each case needs a command entry, since at() throws when the name is absent.
    SCOPED_TRACE(c.args.at("command").dump());
    auto want = c.want;
    for (auto& s : want) {
      // An exact key holds a digest, so it is computed from the case's own arguments; the key's
      // shape is checked in the next test.
      if (s.Key.empty()) s.Key = ExactScopeKey("shell", c.args, dir);
    }
    EXPECT_EQ(ApprovalScopes("shell", c.args, dir), want);
  }
  // A model switch gets no scope although it has arguments, so it never falls through to the
  // tool-wide key.
  EXPECT_TRUE(ApprovalScopes("switch_model", {{"model", "x"}}, dir).empty());
}

// The first two argument sets differ only in order, at the top level and inside opts, and must
// share a key. The third differs in one character of the command.
TEST_F(ApprovalScopesTest, ExactKeyIsStableAndArgumentSensitive) {
  tools::Args a{{"command", "ls >x"}, {"opts", base::Json{{"b", 1}, {"a", 2}}}};
  tools::Args b{{"opts", base::Json{{"a", 2}, {"b", 1}}}, {"command", "ls >x"}};
  tools::Args c{{"command", "ls >y"}, {"opts", base::Json{{"a", 2}, {"b", 1}}}};
  std::string key = ExactScopeKey("shell", a, "/w");
  EXPECT_EQ(key, ExactScopeKey("shell", b, "/w"));
  EXPECT_NE(key, ExactScopeKey("shell", c, "/w"));
  EXPECT_NE(key, ExactScopeKey("shell", a, "/v"));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits after the prefix.
  ASSERT_EQ(key.size(), std::string("exact:shell:/w:").size() + 64);
  EXPECT_TRUE(key.starts_with("exact:shell:/w:"));
  EXPECT_TRUE(ScopeKeyBelongsToTool(key, "shell"));
  EXPECT_FALSE(ScopeKeyBelongsToTool(key, "shel"));
}

// The folder passed in is the link w, while the expected keys name data/w, so a case fails if
// links are left unresolved.
TEST_F(ApprovalScopesTest, PathTable) {
  const std::string w = root_ + "/w";
  const std::string real = root_ + "/data/w";
  struct Case {
    const char* tool;
    tools::Args args;
    std::vector<ApprovalScope> want;
  };
  const Case cases[] = {
      // Relative and absolute paths give one key; the symlinked folder is resolved.
      {"edit_file",
       {{"file_path", "a.go"}},
       {{"edit_file:file:" + real + "/a.go", "edit_file · " + real + "/a.go"}}},
      {"edit_file",
       {{"file_path", w + "/a.go"}},
       {{"edit_file:file:" + real + "/a.go", "edit_file · " + real + "/a.go"}}},
      {"edit_file",
       {{"file_path", w + "/./x/../a.go"}},
       {{"edit_file:file:" + real + "/a.go", "edit_file · " + real + "/a.go"}}},
      // A missing folder keeps its elements after the resolved part.
      {"write_file",
       {{"path", "new/b.go"}},
       {{"write_file:file:" + real + "/new/b.go", "write_file · " + real + "/new/b.go"}}},
      // Names are compared lower-cased; two paths give two scopes, sorted by key.
      {"copy",
       {{"Source", "z.txt"}, {"destination", "a.txt"}},
       {{"copy:file:" + real + "/a.txt", "copy · " + real + "/a.txt"},
        {"copy:file:" + real + "/z.txt", "copy · " + real + "/z.txt"}}},
      // No path argument: the tool-wide scope, except for the file tools.
      {"web_fetch", {{"url", "http://127.0.0.1/"}}, {{"tool:web_fetch", "web_fetch · all calls"}}},
      {"write_file", {{"content", "x"}}, {}},
      {"read_file", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(ApprovalScopes(c.tool, c.args, w), c.want);
  }

  // A path argument that is not a non-empty text allows only this exact call.
  for (const tools::Args& args :
       {tools::Args{{"file_path", ""}}, tools::Args{{"path", 3}, {"file", "a"}}}) {
    // In the second set "file" alone would give a file scope, but the number under "path" makes
    // the whole call exact.
    auto scopes = ApprovalScopes("edit_file", args, w);
    // Stops the test before scopes[0] is read from an empty list.
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0].Key, ExactScopeKey("edit_file", args, w));
    EXPECT_EQ(scopes[0].Label, "edit_file · these exact arguments");
  }
}

TEST_F(ApprovalScopesTest, ResolveUnreadableAndDanglingPaths) {
  // A dangling link resolves its folder and keeps its own name.
  fs::create_symlink(root_ + "/nowhere", root_ + "/data/w/dangling");
  // realpath fails on the link because its target is missing, so the name dangling is set aside
  // and only the folder w is resolved.
  EXPECT_EQ(ResolveScopePath("dangling", root_ + "/w"), root_ + "/data/w/dangling");
  // A file in the middle of the path: the rest is kept as written.
  ::close(::creat((root_ + "/data/w/f").c_str(), 0644));
  // Looking up g below the regular file f fails, but f itself resolves, so g is added back after
  // it.
  EXPECT_EQ(ResolveScopePath("f/g", root_ + "/w"), root_ + "/data/w/f/g");
  // The climb goes up to "/", the first part that exists, and the three names are put back in
  // their old order.
  EXPECT_EQ(ResolveScopePath("/no/such/thing", "/"), "/no/such/thing");
}

TEST(ApprovalScopeJson, Keys) {
  ApprovalScope s{"tool:x", "x · all calls"};
  // The exact text fixes the field names, their order and the unescaped "·" in the label.
  EXPECT_EQ(base::Marshal(base::ToJson(s)), R"({"key":"tool:x","label":"x · all calls"})");
  ApprovalScope back;
  ASSERT_TRUE(base::Unmarshal(base::Marshal(base::ToJson(s)), back));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace lumect::agent
