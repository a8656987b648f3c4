/*
 * Drives the two prompts after a model switch directly on a model, without key events: a test sets
 * the provider config, opens the prompts, answers them, then looks at the pending state, the notes
 * in the transcript and config.yaml. Each fixture has its own temporary home, so a test that
 * writes no config starts with no configured default. Fixtures built with false have no agent
 * session, which is enough for prompt state and also stands for a remote session when an effort is
 * applied. Rendered text is compared after its styling is stripped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/paths.h"
#include "tui/pickers/model_picker.h"
#include "tui/pickers/picker_testing.h"
#include "tui/pickers/reasoning_prompt.h"
#include "tui/screen/layout.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using testing::pickerConfig;
using testing::PickerFixture;

// Runs each provider config through beginPostModelPrompts and checks that exactly one prompt
// opens: the reasoning prompt with the expected levels, or the default offer when there are none.
TEST(ReasoningPromptTest, OfferedLevels) {
  struct Row {
    const char* name;
    provider::Config cfg;
    // Without a value the provider's own support decides; true or false overrules it, as the two
    // anthropic rows and the two openai rows show.
    std::optional<bool> reasons;
    std::vector<std::string> want;  // empty: no reasoning prompt, the default offer instead
  };
  // The levels sit in the config itself and come back in the same order, with no "off" added.
  provider::Config codex = pickerConfig("codex", "c1", "", "codex");
  codex.ReasoningLevels = {"low", "medium", "high"};
  const std::vector<Row> rows = {
      {"codex: its own levels", codex, std::nullopt, {"low", "medium", "high"}},
      {"named levels and off",
       pickerConfig("openai", "o1", "", "openai"),
       std::nullopt,
       {"high", "medium", "low", "off"}},
      {"any level: the four defaults",
       pickerConfig("pickertest", "p1"),
       std::nullopt,
       {"high", "medium", "low", "off"}},
      {"known not to reason", pickerConfig("openai", "o1", "", "openai"), false, {}},
      {"no effort setting", pickerConfig("anthropic", "a1"), std::nullopt, {}},
      {"known to reason, no levels named",
       pickerConfig("anthropic", "a1"),
       true,
       {"high", "medium", "low", "off"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture for each row keeps a prompt opened by one row from satisfying the checks of
    // the next.
    PickerFixture f(false);
    f.m.providerConfig = r.cfg;
    f.m.pickers.promptModelReasoning = r.reasons;
    f.m.beginPostModelPrompts("ref::m");
    EXPECT_FALSE(f.m.pickers.promptModelReasoning.has_value()) << "the flag is used once";
    if (r.want.empty()) {
      EXPECT_FALSE(f.m.pickers.pendingReasoning.has_value());
      ASSERT_TRUE(f.m.pickers.pendingDefaultModel.has_value());
      EXPECT_EQ(f.m.pickers.pendingDefaultModel->ref, "ref::m");
      // The offer must carry the whole config of the switched model, not just its reference.
      EXPECT_EQ(f.m.pickers.pendingDefaultModel->cfg, r.cfg);
    } else {
      ASSERT_TRUE(f.m.pickers.pendingReasoning.has_value());
      EXPECT_EQ(f.m.pickers.pendingReasoning->levels, r.want);
      EXPECT_EQ(f.m.pickers.pendingReasoning->defaultRef, "ref::m");
      EXPECT_FALSE(f.m.pickers.pendingDefaultModel.has_value());
    }
  }
}

// Covers the starting position, both ends of the list and the drawing of the prompt, in that
// order; the drawing check relies on where the moves left the cursor.
TEST(ReasoningPromptTest, CursorStartsOnCurrentEffortAndMoves) {
  PickerFixture f(false);
  // Upper case on purpose: the offered level is "medium", so index 1 is found only if case is
  // ignored.
  f.m.providerConfig.ExtraBody["reasoning"] = base::Json{{"effort", "MEDIUM"}};
  f.m.beginPostModelPrompts("work::alpha");
  ASSERT_TRUE(f.m.pickers.pendingReasoning.has_value());
  EXPECT_EQ(f.m.pickers.pendingReasoning->cursor, 1);
  EXPECT_EQ(reasoningLevelUnderCursor(f.m.pickers.pendingReasoning), "medium");
  // Five steps from index 1 would reach 6, but the cursor stops at 3, "off"; five steps back from
  // there stop at 0, "high".
  for (int i = 0; i < 5; ++i) moveReasoningCursor(f.m.pickers.pendingReasoning, 1);
  EXPECT_EQ(reasoningLevelUnderCursor(f.m.pickers.pendingReasoning), "off");
  for (int i = 0; i < 5; ++i) moveReasoningCursor(f.m.pickers.pendingReasoning, -1);
  EXPECT_EQ(reasoningLevelUnderCursor(f.m.pickers.pendingReasoning), "high");

  // The bottom section lists the levels under the question.
  const std::string bottom = ui::Strip(renderBottomSection(f.m).text);
  // The marker stands before "high" because the moves above ended at index 0.
  EXPECT_NE(bottom.find("  Reasoning effort for work · alpha\n  ❯ high\n    medium\n"),
            std::string::npos)
      << bottom;
}

// An empty level is the answer for leaving the prompt. It must close the question without a note
// or a file, yet lead on to the default offer.
TEST(ReasoningPromptTest, EscapeSavesNothingAndStillOffersDefault) {
  PickerFixture f;
  f.m.beginPostModelPrompts("work::alpha");
  f.m.finishReasoningPrompt("");
  EXPECT_FALSE(f.m.pickers.pendingReasoning.has_value());
  EXPECT_TRUE(f.m.items.empty()) << "no note for keeping the effort";
  EXPECT_FALSE(std::filesystem::exists(config::ConfigFilePath()));
  ASSERT_TRUE(f.m.pickers.pendingDefaultModel.has_value());
  EXPECT_EQ(f.m.pickers.pendingDefaultModel->ref, "work::alpha");
  EXPECT_EQ(f.m.pickers.defaultModelCursor, 0);
}

// The save to config.yaml works with and without a session in this process; only the apply step
// differs, and the note must tell which of the two happened.
TEST(ReasoningPromptTest, ChosenEffortSavedAndApplied) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "local session" : "remote session");
    PickerFixture f(direct);
    // The file's provider has the session's type and display name but another model ID, so the
    // effort has a place to be stored while alpha is still not the default.
    PickerFixture::writeConfig(
        "provider:\n  type: pickertest\n  display_name: work\n  model_id: saved-default\n");
    // This key is in the session only and not in the file, so saveReasoningEffort must blank it
    // before writing and put it back for the apply.
    f.m.providerConfig.APIKey = "sk-from-the-command-line";
    f.m.beginPostModelPrompts("work::alpha");
    f.m.finishReasoningPrompt("low");
    // Saving and applying are reported together in one note, not in two.
    ASSERT_EQ(f.m.items.size(), 1u);
    const std::string note = f.lastText();
    EXPECT_TRUE(note.starts_with("Reasoning effort set to \"low\" for work.")) << note;
    const std::string config = f.readConfig();
    EXPECT_NE(config.find("effort: low"), std::string::npos) << config;
    EXPECT_EQ(config.find("sk-from-the-command-line"), std::string::npos)
        << "the session's key stays out of the file";
    if (direct) {
      EXPECT_TRUE(note.ends_with("\nApplied to this session.")) << note;
      // The effort and the key are checked on the session as well as the model, since both hold a
      // provider config and the apply must reach the two of them.
      EXPECT_EQ(extraBodyEffort(f.session->ProviderConfig().ExtraBody, false), "low");
      EXPECT_EQ(f.session->ProviderConfig().APIKey, "sk-from-the-command-line");
      EXPECT_EQ(extraBodyEffort(f.m.providerConfig.ExtraBody, false), "low");
    } else {
      EXPECT_TRUE(
          note.ends_with("\n\nSaved, but failed to apply in this session: live provider "
                         "reconfiguration is unavailable for remote sessions"))
          << note;
    }
    // Only the effort was stored: the session's model is not the default yet, so it is offered.
    EXPECT_NE(config.find("model_id: saved-default"), std::string::npos) << config;
    // The session's model ID must not slip into the file along with the effort.
    EXPECT_EQ(config.find("alpha"), std::string::npos) << config;
    EXPECT_TRUE(f.m.pickers.pendingDefaultModel.has_value());
  }
}

// The counterpart of the case above: here a saved provider already holds the session's key, so the
// key is passed on and the entry must come through the rewrite intact.
TEST(ReasoningPromptTest, KeyTheFileHoldsIsKept) {
  PickerFixture f;
  PickerFixture::writeConfig(
      "saved_providers:\n  work:\n    type: pickertest\n    api_key: sk-saved-already\n");
  f.m.providerConfig.APIKey = "sk-saved-already";
  f.m.beginPostModelPrompts("work::alpha");
  f.m.finishReasoningPrompt("high");
  const std::string config = f.readConfig();
  // Counting, rather than a single find, catches both a lost key (0) and a second copy written to
  // another section (2).
  size_t count = 0;
  for (size_t at = config.find("sk-saved-already"); at != std::string::npos;
       at = config.find("sk-saved-already", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << "the saved provider keeps the key the file holds:\n" << config;
  auto loaded = config::Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->SavedProviders["work"].ExtraBody["reasoning"]["effort"], "high");
  // Storing an effort in a saved provider must not also turn it into the main provider section.
  EXPECT_NE(loaded->Provider.Type, "pickertest")
      << "the session's provider is not made the default";
}

// No saved provider matches the session's: the level holds for the session, the file stays.
TEST(ReasoningPromptTest, UnsavedProviderChangesTheSessionOnly) {
  PickerFixture f;
  f.m.beginPostModelPrompts("work::alpha");
  f.m.finishReasoningPrompt("low");
  EXPECT_EQ(f.lastText(),
            "Reasoning effort changed for this session only: no saved provider matches work.\n"
            "Applied to this session.");
  // The level reaches the live session even though nothing was written to disk.
  EXPECT_EQ(extraBodyEffort(f.session->ProviderConfig().ExtraBody, false), "low");
  EXPECT_FALSE(std::filesystem::exists(config::ConfigFilePath()));
  EXPECT_TRUE(f.m.pickers.pendingDefaultModel.has_value());
}

// Checks both places that can make the default offer: beginPostModelPrompts when there is no
// reasoning prompt, and finishReasoningPrompt after one. Type and model ID match the file, so
// neither may offer.
TEST(ReasoningPromptTest, ConfiguredDefaultIsNotOffered) {
  PickerFixture f;
  PickerFixture::writeConfig("provider:\n  type: pickertest\n  model_id: alpha\n");
  EXPECT_TRUE(f.m.isConfiguredDefault(f.m.providerConfig));
  // Turning reasoning off takes the first path, straight to the default check.
  f.m.pickers.promptModelReasoning = false;
  f.m.beginPostModelPrompts("work::alpha");
  EXPECT_FALSE(f.m.pickers.pendingReasoning.has_value());
  EXPECT_FALSE(f.m.pickers.pendingDefaultModel.has_value());

  // The flag was used up by the call before, so this time the reasoning prompt opens and the empty
  // answer leads to the second check.
  f.m.beginPostModelPrompts("work::alpha");
  f.m.finishReasoningPrompt("");
  EXPECT_FALSE(f.m.pickers.pendingDefaultModel.has_value());

  // An unreadable file makes every model count as not the default.
  PickerFixture::writeConfig("provider: [\n");
  // The bracket is never closed, so the YAML does not parse and the model that matched before no
  // longer does.
  EXPECT_FALSE(f.m.isConfiguredDefault(f.m.providerConfig));
}

// Sets the pending offer by hand instead of going through a model switch, then answers it with no,
// with yes, and with yes while the file cannot be written.
TEST(DefaultModelPromptTest, AcceptDeclineAndFailure) {
  PickerFixture f;
  provider::Config cfg = pickerConfig("pickertest", "beta", "http://local.test/v1", "work");
  cfg.APIKey = "sk-session-only";

  f.m.pickers.pendingDefaultModel = defaultModelPrompt{.ref = "work::beta", .cfg = cfg};
  // Index 1 is the second answer, so the marker is expected before "No, just this session".
  f.m.pickers.defaultModelCursor = 1;
  const std::string bottom = ui::Strip(renderBottomSection(f.m).text);
  EXPECT_NE(bottom.find("  Make work · beta your default model?\n    Yes, save as default\n"
                        "  ❯ No, just this session\n  y/n · enter to select · esc for "
                        "session-only\n"),
            std::string::npos)
      << bottom;
  // Declining leaves only a note; no config file may be created for it.
  f.m.resolvePendingDefaultModel(false);
  EXPECT_EQ(f.lastText(), "Keeping model for this session only.");
  EXPECT_FALSE(std::filesystem::exists(config::ConfigFilePath()));

  f.m.pickers.pendingDefaultModel = defaultModelPrompt{.ref = "work::beta", .cfg = cfg};
  f.m.resolvePendingDefaultModel(true);
  EXPECT_FALSE(f.m.pickers.pendingDefaultModel.has_value());
  EXPECT_EQ(f.m.items.back().Kind, itemSystem);
  EXPECT_EQ(f.lastText(),
            "Saved work · beta as your default model (" + config::ConfigFilePath() + ")");
  const std::string saved = f.readConfig();
  // The default is stored as the reference, and the key in the prompt's config must not follow it
  // into the file.
  EXPECT_NE(saved.find("default_model: work::beta"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sk-session-only"), std::string::npos) << saved;

  // A file that cannot be written: the session keeps its model and says why.
  std::filesystem::remove(config::ConfigFilePath());
  // A directory now stands where the file should be, so writing there fails. The file from the
  // save above has to be removed first, since a directory cannot be created over it.
  std::filesystem::create_directories(config::ConfigFilePath());
  f.m.pickers.pendingDefaultModel = defaultModelPrompt{.ref = "work::beta", .cfg = cfg};
  f.m.resolvePendingDefaultModel(true);
  EXPECT_EQ(f.m.items.back().Kind, itemError);
  EXPECT_TRUE(f.lastText().starts_with("Failed to save default model: ")) << f.lastText();

  // Without an open prompt nothing happens.
  const size_t n = f.m.items.size();
  // The failed save closed the prompt too, so this second answer finds nothing pending and adds no
  // note.
  f.m.resolvePendingDefaultModel(true);
  EXPECT_EQ(f.m.items.size(), n);
}

}  // namespace
}  // namespace lumect::tui
