/*
 * Starts the "/init" turn on a model over a temporary project folder and checks both what the user
 * sees in the transcript and what the agent is sent. The expected summary and template come from
 * running project detection on the same folder, so only the fixed wording around them is spelled
 * out here. The refusals are tried twice, by a direct call that must change nothing and by typing
 * the command, which must add an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projectdetect/projectdetect.h"
#include "tests/support/temp_home.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

// Must match the note in initPrompt word for word, including the two leading line breaks.
constexpr const char* kInitNote =
    "\n\nIMPORTANT: An AGENTS.md (or CLAUDE.md) already exists. Ask the user whether they want to "
    "overwrite it or merge with the existing content before writing.";

struct InitFixture : testing::TurnFixture {
  testsupport::TempHome home;
  InitFixture() { m.workingDir = home.WorkDir(); }
  // The texts of the agent's recorded Prompt calls; an empty list shows that no turn reached it.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& c : agent->CallsNamed("Prompt")) out.push_back(c.Text);
    return out;
  }
};

TEST(InitCommandTest, PromptCarriesDetectionAndTheInstructionFileNote) {
  struct Case {
    const char* name;
    // Names of the files to create; each gets the same dummy line as content.
    std::vector<const char*> files;
    bool existing;
  };
  const std::vector<Case> cases = {
      {"go module", {"go.mod"}, false},
      {"with CLAUDE.md", {"go.mod", "CLAUDE.md"}, true},
      {"empty folder", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existing = c.existing;
    InitFixture f;
    for (const char* name : c.files)
      testsupport::TempHome::Write(f.home.WorkDir() + "/" + name, "x\n");
    const auto found = projectdetect::Detect(f.home.WorkDir());
    // Checks the row's own assumption first, so that a change in detection shows up here and not
    // as a puzzling prompt mismatch.
    ASSERT_EQ(found.HasInstructionsFile, existing);
    if (c.files.empty()) {
      // With nothing detected the summary is the bare heading, and the turn must still start.
      ASSERT_EQ(projectdetect::DetectionSummary(found), "Project detection results:\n\n");
    }
    const std::string summary = projectdetect::DetectionSummary(found);

    ui::Cmd cmd = f.m.handleInit();
    EXPECT_TRUE(cmd);
    EXPECT_TRUE(f.m.busy);
    // The detection notice comes first and the user's item second, which shows the short command
    // in place of the prompt.
    ASSERT_EQ(f.m.items.size(), 2u);
    EXPECT_EQ(f.m.items[0].Kind, itemSystem);
    EXPECT_EQ(f.m.items[0].Text, summary);
    EXPECT_EQ(f.m.items[1].Kind, itemUser);
    EXPECT_EQ(f.m.items[1].Text, "/init");
    EXPECT_TRUE(f.m.items[1].Done);

    const auto sent = f.prompts();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& p = sent[0];
    EXPECT_TRUE(
        p.starts_with("Based on the following project detection results, generate an "
                      "AGENTS.md file for this project.\n\n" +
                      summary + "\n\nHere is a starting template based on detection:\n\n" +
                      projectdetect::RenderTemplate(found) +
                      "\n\nPlease:\n1. Use your "
                      "tools (glob, read_file) to explore the project further"))
        << p;
    EXPECT_NE(p.find("3. Show the generated content to the user and ask for confirmation before "
                     "writing.\n4. Write to AGENTS.md in the project root."),
              std::string::npos);
    // Testing the end of the prompt covers both cases: with a file present the note is the last
    // thing, and without one nothing may follow "project root."
    EXPECT_TRUE(p.ends_with(existing ? std::string("project root.") + kInitNote
                                     : std::string("project root.")))
        << p;
  }
}

TEST(InitCommandTest, ModeBlockGoesFirstAndBusyRefuses) {
  InitFixture plan;
  plan.m.planMode = true;
  (void)plan.m.handleInit();
  // Fatal on a wrong count, since the next line reads the first element.
  ASSERT_EQ(plan.prompts().size(), 1u);
  EXPECT_TRUE(plan.prompts()[0].starts_with(planModeBlock() + "\n\nBased on the following"));
  EXPECT_EQ(plan.m.items.back().Text, "/init");

  // Each guard leaves the model as it was.
  for (const char* guard : {"busy", "compacting", "draining"}) {
    SCOPED_TRACE(guard);
    InitFixture f;
    // Sets exactly one of the three flags on each pass, so each guard is tested alone.
    f.m.busy = std::string(guard) == "busy";
    f.m.compacting = std::string(guard) == "compacting";
    f.m.drainingCancelled = std::string(guard) == "draining";
    // A refusal returns a null command, which converts to false.
    EXPECT_FALSE(f.m.handleInit());
    EXPECT_TRUE(f.m.items.empty());
    EXPECT_TRUE(f.prompts().empty());
    // The slash command says why.
    f.m.composer.input.SetValue("/init");
    (void)f.m.handleKey(testkeys::key("enter"));
    // Exactly one item: the direct call above added none, and the typed command adds the error.
    ASSERT_EQ(f.m.items.size(), 1u);
    EXPECT_EQ(f.m.items[0].Kind, itemError);
    EXPECT_EQ(f.m.items[0].Text, "Cannot run /init while another turn is active or finishing.");
    EXPECT_TRUE(f.prompts().empty());
  }
}

}  // namespace
}  // namespace lumect::tui
