// End-to-end run of the secrets wizard: its three questions in the composer, the value masked on
// screen, and the secret in the project's .env but nowhere in the transcript, session or log.
#include "cmd/lumect/tui_e2e_test_fixture.h"

#include <sys/stat.h>

namespace lumect {
namespace {

using namespace tui_e2e;

class SecretsRun : public TuiRun {};

// Every file under folder whose text holds needle.
std::vector<std::string> SecretsFilesHolding(const std::string& folder, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file(ec)) continue;
    if (base::ReadFile(e.path().string()).value_or("").find(needle) != std::string::npos) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

TEST_F(SecretsRun, AsksThreeQuestionsWithTheValueMasked) {
  const std::string value = "hunter2-e2e-value";
  Start({});
  ASSERT_TRUE(Await({"ready. Serving m"}).ok) << Diag(pane_->Capture());
  Submit("/lumect-secrets");
  ASSERT_TRUE(Await({"Secret configuration wizard",
                     "Secret name (e.g. ANTHROPIC_API_KEY):", "enter to submit · esc to cancel"})
                  .ok)
      << Diag(pane_->Capture());
  Submit("e2e_token");
  ASSERT_TRUE(Await({"Value for E2E_TOKEN:"}).ok) << Diag(pane_->Capture());

  ASSERT_TRUE(pane_->SendText(value));
  auto masked = Await({"❯ " + std::string(value.size(), '*')});
  ASSERT_TRUE(masked.ok) << Diag(masked.text);
  EXPECT_THAT(masked.text, Not(HasSubstr("hunter2"))) << Diag(masked.text);
  ASSERT_TRUE(pane_->SendKeys({"Enter"}));
  auto where = Await({"Destination for E2E_TOKEN — type 'local' (project, default) or 'global':"});
  ASSERT_TRUE(where.ok) << Diag(where.text);
  EXPECT_THAT(where.text, Not(HasSubstr("hunter2"))) << Diag(where.text);

  ASSERT_TRUE(pane_->SendKeys({"Enter"}));  // the default: the project
  const std::string env = home_.WorkDir() + "/.env";
  auto saved = Await(
      {"Secret E2E_TOKEN saved to project secrets (" + env + ")", "✓ .env added to .gitignore"});
  ASSERT_TRUE(saved.ok) << Diag(saved.text);
  EXPECT_THAT(saved.text, Not(HasSubstr("hunter2"))) << Diag(saved.text);
  EXPECT_THAT(base::ReadFile(env).value_or(""), HasSubstr("E2E_TOKEN=" + value + "\n"));
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Quit();

  EXPECT_THAT(SecretsFilesHolding(StateDir(), value), ::testing::IsEmpty())
      << "the value is kept out of sessions, history and logs";
}

}  // namespace
}  // namespace lumect
