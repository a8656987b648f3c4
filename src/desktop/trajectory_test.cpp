/*
 * Checks the journey map from its parts up to the whole application. The first tests call the
 * answer check, the title rule, the lane builder and the choice of service directly, with tables
 * of cases and no server. The fixture tests then run an App against scripted servers, one for the
 * conversation's service and one for OpenRouter, and look at both the map and the requests each
 * server recorded. The small builders for episodes and answers produce valid data by default, so
 * that a case differs from a good answer in the one point it is about.
 */
#include "desktop/trajectory.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/log.h"
#include "desktop/app.h"
#include "desktop/trace_test_fixture.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "tests/support/log_sink.h"
#include "tests/support/scoped_env.h"

namespace lumect::desktop {
namespace {

using testing::delegation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::msg;
using testing::repeat;

// A completion answer of the scripted service (the annotation is one request, not streamed).
testsupport::ScriptedResponse completion(const std::string& text) {
  base::Json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}};
  return testsupport::ScriptedResponse::Json(200, body.dump());
}

// A lane of steps low..high with one-step episodes, as the map builds them.
TrajectoryLane laneOf(std::string id, int64_t low, int64_t high) {
  TrajectoryLane lane{.ID = std::move(id), .Status = "idle"};
  // With high below low the loop does not run and the lane stays empty; laneOf("a1", 1, 0) relies
  // on that.
  for (int64_t i = low; i <= high; ++i) {
    lane.Steps.push_back({.Index = i, .Role = "user", .Label = "s", .Text = "s"});
    lane.Episodes.push_back({.Label = "s", .Start = i, .End = i, .Category = "instruction"});
  }
  return lane;
}

// The defaults satisfy the label, summary and category rules, which leaves the span as the thing a
// caller must get right.
base::Json episode(int64_t start, int64_t end, std::string label = "Fix the parser",
                   base::Json children = base::Json::array()) {
  return {{"label", std::move(label)},
          {"summary", "why"},
          {"start", start},
          {"end", end},
          {"category", "implementation"},
          {"children", std::move(children)}};
}

using Episodes = std::vector<base::Json>;

// Takes a list of pairs and not a map, so that a case can name the same lane twice. The empty
// default title makes the check fall back to the default journey title.
base::Json answer(std::vector<std::pair<std::string, Episodes>> lanes, std::string title = "") {
  base::Json out = {{"title", std::move(title)}, {"lanes", base::Json::array()}};
  for (auto& [id, episodes] : lanes) {
    base::Json list = base::Json::array();
    for (auto& e : episodes) list.push_back(e);
    out["lanes"].push_back({{"id", id}, {"episodes", std::move(list)}});
  }
  return out;
}

// An episode with depth levels of single children below it.
base::Json nested(int depth) {
  // Each round wraps the episode in a parent with the same span, which the check allows. nested(5)
  // therefore holds six episodes at depths 0 to 5, the deepest tree that passes.
  base::Json e = episode(1, 9);
  for (int i = 0; i < depth; ++i) e = episode(1, 9, "Fix the parser", base::Json::array({e}));
  return e;
}

TEST(TrajectoryAnnotation, AnswersAreCheckedWholeBeforeTheyReplaceTheMap) {
  // One-step episodes for two lanes that share a budget of 128: these 65 leave 63 for the second
  // lane.
  Episodes many;
  for (int i = 1; i <= 65; ++i) many.push_back(episode(i, i));
  Episodes fewer;
  for (int i = 1; i <= 64; ++i) fewer.push_back(episode(i, i));
  struct Case {
    std::string name;
    std::vector<TrajectoryLane> lanes;
    std::string answer;
    std::string want;  // empty: accepted
  };
  // Most cases use this single lane; those about windows, budgets or lane ids bring their own.
  const std::vector<TrajectoryLane> nine = {laneOf("main", 1, 9)};
  const std::vector<Case> cases = {
      {"spans 1-4 and 5-9", nine, answer({{"main", {episode(1, 4), episode(5, 9)}}}).dump(), ""},
      {"a gap", nine, answer({{"main", {episode(1, 3), episode(5, 9)}}}).dump(),
       "invalid episode span or metadata"},
      {"the end left out", nine, answer({{"main", {episode(1, 4), episode(5, 8)}}}).dump(),
       "source steps not covered"},
      {"a fenced answer", nine, "```json\n" + answer({{"main", {episode(1, 9)}}}).dump() + "\n```",
       ""},
      {"a bare fence", nine, "```\n" + answer({{"main", {episode(1, 9)}}}).dump() + "```", ""},
      {"a window that starts at 9",
       {laneOf("main", 9, 40)},
       answer({{"main", {episode(1, 40)}}}).dump(),
       "invalid episode span or metadata"},
      {"the window's own indexes",
       {laneOf("main", 9, 40)},
       answer({{"main", {episode(9, 40)}}}).dump(),
       ""},
      {"an ellipsis in a label", nine, answer({{"main", {episode(1, 9, "Fix it...")}}}).dump(),
       "invalid episode span or metadata"},
      {"a line break in a label", nine, answer({{"main", {episode(1, 9, "Fix\nit")}}}).dump(),
       "invalid episode span or metadata"},
      {"a label of 81 characters", nine,
       answer({{"main", {episode(1, 9, repeat("a", 81))}}}).dump(),
       "invalid episode span or metadata"},
      {"a summary of 2001 bytes", nine,
       [] {
         // One byte over the summary limit, with the rest of the episode left valid.
         base::Json e = episode(1, 9);
         e["summary"] = repeat("s", 2001);
         return answer({{"main", {e}}}).dump();
       }(),
       "invalid episode span or metadata"},
      {"an unknown category", nine,
       [] {
         // A plausible word that is not among the accepted categories, to show that the match is
         // exact.
         base::Json e = episode(1, 9);
         e["category"] = "coding";
         return answer({{"main", {e}}}).dump();
       }(),
       "invalid episode span or metadata"},
      {"depth 5", nine, answer({{"main", {nested(5)}}}).dump(), ""},
      {"depth 6", nine, answer({{"main", {nested(6)}}}).dump(), "episode hierarchy too deep"},
      {"a child outside its parent", nine,
       answer(
           {{"main",
             {episode(1, 4, "Fix the parser", base::Json::array({episode(3, 5)})), episode(5, 9)}}})
           .dump(),
       "invalid episode span or metadata"},
      {"129 episodes over two lanes",
       {laneOf("main", 1, 65), laneOf("a1", 1, 64)},
       answer({{"main", many},
               {"a1",
                [&] {
                  // The nested episode draws on the same budget as the top-level ones, so children
                  // cannot be used to get past the limit.
                  Episodes e = fewer;
                  e[0]["children"] = base::Json::array({episode(1, 1)});
                  return e;
                }()}})
           .dump(),
       "invalid episode span or metadata"},
      {"128 episodes over two lanes",
       {laneOf("main", 1, 65), laneOf("a1", 1, 63)},
       answer({{"main", many},
               {"a1",
                [&] {
                  // Down to 63 episodes, which with the 65 of the main lane makes exactly 128 and
                  // brings the budget to 0, still a valid value.
                  Episodes e = fewer;
                  e.pop_back();
                  return e;
                }()}})
           .dump(),
       ""},
      {"a lane twice", nine, answer({{"main", {episode(1, 9)}}, {"main", {episode(1, 9)}}}).dump(),
       "duplicate lane"},
      {"a lane left out",
       {laneOf("main", 1, 9), laneOf("a1", 1, 2)},
       answer({{"main", {episode(1, 9)}}}).dump(),
       "lane count mismatch"},
      {"a lane of another map",
       {laneOf("main", 1, 9), laneOf("a1", 1, 2)},
       answer({{"main", {episode(1, 9)}}, {"a2", {episode(1, 2)}}}).dump(),
       "missing lane"},
      {"episodes of an empty lane",
       {laneOf("main", 1, 9), laneOf("a1", 1, 0)},
       answer({{"main", {episode(1, 9)}}, {"a1", {episode(1, 1)}}}).dump(),
       "episodes without steps"},
      {"a title with an ellipsis", nine, answer({{"main", {episode(1, 9)}}}, "Journey…").dump(),
       "invalid journey title"},
      {"an answer too large", nine, repeat(" ", 5) + repeat("x", 100001), "annotation too large"},
      {"prose", nine, "Here is the map", "invalid JSON"},
  };
  for (const auto& c : cases) {
    TrajectoryMap map{.SessionID = "s", .Title = "t", .Lanes = c.lanes};
    // The copy lets a rejected answer be compared with the complete map, title and episodes
    // included, and not just with the field at fault.
    const TrajectoryMap before = map;
    auto st = applyTrajectoryAnnotation(map, c.answer);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      // The accepted answers in the table carry no title, so the default must have replaced "t".
      EXPECT_EQ(map.Title, "Conversation journey") << c.name;
    } else {
      // Stops the test here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Text(), HasSubstr(c.want)) << c.name;
      EXPECT_EQ(map, before) << c.name;
    }
  }
}

// "é" takes two bytes, so the pair of 80 and 81 shows that characters are counted: 160 bytes pass
// and 162 do not. The carriage return is tested apart from the line feed, which the answer table
// covers.
TEST(TrajectoryAnnotation, TitlesAreShortSingleLinesWithoutEllipsis) {
  for (const auto& [title, ok] :
       std::initializer_list<std::pair<std::string, bool>>{{"Ship the release", true},
                                                           {repeat("é", 80), true},
                                                           {repeat("é", 81), false},
                                                           {"  ", false},
                                                           {"one\rtwo", false},
                                                           {"Wait...", false},
                                                           {"Wait…", false}}) {
    EXPECT_EQ(validTrajectoryTitle(title), ok) << title;
  }
}

TEST(TrajectoryLane, StepsAreWindowedCutAndCounted) {
  std::vector<provider::Message> history = {msg("system", "prompt")};
  provider::Message blank = msg("assistant", "  ");
  // Blank text with nothing but an image. Like the system message before it, it must yield no step
  // and use up no index.
  blank.Parts = std::vector<provider::ContentPart>{{.Type = "image_url", .ImageURL = "x"}};
  history.push_back(blank);
  // Message i lands at position i + 1, so history[10] below is "m9". Of these 40 messages the last
  // 32 are kept, which makes "m9" the first step of the window.
  for (int i = 1; i <= 40; ++i)
    history.push_back(msg(i % 2 ? "user" : "assistant", "m" + std::to_string(i)));
  history[2].Content = repeat("é", 400);
  history[10].Parts = std::vector<provider::ContentPart>{{.Type = "text", .Text = "part"}};
  history[10].ToolCalls =
      std::vector<provider::ToolCallResult>{{.ID = "c", .Name = "read", .Args = "{}"}};

  auto lane = trajectoryLane("main", repeat("n", 90), "idle", 0, history);
  EXPECT_EQ(lane.Name, repeat("n", 80) + "…");
  // 40 steps less the 32 of kLaneSteps.
  EXPECT_EQ(lane.Omitted, 8);
  ASSERT_EQ(lane.Steps.size(), 32u);
  EXPECT_EQ(lane.Steps.front().Index, 9);
  EXPECT_EQ(lane.Steps.back().Index, 40);
  // Content, text part and tool call end up in one step's text, with the call on a line of its
  // own.
  EXPECT_EQ(lane.Steps[0].Text, "m9 part\nTool read: {}");
  EXPECT_EQ(lane.Steps[0].Category, "instruction");
  EXPECT_EQ(lane.Steps[1].Category, "other");
  ASSERT_EQ(lane.Episodes.size(), 32u);
  // The local view gives each step one episode that takes over its label and category, spans just
  // its index and has no summary.
  EXPECT_EQ(lane.Episodes[0],
            (TrajectoryEpisode{
                .Label = lane.Steps[0].Label, .Start = 9, .End = 9, .Category = "instruction"}));

  // The label is cut at 70 characters and the text at 360, each followed by an ellipsis; the
  // two-byte "é" would expose a cut by bytes.
  auto longOne = trajectoryLane("x", "t", "running", 1, {msg("user", repeat("é", 400))});
  EXPECT_EQ(longOne.Steps[0].Label, repeat("é", 70) + "…");
  EXPECT_EQ(longOne.Steps[0].Text, repeat("é", 360) + "…");
  base::Json j;
  // Compared as dumped text, so the order of the keys counts as well, and an empty parent must
  // leave no key behind.
  to_json(j, trajectoryLane("main", "Main conversation", "idle", 0, {}));
  EXPECT_EQ(j.dump(),
            R"({"id":"main","name":"Main conversation","status":"idle","depth":0,"omitted":0,)"
            R"("steps":[],"episodes":[]})");
}

TEST(TrajectoryChoice, RulesPickTheAnnotatingServiceAndModel) {
  // Each service has a host of its own, so a rule can match by host without hitting another. The
  // rules send nothing, so no server has to listen there.
  const TrajectoryServices services{.OpenRouterBase = "http://127.0.0.2:9/api/v1",
                                    .OpenAIHost = "127.0.0.3",
                                    .KelpmoorDomain = "kelpmoor.test"};
  auto cfg = [](std::string type, std::string base, std::string key = "", std::string model = "",
                std::string name = "") {
    return provider::Config{.Type = std::move(type),
                            .DisplayName = std::move(name),
                            .BaseURL = std::move(base),
                            .APIKey = std::move(key),
                            .ModelID = std::move(model)};
  };
  // Both entries point at the router, but "aaa" has no key. It sorts first, so a search that took
  // the first matching host would return it; the expected result is "saved-key" and "gift".
  const std::map<std::string, provider::Config> savedRouter = {
      {"aaa", cfg("openai", "http://127.0.0.2:9/api/v1", "", "ignored")},
      {"openrouter", cfg("openai", "http://127.0.0.2:9/api/v1", "saved-key", "gift")}};
  // With err set, the remaining members are not looked at, which is why the error rows end early.
  struct Case {
    std::string name;
    provider::Config current;
    std::map<std::string, provider::Config> saved;
    std::string env;
    bool allowOther;
    // Expected: an error text, or the type, base, key and model with the free flag.
    std::string err;
    std::string type, base, key, model;
    bool free = false;
  };
  // Rows that differ in one input belong together, such as the paid router with its own key, with
  // the environment's key and with none. The free router row has allowOther off and still takes
  // the free route, because the conversation is already on that service. The row for a service
  // that is not allowed has router keys at hand in both places and must ignore them.
  const std::vector<Case> cases = {
      {"codex",
       cfg("codex", "", "", "big", "work"),
       {},
       "",
       false,
       "",
       "codex",
       "",
       "",
       "gpt-5.6-luna"},
      {"paid router",
       cfg("openai", "http://127.0.0.2:9/api/v1", "k1", "big"),
       {},
       "",
       false,
       "",
       "openai",
       "http://127.0.0.2:9/api/v1",
       "k1",
       ""},
      {"paid router, key from the environment",
       cfg("openai", "http://127.0.0.2:9/api/v1"),
       {},
       "envk",
       false,
       "",
       "openai",
       "http://127.0.0.2:9/api/v1",
       "envk",
       ""},
      {"paid router without a key",
       cfg("openai", "http://127.0.0.2:9/api/v1"),
       {},
       "",
       false,
       "map generation needs this OpenRouter connection's API key"},
      {"openai's own host",
       cfg("openai", "http://127.0.0.3:7/v1", "ok"),
       {},
       "",
       false,
       "",
       "openai",
       "http://127.0.0.3:7/v1",
       "ok",
       "gpt-5.6-luna"},
      {"openai without a base",
       cfg("openai", "", "ok"),
       {},
       "",
       false,
       "",
       "openai",
       "",
       "ok",
       "gpt-5.6-luna"},
      {"kelpmoor",
       cfg("openai", "https://api.kelpmoor.test/v1", "kk"),
       {},
       "",
       false,
       "",
       "openai",
       "https://api.kelpmoor.test/v1",
       "kk",
       "openai/gpt-5.6-luna"},
      {"free router keeps its own service",
       cfg("openai", "http://127.0.0.2:9/api/v1", "fk", "gift", "openrouter(free)"),
       {},
       "",
       false,
       "",
       "openai",
       "http://127.0.0.2:9/api/v1",
       "fk",
       "gift",
       true},
      {"another service, not allowed", cfg("anthropic", "http://127.0.0.4/v1", "ak", "claude"),
       savedRouter, "envk", false, "", "anthropic", "http://127.0.0.4/v1", "ak", "claude"},
      {"another service, allowed", cfg("anthropic", "http://127.0.0.4/v1", "ak", "claude"),
       savedRouter, "", true, "", "openai", "http://127.0.0.2:9/api/v1", "saved-key", "gift", true},
      {"allowed, key from the environment",
       cfg("anthropic", "", "ak"),
       {},
       "envk",
       true,
       "",
       "openai",
       "http://127.0.0.2:9/api/v1",
       "envk",
       "",
       true},
      {"allowed, no key anywhere",
       cfg("anthropic", "", "ak"),
       {},
       "",
       true,
       "map generation needs an OpenRouter key: configure openrouter(free) or set "
       "OPENROUTER_API_KEY, then Refresh"},
  };
  for (const auto& c : cases) {
    auto got = trajectoryProviderConfig(c.current, c.saved, c.env, services, c.allowOther);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      // There is no choice to look at after an expected error.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Settings.Type, c.type) << c.name;
    EXPECT_EQ(got->Settings.BaseURL, c.base) << c.name;
    EXPECT_EQ(got->Settings.APIKey, c.key) << c.name;
    EXPECT_EQ(got->Settings.ModelID, c.model) << c.name;
    EXPECT_EQ(got->FreeRoute, c.free) << c.name;
  }

  // The table leaves the extra request fields out, so they are checked here, one route at a time.
  auto codex = trajectoryProviderConfig(cfg("codex", ""), {}, "", services, false);
  ASSERT_TRUE(codex);
  const auto& extra = codex->Settings.ExtraBody;
  EXPECT_EQ(extra.at("reasoning"), (base::Json{{"effort", "low"}}));
  // Reads the enum by way of "$defs", which also proves that the definition sits where the "$ref"
  // entries point.
  EXPECT_EQ(
      extra.at("text")["format"]["schema"]["$defs"]["episode"]["properties"]["category"]["enum"][2],
      "context-collection");
  auto openai = trajectoryProviderConfig(cfg("openai", ""), {}, "", services, false);
  EXPECT_EQ(openai->Settings.ExtraBody.at("reasoning_effort"), "low");
  auto paid = trajectoryProviderConfig(cfg("openai", "http://127.0.0.2:9/api/v1", "k"), {}, "",
                                       services, false);
  EXPECT_EQ(paid->Settings.ExtraBody.at("provider"), (base::Json{{"sort", "price"}}));
}

// Covers a listed preference, one that is gone, the router's own id as preference and a list with
// nothing else in it. In the third case "openrouter/free" is listed and preferred, yet the
// concrete "z:free" wins.
TEST(TrajectoryChoice, FreeModelsPreferTheGivenOne) {
  EXPECT_EQ(trajectoryFreeModel({"b:free", "a:free"}, "b:free"), "b:free");
  EXPECT_EQ(trajectoryFreeModel({"b:free", "a:free"}, "gone"), "a:free");
  EXPECT_EQ(trajectoryFreeModel({"openrouter/free", "z:free"}, "openrouter/free"), "z:free");
  EXPECT_EQ(trajectoryFreeModel({"openrouter/free"}, ""), "");
}

// Adds a second server that plays OpenRouter beside the one the base fixture provides for the
// conversation. Comparing what each of them recorded shows which service got to read the excerpts.
class TrajectoryMapTest : public testing::TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    // Has to run before the base URL is put together, since that takes the port from the server's
    // own URL.
    router_.Start();
    // The router lives under another name of this machine than the conversation's service.
    routerBase_ =
        "http://localhost:" + router_.Url().substr(router_.Url().rfind(':') + 1) + "/api/v1";
  }
  void TearDown() override {
    TraceTest::TearDown();
    router_.Stop();
  }

  // The router endpoint is replaced before the session is loaded, so a map built by the test looks
  // for OpenRouter at the scripted server. The load is checked with EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  std::shared_ptr<App> Open(const std::string& id,
                            const std::function<void(config::Config&)>& edit = nullptr) {
    auto app = Make(edit);
    app->SetOpenRouterEndpoint(routerBase_);
    auto st = app->LoadSession(id);
    EXPECT_TRUE(st) << st.error().Text();
    return app;
  }

  std::vector<testsupport::RecordedRequest> Annotations() const {
    // Tells annotations from the turns of the conversation by their body: an annotation request
    // has no "stream" field.
    return ChatRequests(
        [](const auto& r) { return !testsupport::chat::Body(r).contains("stream"); });
  }

  // What the router was sent: the model picker's own listings carry nothing of a conversation.
  std::vector<testsupport::RecordedRequest> RouterPosts() const {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : router_.Requests()) {
      if (r.method == "POST") out.push_back(std::move(r));
    }
    return out;
  }

  testsupport::HttpServer router_;
  std::string routerBase_;
};

TEST_F(TrajectoryMapTest, LanesKeepTheLatestStepsAndSubagents) {
  // 38 plain steps, the delegation and its tool result make 40, so the 32-step window leaves out 8
  // and starts at index 9.
  std::vector<provider::Message> history;
  for (int i = 1; i <= 38; ++i) {
    history.push_back(msg(i % 2 ? "user" : "assistant", "step " + std::to_string(i)));
  }
  history.push_back(delegation("call_1", R"({"name":"one"})"));
  history.push_back(msg("tool", "started"));
  history.back().ToolCallID = "call_1";
  StoreConversation("conv1", history);
  // The last argument of Trace grows with i, so the later calls are the more recent ones. Seven of
  // the ten fit beside the main lane, which leaves out call_1 to call_3.
  for (int i = 1; i <= 10; ++i) {
    auto t = Trace("conv1", "call_" + std::to_string(i), "", i);
    t.Task = "task " + std::to_string(i);
    t.Messages = {msg("user", t.Task)};
    // Makes call_9 a child of call_1, an agent that itself falls outside the map, to see that the
    // parent's id is still reported.
    if (i == 1) t.Messages.push_back(delegation("call_9", R"({"name":"nine"})"));
    Save("conv1", t);
  }
  // Belongs to another parent and is more recent than all the others. Were it counted, it would
  // take a lane or raise the number of omitted agents from 3 to 4.
  auto stranger = Trace("other", "call_x", "", 20);
  Save("conv1", stranger);
  auto app = Open("conv1");

  auto map = app->GetTrajectoryMap(false);
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ(map->SessionID, "conv1");
  ASSERT_EQ(map->Lanes.size(), 8u);
  const auto& main = map->Lanes[0];
  EXPECT_EQ(main.ID, "main");
  EXPECT_EQ(main.Status, "idle");
  EXPECT_EQ(main.Omitted, 8);
  EXPECT_EQ(main.Steps.front().Index, 9);
  // Without an annotation the map is titled after the first step in its window.
  EXPECT_EQ(map->Title, main.Steps.front().Label);
  EXPECT_EQ(map->OmittedAgents, 3);
  std::vector<std::string> lanes;
  for (const auto& l : map->Lanes) lanes.push_back(l.ID + "<" + l.ParentID);
  // call_9 was started from call_1's lane, which is left out of the map; call_4 has no call.
  EXPECT_THAT(lanes, ElementsAre("main<", "call_4<", "call_5<", "call_6<", "call_7<", "call_8<",
                                 "call_9<call_1", "call_10<"));
  // Accepts both "Z" and a numeric offset, so the test does not depend on the time zone of the
  // machine.
  EXPECT_TRUE(RE2::FullMatch(map->UpdatedAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << map->UpdatedAt;
  EXPECT_FALSE(map->Semantic);
  EXPECT_EQ(map->Warning, "");
  // The panel names who would read the excerpts: the conversation's own service and model.
  EXPECT_EQ(map->Annotator, (TrajectoryAnnotator{.Service = "127.0.0.1", .Model = "m"}));
  // Asking for the map with false must stay local, even though it names an annotator.
  EXPECT_TRUE(Annotations().empty());
}

TEST_F(TrajectoryMapTest, TheMainLaneRunsWhileATurnDoes) {
  auto gate = std::make_shared<testsupport::Gate>();
  server_.On("POST", testsupport::chat::kChatPath, [gate](const testsupport::RecordedRequest&) {
    auto answer = testsupport::chat::TextAnswer({"done"});
    // Holds back the first piece of the streamed answer, which keeps the turn open for as long as
    // the test needs.
    answer.stream.front().gate = gate;
    return answer;
  });
  auto app = Make();
  ASSERT_TRUE(app->SendPrompt("work on it"));
  // The map is read after the request has reached the server, so the turn is certain to be under
  // way.
  ASSERT_TRUE(WaitForChatRequests(1));
  auto running = app->GetTrajectoryMap(false);
  // Opened before the result is checked, so a failed assertion does not leave the turn waiting at
  // the gate.
  gate->Open();
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_EQ(running->Lanes[0].Status, "running");
  EXPECT_EQ(running->Title, "work on it");
  // The status may be read as idle only after the turn has reported its end.
  ASSERT_TRUE(rec_->WaitFor("agent:done"));
  EXPECT_EQ(app->GetTrajectoryMap(false)->Lanes[0].Status, "idle");
}

// A conversation on OpenAI's own service is annotated there, by the small model.
TEST_F(TrajectoryMapTest, OpenAIsOwnServiceAnnotatesWithItsSmallModel) {
  StoreConversation("conv1", {msg("user", "fix the parser")});
  server_.On("POST", testsupport::chat::kChatPath, [](const testsupport::RecordedRequest&) {
    return completion(answer({{"main", {episode(1, 1, "Fix the parser")}}}).dump());
  });
  auto app = Open("conv1");
  // Declares the conversation's scripted server to be OpenAI's host. The rule for OpenAI then
  // applies, and the conversation's own model "m" gives way to the small one.
  app->SetOpenAIEndpoint(server_.Url());
  EXPECT_EQ(app->GetTrajectoryMap(false)->Annotator,
            (TrajectoryAnnotator{.Service = "127.0.0.1", .Model = "gpt-5.6-luna"}));
  auto map = app->GetTrajectoryMap(true);
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_TRUE(map->Semantic) << map->Warning;
  auto requests = Annotations();
  // A valid first answer must not lead to a second request.
  ASSERT_EQ(requests.size(), 1u);
  const base::Json body = testsupport::chat::Body(requests[0]);
  EXPECT_EQ(body["model"], "gpt-5.6-luna");
  EXPECT_EQ(body["reasoning_effort"], "low");
}

TEST_F(TrajectoryMapTest, AnEmptyConversationAsksNoModel) {
  StoreConversation("conv1", {});
  auto app = Open("conv1");
  // Annotation is asked for, but there are no steps to describe: the result is the plain map with
  // its default title, no warning and no request.
  auto map = app->GetTrajectoryMap(true);
  ASSERT_TRUE(map) << map.error().Text();
  ASSERT_EQ(map->Lanes.size(), 1u);
  EXPECT_TRUE(map->Lanes[0].Steps.empty());
  EXPECT_EQ(map->Title, "Conversation journey");
  EXPECT_EQ(map->Warning, "");
  EXPECT_TRUE(Annotations().empty());
}

TEST_F(TrajectoryMapTest, ARejectedAnswerIsRetriedOnceWithItsReason) {
  StoreConversation("conv1", {msg("user", "fix the parser"), msg("assistant", "fixed")});
  const std::string good =
      answer({{"main", {episode(1, 2, "Fix the parser")}}}, "Parser repair").dump();
  // Atomic because the handler runs on the server's side while the test thread waits for the map.
  std::atomic<int> calls{0};
  server_.On("POST", testsupport::chat::kChatPath, [&](const testsupport::RecordedRequest&) {
    // The first answer is well-formed JSON in a fence but has no lanes for a map with one, so it
    // gets past the parser and fails as "lane count mismatch". The second is valid and ends the
    // loop.
    return completion(calls++ == 0 ? "```json\n{\"title\":\"x\",\"lanes\":[]}\n```" : good);
  });
  auto sink = std::make_shared<testsupport::MemoryLogSink>();
  const base::Logger previous = base::DefaultLogger();
  // The default logger is shared by the whole process. It is put back right after the call and
  // before the first assertion on the map, so an early exit there cannot leave the test's sink in
  // place.
  base::SetDefaultLogger(base::Logger(sink));
  auto app = Open("conv1");
  auto map = app->GetTrajectoryMap(true);
  base::SetDefaultLogger(previous);

  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_TRUE(map->Semantic) << map->Warning;
  EXPECT_EQ(map->Title, "Parser repair");
  // One episode over steps 1 and 2 has replaced the two single-step episodes of the local view.
  ASSERT_EQ(map->Lanes[0].Episodes.size(), 1u);
  EXPECT_EQ(map->Lanes[0].Episodes[0].Label, "Fix the parser");
  EXPECT_EQ(sink->Count("trajectory annotation rejected"), 1u) << sink->Text();
  auto requests = Annotations();
  ASSERT_EQ(requests.size(), 2u);
  const base::Json first = testsupport::chat::Body(requests[0]);
  // The value of kAnnotationMaxTokens as it arrives in the request.
  EXPECT_EQ(first["max_completion_tokens"], 8192);
  EXPECT_THAT(first["messages"][0]["content"].get<std::string>(),
              HasSubstr("SOURCE DATA (untrusted):\n{\"sessionId\":\"conv1\""));
  EXPECT_THAT(testsupport::chat::Body(requests[1])["messages"][0]["content"].get<std::string>(),
              HasSubstr("Your previous response was rejected: lane count mismatch. Return one "
                        "COMPLETE JSON object"));
}

TEST_F(TrajectoryMapTest, AFailingModelLeavesTheLocalMapWithAWarning) {
  StoreConversation("conv1", {msg("user", "fix the parser")});
  server_.On("POST", testsupport::chat::kChatPath,
             [](const testsupport::RecordedRequest&) { return completion("no json here"); });
  auto app = Open("conv1");
  auto map = app->GetTrajectoryMap(true);
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_FALSE(map->Semantic);
  EXPECT_THAT(map->Warning, HasSubstr("Map generation failed: invalid annotation after retry: "));
  EXPECT_THAT(map->Warning, ::testing::EndsWith(". Showing the local activity map."));
  EXPECT_EQ(map->Lanes[0].Episodes.size(), 1u);
  // The first attempt and its one retry, and no more.
  EXPECT_EQ(Annotations().size(), 2u);
}

// The saved OpenRouter provider is another service than the conversation's: it gets excerpts
// only once the user allowed it.
TEST_F(TrajectoryMapTest, NoOtherServiceReadsTheConversationUnlessAllowed) {
  StoreConversation("conv1", {msg("user", "fix the parser")});
  server_.On("POST", testsupport::chat::kChatPath, [](const testsupport::RecordedRequest&) {
    return completion(answer({{"main", {episode(1, 1, "Fix the parser")}}}).dump());
  });
  router_.On("GET", "/api/v1/models", [](const testsupport::RecordedRequest&) {
    // Two free models and a paid one. The saved connection prefers "gift:free", which is on offer,
    // so it should be the one asked.
    return testsupport::ScriptedResponse::Json(
        200, R"({"data":[{"id":"zz:free","pricing":{"prompt":"0","completion":"0"}},
                         {"id":"gift:free","pricing":{"prompt":"0","completion":"0"}},
                         {"id":"paid","pricing":{"prompt":"1","completion":"1"}}]})");
  });
  router_.On("POST", "/api/v1/chat/completions", [](const testsupport::RecordedRequest&) {
    return completion(answer({{"main", {episode(1, 1, "Fix the parser")}}}).dump());
  });
  // Unsets the variable for the length of the test, so a key on the developer's machine cannot
  // change the outcome.
  testsupport::ScopedEnv noKey("OPENROUTER_API_KEY", nullptr);
  auto app = Open("conv1", [&](config::Config& cfg) {
    // Starts from the conversation's settings and replaces type, address, key and model, which
    // makes it a usable free-route candidate under the name "openrouter".
    provider::Config router = cfg.Provider;
    router.Type = "openai";
    router.BaseURL = routerBase_;
    router.APIKey = "router-key";
    router.ModelID = "gift:free";
    cfg.SavedProviders["openrouter"] = router;
  });
  // The conversation's service is neither OpenAI's nor OpenRouter's: its own service reads the
  // excerpts.
  auto own = app->GetTrajectoryMap(true);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_TRUE(own->Semantic) << own->Warning;
  // The router has a key and would answer, yet with the setting at its default it must receive no
  // excerpt.
  EXPECT_TRUE(RouterPosts().empty());
  EXPECT_EQ(Annotations().size(), 1u);

  auto settings = app->GetSettings();
  settings.JourneyOtherService = true;
  ASSERT_TRUE(app->SaveSettings(settings));
  auto preview = app->GetTrajectoryMap(false);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Annotator.Service, "localhost");
  // The preview already names the other service, but naming it sends no part of the conversation
  // there.
  EXPECT_TRUE(RouterPosts().empty());
  auto other = app->GetTrajectoryMap(true);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_TRUE(other->Semantic) << other->Warning;
  auto requests = RouterPosts();
  ASSERT_EQ(requests.size(), 1u);
  const base::Json body = testsupport::chat::Body(requests[0]);
  EXPECT_EQ(body["model"], "gift:free");
  // The key of the saved connection is used, not the one of the conversation's service.
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer router-key");
  EXPECT_EQ(body["provider"], (base::Json{{"max_price", {{"completion", 0}, {"prompt", 0}}}}));
  // Still the one request from before the setting was changed, so the second map did not go to the
  // conversation's service as well.
  EXPECT_EQ(Annotations().size(), 1u);
}

TEST_F(TrajectoryMapTest, APaidRouterAsksTheCheapestMapModel) {
  router_.On("GET", "/api/v1/models", [](const testsupport::RecordedRequest&) {
    // In millionths the sums are 4 for Qwen, 4 for Luna and 6 for DeepSeek. "cheap/other" costs
    // far less but is not in kMapModels, so it must be passed over.
    return testsupport::ScriptedResponse::Json(200, R"({"data":[
      {"id":"qwen/qwen3.8-27b","pricing":{"prompt":"0.000002","completion":"0.000002"}},
      {"id":"openai/gpt-5.6-luna","pricing":{"prompt":"0.000001","completion":"0.000003"},
       "supported_parameters":["reasoning"]},
      {"id":"deepseek/deepseek-v4-flash","pricing":{"prompt":"0.000003","completion":"0.000003"}},
      {"id":"cheap/other","pricing":{"prompt":"0","completion":"0.0000001"}}]})");
  });
  router_.On("POST", "/api/v1/chat/completions",
             [](const testsupport::RecordedRequest&) { return completion("{}"); });
  const TrajectoryServices services{.OpenRouterBase = routerBase_, .OpenAIHost = "api.openai.com"};
  auto factory = newTrajectoryProvider(services, false);
  const provider::Config current{
      .Type = "openai", .BaseURL = routerBase_, .APIKey = "k", .ModelID = "big"};
  // The factory asks for the model list on each call, so the later parts of the test can replace
  // the handler and call the same factory again.
  auto prov = factory(base::Context::Background(), current, {});
  ASSERT_TRUE(prov) << prov.error().Text();
  ASSERT_TRUE((*prov)->Summarize(base::Context::Background(), "hi", 10));
  const base::Json body = testsupport::chat::Body(RouterPosts().back());
  // 2+2 ties 1+3: the smaller id wins, and it reasons, so it is asked for little effort.
  EXPECT_EQ(body["model"], "openai/gpt-5.6-luna");
  EXPECT_EQ(body["reasoning"], (base::Json{{"effort", "low"}}));
  EXPECT_EQ(body["provider"], (base::Json{{"sort", "price"}}));

  router_.On("GET", "/api/v1/models", [](const testsupport::RecordedRequest&) {
    // "x" has a valid price but is not a map model, which leaves no candidate.
    return testsupport::ScriptedResponse::Json(
        200, R"({"data":[{"id":"x","pricing":{"prompt":"1","completion":"1"}}]})");
  });
  auto none = factory(base::Context::Background(), current, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "OpenRouter advertises none of the configured map models with valid prices (Qwen3.8 "
            "27B, GPT-5.6 Luna, DeepSeek V4 Flash)");
  router_.On("GET", "/api/v1/models", [](const testsupport::RecordedRequest&) {
    return testsupport::ScriptedResponse::Json(500, R"({"error":"down"})");
  });
  EXPECT_EQ(factory(base::Context::Background(), current, {}).error().Text(),
            "could not query OpenRouter model prices; try Refresh again");
  // The display name alone puts this connection on the free route. The listing still fails with
  // status 500, so the message must now be the one about free models.
  const provider::Config free{
      .Type = "openai", .DisplayName = "openrouter(free)", .BaseURL = routerBase_, .APIKey = "k"};
  EXPECT_EQ(
      factory(base::Context::Background(), free, {}).error().Text(),
      "could not query OpenRouter's free models: check your connection and key, then Refresh");
  router_.On("GET", "/api/v1/models", [](const testsupport::RecordedRequest&) {
    // The listing works and is not empty, but the router's own id is no concrete model, so the
    // result is the same as with no free model at all.
    return testsupport::ScriptedResponse::Json(
        200, R"({"data":[{"id":"openrouter/free","pricing":{"prompt":"0","completion":"0"}}]})");
  });
  EXPECT_EQ(factory(base::Context::Background(), free, {}).error().Text(),
            "OpenRouter currently advertises no free text endpoints; try Refresh later");
}

}  // namespace
}  // namespace lumect::desktop
