// Which profile a delegate call asks for (argument or mention) and the child's provider settings
// after the call's overrides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "agent/subagents/subagent_profiles.h"
#include "provider/scripted_provider.h"

namespace lumect::agent {
namespace {

using ::testing::HasSubstr;

// Gives each profile a model id derived from its name, so "luna" carries "luna-model". An empty
// list gives an empty map, the case of no configured profiles.
SubagentProfileMap Profiles(std::initializer_list<const char*> names) {
  SubagentProfileMap out;
  for (const char* n : names) {
    config::SubagentProfile p;
    p.ProviderConfig.ModelID = std::string(n) + "-model";
    out[n] = p;
  }
  return out;
}

// Each row goes through FindProfileMention as a whole, so a nullopt may come from the keyword
// test, the scan or the lookup. The rows therefore differ from a matching one in a single respect
// where they test a refusal.
TEST(SubagentProfilesTest, MentionScan) {
  struct Case {
    const char* text;
    std::initializer_list<const char*> known;
    bool allowAt;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"delegate this to $luna and $mars", {"luna", "mars"}, false, "mars"},
      {"delegate this to $luna and $mars", {"luna"}, false, "luna"},
      {"delegate this to $luna and $mars", {}, false, std::nullopt},
      {"use $luna", {"luna"}, false, std::nullopt},  // no word about delegating
      {"Launch a SUBAGENT $luna", {"luna"}, false, "luna"},
      {"a sub-agent with x$luna", {"luna"}, false, std::nullopt},  // glued to a letter
      {"a sub-agent with 1$luna", {"luna"}, false, std::nullopt},
      {"$luna- as a subagent", {"luna"}, false, "luna"},  // the name ends on a word boundary
      {"a subagent @luna please", {"luna"}, false, std::nullopt},  // "@" needs the switch
      {"a subagent @luna, please", {"luna"}, true, "luna"},
      {"a subagent @luna's way", {"luna"}, true, std::nullopt},
      {"a subagent\t$luna.", {"luna"}, true, "luna"},
      {"a subagent $Luna", {"luna"}, false, std::nullopt},  // names are case-sensitive
  };
  // The text is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(FindProfileMention(c.text, Profiles(c.known), c.allowAt), c.want) << c.text;
  }
}

// Drives the profile lookup through a real session, whose message history and settings decide the
// outcome together with the call.
class SessionProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = NewSession(std::make_shared<provider::ScriptedProvider>(), nullptr, nullptr, "sys");
    // Given out of order on purpose: the name list and the error text are expected sorted.
    session_->SetSubagentProfiles(Profiles({"mars", "luna"}));
  }
  void SetHistory(std::vector<std::pair<const char*, const char*>> msgs) {
    std::vector<provider::Message> out;
    for (auto [role, text] : msgs) {
      provider::Message m;
      m.Role = role;
      m.Content = text;
      out.push_back(std::move(m));
    }
    // Hands the whole list to the session, so a test states its full history in one call, roles
    // included.
    session_->LoadMessages(std::move(out));
  }
  // Builds a delegate call with a fixed id; the lookups under test read just its arguments.
  static ToolCall Call(tools::Args args) {
    return ToolCall{.ID = "c1", .Name = "delegate", .Args = args};
  }
  std::shared_ptr<Session> session_;
};

TEST_F(SessionProfilesTest, RequestedProfile) {
  EXPECT_EQ(session_->SubagentProfileNames(), (std::vector<std::string>{"luna", "mars"}));
  // Both the earlier user message and the later tool message mention mars, so a scan that took the
  // wrong message or role would answer mars instead of luna.
  SetHistory({{"system", "sys"},
              {"user", "delegate to $mars"},
              {"assistant", "ok"},
              {"user", "now a subagent $luna"},
              {"tool", "delegate $mars"}});
  EXPECT_EQ(session_->requestedSubagentProfile(Call({})), "luna")
      << "only the last user message counts";
  // White space goes first, then the run of leading sigils, which leaves "mars". The argument wins
  // over the $luna mention in the history.
  EXPECT_EQ(session_->requestedSubagentProfile(Call({{"profile", "  $$@mars "}})), "mars");
  EXPECT_EQ(session_->requestedSubagentProfile(Call({{"effort", "high"}})), std::nullopt)
      << "an override turns the mention scan off";
  // A blank argument counts as absent, so the mention in the history decides again.
  EXPECT_EQ(session_->requestedSubagentProfile(Call({{"profile", "   "}})), "luna");

  // An explicit name is passed on unchecked by the request step and fails at the map lookup,
  // unlike a mention, which must be in the map to be returned at all.
  auto unknown = session_->resolveSubagentProfile(Call({{"profile", "venus"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown subagent profile \"venus\" (available: luna, mars)");
  session_->SetSubagentProfiles({});
  EXPECT_TRUE(session_->SubagentProfileNames().empty());
  EXPECT_EQ(session_->resolveSubagentProfile(Call({{"profile", "venus"}})).error().Text(),
            "unknown subagent profile \"venus\" (no profiles are configured)");
  // The history still says $luna, but the map is now empty, so the scan finds nothing and the call
  // goes on without a profile.
  auto none = session_->resolveSubagentProfile(Call({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "a mention of an unknown name is no error";
}

TEST(DelegateConfigTest, Overrides) {
  provider::Config base;
  base.Type = "openai";
  base.DisplayName = "work";
  base.ModelID = "gpt-base";
  base.APIKey = "base-key";
  base.ModelContextWindow = 1000;
  base.ReasoningLevels = {"low"};
  ConnectionTable table;
  // This entry has no key and no display name, which lets the checks below tell its settings from
  // the base's.
  table["openrouter"].Type = "openai";
  table["openrouter"].ModelID = "vendor/model";
  table["openrouter"].BaseURL = "https://router.example";

  auto unchanged = resolveDelegateConfig({}, nullptr, base);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->changed);

  auto same = resolveDelegateConfig({{"provider", "work"}}, &table, base);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->changed) << "naming the current provider still counts as a change";
  EXPECT_EQ(same->cfg.APIKey, "base-key");

  // The spaces around the model name must be gone from the config, and the base's window of 1000
  // and its "low" level must not follow the new model.
  auto model = resolveDelegateConfig({{"model", " other "}}, nullptr, base);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->cfg.ModelID, "other");
  EXPECT_EQ(model->cfg.ModelContextWindow, 0);
  EXPECT_TRUE(model->cfg.ReasoningLevels.empty());

  auto effort = resolveDelegateConfig({{"effort", "high"}}, nullptr, base);
  ASSERT_TRUE(effort);
  EXPECT_EQ(effort->cfg.ExtraBody.at("reasoning_effort"), "high");
  EXPECT_TRUE(base.ExtraBody.empty()) << "the base is never changed";

  // The table has no "openrouter(free)" entry, so the settings come from "openrouter" while the
  // display name stays as the call wrote it.
  auto free = resolveDelegateConfig({{"provider", "openrouter(free)"}, {"model", "x/y:free"}},
                                    &table, base);
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_EQ(free->cfg.DisplayName, "openrouter(free)");
  EXPECT_EQ(free->cfg.BaseURL, "https://router.example");
  EXPECT_EQ(free->cfg.APIKey, "") << "the base's key is not carried to another connection";

  // One row for each way to fail: a value of the wrong type, a blank one, an effort in the wrong
  // case, an unknown connection and a model that is not free.
  const std::pair<tools::Args, std::string> failures[] = {
      {{{"provider", nullptr}}, "delegate provider must be a non-empty string"},
      {{{"model", " "}}, "delegate model must be a non-empty string"},
      {{{"effort", "High"}}, "unsupported reasoning effort \"High\""},
      {{{"provider", "nowhere"}},
       "unknown delegate provider \"nowhere\": use a configured connection or provider preset"},
      {{{"provider", "openrouter(free)"}},
       "openrouter(free) requires a free model endpoint, got \"vendor/model\""},
  };
  for (const auto& [args, want] : failures) {
    // The table is passed to each row, so "nowhere" fails after both the table and the presets
    // were searched.
    auto got = resolveDelegateConfig(args, &table, base);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
}

}  // namespace
}  // namespace lumect::agent
