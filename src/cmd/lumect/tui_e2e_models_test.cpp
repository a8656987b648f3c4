// End-to-end runs of the provider and model picker: the provider list, the filter, a live model
// listing from the scripted server, the switch with its two follow-up prompts, a listing that
// fails, and a switch by reference refused while a turn runs.
#include "cmd/lumect/tui_e2e_test_fixture.h"

namespace lumect {
namespace {

using namespace tui_e2e;

// Drives the picker in a real terminal and judges each step by the text on the screen. SetUp
// prepares both outcomes of a listing: the scripted server answers /v1/models with two models,
// while the saved provider points below /broken, where nothing is registered. Both must be in
// place before Start launches the program. Each test waits for the expected screen before it sends
// the next key, so a key is not typed into the dialog before it.
class TuiModelsRun : public TuiRun {
 protected:
  void SetUp() override {
    TuiRun::SetUp();
    // GTEST_SKIP in the base SetUp only leaves that function, so without this check the rest would
    // run for a skipped test.
    if (IsSkipped()) return;
    // The listing takes a moment, so the querying line can be seen.
    server_.On("GET", "/v1/models", [](const testsupport::RecordedRequest&) {
      // Only m-large names reasoning as a parameter; the "openai · reasoning" row and the effort
      // prompt further down depend on it.
      auto r =
          ScriptedResponse::Json(200, R"({"data":[{"id":"m","context_length":131072},)"
                                      R"({"id":"m-large","supported_parameters":["reasoning"]}]})");
      r.delay = std::chrono::milliseconds(1500);
      return r;
    });
    // One saved provider, whose endpoint has no model list.
    TempHome::Write(ConfigFile(),
                    "saved_providers:\n"
                    "  backup:\n"
                    "    type: openai\n"
                    "    display_name: backup\n"
                    "    base_url: " +
                        server_.Url("/broken") +
                        "\n"
                        "    api_key: saved-key\n");
  }
  std::string ConfigFile() const { return home_.Root() + "/config/lumect/config.yaml"; }
  std::string Screen() const { return pane_->Capture(); }
};

TEST_F(TuiModelsRun, PickerSwitchesModelAndOffersDefault) {
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(Screen());

  ASSERT_TRUE(pane_->SendKeys({"M-m"}));
  auto screen = Await({"Select provider", "(current)", "backup", "(saved)", "providers"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- provider list ---\n%s\n", screen.text.c_str());

  ASSERT_TRUE(pane_->SendText("bac"));
  // The leading space keeps a longer count from passing: "11 providers" contains "1 providers",
  // but not " 1 providers".
  screen = Await({"search: bac█", " 1 providers"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, Not(HasSubstr("(current)")));
  std::printf("--- filtered ---\n%s\n", screen.text.c_str());
  // Three backspaces for the three letters of "bac"; the emptied search brings the current
  // provider back for the Enter below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pane_->SendKeys({"BSpace"}));
  ASSERT_TRUE(Await({"search: █", "(current)"}).ok) << Diag(Screen());

  // The current provider is the first row: its models are listed from the service.
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  // This line has to be caught within the 1.5 seconds by which SetUp delays the listing.
  screen = Await({"Querying openai models…"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- querying ---\n%s\n", screen.text.c_str());
  screen = Await({"Select model · openai", "openai/m-large", "openai · reasoning", " 2 models"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- models ---\n%s\n", screen.text.c_str());

  // One Down goes from m to m-large, the second of the two listed models.
  ASSERT_TRUE(pane_->SendKeys({"Down", "Enter"}));
  screen = Await({"Switched to", "m-large", "Reasoning effort for openai · m-large", "❯ high",
                  "esc to keep current"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- reasoning prompt ---\n%s\n", screen.text.c_str());

  // Escape declines only the effort prompt; the switch stands and the question about the default
  // model follows.
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  screen = Await({"Make openai · m-large your default model?", "Yes, save as default",
                  "No, just this session"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- default prompt ---\n%s\n", screen.text.c_str());
  // Read before "y" is pressed, so the default_model found afterwards can only come from that
  // answer.
  EXPECT_THAT(base::ReadFile(ConfigFile()).value_or(""), Not(HasSubstr("default_model")));

  ASSERT_TRUE(pane_->SendKeys({"y"}));
  screen = Await({"Saved openai · m-large as your default model (" + ConfigFile() + ")"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- saved ---\n%s\n", screen.text.c_str());
  const std::string config = base::ReadFile(ConfigFile()).value_or("");
  std::printf("--- config.yaml ---\n%s\n", config.c_str());
  // The reference is stored as provider::model, and saving must keep the provider that SetUp wrote
  // to the same file.
  EXPECT_THAT(config, HasSubstr("default_model: openai::m-large"));
  EXPECT_THAT(config, HasSubstr("backup"));
  EXPECT_THAT(config, Not(HasSubstr("api_key: test"))) << "the command line's key stays out";

  // The next prompt goes to the new model.
  Submit("after the switch");
  // This test scripts no chat answer, so it waits for the "(unscripted)" text; what counts is the
  // model named in the request.
  ASSERT_TRUE(Await({"(unscripted)"}).ok) << Diag(Screen());
  ASSERT_FALSE(ChatBodies().empty());
  EXPECT_THAT(ChatBodies().back(), HasSubstr("\"model\":\"m-large\""));
  ASSERT_TRUE(AwaitIdle()) << Diag(Screen());
  Quit();
}

TEST_F(TuiModelsRun, FailingListingShowsItsError) {
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(Screen());
  ASSERT_TRUE(pane_->SendKeys({"M-m"}));
  ASSERT_TRUE(Await({"Select provider"}).ok) << Diag(Screen());
  ASSERT_TRUE(pane_->SendText("bac"));
  ASSERT_TRUE(Await({" 1 providers"}).ok) << Diag(Screen());
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  // A failed listing still opens the model screen, with the error and a count of zero, so Esc has
  // a level to go back from.
  auto screen = Await({"Select model · backup", "Could not query models: ", " 0 models"});
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- failed listing ---\n%s\n", screen.text.c_str());
  EXPECT_THAT(screen.text, HasSubstr("404"));

  // Esc goes back to the providers, a second Esc closes the picker.
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  ASSERT_TRUE(Await({"Select provider", "(current)"}).ok) << Diag(Screen());
  ASSERT_TRUE(pane_->SendKeys({"Escape"}));
  screen =
      AwaitFor([](const std::string& t) { return t.find("Select provider") == std::string::npos; });
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  EXPECT_THAT(screen.text, HasSubstr("ready. Serving m"));
  Quit();
}

TEST_F(TuiModelsRun, ModelReferenceRefusedDuringATurn) {
  auto gate = std::make_shared<testsupport::Gate>();
  auto held = testsupport::chat::TextAnswer({"Thinking it over", " and done."});
  // The gate holds back the second piece only: "Thinking it over" reaches the screen while the
  // turn stays open for the /model command.
  held.stream.at(1).gate = gate;
  ScriptChat({held});
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(Screen());
  Submit("a long question");
  ASSERT_TRUE(Await({"Thinking it over"}).ok) << Diag(Screen());
  Submit("/model m-large");
  auto screen = Await({"Cannot switch model while the agent is running."});
  // Opened before the assertion, because a failing ASSERT returns at once and would leave the
  // answer held.
  gate->Open();
  ASSERT_TRUE(screen.ok) << Diag(screen.text);
  std::printf("--- refused ---\n%s\n", screen.text.c_str());
  ASSERT_TRUE(Await({"Thinking it over and done."}).ok) << Diag(Screen());
  ASSERT_TRUE(AwaitIdle()) << Diag(Screen());
  // Checked once the turn is over, so a switch that was merely postponed to its end would show up
  // here.
  EXPECT_THAT(Screen(), Not(HasSubstr("Switched to")));
  Quit();
}

}  // namespace
}  // namespace lumect
