/*
 * Checks how a config file, YAML front matter followed by a prompt template, becomes a Workflow
 * and then a finished prompt. The tests feed literal text to ParseConfig, look at the config half
 * of the result, and run the prompt half through RenderPrompt with a hand-made Task. Errors are
 * compared by their text, so the wording and the stage prefixes ("parsing frontmatter: ", "parsing
 * prompt template: ", "reading config file: ") are part of what is pinned here. Only the
 * file-reading test touches the disk.
 */
#include "pdash/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace lumect::pdash {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Folds a render failure into the returned string, so a test that compares prompts shows the error
// text in its mismatch and never reads an empty result. The attempt number is fixed at 0.
std::string RenderOf(const Workflow& wf, const Task& t) {
  auto out = RenderPrompt(*wf.prompt, t, 0);
  return out ? *out : "ERROR: " + out.error().Text();
}

// The closing delimiter is a line of exactly "---", and it needs a newline of its own:
// "---\n\n---" is an empty block, while in "---\n---\nhello" the only newline before the second
// "---" belongs to the opening line. The first such line closes the block, and later ones stay in
// the template. White space around the prompt is trimmed, so "\n  Do T1  \n" gives "Do T1". In the
// bad template case the position 1:5 counts from the start of the prompt, not of the file: the
// "}}" of "{{if}}" begins in column 5.
TEST(WorkflowFile, FrontMatterSplit) {
  struct {
    const char* name;
    std::string data;
    std::string wantError;  // empty: parses
    std::string wantPrompt;
  } cases[] = {
      {"plain", "---\ntracker:\n  kind: local\n---\n\n  Do {{.Issue.ID}}  \n", "", "Do T1"},
      {"front matter only", "---\ntracker:\n  kind: local\n---", "", ""},
      {"empty block", "---\n\n---", "", ""},
      {"empty block then text", "---\n\n---\nhello", "", "hello"},
      {"no line between", "---\n---\nhello",
       "config file missing closing frontmatter delimiter (---)", ""},
      {"a later --- line is template", "---\na: 1\n---\none\n---\ntwo\n", "", "one\n---\ntwo"},
      {"four dashes are no delimiter", "---\na: 1\n----\nx\n",
       "config file missing closing frontmatter delimiter (---)", ""},
      {"trailing space is no delimiter", "---\na: 1\n--- \nx\n",
       "config file missing closing frontmatter delimiter (---)", ""},
      {"carriage returns", "---\r\na: 1\r\n---\r\nx\r\n",
       "config file must start with YAML frontmatter (---)", ""},
      {"carriage return in closing line", "---\na: 1\r\n---\r\nx\n",
       "config file missing closing frontmatter delimiter (---)", ""},
      {"no front matter", "# Title\n", "config file must start with YAML frontmatter (---)", ""},
      {"opening without newline", "---", "config file must start with YAML frontmatter (---)", ""},
      {"bad yaml", "---\ntracker: [\n---\nx", "parsing frontmatter: ", ""},
      {"not a mapping", "---\n- a\n---\nx", "parsing frontmatter: ", ""},
      {"bad template", "---\n\n---\n{{if}}", "parsing prompt template: template: prompt:1:5: ", ""},
  };
  Task t{.ID = "T1", .State = "claimed"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wf = ParseConfig(c.data);
    // Errors are matched by prefix, which lets the YAML and template cases pin the failing stage
    // and leave the parser's own detail open.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(wf);
      EXPECT_THAT(wf.error().Text(), StartsWith(c.wantError));
      continue;
    }
    ASSERT_TRUE(wf) << wf.error().Text();
    // An empty wantPrompt still goes through a render, so front matter without any text must give
    // a usable, empty template.
    EXPECT_EQ(RenderOf(*wf, t), c.wantPrompt);
  }
}

// Keys that no section knows, here "unknown" inside tracker and "extra" at the top level, must not
// make the parse fail. The first part reads a value from each section, the second the defaults of
// the orchestrator section.
TEST(WorkflowFile, SectionsAndDefaults) {
  auto wf = ParseConfig(
      "---\n"
      "tracker:\n  kind: local\n  path: /abs/tasks.yaml\n  project: 7\n  repo: o/r\n"
      "  active_states: [todo]\n  terminal_states: [done, failed]\n  unknown: 1\n"
      "orchestrator:\n  poll_interval: 1h30m\n  max_concurrent: 2\n  max_turns: -1\n"
      "agent:\n  provider: openai\n  model: m1\n"
      "extra: ignored\n"
      "---\n");
  ASSERT_TRUE(wf) << wf.error().Text();
  const Config& c = wf->config;
  EXPECT_EQ(c.Tracker.Kind, "local");
  EXPECT_EQ(c.Tracker.Path, "/abs/tasks.yaml");
  EXPECT_EQ(c.Tracker.Project, 7);
  EXPECT_EQ(c.Tracker.Repo, "o/r");
  EXPECT_EQ(c.Tracker.ActiveStates, std::vector<std::string>{"todo"});
  EXPECT_EQ(c.Tracker.TerminalStates, (std::vector<std::string>{"done", "failed"}));
  // 1h30m is 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(c.Orchestrator.PollInterval, seconds(5400));
  EXPECT_EQ(c.Orchestrator.MaxConcurrent, 2);
  // -1 must come through as written, not be taken for an absent value.
  EXPECT_EQ(c.Orchestrator.MaxTurns, -1);
  EXPECT_EQ(c.Agent.Provider, "openai");
  EXPECT_EQ(c.Agent.Model, "m1");

  // Defaults replace only 0 (or an absent value); negative values stay.
  struct {
    const char* orchestrator;
    // Held in nanoseconds so that a fractional period such as 1.5s (1500 ms) compares exactly.
    std::chrono::nanoseconds poll;
    int maxConcurrent, maxTurns;
  } cases[] = {
      {"", seconds(30), 5, 20},
      {"orchestrator:\n  poll_interval: 0s\n  max_concurrent: 0\n  max_turns: 0\n", seconds(30), 5,
       20},
      {"orchestrator:\n  max_concurrent: -1\n  max_turns: -1\n", seconds(30), -1, -1},
      {"orchestrator:\n  poll_interval: 45s\n  max_turns: 1\n", seconds(45), 5, 1},
      {"orchestrator:\n  poll_interval: 2m\n", seconds(120), 5, 20},
      {"orchestrator:\n  poll_interval: 1.5s\n", std::chrono::milliseconds(1500), 5, 20},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.orchestrator);
    // The added "\n" matters for the empty entry: it gives "---\n\n---\n", an empty block, where
    // "---\n---\n" would be refused for a missing closing delimiter. After the other entries it is
    // just a blank line.
    auto w = ParseConfig(std::string("---\n") + k.orchestrator + "\n---\n");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->config.Orchestrator.PollInterval, k.poll);
    EXPECT_EQ(w->config.Orchestrator.MaxConcurrent, k.maxConcurrent);
    EXPECT_EQ(w->config.Orchestrator.MaxTurns, k.maxTurns);
  }
}

// A value of the wrong type or range fails the whole parse; it is not replaced by the default.
TEST(WorkflowFile, RefusedValues) {
  const char* cases[] = {
      "poll_interval: 30",     // a bare number has no unit
      "poll_interval: soon",   // not a duration
      "poll_interval: -5s",    // the ticker needs a positive period
      "max_concurrent: many",  // not an integer
      "max_turns: 1.5",
  };
  for (const char* line : cases) {
    // The two spaces after "orchestrator:" make the tested line a key of that section.
    auto w = ParseConfig(std::string("---\norchestrator:\n  ") + line + "\n---\n");
    ASSERT_FALSE(w) << line;
    EXPECT_THAT(w.error().Text(), StartsWith("parsing frontmatter: ")) << line;
  }
  // The loop has already asserted that this same input fails, and a failed ASSERT leaves the test,
  // so error() can be read here without another check. The full text must name the key and repeat
  // the value as written.
  auto w = ParseConfig("---\norchestrator:\n  poll_interval: -5s\n---\n");
  EXPECT_EQ(w.error().Text(),
            "parsing frontmatter: orchestrator.poll_interval must be positive, not -5s");
}

TEST(WorkflowFile, ReadsTheFile) {
  testsupport::TempHome home;
  std::string path = home.WorkDir() + "/pdash.md";
  testsupport::TempHome::Write(path, "---\nagent:\n  model: m\n---\nHi {{.Issue.Title}}\n");
  auto wf = ParseConfigFile(path);
  ASSERT_TRUE(wf) << wf.error().Text();
  EXPECT_EQ(wf->config.Agent.Model, "m");
  // A file that cannot be read has its own prefix, which keeps it apart from a file that was read
  // but does not parse.
  auto missing = ParseConfigFile(home.WorkDir() + "/none.md");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("reading config file: "));
}

// Pins how each kind of field prints: a list as [bug ui], a map as map[team:core], numbers in
// decimal. Inside range the dot is the current label, and the newline in the loop body ends each
// label's line.
TEST(PromptRendering, TaskFields) {
  auto wf = ParseConfig(
      "---\n\n---\n"
      "{{.Issue.ID}}|{{.Issue.Title}}|{{.Issue.Body}}|{{.Issue.State}}|{{.Issue.Assignee}}|"
      "{{.Issue.URL}}|{{.Issue.Labels}}|{{.Issue.Priority}}|{{.Issue.Meta}}|{{.Attempt}}\n"
      "{{range .Issue.Labels}}- {{.}}\n{{end}}"
      "{{if eq .Issue.State \"claimed\"}}claimed{{end}} {{.Issue.Meta.team}} "
      "{{.Issue.Meta.none}} {{index .Issue.Meta \"none\"}}|{{printf \"%s#%d\" .Issue.ID "
      ".Issue.Priority}}");
  ASSERT_TRUE(wf) << wf.error().Text();
  Task t{.ID = "T7",
         .Title = "Fix it",
         .Body = "body",
         .State = "claimed",
         .Assignee = "ann",
         .URL = "u",
         .Labels = {"bug", "ui"},
         .Priority = 2,
         .Meta = {{"team", "core"}}};
  // A missing map key prints differently by the way it is reached: .Issue.Meta.none gives "<no
  // value>", while index gives the empty string, which leaves only the space before the last "|".
  EXPECT_EQ(RenderOf(*wf, t),
            "T7|Fix it|body|claimed|ann|u|[bug ui]|2|map[team:core]|0\n"
            "- bug\n- ui\n"
            "claimed core <no value> |T7#2");
}

// A wrong field name passes ParseConfig, because names are looked up only when a Task is rendered;
// callers must therefore handle an error from RenderPrompt even for a config that loaded. In the
// message "Work on {{" fills columns 1 to 10, so the field starts at 1:11.
TEST(PromptRendering, UnknownFieldFailsWhenRendered) {
  auto wf = ParseConfig("---\n\n---\nWork on {{.Issue.Nope}}");
  ASSERT_TRUE(wf) << wf.error().Text();
  auto out = RenderPrompt(*wf->prompt, Task{.ID = "T1"}, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "rendering prompt: template: prompt:1:11: executing \"prompt\" at <.Issue.Nope>: can't "
            "evaluate field Nope in type Task");
}

}  // namespace
}  // namespace lumect::pdash
