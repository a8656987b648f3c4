/*
 * Checks the assembled prompt, the search for instruction files, the compaction section and the
 * mode addenda. The fixture gives each of its tests a temporary root with its own HOME and a
 * project folder, so prompts are built from files the test wrote itself. The prompt tests compare
 * exact text at the start and end and use ExpectInOrder for the headings between, which fixes the
 * order without repeating the whole guidance. The parser and the addenda need no folder and use
 * plain tests. Several expectations quote the embedded texts word for word, so editing those texts
 * means editing the strings here.
 */
#include "prompts/prompts.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "memory/memory.h"
#include "tests/support/scoped_env.h"
#include "tools/registry.h"

namespace lumect::prompts {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

// A tool that carries only a name, which is all that registryHasWeb looks up. The other overrides
// return fixed minimal values so that the class can be instantiated.
class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "test tool"; }
  std::string Name() const override { return name_; }
  std::vector<tools::Param> Params() const override { return {}; }
  base::Result<tools::ResultPtr> Run(const base::Context&, tools::Environment&,
                                     const tools::Args&) override {
    return tools::TextOf("");
  }

 private:
  std::string name_;
};

// A temporary root with its own HOME and configuration folder, a project folder inside it, and
// git kept away from the user's and the system's configuration.
class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/lumect-prompts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The project lies two levels below the root so that the search tests can put files in its
    // parent, work.
    project_ = root_ + "/work/project";
    ASSERT_TRUE(base::MkdirAll(root_ + "/home"));
    ASSERT_TRUE(base::MkdirAll(project_));
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", root_ + "/home"},
             {"XDG_CONFIG_HOME", root_ + "/home/.config"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_AUTHOR_NAME", "Test"},
             {"GIT_AUTHOR_EMAIL", "test@example.com"},
             {"GIT_COMMITTER_NAME", "Test"},
             {"GIT_COMMITTER_EMAIL", "test@example.com"},
             // No repository above the temporary root can answer for its folders.
             {"GIT_CEILING_DIRECTORIES", root_},
         }) {
      env_.emplace_back(name, value.c_str());
    }
  }
  void TearDown() override {
    // The overrides are dropped before the folder that HOME was pointed at is deleted.
    env_.clear();
    std::error_code ec;
    // The error code keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  // Creates missing parent folders, so callers can name nested paths directly. A failed ASSERT
  // leaves only this helper, and the calling test goes on; ASSERT also requires the helper to
  // return void.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
    ASSERT_TRUE(base::WriteFile(path, text));
  }

  void Git(std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // Every command runs in the project folder, so the repository is created there and not in the
    // test's own working folder.
    cmd.dir = project_;
    auto out = base::CombinedOutput(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_TRUE(out->Check()) << out->stdOut;
  }

  void MakeRepo() {
    // Naming the branch keeps the expected "Current branch: main" independent of git's default.
    Git({"init", "-q", "-b", "main"});
    Write(project_ + "/a.txt", "a\n");
    Git({"add", "a.txt"});
    Git({"commit", "-q", "-m", "first commit"});
    // Written after the commit and never added, so the repository always has one untracked file to
    // report.
    Write(project_ + "/b.txt", "untracked\n");
  }

  std::string root_;
  std::string project_;
  std::vector<ScopedEnv> env_;
};

// Positions of the needles in the text, each searched after the one before; npos when missing.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const std::string& n : needles) {
    size_t at = text.find(n, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << n;
    // Moving past the match makes the order strict and forbids overlap: a line feed that ends one
    // needle cannot also begin the next. Searching "a\n\nb" for "a\n" and then "\nb" succeeds, but
    // "a\nb" would fail at the second needle.
    pos = at + n.size();
  }
}

// Repeats the lines that the filter drops, here with their line feeds, so a match must reach the
// end of a line. The list is kept separately from the one in the implementation; a change in
// wording has to be made in both and in the embedded texts.
const std::vector<std::string> kWebOnlyLines = {
    "- Available tools: read_file, glob, grep, shell, web_search, web_fetch, delegate, think\n",
    "- You can run shell commands (git log, ls, find, etc.), search the web, and delegate explore "
    "sub-tasks, but cannot modify files\n",
    "- Have all explore mode tools (read_file, glob, grep, shell, web_search, web_fetch, delegate, "
    "think)\n",
    "- When you need web context (docs, APIs) alongside codebase exploration\n",
    "- When plan mode suffices (no need for shell or web access)\n",
};

TEST_F(PromptsTest, FullPromptInGitRepository) {
  MakeRepo();
  ScopedEnv shell("SHELL", "/bin/zsh");
  // Also raises the untracked count: with b.txt from MakeRepo it makes the "2 untracked" expected
  // below.
  Write(project_ + "/AGENTS.md", "Use tabs.");
  Write(memory::ClaudeMemoryDir(project_) + "/MEMORY.md", "- remembered thing");

  const std::string prompt = DefaultSystemWithOptions(project_, true);
  // Fixes the beginning exactly, from the first sentence to the git status, including the blank
  // lines between sections. "Platform: linux" ties this test to a Linux build.
  EXPECT_TRUE(prompt.starts_with(
      "You are lumect, a terminal-based AI coding assistant. You help users with software "
      "engineering tasks including writing code, debugging, refactoring, explaining codebases, "
      "and more. When given an unclear or generic instruction, consider it in the context of "
      "software engineering tasks and the current working directory.\n\n# Environment\n"
      "- Working directory: " +
      project_ + "\n- Platform: linux\n- Shell: zsh\n- Date: " + internal::currentDate() +
      "\n\n# Git\nCurrent branch: main\nDefault branch: main\nStatus: 2 untracked\n"))
      << prompt.substr(0, 800);
  // The needles run from the recent commits to the last section. Those that begin with two line
  // feeds also require a blank line before the heading. Project instructions and memories must
  // come after all the guidance and before the memory system text.
  ExpectInOrder(prompt, {
                            "\nRecent commits:\n  ",
                            " first commit\n\n# Tools\nYou have access to tools for reading "
                            "files, writing files, editing files, searching with glob/grep, "
                            "executing shell commands, searching the web, fetching web pages, "
                            "and delegating tasks to sub-agents. Use them to explore the "
                            "codebase and make changes.\n\n## Prefer dedicated tools over shell\n",
                            "\n## Tool tips\n",
                            "\n## System skills\n",
                            "\n## Self-documentation (guide_section tool)\n",
                            "\n\n## Web search\n",
                            "\n\n## Search strategy\n",
                            "\n## Background tasks\n",
                            "\n## Stateful shell sessions\n",
                            "\n## Long-running commands: use tmux\n",
                            "\n# Guidelines\n",
                            "\n# Task Groups\n",
                            "\n# Sub-agents (delegate tool)\n",
                            "\n# Plan Mode\n",
                            "\n# Explore Mode\n",
                            "\n# Task Tracking\n",
                            "\n# Worktree Isolation\n",
                            "\n# Session Exit\n",
                            "\n\n# Project Instructions\nUse tabs.\n",
                            "\n# Memories\nThe following memories were saved from previous "
                            "conversations. Use them to inform your work.\n\n- remembered thing\n",
                            "\n# Memory System\n",
                            "\n# Session Summary\n",
                        });
  // The line feed put in front requires each line to start at the beginning of a line, just as the
  // filter sees it. This proves that the lines are present with web, so their absence in the next
  // test means something.
  for (const std::string& line : kWebOnlyLines)
    EXPECT_NE(prompt.find("\n" + line), prompt.npos) << line;
  EXPECT_TRUE(
      prompt.ends_with("</session_summary>\nRules:\n"
                       "- One sentence, max 80 characters — a title, not an explanation\n"
                       "- Describe the user's goal, not your actions\n"
                       "- Include it once only, in your first response\n"
                       "The tag is stripped from the display.\n"))
      << prompt.substr(prompt.size() - 300);
}

// The counterpart of the full prompt: no shell, no repository, no web. It checks that whole
// sections disappear without leaving stray blank lines, and that the filter touches only the fixed
// text.
TEST_F(PromptsTest, WithoutWebOutsideGit) {
  ScopedEnv shell("SHELL", nullptr);
  // A web-only line in the project's own file is the user's text and stays.
  Write(project_ + "/CLAUDE.md", kWebOnlyLines[3] + "more");

  const std::string prompt = DefaultSystemWithOptions(project_, false);
  // Spans the place where the git section would stand, so the date must be followed directly by a
  // blank line and the tools heading.
  EXPECT_NE(prompt.find("- Shell: unknown\n- Date: " + internal::currentDate() +
                        "\n\n# Tools\nYou have access to tools for reading files, writing files, "
                        "editing files, searching with glob/grep, executing shell commands, and "
                        "delegating tasks to sub-agents. Use them to explore the codebase and "
                        "make changes.\n\n## Prefer"),
            prompt.npos);
  EXPECT_EQ(prompt.find("\n# Git\n"), prompt.npos);
  EXPECT_EQ(prompt.find("## Web search"), prompt.npos);
  // Can be checked on the whole prompt, because the line placed in CLAUDE.md does not contain this
  // pair of names.
  EXPECT_EQ(prompt.find("web_search, web_fetch"), prompt.npos);
  const std::string instructions = "\n# Project Instructions\n" + kWebOnlyLines[3] + "more\n";
  const size_t at = prompt.find(instructions);
  ASSERT_NE(at, prompt.npos);
  std::string fixedText = prompt;
  // Cuts the user's section out of a copy, since its web-only line is meant to survive. What is
  // left is the fixed text, where none of the five lines may remain.
  fixedText.erase(at, instructions.size());
  for (const std::string& line : kWebOnlyLines)
    EXPECT_EQ(fixedText.find(line), prompt.npos) << line;

  // The rest of the explore-mode section stays: two reasons against it are left.
  const size_t against = prompt.find("When NOT to use explore mode:\n");
  ASSERT_NE(against, prompt.npos);
  const size_t end = prompt.find("\n\n", against);
  const std::string block = prompt.substr(against, end - against);
  // The block stops before the blank line, so the last reason has no line feed in it: the heading
  // and the first reason supply the two that are counted. A third would mean that the web reason
  // was kept.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 2) << block;
  ExpectInOrder(prompt, {"\n# Explore Mode\n", "## Explore sub-agents\n", "\n# Task Tracking\n",
                         "\n# Memory System\n", "\n# Session Summary\n"});
}

TEST_F(PromptsTest, RegistryDecidesWeb) {
  EXPECT_FALSE(registryHasWeb(nullptr));
  auto plain = tools::NewRegistry({std::make_shared<NamedTool>("read_file")});
  // Has web_fetch but not web_search, which shows that one of the two names is enough.
  auto fetchOnly = tools::NewRegistry(
      {std::make_shared<NamedTool>("read_file"), std::make_shared<NamedTool>("web_fetch")});
  EXPECT_FALSE(registryHasWeb(plain.get()));
  EXPECT_TRUE(registryHasWeb(fetchOnly.get()));
  // A web tool published later by an owner counts too.
  plain->ReplaceOwner("mcp", {std::make_shared<NamedTool>("web_search")});
  // Asks the same registry again after the change, so an answer remembered from the first call
  // would fail.
  EXPECT_TRUE(registryHasWeb(plain.get()));

  EXPECT_NE(DefaultSystemForRegistry(project_, fetchOnly.get()).find("\n## Web search\n"),
            std::string::npos);
  // A null registry must still give a usable prompt, just without the web section.
  EXPECT_EQ(DefaultSystemForRegistry(project_, nullptr).find("\n## Web search\n"),
            std::string::npos);
}

TEST_F(PromptsTest, LoadClaudeMDSearchAndPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below root_, content
    std::vector<std::string> dirs;                           // folders below root_
    std::string want;
  };
  // The empty-file case expects "" although the parent has text, because a file that can be read
  // ends the search whatever it holds. In the last case .claude/CLAUDE.md is a folder, so reading
  // it fails and the file beside it is used.
  const std::vector<Case> cases = {
      {"none", {}, {}, ""},
      {"dot claude wins over beside",
       {{"work/project/.claude/CLAUDE.md", "inner"}, {"work/project/CLAUDE.md", "beside"}},
       {},
       "inner"},
      {"claude then agents",
       {{"work/project/CLAUDE.md", "claude"}, {"work/project/AGENTS.md", "agents"}},
       {},
       "claude\n\nagents"},
      {"parent agents when nothing here", {{"work/AGENTS.md", "parent"}}, {}, "parent"},
      {"nearest folder wins, no merge",
       {{"work/project/AGENTS.md", "near"}, {"work/CLAUDE.md", "far"}},
       {},
       "near"},
      {"empty file stops the search",
       {{"work/project/CLAUDE.md", ""}, {"work/AGENTS.md", "parent"}},
       {},
       ""},
      {"folder of that name is absent",
       {{"work/project/CLAUDE.md", "beside"}},
       {"work/project/.claude/CLAUDE.md"},
       "beside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the files of the previous case; a leftover CLAUDE.md in the project would otherwise
    // hide the parent's file in a later case.
    fs::remove_all(root_ + "/work", ec);
    // Recreated for every case, since the removal above took the project folder too and some cases
    // write nothing into it.
    ASSERT_TRUE(base::MkdirAll(project_));
    for (const auto& [path, text] : c.files) Write(root_ + "/" + path, text);
    for (const auto& dir : c.dirs) ASSERT_TRUE(base::MkdirAll(root_ + "/" + dir));
    EXPECT_EQ(LoadClaudeMD(project_), c.want);
  }
  // An empty file found alone adds no section to the prompt.
  Write(project_ + "/CLAUDE.md", "");
  // Goes through the whole prompt and not just LoadClaudeMD, because it is the caller that drops
  // the heading when the text is empty.
  EXPECT_EQ(DefaultSystemWithOptions(project_, true).find("# Project Instructions"),
            std::string::npos);
}

TEST(ParseCompactInstructions, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In "runs to the end" the mixed line ends after the heading are skipped and the outer spaces
  // trimmed, but the blank line between "first" and "second" stays. In "first section only" the
  // second heading of the same name ends the first section like any other.
  const std::vector<Case> cases = {
      {"none", "# Title\nsome text\n", ""},
      {"one line then heading",
       "# Project\n## Compact Instructions\nKeep the API notes.\n## Other\nx",
       "Keep the API notes."},
      {"runs to the end", "## Compact Instructions\r\n\n  first\n\nsecond  \n\n",
       "first\n\nsecond"},
      {"hash and letter does not end it", "## Compact Instructions\none\n#tag stays\n# Next\nno",
       "one\n#tag stays"},
      {"indented heading ends it", "## Compact Instructions\none\n   ## Indented\nno", "one"},
      {"first section only", "## Compact Instructions\nfirst\n## Compact Instructions\nsecond",
       "first"},
      {"empty body", "## Compact Instructions\n## Next\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCompactInstructions(c.text), c.want) << c.name;
  }
}

TEST(EnvironmentFacts, ShellPlatformDate) {
  {
    // The inner blocks limit each override of SHELL to its own check.
    ScopedEnv shell("SHELL", "/bin/zsh");
    EXPECT_EQ(internal::detectShell(), "zsh");
  }
  {
    ScopedEnv shell("SHELL", "");
    // An empty value is a case of its own beside the unset one, which the prompt test without web
    // covers.
    EXPECT_EQ(internal::detectShell(), "unknown");
  }
  EXPECT_EQ(internal::detectPlatform(), "linux");
  const std::string date = internal::currentDate();
  // The size is asserted first so that the index checks below stay inside the string. In a date
  // such as "2025-01-05" the hyphens stand at positions 4 and 7.
  ASSERT_EQ(date.size(), 10u) << date;
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[7], '-');
}

TEST(ModeAddenda, PlanAndExplore) {
  const std::string plan = PlanModeAddendum();
  // The leading line feed belongs to the addendum, not to the embedded text, and the ending shows
  // that the text's final line feed was removed.
  EXPECT_TRUE(plan.starts_with(
      "\n# PLAN MODE — READ-ONLY\n\nYou are operating in plan mode. Do not modify the codebase."));
  ExpectInOrder(plan, {"Only these tools are available: read_file, glob, grep, think.\n"
                       "write_file, edit_file, shell, and delegate are disabled.\n"});
  EXPECT_TRUE(plan.ends_with(
      "\nFocus entirely on analysis and planning — do not attempt any writes or execution."));

  // Starts with the full stop that follows the tool list, so joining it to a list proves that the
  // list ends there and the closing text comes next.
  const std::string tail =
      ".\nwrite_file and edit_file are disabled. Delegates inherit explore mode (read-only).\n";
  const std::string withWeb = ExploreModeAddendum(true);
  const std::string withoutWeb = ExploreModeAddendum(false);
  // Both forms share the same head and tail; only the part between them depends on the web flag.
  for (const std::string* text : {&withWeb, &withoutWeb}) {
    EXPECT_TRUE(
        text->starts_with("\n# EXPLORE MODE — READ-ONLY + SHELL\n\nYou are operating in "
                          "explore mode. Do not modify the codebase."));
    EXPECT_TRUE(
        text->ends_with("Focus entirely on exploration and analysis — do not attempt any "
                        "writes. Do NOT summarize while still in explore mode — exit "
                        "first, then summarize."));
    ExpectInOrder(*text, {"\n## Effective exploration strategy\n"});
  }
  // Three line feeds come before "Additional capability": two close the head and one opens the web
  // part. Without web only the first two remain, as the next check expects.
  EXPECT_NE(withWeb.find("3. When done gathering information, call exit_explore_mode FIRST, then "
                         "present your summary\n\n\nAdditional capability:\n- Search the web for "
                         "documentation or context when needed\nAvailable tools: read_file, glob, "
                         "grep, shell, web_search, web_fetch, delegate, think" +
                         tail),
            std::string::npos);
  EXPECT_NE(withoutWeb.find("present your summary\n\nAvailable tools: read_file, glob, grep, "
                            "shell, delegate, think" +
                            tail),
            std::string::npos);
  // Searches for the bare word, so the embedded head and tail texts must not mention the web at
  // all: both modes use them, and the addendum does not pass through the line filter.
  EXPECT_EQ(withoutWeb.find("web"), std::string::npos);
}

}  // namespace
}  // namespace lumect::prompts
