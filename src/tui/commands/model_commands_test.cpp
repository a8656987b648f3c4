/*
 * Drives the model, effort and login commands through the real slash dispatcher and checks the
 * notice, the live settings and the saved file after each. Every case starts from a fresh picker
 * fixture, since a command changes the session and the transcript. Reports are compared as whole
 * strings, so a change of wording in the handlers has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/pickers/model_picker.h"
#include "tui/pickers/picker_testing.h"

namespace lumect::tui {
namespace {

using testing::pickerConfig;
using testing::PickerFixture;

// Fails the test if the dispatcher does not take the text. The command is handed back so that
// callers can check whether there is work left to run: a null one tests as false.
ui::Cmd mcRun(PickerFixture& f, const std::string& text) {
  ui::Cmd cmd;
  EXPECT_TRUE(f.m.handleSlashCommand(text, cmd)) << text;
  return cmd;
}

TEST(ModelCommandTest, DuringATurnShowsTheCurrentModel) {
  struct Row {
    std::map<std::string, base::Json> body;
    const char* want;
  };
  // The last row sets both forms of the effort with different values: the nested "reasoning" entry
  // gives low, the flat "reasoning_effort" gives high, and low must be shown.
  for (const Row& r : std::vector<Row>{
           {{}, "Current model: work/alpha"},
           {{{"reasoning_effort", "high"}}, "Current model: work/alpha (high)"},
           {{{"reasoning", base::Json{{"effort", "low"}}}, {"reasoning_effort", "high"}},
            "Current model: work/alpha (low)"},
       }) {
    for (const char* command : {"/model", "/models"}) {
      PickerFixture f;
      f.m.busy = true;
      f.m.providerConfig.ExtraBody = r.body;
      // While busy, the bare command returns no work and leaves the picker closed.
      EXPECT_FALSE(mcRun(f, command));
      EXPECT_EQ(f.lastText(), r.want) << command;
      EXPECT_FALSE(f.m.pickers.modelSelector.Active);
    }
  }
  // The same text without a running turn opens the picker, at its provider list.
  PickerFixture idle;
  (void)mcRun(idle, "/models");
  EXPECT_TRUE(idle.m.pickers.modelSelector.Active);
  EXPECT_TRUE(idle.m.pickers.modelSelector.ProviderMode);
}

TEST(ModelCommandTest, ReferenceSwitchesOrIsRefused) {
  for (const char* command : {"/model beta", "/models beta"}) {
    PickerFixture f;
    EXPECT_TRUE(mcRun(f, command)) << "the listener is armed for the model change";
    // A switch has to reach three places: the session's settings, the interface's copy and the
    // default reference for prompts.
    EXPECT_EQ(f.session->ProviderConfig().ModelID, "beta") << command;
    EXPECT_EQ(f.m.providerConfig.ModelID, "beta");
    EXPECT_EQ(f.m.pickers.promptDefaultRef, "beta");
    EXPECT_FALSE(f.m.pickers.promptModelReasoning.has_value());
  }
  // The refusal adds an error item and must leave the session on its first model.
  PickerFixture busy;
  busy.m.busy = true;
  EXPECT_FALSE(mcRun(busy, "/model beta"));
  EXPECT_EQ(busy.m.items.back().Kind, itemError);
  EXPECT_EQ(busy.lastText(), "Cannot switch model while the agent is running.");
  EXPECT_EQ(busy.session->ProviderConfig().ModelID, "alpha");
}

TEST(EffortCommandTest, StatusReportReadsTheSavedFile) {
  struct Row {
    const char* yaml;
    const char* want;
  };
  // One row for each shape of the report: named levels, any level accepted, and no support.
  for (const Row& r : std::vector<Row>{
           {"provider:\n  type: openai\n  display_name: openai\n  model_id: o1\n"
            "  extra_body:\n    reasoning:\n      effort: medium\n",
            "Current reasoning effort: medium\nLevels: high | medium | low | off\n"
            "Usage: /effort <level>"},
           {"provider:\n  type: pickertest\n  model_id: p1\n",
            "Current reasoning effort: (not set)\nProvider accepts any reasoning level — check "
            "provider docs. Use 'off' to disable.\nUsage: /effort <level>"},
           {"provider:\n  type: anthropic\n  model_id: a1\n",
            "Current reasoning effort: (not set)\nReasoning effort is not supported by the "
            "current provider.\nUsage: /effort <level>"},
       }) {
    PickerFixture f;
    // The live settings differ from the file; the report follows the file.
    f.m.providerConfig.ExtraBody["reasoning"] = base::Json{{"effort", "xhigh"}};
    PickerFixture::writeConfig(r.yaml);
    // Besides the bare command, these cover letter case, extra blanks around the argument and the
    // dashed spelling. All must give the same report and save nothing.
    for (const char* command : {"/effort", "/effort HELP", "/effort   ?  ", "/effort --help"}) {
      EXPECT_FALSE(mcRun(f, command));
      EXPECT_EQ(f.lastText(), r.want) << command;
    }
  }
}

TEST(EffortCommandTest, SettingALevel) {
  PickerFixture f;
  PickerFixture::writeConfig("saved_providers:\n  work:\n    type: pickertest\n");
  (void)mcRun(f, "/effort high");
  // Only the two ends are compared, which leaves room for text between the saved message and the
  // line about this session.
  EXPECT_TRUE(f.lastText().starts_with("Reasoning effort set to \"high\" for work."))
      << f.lastText();
  EXPECT_TRUE(f.lastText().ends_with("\nApplied to this session.")) << f.lastText();
  EXPECT_EQ(extraBodyEffort(f.session->ProviderConfig().ExtraBody, false), "high");
  // The level must be in the file as well as in the session, or a restart would lose it.
  EXPECT_NE(f.readConfig().find("effort: high"), std::string::npos) << f.readConfig();

  // Codex names no "off": refused, nothing saved or applied.
  PickerFixture codex;
  provider::Config cfg = pickerConfig("codex", "c1", "", "codex");
  cfg.ReasoningLevels = {"low", "high"};
  codex.m.providerConfig = cfg;
  (void)mcRun(codex, "/effort off");
  EXPECT_EQ(codex.lastText(),
            "Codex does not advertise an 'off' effort. Choose one of this model's supported "
            "reasoning levels.");
  // The session keeps the fixture's own provider type, which shows that the refused settings were
  // not applied.
  EXPECT_EQ(codex.session->ProviderConfig().Type, "pickertest");
  EXPECT_EQ(codex.readConfig(), "");
}

TEST(LoginCommandTest, NeedsNoSignIn) {
  PickerFixture f(false);
  EXPECT_FALSE(mcRun(f, "/login"));
  EXPECT_EQ(f.lastText(), "Login is not required in this build.");
  EXPECT_EQ(f.m.items.back().Kind, itemSystem);
  // The notice must be a finished item, as nothing follows to complete it.
  EXPECT_TRUE(f.m.items.back().Done);
}

}  // namespace
}  // namespace lumect::tui
