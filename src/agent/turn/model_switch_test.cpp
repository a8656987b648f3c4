/*
 * Checks how a switch_model call is resolved, asked and answered. Most tests call
 * resolveModelSwitchLive or handleSwitchModel on a scripted host, which supplies the configuration
 * and the answer and records the requests, built providers and installs for the assertions. One
 * test leaves the live configuration out, so that the reference is looked up in a file under a
 * temporary directory. The last test uses a real session: the call blocks on a second thread while
 * the test thread reads the session's events and answers as the user would.
 */
#include "agent/turn/model_switch.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "provider/registry.h"
#include "provider/scripted_provider.h"
#include "tests/support/scoped_env.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::agent {
namespace {

using testing::TempDir;

// The whole text expected when a denial carries no message. It is compared exactly, so a change of
// wording in the handler has to be repeated here.
constexpr std::string_view kStopText =
    "Tool call denied by user. STOP and ask the user why they denied it and what they want you "
    "to do instead. Do NOT take initiative or try alternative approaches \u2014 wait for the "
    "user's guidance.";

using testsupport::ScopedEnv;

// The settings a reference falls back on: a row that expects type openai and this URL shows that
// only the model id was replaced.
provider::Config Current() {
  provider::Config c;
  c.Type = "openai";
  c.BaseURL = "https://current.example";
  c.ModelID = "gpt-4o";
  return c;
}

// The URL differs from the one in Current(), so a BaseURL check tells which of the two
// configurations a result came from.
provider::Config Saved(std::string type, std::string model) {
  provider::Config c;
  c.Type = std::move(type);
  c.DisplayName = "work";
  c.BaseURL = "https://work.example";
  c.ModelID = std::move(model);
  return c;
}

// A host whose answers and provider factory are scripted; records what was asked and installed.
class FakeSwitchHost : public ModelSwitchHost {
 public:
  provider::Config ProviderConfig() override { return current; }
  std::optional<config::Config> RuntimeConfig() override { return live; }
  base::Result<ApprovalResponse> AskApproval(const base::Context&,
                                             ApprovalRequest request) override {
    // Recorded before the answer is looked at, so a cancelled wait still counts as a question
    // asked.
    requests.push_back(request);
    // An empty answer stands for a context that ended before the user replied.
    if (!answer) return base::Fail(base::Error("context canceled", base::ErrorKind::Cancelled));
    return *answer;
  }
  base::Result<std::shared_ptr<provider::Provider>> NewProvider(
      const provider::Config& cfg) override {
    // Recorded even when creation is scripted to fail; an empty list therefore proves that the
    // factory was not called at all.
    created.push_back(cfg);
    if (createError) return base::Fail(base::Error(*createError));
    return std::make_shared<provider::ScriptedProvider>("new-adapter");
  }
  void SetProvider(std::shared_ptr<provider::Provider> prov, provider::Config cfg) override {
    installed.emplace_back(std::move(prov), std::move(cfg));
  }

  provider::Config current = Current();
  // Empty by default, which sends the resolver to the configuration file. Tests that must not
  // depend on a file call live.emplace() first.
  std::optional<config::Config> live;
  std::optional<ApprovalResponse> answer = ApprovalResponse{.Approved = true};
  std::optional<std::string> createError;
  std::vector<ApprovalRequest> requests;
  std::vector<provider::Config> created;
  std::vector<std::pair<std::shared_ptr<provider::Provider>, provider::Config>> installed;
};

// Turns both outcomes into one comparable string. The lower-case "error: " marks a failed Result,
// while refusals written for the model start with "Error: ", so a table row can tell them apart.
std::string TextOf(const base::Result<tools::ResultPtr>& r) {
  if (!r) return "error: " + r.error().Text();
  return (*r)->String();
}

// The values are Json, so a row can also pass a wrongly typed argument, such as a number for the
// model.
tools::Args Args(std::initializer_list<std::pair<const std::string, base::Json>> kv) {
  return tools::Args(kv);
}

TEST(ModelSwitch, ResolvesAgainstTheLiveConfiguration) {
  FakeSwitchHost host;
  host.live.emplace();
  host.live->SavedProviders["work"] = Saved("anthropic", "claude-work");
  // The expected values for a preset and an alias are read from the provider registry, so the test
  // does not break when an entry there gets a newer model id.
  const auto preset = provider::Preset("anthropic");
  ASSERT_TRUE(preset);
  const auto alias = provider::ModelAlias("sonnet");
  ASSERT_TRUE(alias);

  struct Row {
    std::string ref;
    std::string type;
    std::string model;
    std::string baseURL;
  };
  // One row for each form of reference. A saved name brings its type, URL and model;
  // "work::claude-other" keeps the type and URL of "work" but takes the model after the colons. A
  // preset name replaces all three values. An alias changes the model id only, so "sonnet" stays
  // on openai and the current URL, and an unknown name is used as the model id unchanged.
  const std::vector<Row> rows = {
      {"work", "anthropic", "claude-work", "https://work.example"},
      {"work::claude-other", "anthropic", "claude-other", "https://work.example"},
      {"anthropic", "anthropic", preset->ModelID, preset->BaseURL},
      {"sonnet", "openai", *alias, "https://current.example"},
      {"my-local-model", "openai", "my-local-model", "https://current.example"},
  };
  for (const auto& row : rows) {
    const auto got = resolveModelSwitchLive(host, row.ref, host.current);
    EXPECT_EQ(got.Type, row.type) << row.ref;
    EXPECT_EQ(got.ModelID, row.model) << row.ref;
    EXPECT_EQ(got.BaseURL, row.baseURL) << row.ref;
  }
}

TEST(ModelSwitch, WithoutLiveConfigurationReadsTheConfigFile) {
  TempDir root;
  // Declared after the temporary directory and so destroyed before it; the variables stop pointing
  // there before the directory object goes.
  std::vector<ScopedEnv> env;
  // Settings from the environment of whoever runs the test could otherwise take part in the
  // result.
  for (const char* v :
       {"LUMECT_BASE_URL", "LUMECT_PROVIDER", "LUMECT_API_KEY", "LUMECT_MODEL", "XDG_STATE_HOME"}) {
    env.emplace_back(v, nullptr);
  }
  const std::string home = root.path() + "/home";
  const std::string xdg = root.path() + "/xdg";
  env.emplace_back("HOME", home.c_str());
  env.emplace_back("XDG_CONFIG_HOME", xdg.c_str());
  std::filesystem::create_directories(home);
  // An ofstream does not create missing directories, so the writes below would silently produce no
  // file.
  std::filesystem::create_directories(xdg + "/lumect");

  FakeSwitchHost host;  // no runtime configuration
  // No file: no saved providers, the name is taken as a model id.
  EXPECT_EQ(resolveModelSwitchLive(host, "filed", host.current).ModelID, "filed");

  // The stream is a temporary, closed at the end of this statement, so the content is on disk
  // before the next lookup. The name "filed" was a plain model id a moment ago and now has to
  // match the saved provider, which also shows that the file is read again on each lookup.
  std::ofstream(xdg + "/lumect/config.yaml") << "saved_providers:\n"
                                                "  filed:\n"
                                                "    type: anthropic\n"
                                                "    base_url: https://filed.example\n"
                                                "    model_id: claude-filed\n";
  auto got = resolveModelSwitchLive(host, "filed", host.current);
  EXPECT_EQ(got.Type, "anthropic");
  EXPECT_EQ(got.ModelID, "claude-filed");

  // A file that does not parse counts as no saved providers.
  std::ofstream(xdg + "/lumect/config.yaml") << "saved_providers: [unclosed\n";
  // The broken file has replaced the good one, and the result is again the current provider with
  // "filed" as model id, not an error or the entry read earlier.
  got = resolveModelSwitchLive(host, "filed", host.current);
  EXPECT_EQ(got.Type, "openai");
  EXPECT_EQ(got.ModelID, "filed");
}

TEST(ModelSwitch, AsksWithTheResolvedModelAndReason) {
  const auto alias = provider::ModelAlias("sonnet");
  ASSERT_TRUE(alias);
  struct Row {
    tools::Args args;
    std::string question;
  };
  // The third row gives a number as the reason: it is treated as absent, not turned into text, and
  // the call still goes through.
  const std::vector<Row> rows = {
      {Args({{"model", "sonnet"}}), "Switch model to " + *alias + " (openai)"},
      {Args({{"model", "sonnet"}, {"reason", "cheaper"}}),
       "Switch model to " + *alias + " (openai): cheaper"},
      {Args({{"model", "sonnet"}, {"reason", 7}}), "Switch model to " + *alias + " (openai)"},
  };
  for (const auto& row : rows) {
    FakeSwitchHost host;
    host.live.emplace();
    // A denial ends each row right after the question, and its message lets the row also check the
    // answer that carries an explanation.
    host.answer = ApprovalResponse{.Approved = false, .Message = "stay"};
    auto result = handleSwitchModel(host, base::Context::Background(), "call-7", row.args);
    // Fatal on a mismatch, because the next line indexes the first request.
    ASSERT_EQ(host.requests.size(), 1u);
    const auto& req = host.requests[0];
    EXPECT_EQ(req.ToolCall.ID, "call-7");
    EXPECT_EQ(req.ToolCall.Name, "switch_model");
    // The request shows the resolved id instead of the alias the model typed, and its "reason"
    // holds the whole question, not just the reason passed in.
    EXPECT_EQ(req.ToolCall.Args, (base::Json{{"model", *alias}, {"reason", row.question}}));
    EXPECT_TRUE(req.Scopes.empty());
    ASSERT_TRUE(req.Respond);
    EXPECT_EQ(TextOf(result), "Tool call denied by user. User explanation: stay");
    // With the answer being no, a provider must not even be built, let alone installed.
    EXPECT_TRUE(host.created.empty());
    EXPECT_TRUE(host.installed.empty());
  }
}

TEST(ModelSwitch, AnswersAndRefusals) {
  struct Row {
    std::string label;
    tools::Args args;
    std::optional<ApprovalResponse> answer;
    std::optional<std::string> createError;
    std::string want;
    bool asked;
    bool installed;
  };
  // The first two rows script an approval but expect no question, which proves that the model
  // argument is checked before the user is bothered. The "provider fails" row expects a question
  // but no install: the failure comes after the approval, and the old provider has to stay. Only
  // the cancelled wait is a failed Result; the other refusals are ordinary text results.
  const std::vector<Row> rows = {
      {"no model", Args({{"reason", "x"}}), ApprovalResponse{.Approved = true}, std::nullopt,
       "Error: model parameter is required.", false, false},
      {"model not a string", Args({{"model", 4}}), ApprovalResponse{.Approved = true}, std::nullopt,
       "Error: model parameter is required.", false, false},
      {"approved", Args({{"model", "gpt-5"}}), ApprovalResponse{.Approved = true}, std::nullopt,
       "Switched to gpt-5 (new-adapter). Conversation history preserved.", true, true},
      {"denied without message", Args({{"model", "gpt-5"}}), ApprovalResponse{}, std::nullopt,
       std::string(kStopText), true, false},
      // Of the answer only Approved and Message count.
      {"denied with always-allow", Args({{"model", "gpt-5"}}),
       ApprovalResponse{.AlwaysAllow = true, .AlwaysAllowScoped = true}, std::nullopt,
       std::string(kStopText), true, false},
      {"provider fails", Args({{"model", "gpt-5"}}), ApprovalResponse{.Approved = true},
       "no api key", "Error creating provider: no api key", true, false},
      {"wait cancelled", Args({{"model", "gpt-5"}}), std::nullopt, std::nullopt,
       "error: context canceled", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FakeSwitchHost host;
    host.live.emplace();
    host.answer = row.answer;
    host.createError = row.createError;
    auto result = handleSwitchModel(host, base::Context::Background(), "c1", row.args);
    EXPECT_EQ(TextOf(result), row.want);
    EXPECT_EQ(host.requests.size(), row.asked ? 1u : 0u);
    // Fatal on a mismatch, since the block below reads the first installed entry.
    ASSERT_EQ(host.installed.size(), row.installed ? 1u : 0u);
    if (row.installed) {
      EXPECT_EQ(host.installed[0].second.ModelID, "gpt-5");
      EXPECT_EQ(host.installed[0].second.Type, "openai");
      // The installed object must be the one the factory returned, not merely one with matching
      // settings.
      EXPECT_EQ(host.installed[0].first->Name(), "new-adapter");
    }
  }
}

// The session's own host: the question is emitted and waited for even when every kind of
// auto-approval is on, and an approval replaces the session's provider.
class ScriptedFactoryHost : public SessionModelSwitchHost {
 public:
  using SessionModelSwitchHost::SessionModelSwitchHost;
  // Replaces the factory alone, so the session's own request, wait and install are what runs,
  // without building a real adapter.
  base::Result<std::shared_ptr<provider::Provider>> NewProvider(const provider::Config&) override {
    return std::make_shared<provider::ScriptedProvider>("switched");
  }
};

TEST(ModelSwitch, SessionAsksEvenUnderAutoApproval) {
  TempDir state;
  // Keeps what the session stores under the state directory inside the temporary one.
  ScopedEnv stateHome("XDG_STATE_HOME", state.path().c_str());
  auto registry = tools::NewRegistry({});
  config::Config live;
  // An empty live configuration, so "gpt-5" is resolved against Current() and no configuration
  // file on the machine plays a part.
  registry->SetRuntimeConfig([live] { return live; });
  auto session = NewSession(std::make_shared<provider::ScriptedProvider>("original"), registry,
                            std::make_shared<tools::LocalEnvironment>(), "system");
  session->SetProviderConfig(Current());
  // Three separate ways to skip a question are switched on together, the last naming this very
  // tool; the request must appear all the same.
  session->UpdateSettings([](SessionSettings& s) {
    s.AutoApprove = true;
    s.ToolsConfig.DangerousAutoApproveAll = true;
    s.ToolsConfig.AutoApprove = {"switch_model"};
  });

  // A bare receive on the reply channel takes the place of the session's own wait.
  ScriptedFactoryHost host(*session, [](const base::Context& ctx, const ApprovalReply& reply) {
    return reply->Recv(ctx);
  });
  // Starts as a failure, so the final text check cannot pass unless the handler has assigned its
  // result.
  base::Result<tools::ResultPtr> result = base::Fail(base::Error("not run"));
  // The handler blocks until the answer arrives, so it needs its own thread; called here, it would
  // wait for a reply that only this thread sends.
  std::thread turn([&] {
    result = handleSwitchModel(host, base::Context::Background(), "c9",
                               Args({{"model", "gpt-5"}, {"reason", "faster"}}));
  });

  // Bounds both event reads below: a missing event fails the test after 30 seconds instead of
  // hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto ev = session->Events().Recv(ctx);
  ASSERT_TRUE(ev) << ev.error().Text();
  ASSERT_EQ(ev->Type, EventApprovalRequest);
  const auto* req = ev->As<ApprovalRequest>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->ToolCall.Args["reason"], "Switch model to gpt-5 (openai): faster");
  // While the question is open, the session must still be on its old provider.
  EXPECT_EQ(session->CurrentProvider()->Name(), "original");
  ASSERT_TRUE(req->Respond->TrySend(ApprovalResponse{.Approved = true}));
  // The other thread writes the result, so it may be read only after the join.
  turn.join();

  EXPECT_EQ(TextOf(result), "Switched to gpt-5 (switched). Conversation history preserved.");
  EXPECT_EQ(session->CurrentProvider()->Name(), "switched");
  EXPECT_EQ(session->ProviderConfig().ModelID, "gpt-5");
  // The event after the request is the model change; another event emitted in between would fail
  // the check below.
  auto changed = session->Events().Recv(ctx);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->Type, EventModelChanged);
  cancel();
}

}  // namespace
}  // namespace lumect::agent
