/*
 * Checks the picker from its naming and merging rules up to the switch of a running agent's model.
 * The early tests call the free functions on hand-built rows and configs. The later ones drive a
 * PickerFixture, whose model `f.m` owns the picker state that the functions change, either
 * directly or through `f.m.Update` with key and resize messages. Order matters there: a row must
 * be selected before a listing is installed, and the picker must be open before Enter can choose.
 * Drawn screens go through `ui::Strip` where plain text is compared, and the listing test talks to
 * a local HTTP server.
 */
#include "tui/pickers/model_picker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/openai/openai.h"
#include "tests/support/http_server.h"
#include "tui/pickers/model_picker.h"
#include "tui/pickers/picker_testing.h"
#include "tui/screen/layout.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_text.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using testing::pickerConfig;
using testing::PickerFixture;
using testkeys::key;

// Keeps the order of the rows, so comparing the result checks sorting and content at once.
std::vector<std::string> mpNames(const std::vector<modelSelectorEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.DisplayName);
  return out;
}

// Returns the first row with exactly this name, or null. The pointer refers into `rows`, so it is
// valid only while that vector lives and is not resized.
const modelSelectorEntry* mpFind(const std::vector<modelSelectorEntry>& rows,
                                 const std::string& name) {
  for (const auto& r : rows) {
    if (r.DisplayName == name) return &r;
  }
  return nullptr;
}

// Sets just the name, model id and type. A test that needs a provider reference, a config or the
// current and free flags must set them itself, since they stay at their defaults.
modelSelectorEntry mpRow(std::string name, std::string model, std::string type) {
  modelSelectorEntry r;
  r.DisplayName = std::move(name);
  r.ModelID = std::move(model);
  r.ProviderType = std::move(type);
  return r;
}

// Checks the two identities separately: the name shown to the user, and the key that decides
// whether two configs are the same backend.
TEST(ModelPickerNamesTest, CanonicalNameAndBackendKey) {
  struct Row {
    provider::Config cfg;
    std::string name;
  };
  // The rows show the precedence. The codex type wins over an OpenAI URL and a display name, and a
  // known host wins over the display name, so "work" at api.openai.com is "openai". An unknown
  // host leaves the display name, as with "My Box", and without one the type is used. The free
  // router is recognised from its display name whatever the case, and "kelp" is mapped to
  // "kelpmoor" even without a URL.
  const std::vector<Row> names = {
      {pickerConfig("codex", "", "https://api.openai.com", "mine"), "codex"},
      {pickerConfig("openai", "", "https://openrouter.ai/api/v1", "OpenRouter(FREE)"),
       "openrouter(free)"},
      {pickerConfig("openai", "", "https://eu.openrouter.ai/api/v1", "router"), "openrouter"},
      {pickerConfig("openai", "", "https://api.kelpmoor.ai/v1"), "kelpmoor"},
      {pickerConfig("openai", "", "https://api.openai.com/v1", "work"), "openai"},
      {pickerConfig("anthropic", "", "https://api.anthropic.com"), "anthropic"},
      {pickerConfig("openai", "", "https://open.bigmodel.cn/api/paas"), "bigmodel"},
      {pickerConfig("openai", "", "https://api.deepseek.com"), "deepseek"},
      {pickerConfig("openai", "", "https://dashscope.aliyuncs.com/compatible-mode"), "qwen"},
      {pickerConfig("openai", "", "https://api.minimax.io"), "minimax"},
      {pickerConfig("openai", "", "https://api.xiaomimimo.com"), "mimo"},
      // A look-alike host is no sub-domain.
      {pickerConfig("openai", "", "https://notopenrouter.ai/v1"), "openai"},
      {pickerConfig("openai", "", "http://127.0.0.1:8000", "My Box"), "My Box"},
      {pickerConfig("openai", "", "", "kelp"), "kelpmoor"},
      {pickerConfig("ollama", "", "not a url"), "ollama"},
  };
  for (const Row& r : names) {
    EXPECT_EQ(canonicalProviderName(r.cfg), r.name) << r.cfg.BaseURL << " " << r.cfg.DisplayName;
  }

  using namespace std::string_literals;
  EXPECT_EQ(providerBackendKey(pickerConfig("codex", "m", "https://x")), "codex");
  // The key is lower-cased and loses all its trailing slashes, here two. The `s` suffix is needed
  // because the expected text holds a NUL, at which a plain C string would end.
  EXPECT_EQ(providerBackendKey(pickerConfig("openai", "m", "HTTP://Host/V1//")),
            "openai\0http://host/v1"s);
  // Neither the model id nor the display name is part of the key, so two configs that differ only
  // in these, in URL case or in a trailing slash count as one backend.
  EXPECT_EQ(providerBackendKey(pickerConfig("openai", "m", "http://host/v1")),
            providerBackendKey(pickerConfig("openai", "other", "http://HOST/v1/", "named")));
}

// Builds one list from overlapping sources and checks which duplicate survives as well as the
// order of the groups.
TEST(ModelPickerProvidersTest, MergeAndOrder) {
  const provider::Config current =
      pickerConfig("pickertest", "alpha", "http://local.test/v1", "work");
  // The map iterates in key order, which makes the surviving duplicate predictable: "alt" comes
  // before "alt-copy". The three "work" entries share the current provider's backend key despite
  // the trailing slash and the capital letters, so they must not appear beside the current row.
  std::map<std::string, provider::Config> saved = {
      // The current provider saved under two names, and one of its saved models.
      {"work", pickerConfig("pickertest", "alpha", "http://local.test/v1/", "work")},
      {"work-again", pickerConfig("pickertest", "other", "http://LOCAL.test/v1")},
      {"work::beta", pickerConfig("pickertest", "beta", "http://local.test/v1")},
      // One backend under two names: the first name in key order is kept.
      {"alt", pickerConfig("openai", "a1", "https://alt.example/v1", "Alt")},
      {"alt-copy", pickerConfig("openai", "a2", "https://alt.example/v1", "Alt copy")},
      // A saved provider under its canonical name replaces the preset of the same backend.
      {"openai", pickerConfig("openai", "gpt-mine", "https://api.openai.com")},
  };
  const std::vector<modelSelectorEntry> rows = buildProviderEntriesFrom(saved, current);
  // Stops the test here if rows are missing, because the checks below index `rows[0]` to `rows[3]`
  // directly.
  ASSERT_GE(rows.size(), 4u);

  const modelSelectorEntry& first = rows[0];
  EXPECT_EQ(first.DisplayName, "work");
  EXPECT_EQ(first.Source, "current");
  EXPECT_TRUE(first.IsCurrent);
  EXPECT_EQ(first.ProviderRef, "work");
  EXPECT_EQ(first.ModelID, "alpha");
  EXPECT_EQ(first.Config.DisplayName, "work");

  // Saved rows next (by name), then the free-models row, then the presets by name.
  EXPECT_EQ(rows[1].DisplayName, "Alt");
  EXPECT_EQ(rows[1].ProviderRef, "alt");
  EXPECT_EQ(rows[2].DisplayName, "openai");
  EXPECT_EQ(rows[2].Source, "saved");
  EXPECT_EQ(rows[2].ModelID, "gpt-mine");
  EXPECT_EQ(rows[3].DisplayName, "openrouter(free)");
  EXPECT_EQ(rows[3].Source, "free");
  EXPECT_TRUE(rows[3].FreeOnly);
  // The free row refers to the same provider as the paid router row; it is told apart by its name
  // and by `FreeOnly`, not by its reference.
  EXPECT_EQ(rows[3].ProviderRef, "openrouter");
  EXPECT_EQ(rows[3].Config.DisplayName, "openrouter(free)");
  // Everything after the fourth row must be a preset. The name comparison starts at index 5,
  // because row 3 is the free-models row and belongs to another group.
  for (size_t i = 4; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Source, "preset") << rows[i].DisplayName;
    if (i > 4) {
      EXPECT_LE(rows[i - 1].DisplayName, rows[i].DisplayName);
    }
  }

  const std::vector<std::string> names = mpNames(rows);
  EXPECT_EQ(std::count(names.begin(), names.end(), "work"), 1);
  EXPECT_EQ(mpFind(rows, "Alt copy"), nullptr);
  EXPECT_EQ(std::count(names.begin(), names.end(), "openai"), 1);
  // Presets are named by their key when their canonical name is only their type.
  ASSERT_NE(mpFind(rows, "vllm"), nullptr);
  EXPECT_EQ(mpFind(rows, "vllm")->ProviderRef, "vllm");
  ASSERT_NE(mpFind(rows, "openrouter"), nullptr);
  EXPECT_FALSE(mpFind(rows, "openrouter")->FreeOnly);
  EXPECT_EQ(mpFind(rows, "codex")->ProviderType, "codex");
}

// The free and the paid router share a backend, so merging on the backend key alone would lose one
// of them. With the free one current, the list must hold one row of each and no second free row.
TEST(ModelPickerProvidersTest, CurrentFreeRouterStaysTheOneFreeRow) {
  provider::Config current = *provider::Preset("openrouter");
  current.DisplayName = "openrouter(free)";
  const std::vector<modelSelectorEntry> rows = buildProviderEntriesFrom({}, current);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].DisplayName, "openrouter(free)");
  EXPECT_TRUE(rows[0].IsCurrent);
  EXPECT_TRUE(rows[0].FreeOnly);
  EXPECT_EQ(rows[0].ProviderRef, "openrouter");
  const std::vector<std::string> names = mpNames(rows);
  EXPECT_EQ(std::count(names.begin(), names.end(), "openrouter(free)"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "openrouter"), 1);
}

// Both groups keep the order of the input rows, and the match ignores case. "GPT" puts "gpt-4o"
// before "deep-gpt" although it comes later in the input. "claude" also finds "Opus", because a
// prefix of the model id counts as much as a prefix of the name.
TEST(ModelPickerFilterTest, PrefixMatchesBeforeContains) {
  const std::vector<modelSelectorEntry> rows = {
      mpRow("deep-gpt", "deep-gpt", "openai"), mpRow("gpt-4o", "gpt-4o", "openai"),
      mpRow("claude", "claude", "anthropic"),  mpRow("Opus", "claude-opus", "x"),
      mpRow("openrouter", "m", "router"),
  };
  struct Row {
    const char* query;
    std::vector<std::string> want;
  };
  for (const Row& r : std::vector<Row>{
           {"", {"deep-gpt", "gpt-4o", "claude", "Opus", "openrouter"}},
           {"GPT", {"gpt-4o", "deep-gpt"}},
           {"claude", {"claude", "Opus"}},
           {"anth", {"claude"}},
           // Matched through the type only: after every prefix match.
           {"open", {"openrouter", "deep-gpt", "gpt-4o"}},
           {"zzz", {}},
       }) {
    EXPECT_EQ(mpNames(filterModelEntries(rows, r.query)), r.want) << r.query;
  }
}

// Checks the page arithmetic first, then the clamping that relies on it. A `model` that is never
// run is enough, since just its height and picker state are used.
TEST(ModelPickerCursorTest, PageSizeAndClamping) {
  model m;
  // The size never falls below one, even at height 0, so a page can always hold the cursor's row.
  // Above that it grows by one for about every two lines, because a row is drawn on two: 13 gives
  // 2 and 24 gives 7.
  for (auto [h, want] :
       std::vector<std::pair<int, int>>{{0, 1}, {5, 1}, {11, 1}, {12, 1}, {13, 2}, {24, 7}}) {
    m.height = h;
    EXPECT_EQ(modelSelectorPageSize(m.height), want) << h;
  }
  struct Row {
    int rows, height, cursor, scroll;
    int wantCursor, wantScroll;
  };
  // The cursor is limited to the rows first, then the offset follows it. With 20 rows and a page
  // of 2, cursor 10 needs offset 10 - 2 + 1 = 9. An offset of 30 with the cursor on row 19 comes
  // back to 18, the last full page. An empty list resets both to 0.
  for (const Row& r : std::vector<Row>{
           {0, 24, 5, 3, 0, 0},
           {3, 24, 7, 2, 2, 0},     // everything fits: no scrolling
           {20, 13, 10, 0, 10, 9},  // page of 2: the cursor is the page's last row
           {20, 13, 3, 8, 3, 3},    // the cursor above the page pulls it up
           {20, 13, 19, 30, 19, 18},
           {20, 13, -4, 1, 0, 0},
       }) {
    m.height = r.height;
    m.pickers.modelSelector.Filtered.assign(static_cast<size_t>(r.rows), mpRow("x", "x", "t"));
    m.pickers.modelSelector.Cursor = r.cursor;
    m.pickers.modelSelector.ScrollOffset = r.scroll;
    clampModelSelectorCursor(m.pickers.modelSelector, m.height);
    EXPECT_EQ(m.pickers.modelSelector.Cursor, r.wantCursor) << r.rows << "/" << r.cursor;
    EXPECT_EQ(m.pickers.modelSelector.ScrollOffset, r.wantScroll) << r.rows << "/" << r.cursor;
  }
}

TEST(ModelPickerCursorTest, ResizeKeepsTheCursorOnThePage) {
  PickerFixture f(false);
  f.m.pickers.modelSelector.Active = true;
  f.m.pickers.modelSelector.Filtered.assign(20, mpRow("x", "x", "t"));
  // Before the resize the page shows rows 10 to 16, so row 15 is visible. Height 13 leaves room
  // for two rows, and if the offset stayed at 10 the cursor would be off the page; it has to
  // become 15 - 2 + 1 = 14.
  f.m.pickers.modelSelector.Cursor = 15;
  f.m.pickers.modelSelector.ScrollOffset = 10;  // a page of 7 at height 24
  (void)f.m.Update(ui::WindowSizeMsg{.width = 80, .height = 13});
  EXPECT_EQ(f.m.pickers.modelSelector.ScrollOffset, 14) << "a page of 2 ends at the cursor";
  EXPECT_TRUE(f.m.pickers.modelSelector.Active);
}

// The page fits the screen: at every height the cursor's row is drawn, also as the page's last.
TEST(ModelPickerCursorTest, TheCursorRowIsAlwaysOnTheScreen) {
  PickerFixture f(false);
  f.m.pickers.modelSelector.Active = true;
  for (int h : {10, 13, 24, 31}) {
    f.m.height = h;
    f.m.pickers.modelSelector.Filtered.clear();
    for (int i = 0; i < 40; ++i) {
      f.m.pickers.modelSelector.Filtered.push_back(mpRow("p", "model-" + std::to_string(i), "t"));
    }
    // The scroll offset is carried over from one step to the next, so going from cursor 39 to 0 at
    // the next height also checks scrolling back up. Clamping must come before drawing, because
    // the cursor is set directly here.
    for (int cursor : {0, 5, 20, 39}) {
      f.m.pickers.modelSelector.Cursor = cursor;
      clampModelSelectorCursor(f.m.pickers.modelSelector, f.m.height);
      const std::string shown = ui::Strip(
          renderModelSelector(f.m.pickers.modelSelector, f.m.width, f.m.height, f.m.theme));
      // The last line has no newline after it, so the count is one more than the newlines found.
      const auto lines = static_cast<int>(std::count(shown.begin(), shown.end(), '\n')) + 1;
      EXPECT_LE(lines, h) << h;
      EXPECT_NE(shown.find("❯ "), std::string::npos) << h << "/" << cursor << "\n" << shown;
      // The newline in the searched text requires the model id to be complete and to end its line,
      // so a cut-off second line of the cursor's row also fails.
      EXPECT_NE(shown.find("model-" + std::to_string(cursor) + "\n"), std::string::npos)
          << h << "/" << cursor << "\n"
          << shown;
    }
  }
}

// Starts each test with an open provider list of three rows. Keys go through `model::Update`
// rather than straight to the picker's handler, so the tests also cover the way the model passes
// keys on to an open picker.
class ModelPickerKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.m.pickers.modelSelector.Active = true;
    f.m.pickers.modelSelector.ProviderMode = true;
    f.m.pickers.modelSelector.Entries = {
        mpRow("Jet", "j1", "openai"), mpRow("kite", "k1", "openai"), mpRow("café", "c1", "openai")};
    // `Entries` is the unfiltered list, `Filtered` is what is shown and moved over, and
    // `Providers` is the copy that Escape restores on leaving a provider's models. All three must
    // agree at the start.
    f.m.pickers.modelSelector.Filtered = f.m.pickers.modelSelector.Entries;
    f.m.pickers.modelSelector.Providers = f.m.pickers.modelSelector.Entries;
  }
  ui::Cmd press(std::string_view name) { return f.m.Update(ui::Msg(key(name))); }
  modelSelectorState& s() { return f.m.pickers.modelSelector; }
  PickerFixture f{false};
};

// Lower-case j and k move the cursor, while the capital J is text for the search. The steps build
// on each other, so the search must be empty again before the next part begins.
TEST_F(ModelPickerKeysTest, TypingMovingAndBackspace) {
  press("j");
  press("j");
  EXPECT_EQ(s().Cursor, 2);
  EXPECT_EQ(s().Search, "") << "j and k never reach the search";
  press("pgdown");
  EXPECT_EQ(s().Cursor, 2) << "page down stays on the last row";
  // One k moves from row 2 to row 1. The first page up then reaches row 0, and the second must
  // stay there instead of going negative.
  press("k");
  press("pgup");
  press("pgup");
  EXPECT_EQ(s().Cursor, 0);

  press("J");
  EXPECT_EQ(s().Search, "J");
  EXPECT_EQ(mpNames(s().Filtered), std::vector<std::string>{"Jet"});
  press("backspace");
  press("backspace");  // on the empty search: nothing
  EXPECT_EQ(s().Search, "");
  EXPECT_EQ(s().Filtered.size(), 3u);

  // Keys without text stay out of the search; the space bar types a space.
  press("tab");
  press("left");
  press("ctrl+a");
  EXPECT_EQ(s().Search, "");
  press("space");
  EXPECT_EQ(s().Search, " ");
  press("backspace");

  press("c");
  press("a");
  press("f");
  press("é");
  EXPECT_EQ(s().Search, "café");
  press("backspace");
  // The "é" takes two bytes in UTF-8. Removing just one would leave a broken character in the
  // search, and "café" would no longer match.
  EXPECT_EQ(s().Search, "caf") << "backspace removes the whole character";
  EXPECT_EQ(mpNames(s().Filtered), std::vector<std::string>{"café"});
  EXPECT_EQ(s().Cursor, 0);
}

// Escape has two levels: from a provider's models it returns to the providers and clears the
// search, the error and the selection; from the providers it closes the picker.
TEST_F(ModelPickerKeysTest, EscapeGoesBackThenCloses) {
  s().ProviderMode = false;
  s().Selected = mpRow("Jet", "j1", "openai");
  s().Entries = {mpRow("m1", "m1", "openai")};
  s().Filtered = s().Entries;
  s().Search = "m";
  s().LoadError = "boom";
  press("esc");
  EXPECT_TRUE(s().Active);
  EXPECT_TRUE(s().ProviderMode);
  EXPECT_EQ(mpNames(s().Filtered), (std::vector<std::string>{"Jet", "kite", "café"}));
  EXPECT_EQ(s().Search, "");
  EXPECT_EQ(s().LoadError, "");
  EXPECT_EQ(s().Selected.DisplayName, "");
  press("esc");
  EXPECT_FALSE(s().Active);
  EXPECT_TRUE(s().Providers.empty());

  for (const char* k : {"ctrl+c", "alt+m"}) {
    // Closing has emptied the state, so it is filled again for each key. Otherwise the second key
    // would meet a picker that is already closed.
    SetUp();
    press(k);
    EXPECT_FALSE(s().Active) << k;
  }
}

TEST(ModelPickerInstallTest, FallbackFreeFilterAndCodexSettings) {
  PickerFixture f(false);
  // Replaces the whole picker state, so no rows, error or cursor from the previous case can
  // influence the next one.
  auto select = [&](modelSelectorEntry row) {
    f.m.pickers.modelSelector = {};
    f.m.pickers.modelSelector.Active = true;
    f.m.pickers.modelSelector.Selected = std::move(row);
  };
  modelSelectorEntry work = mpRow("work", "alpha", "pickertest");
  work.ProviderRef = "work";
  work.IsCurrent = true;
  work.Config = pickerConfig("pickertest", "alpha", "", "work");

  // An empty listing falls back to the configured model.
  select(work);
  installModelEntries(f.m.pickers.modelSelector, f.m.modelID, f.m.height, {});
  ASSERT_EQ(f.m.pickers.modelSelector.Entries.size(), 1u);
  EXPECT_EQ(f.m.pickers.modelSelector.Entries[0].ModelRef, "work::alpha");
  // The row is marked because its model id equals the model id passed in, and the selected
  // provider is the current one.
  EXPECT_TRUE(f.m.pickers.modelSelector.Entries[0].IsCurrent);

  // The router lists through its service only, and its paid row hides free models.
  modelSelectorEntry router = mpRow("openrouter", "anthropic/claude", "openai");
  router.ProviderRef = "openrouter";
  router.Config =
      pickerConfig("openai", "anthropic/claude", "https://openrouter.ai/api/v1", "openrouter");
  select(router);
  installModelEntries(f.m.pickers.modelSelector, f.m.modelID, f.m.height, {});
  // The router has a configured model, yet an empty listing gives no rows here, unlike the "work"
  // provider above.
  EXPECT_TRUE(f.m.pickers.modelSelector.Entries.empty());
  const std::vector<listedModel> listed = {
      {.ID = "free-one", .Free = true},
      {.ID = "paid-one", .Reasoning = false, .CapabilityKnown = true}};
  installModelEntries(f.m.pickers.modelSelector, f.m.modelID, f.m.height, listed);
  ASSERT_EQ(mpNames(f.m.pickers.modelSelector.Entries), std::vector<std::string>{"paid-one"});
  // `Reasoning` has three states. It holds false here because the listing says the capability is
  // known; for "free-one" below, whose capability is not known, it stays empty.
  EXPECT_EQ(f.m.pickers.modelSelector.Entries[0].Reasoning, std::optional<bool>(false));
  EXPECT_EQ(f.m.pickers.modelSelector.Entries[0].Config.DisplayName, "openrouter");

  modelSelectorEntry free = router;
  free.DisplayName = "openrouter(free)";
  free.FreeOnly = true;
  select(free);
  installModelEntries(f.m.pickers.modelSelector, f.m.modelID, f.m.height,
                      {{.ID = "free-one", .Free = true}});
  ASSERT_EQ(f.m.pickers.modelSelector.Entries.size(), 1u);
  // The reference begins with "openrouter(free)" although `ProviderRef` is still "openrouter", so
  // choosing this model later leads back to the free row's provider and not to the paid one.
  EXPECT_EQ(f.m.pickers.modelSelector.Entries[0].ModelRef, "openrouter(free)::free-one");
  EXPECT_TRUE(f.m.pickers.modelSelector.Entries[0].FreeOnly);
  EXPECT_FALSE(f.m.pickers.modelSelector.Entries[0].Reasoning.has_value());

  // A Codex model brings its own limits and default effort; the key is not carried over.
  modelSelectorEntry codex = mpRow("codex", "", "codex");
  codex.ProviderRef = "codex";
  codex.Config = pickerConfig("codex", "", "", "codex");
  codex.Config.APIKey = "secret";
  codex.Config.ExtraBody["other"] = 1;
  select(codex);
  installModelEntries(f.m.pickers.modelSelector, f.m.modelID, f.m.height,
                      {{.ID = "c1",
                        .ReasoningLevels = {"low", "high"},
                        .DefaultReasoning = "high",
                        .ContextWindow = 4000},
                       {.ID = "c2"}});
  ASSERT_EQ(f.m.pickers.modelSelector.Entries.size(), 2u);
  const provider::Config& c1 = f.m.pickers.modelSelector.Entries[0].Config;
  EXPECT_EQ(c1.ModelID, "c1");
  EXPECT_EQ(c1.APIKey, "");
  EXPECT_EQ(c1.ReasoningLevels, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(c1.ModelContextWindow, 4000);
  // The single entry is the effort made from c1's default; "other" from the selected provider is
  // not copied. c2 names no default effort, so its extra body stays empty.
  EXPECT_EQ(c1.ExtraBody.size(), 1u);
  EXPECT_EQ(c1.ExtraBody.at("reasoning"), (base::Json{{"effort", "high"}}));
  EXPECT_TRUE(f.m.pickers.modelSelector.Entries[1].Config.ExtraBody.empty());
  EXPECT_EQ(f.m.pickers.modelSelector.Selected.Config.ExtraBody.size(), 1u)
      << "the selected row keeps its own settings";
}

// Runs four listings through one state in turn: one for another provider, a failure, a success,
// and one that arrives after the user has gone back to the providers.
TEST(ModelPickerRefreshTest, StaleListingDroppedAndErrorShown) {
  PickerFixture f(false);
  modelSelectorEntry router = mpRow("openrouter", "", "openai");
  router.ProviderRef = "openrouter";
  router.Config = pickerConfig("openai", "", "https://openrouter.ai/api/v1", "openrouter");
  f.m.pickers.modelSelector.Active = true;
  f.m.pickers.modelSelector.Selected = router;
  f.m.pickers.modelSelector.Refreshing = true;

  applyModelListRefresh(f.m.pickers.modelSelector, f.m.modelID, f.m.height, "work",
                        {{.ID = "late"}}, std::nullopt);
  // The answer for "work" must not end the wait for "openrouter", so the refreshing flag stays set
  // along with the empty list.
  EXPECT_TRUE(f.m.pickers.modelSelector.Refreshing);
  EXPECT_TRUE(f.m.pickers.modelSelector.Entries.empty());
  EXPECT_NE(renderModelSelector(f.m.pickers.modelSelector, f.m.width, f.m.height, f.m.theme)
                .find("Querying openrouter models…"),
            std::string::npos);

  applyModelListRefresh(f.m.pickers.modelSelector, f.m.modelID, f.m.height, "openrouter", {},
                        base::Error("listing failed: 503"));
  EXPECT_FALSE(f.m.pickers.modelSelector.Refreshing);
  EXPECT_EQ(f.m.pickers.modelSelector.LoadError, "listing failed: 503");
  const std::string screen =
      ui::Strip(renderModelSelector(f.m.pickers.modelSelector, f.m.width, f.m.height, f.m.theme));
  EXPECT_NE(screen.find("Could not query models: listing failed: 503"), std::string::npos)
      << screen;

  applyModelListRefresh(f.m.pickers.modelSelector, f.m.modelID, f.m.height, "openrouter",
                        {{.ID = "m\x1b[2J"}}, std::nullopt);
  // A listing that succeeds clears the earlier error, so the message does not stay above valid
  // rows.
  EXPECT_EQ(f.m.pickers.modelSelector.LoadError, "");
  const std::string shown =
      ui::Strip(renderModelSelector(f.m.pickers.modelSelector, f.m.width, f.m.height, f.m.theme));
  // The order of the two steps gives this check its meaning. Had the raw escape sequence reached
  // the screen text, `ui::Strip` would have removed it; finding the visible symbol shows that the
  // drawing had already replaced it.
  EXPECT_NE(shown.find("m␛[2J"), std::string::npos) << "listed ids are shown inert:\n" << shown;

  f.m.pickers.modelSelector.ProviderMode = true;
  applyModelListRefresh(f.m.pickers.modelSelector, f.m.modelID, f.m.height, "openrouter",
                        {{.ID = "x"}, {.ID = "y"}}, std::nullopt);
  EXPECT_EQ(f.m.pickers.modelSelector.Entries.size(), 1u) << "the provider list takes no listing";
}

TEST(ModelPickerScreenTest, ProviderListLines) {
  PickerFixture f(false);
  f.m.height = 14;
  f.m.width = 40;
  (void)f.m.openModelSelector();
  const std::vector<std::string> lines = transcript::splitLines(
      ui::Strip(renderModelSelector(f.m.pickers.modelSelector, f.m.width, f.m.height, f.m.theme)));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[1], "  Select provider  (Ctrl+M)");
  EXPECT_EQ(lines[3], "  search: █");
  EXPECT_EQ(lines[5], "❯ work (current)");
  EXPECT_EQ(lines[6], "    alpha  (pickertest)");
  EXPECT_EQ(lines[7], "  openrouter(free) (free)");
  EXPECT_EQ(lines[8], "    free endpoints · queried on selection  (openai)");
  std::string sep;
  // The separator is 40 columns wide but longer in bytes, as each "─" takes three in UTF-8. It is
  // therefore built by repetition and not by a byte count.
  for (int i = 0; i < 40; ++i) sep += "─";
  EXPECT_EQ(lines[12], sep);
  // The footer counts all filtered rows, not just the two that fit on the page.
  EXPECT_TRUE(lines[13].starts_with(" " +
                                    std::to_string(f.m.pickers.modelSelector.Filtered.size()) +
                                    " providers · ↑/↓ navigate"))
      << lines[13];
}

// Goes through the picker twice with Enter: first onto a row marked as current, then onto another
// model, and compares the agent, the model and the config file afterwards.
TEST(ModelPickerSwitchTest, EnterOnModelRows) {
  PickerFixture f;
  PickerFixture::writeConfig(
      "saved_providers:\n"
      "  work:\n    type: pickertest\n    base_url: http://local.test/v1\n    model_id: alpha\n"
      "  work::beta:\n    type: pickertest\n    base_url: http://local.test/v1\n"
      "    model_id: beta\n");
  const std::string before = f.readConfig();
  (void)f.m.openModelSelector();
  ASSERT_EQ(f.m.pickers.modelSelector.Filtered[0].DisplayName, "work");
  EXPECT_FALSE(f.m.Update(ui::Msg(key("enter")))) << "saved references need no listing";
  // Only the "provider::model" entry becomes a row. The plain "work" entry describes the provider
  // itself, so its model alpha is not listed.
  EXPECT_EQ(mpNames(f.m.pickers.modelSelector.Filtered), std::vector<std::string>{"beta"});
  EXPECT_EQ(f.m.pickers.modelSelector.Filtered[0].ModelRef, "work::beta");

  // Enter on the model in use only says so.
  f.m.pickers.modelSelector.Filtered[0].IsCurrent = true;
  // The row's flag decides, not a comparison with the agent: beta was marked by hand while the
  // session still runs alpha, and the session must keep alpha.
  EXPECT_FALSE(f.m.Update(ui::Msg(key("enter"))));
  EXPECT_FALSE(f.m.pickers.modelSelector.Active);
  EXPECT_EQ(f.lastText(), "Already using beta · beta");
  EXPECT_EQ(f.session->ProviderConfig().ModelID, "alpha");

  // Another model is installed in the running agent, with the prompts' reference kept.
  (void)f.m.openModelSelector();
  (void)f.m.Update(ui::Msg(key("enter")));
  f.m.pickers.modelSelector.Filtered[0].Reasoning = false;
  f.m.pickers.modelSelector.Filtered[0].Config.ExtraBody = {
      {"reasoning", base::Json{{"effort", "high"}}}, {"reasoning_effort", "high"}, {"keep", 1}};
  // A command comes back this time, whereas Enter on the model in use returned none.
  EXPECT_TRUE(f.m.Update(ui::Msg(key("enter"))));
  EXPECT_FALSE(f.m.pickers.modelSelector.Active);
  const provider::Config installed = f.session->ProviderConfig();
  EXPECT_EQ(installed.ModelID, "beta");
  // Both forms of the effort are removed, the "reasoning" object and the "reasoning_effort" text.
  // The unrelated "keep" entry is the one left.
  EXPECT_EQ(installed.ExtraBody.size(), 1u) << "a model known not to reason drops its effort";
  // The model holds its own copy of the settings beside the session's, and the two must be equal
  // after a switch.
  EXPECT_EQ(f.m.providerConfig, installed);
  EXPECT_EQ(f.m.pickers.promptDefaultRef, "work::beta");
  EXPECT_EQ(f.m.pickers.promptModelReasoning, std::optional<bool>(false));
  EXPECT_EQ(f.readConfig(), before) << "a switch writes nothing";
}

// A switch that fails or is refused must leave everything as it was: the session's model, the
// model's own config and the prompts' reference.
TEST(ModelPickerSwitchTest, ProviderCreationFailureAndBusyRefusal) {
  PickerFixture f;
  EXPECT_FALSE(f.m.switchToResolvedModel("bad::m", std::nullopt, pickerConfig("pickerfail", "m")));
  ASSERT_FALSE(f.m.items.empty());
  EXPECT_EQ(f.m.items.back().Kind, itemError);
  EXPECT_TRUE(f.lastText().starts_with("Error creating provider: ")) << f.lastText();
  EXPECT_EQ(f.session->ProviderConfig().ModelID, "alpha");
  EXPECT_EQ(f.m.providerConfig.Type, "pickertest");
  EXPECT_TRUE(f.m.pickers.promptDefaultRef.empty());

  // The refusal depends on `busy` alone, so no agent run has to be started here.
  f.m.busy = true;
  EXPECT_FALSE(f.m.switchToModel("gamma"));
  EXPECT_EQ(f.lastText(), "Cannot switch model while the agent is running.");
  EXPECT_EQ(f.session->ProviderConfig().ModelID, "alpha");
}

TEST(ModelPickerListingTest, BackgroundListingAnswersForItsRow) {
  // The program registers the adapters' listings at start.
  provider::openai::Register();
  testsupport::HttpServer server;
  server.Start();
  server.Enqueue(
      "GET", "/v1/models",
      testsupport::ScriptedResponse::Json(
          200, R"({"data":[{"id":"zeta"},{"id":"eta","supported_parameters":["reasoning"]}]})"));
  server.Enqueue("GET", "/bad/v1/models", testsupport::ScriptedResponse::Json(500, "{}"));
  modelSelectorEntry row = mpRow("local", "", "openai");
  // The base URL is the server's root; the adapter adds "/v1/models" itself, which is why the
  // responses above are queued under that path.
  row.Config = pickerConfig("openai", "", server.Url());
  ui::Cmd cmd = modelListingCmd(row);
  row.Config.BaseURL = server.Url("/bad");  // the command listed its own copy
  const ui::Msg msg = cmd();
  const auto* got = msg.As<modelListRefreshedMsg>();
  ASSERT_NE(got, nullptr);
  // `mpRow` leaves the provider reference empty, so the answer is named after the row's display
  // name. The picker needs this name to tell whether the answer belongs to the row still on
  // screen.
  EXPECT_EQ(got->providerRef, "local");
  ASSERT_FALSE(got->err.has_value()) << got->err->Text();
  ASSERT_EQ(got->models.size(), 2u);
  // The server sent zeta first, so the listing is sorted by id before it is returned.
  EXPECT_EQ(got->models[0].ID, "eta");
  EXPECT_TRUE(got->models[0].Reasoning);
  EXPECT_TRUE(got->models[0].CapabilityKnown);

  const ui::Msg failed = modelListingCmd(row)();
  ASSERT_NE(failed.As<modelListRefreshedMsg>(), nullptr);
  // The row's URL now leads to the 500 response. A failure arrives in the same message type with
  // `err` set, so the receiver has one path for both results.
  EXPECT_TRUE(failed.As<modelListRefreshedMsg>()->err.has_value());
  server.Stop();
}

}  // namespace
}  // namespace lumect::tui
