/*
 * Checks palettes and themes against fixed expected values: rendered styles, file lookup order,
 * colour arithmetic, animation and name parsing. The file cases first build a PaletteDirs, which
 * redirects the working folder and the environment, then write JSON there and load it through
 * DefaultPalette, PresetPalette or PaletteFromConfig. The working folder, the environment, the
 * project trust check and the active syntax theme belong to the whole process, so scoped helpers
 * undo the first three and must be declared before the calls that depend on them. The arithmetic
 * and animation cases build their palettes in memory and touch no files.
 */
#include "tui/theme/theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "tests/support/scoped_env.h"

namespace lumect::tui::theme {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// A temporary folder that is also the working folder and the configuration root while it lives,
// so no palette file of the machine is found.
class PaletteDirs {
 public:
  // Members are initialised in declaration order, so root_ has to stay declared before the three
  // variables, two of which build their value from it.
  PaletteDirs()
      : root_(makeRoot()),
        xdg_("XDG_CONFIG_HOME", (root_ / "xdg").string()),
        home_("HOME", (root_ / "home").string()),
        env_("LUMECT_PALETTES_FILE", nullptr) {
    // The old folder must be read before the change two lines below, or the destructor would
    // return to the temporary one.
    old_ = fs::current_path();
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
  }
  ~PaletteDirs() {
    // Leaves the tree before deleting it, so the process does not remain in a removed folder. This
    // body runs before the members are destroyed, so the environment still points into the tree
    // while it goes.
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  PaletteDirs(const PaletteDirs&) = delete;
  PaletteDirs& operator=(const PaletteDirs&) = delete;

  fs::path ConfigFile() const { return root_ / "xdg" / "lumect" / "palettes.json"; }
  fs::path ProjectFile() const { return root_ / "work" / ".lumect" / "palettes.json"; }
  fs::path Path(const char* name) const { return root_ / name; }
  void Write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    // ASSERT_TRUE returns from Write only. A failed write marks the test as failed, but the
    // calling test goes on with its next line.
    ASSERT_TRUE(base::WriteFile(p.string(), text).has_value());
  }

 private:
  static fs::path makeRoot() {
    std::string tmpl = (fs::temp_directory_path() / "palettes-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer itself, hence the writable data() of a
    // local string and not a literal.
    return fs::path(::mkdtemp(tmpl.data()));
  }
  fs::path root_;
  ScopedEnv xdg_, home_, env_;
  fs::path old_;
};

// Writes the escape character and the line break as visible two-character sequences, so that each
// style stays on one readable line of the golden file. Other control characters pass through
// unchanged.
std::string Escaped(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Every style of both themes, rendered on one letter in true colour.
TEST(ThemeTest, StylesOfBothThemesMatchTheGolden) {
  std::string got;
  for (const bool dark : {true, false}) {
    const Theme t = dark ? DarkTheme(BuiltinPalette()) : LightTheme(BuiltinPalette());
    // Pointers into the t of this round, so the table must not outlive the loop body. A style
    // added to Theme is not compared until it is listed here too.
    const std::pair<const char*, const ui::Style*> styles[] = {
        {"UserPrefix", &t.UserPrefix},
        {"UserBlock", &t.UserBlock},
        {"AssistantPrefix", &t.AssistantPrefix},
        {"AssistantDot", &t.AssistantDot},
        {"SystemPrefix", &t.SystemPrefix},
        {"ToolPrefix", &t.ToolPrefix},
        {"ThinkingPrefix", &t.ThinkingPrefix},
        {"UserMessage", &t.UserMessage},
        {"AssistantMessage", &t.AssistantMessage},
        {"SystemMessage", &t.SystemMessage},
        {"ThinkingMessage", &t.ThinkingMessage},
        {"ToolName", &t.ToolName},
        {"ToolResult", &t.ToolResult},
        {"ErrorMessage", &t.ErrorMessage},
        {"ToolDone", &t.ToolDone},
        {"ToolError", &t.ToolError},
        {"ToolPending", &t.ToolPending},
        {"ToolTitle", &t.ToolTitle},
        {"ToolCommand", &t.ToolCommand},
        {"ToolErrorOutput", &t.ToolErrorOutput},
        {"ToolConnector", &t.ToolConnector},
        {"StatusBar", &t.StatusBar},
        {"StatusText", &t.StatusText},
        {"Border", &t.Border},
        {"Prompt", &t.Prompt},
        {"Cursor", &t.Cursor},
        {"Spinner", &t.Spinner},
        {"Dim", &t.Dim},
        {"Bold", &t.Bold},
        {"ApprovalBox", &t.ApprovalBox},
        {"ApprovalYes", &t.ApprovalYes},
        {"ApprovalNo", &t.ApprovalNo},
    };
    for (const auto& [name, style] : styles) {
      // The colour profile is passed explicitly, so the result does not depend on the terminal the
      // tests run in.
      got += fmt::format("{} {} {}\n", dark ? "dark" : "light", name,
                         Escaped(style->Render("x", ui::ColorProfile::TrueColor)));
    }
  }
  const std::string path = std::string(LUMECT_TESTDATA) + "/styles.golden";
  // Setting the variable, even to an empty value, rewrites the golden file before it is read
  // below. The comparison in that run is therefore against the text just written, and the changed
  // file has to be checked by eye.
  if (std::getenv("LUMECT_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(path, got).has_value());
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want.has_value()) << path;
  EXPECT_EQ(got, *want);
}

TEST(ThemeTest, PaletteFilesAreSearchedInOrderAndReadOnEveryCall) {
  PaletteDirs dirs;
  // No file anywhere: the built-in palette.
  EXPECT_EQ(DefaultPalette(), BuiltinPalette());
  // The expected greys fit a primary of #B0B0B0, which is 176 per channel. Dark: 0.08 * 176 + 0.92
  // * 32 = 43.52, rounded to 44 or 2c. Light: 0.03 * 176 + 0.97 * 250 = 247.78, rounded to 248 or
  // f8.
  EXPECT_EQ(DarkTheme(DefaultPalette()).UserBlock.GetBackground(), "#2c2c2c");
  EXPECT_EQ(LightTheme(DefaultPalette()).UserBlock.GetBackground(), "#f8f8f8");

  // The variable names a broken file: the configuration folder's file is read instead, with
  // keys inside a palette matched in any case and preset names exactly.
  dirs.Write(dirs.Path("broken.json"), R"({"ocean": {"colors": )");
  ScopedEnv env("LUMECT_PALETTES_FILE", dirs.Path("broken.json").string());
  dirs.Write(dirs.ConfigFile(),
             R"({"ocean": {"Colors": {"PRIMARY": "#112233", "secondary": "#445566"},
                 "Action_Verb": "Sailing", "syntax_theme": "dracula", "unknown": 1},
                 "default": {"colors": {"primary": "#010101"}}})");
  const ColorPalette ocean = PresetPalette("ocean");
  EXPECT_EQ(ocean.Colors.Primary, "#112233");
  EXPECT_EQ(ocean.Colors.Secondary, "#445566");
  EXPECT_EQ(ocean.Streaming(), "Sailing");
  // The preset names no done verb, so Done() supplies its own word instead of an empty one.
  EXPECT_EQ(ocean.Done(), "Cooked");
  EXPECT_EQ(ocean.SyntaxTheme, "dracula");
  // The misspelt name matches no preset and falls back to the file's "default" entry, whose
  // primary is #010101.
  EXPECT_EQ(PresetPalette("Ocean").Colors.Primary, "#010101") << "names are exact";
  EXPECT_EQ(DefaultPalette().Colors.Primary, "#010101");

  // Read again on every call.
  dirs.Write(dirs.ConfigFile(), R"({"ocean": {"colors": {"primary": "#999999"}}})");
  EXPECT_EQ(PresetPalette("ocean").Colors.Primary, "#999999");
  // The rewritten file has no "default" entry any more, so an unknown name now falls through to
  // the built-in palette.
  EXPECT_EQ(PresetPalette("gone"), BuiltinPalette());

  // The first file that parses is the whole set: nothing is merged from later ones.
  dirs.Write(dirs.Path("first.json"), R"({"only": {"colors": {"primary": "#000001"}}})");
  ScopedEnv first("LUMECT_PALETTES_FILE", dirs.Path("first.json").string());
  EXPECT_EQ(PresetPalette("only").Colors.Primary, "#000001");
  // "ocean" still stands in the configuration folder's file, but first.json was readable and ended
  // the search.
  EXPECT_EQ(PresetPalette("ocean"), BuiltinPalette());

  // A value of the wrong type makes a file unreadable as palettes; so does a JSON list.
  dirs.Write(dirs.Path("first.json"), R"({"only": {"colors": {"primary": 5}}})");
  // One bad value rejects the whole file, not just its preset. The search moves on to the
  // configuration folder's file, where "ocean" has the primary #999999.
  EXPECT_EQ(PresetPalette("ocean").Colors.Primary, "#999999");
  dirs.Write(dirs.Path("first.json"), "[]");
  EXPECT_EQ(PresetPalette("ocean").Colors.Primary, "#999999");
}

// A cloned project's palette file is read last, and its verbs never reach the terminal as
// control sequences.
// Trusts every folder while it lives.
struct TrustAll {
  TrustAll() {
    SetProjectTrustCheck([](const std::string&) { return true; });
  }
  // The check is global, so it is cleared here. Otherwise a later test in the same process would
  // start with project files being read, and the "no trust check" case below would depend on test
  // order.
  ~TrustAll() { SetProjectTrustCheck(nullptr); }
};

// A project palette file is a project setting: read only in a trusted folder, and a colour the
// styling layer cannot read is dropped.
TEST(ThemeTest, ProjectPaletteFollowsTheTrustRuleAndDropsNonColours) {
  PaletteDirs dirs;
  dirs.Write(dirs.ProjectFile(),
             R"({"default": {"colors": {"primary": "#zzzzzz", "secondary": "#abcdef",
                 "accent1": "\u001b]0;x\u0007", "accent2": "203"}}})");
  // Has to run before any check is installed, since it covers the state in which none has been
  // set.
  EXPECT_EQ(DefaultPalette(), BuiltinPalette()) << "no trust check: not read";
  SetProjectTrustCheck([](const std::string&) { return false; });
  EXPECT_EQ(DefaultPalette(), BuiltinPalette()) << "untrusted: not read";
  // Replaces the refusing check set above, and its destructor clears the check at the end of the
  // test.
  TrustAll trust;
  const ColorPalette p = DefaultPalette();
  // A dropped colour becomes empty in the palette and the rest of the file stays in use. "203"
  // survives because a 256-colour index is a readable colour. Primary() then gives its grey in
  // place of the empty field.
  EXPECT_EQ(p.Colors.Primary, "");
  EXPECT_EQ(p.Colors.Secondary, "#abcdef");
  EXPECT_EQ(p.Colors.Accent1, "");
  EXPECT_EQ(p.Colors.Accent2, "203");
  EXPECT_EQ(p.Primary(), "#B0B0B0");
}

TEST(ThemeTest, ProjectPaletteVerbsAreMadeSafe) {
  PaletteDirs dirs;
  TrustAll trust;
  dirs.Write(dirs.ProjectFile(),
             "{\"default\": {\"colors\": {\"primary\": \"#123456\"},"
             " \"action_verb\": \"\\u001b]0;owned\\u0007Working\","
             " \"done_verb\": \"\\u001b[2J\\u001b[32mDone\"}}");
  const ColorPalette p = DefaultPalette();
  EXPECT_EQ(p.Colors.Primary, "#123456");
  EXPECT_EQ(p.ActionVerb, "\x1b]0;owned\x07Working") << "the palette itself is kept as given";
  // Looks for the title sequence, the clear-screen sequence and the bell. The colour sequence in
  // the done verb is not checked, so the test makes no statement on whether colours survive.
  for (const std::string& shown : {p.Streaming(), p.Done()}) {
    EXPECT_EQ(shown.find("\x1b]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
  }
  EXPECT_NE(p.Streaming().find("Working"), std::string::npos);
}

TEST(ThemeTest, ColourArithmetic) {
  ColorPalette def = BuiltinPalette();
  EXPECT_EQ(def.UserBlockBG(true), "#2c2c2c");
  EXPECT_EQ(def.UserBlockBG(false), "#f8f8f8");
  ColorPalette indexed;
  indexed.Colors.Primary = "33";  // a 256-colour index counts as black
  // With black as the primary only the base remains: 0.92 * 32 = 29.44, rounded to 29 or 1d. The
  // next check shows that the index itself is still used as the foreground colour.
  EXPECT_EQ(indexed.UserBlockBG(true), "#1d1d1d");
  EXPECT_EQ(DarkTheme(indexed).UserPrefix.GetForeground(), "33");

  EXPECT_EQ(hexToRGB("#0a0B0c"), (RGB{10, 11, 12}));
  EXPECT_EQ(hexToRGB("ff0000"), (RGB{255, 0, 0}));
  // Each pair is read by itself: "zz" gives 0, "10" gives 16 and "00" gives 0. The short form
  // below does not have six digits and is black as a whole.
  EXPECT_EQ(hexToRGB("#zz1000"), (RGB{0, 16, 0}));
  EXPECT_EQ(hexToRGB("#fff"), (RGB{}));

  ColorPalette none;
  EXPECT_EQ(none.Primary(), "#B0B0B0");
  EXPECT_EQ(none.Secondary(), "#B0B0B0");
  ColorPalette onlyPrimary;
  onlyPrimary.Colors.Primary = "#102030";
  // An unset secondary takes the primary first; the grey above appears only when both are unset.
  EXPECT_EQ(onlyPrimary.Secondary(), "#102030");
}

TEST(ThemeTest, AnimatedColoursAtFixedTimes) {
  using std::chrono::milliseconds;
  const auto at = [](int64_t ms) {
    return std::chrono::system_clock::time_point(milliseconds(ms));
  };
  const auto period = std::chrono::seconds(1);
  // Far from the epoch, so the period's start is a whole multiple.
  const int64_t base = 1'700'000'000'000;

  ColorPalette single;
  single.Colors.Primary = "#123456";
  // A gradient of one entry has nothing to blend with, so the colour must hold at any phase.
  for (int64_t t : {0, 250, 500, 999}) {
    EXPECT_EQ(single.AnimatedColor(at(base + t), period), "#123456") << t;
  }

  ColorPalette two;
  two.Colors = PaletteColors{"#000000", "#ffffff", "", ""};
  EXPECT_EQ(two.AnimatedColor(at(base), period), "#000000");
  // A quarter of the period is half of the outward sweep: midway between 0 and 255 is 127.5,
  // rounded to 128 or 80. At 500 ms the far end is reached, and at 1000 ms the sweep is back at
  // its start.
  EXPECT_EQ(two.AnimatedColor(at(base + 250), period), "#808080");
  EXPECT_EQ(two.AnimatedColor(at(base + 500), period), "#ffffff");
  EXPECT_EQ(two.AnimatedColor(at(base + 1000), period), "#000000");

  ColorPalette four;
  four.Colors = PaletteColors{"#000000", "#ff0000", "#00ff00", "#0000ff"};
  EXPECT_EQ(four.AnimatedColor(at(base + 500), period), "#0000ff") << "the far end of the sweep";
  const auto pulse = std::chrono::seconds(2);
  EXPECT_EQ(four.AnimatedColorBetween(at(base), pulse, 1, 2), "#ff0000");
  // Half of the two-second pulse has passed, so the target entry shows at full strength.
  EXPECT_EQ(four.AnimatedColorBetween(at(base + 1000), pulse, 1, 2), "#00ff00");
  EXPECT_EQ(four.AnimatedColorBetween(at(base + 1000), pulse, 1, 4), "#000000")
      << "an entry past the gradient gives the primary";
  // A negative entry also gives the primary, seen here at phase 0, where the pulse shows its
  // starting entry.
  EXPECT_EQ(two.AnimatedColorBetween(at(base), pulse, -1, 1), "#000000");
}

TEST(ThemeTest, ResolveAndSyntaxThemeNames) {
  PaletteColors c{"#111111", "#222222", "#333333", ""};
  EXPECT_EQ(c.Resolve("Accent1").value(), "#333333");
  // Role names ignore case but are not trimmed, so the leading space makes the name unknown. An
  // unset role is a separate error, and both messages quote the name as it was passed in.
  auto unknown = c.Resolve(" primary");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown palette color \" primary\"");
  auto unset = c.Resolve("ACCENT2");
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Text(), "palette color \"ACCENT2\" is not set");
  ColorPalette p;
  p.Colors = c;
  EXPECT_EQ(p.ResolveMarkdownCode().value(), "");
  p.MarkdownCode = "secondary";
  EXPECT_EQ(p.ResolveMarkdownCode().value(), "#222222");
  EXPECT_EQ(c.Gradient(), (std::vector<std::string>{"#111111", "#222222", "#333333"}));
  // The gradient keeps the primary even when empty, so it has at least one entry and an animation
  // can index entry 0.
  EXPECT_EQ(PaletteColors{}.Gradient(), (std::vector<std::string>{""}));

  const std::pair<const char*, SyntaxTheme> names[] = {
      {"  Solarized", SyntaxTheme::Solarized}, {"", SyntaxTheme::Monokai},
      {"Dracula ", SyntaxTheme::Dracula},      {"breakers", SyntaxTheme::Breakers},
      {"nord", SyntaxTheme::Monokai},
  };
  // Unlike role names, syntax theme names are trimmed as well as matched in any case. An empty or
  // unknown name gives Monokai, not an error.
  for (const auto& [name, want] : names) EXPECT_EQ(ParseSyntaxTheme(name), want) << name;
  EXPECT_EQ(String(static_cast<SyntaxTheme>(7)), "mariana");
  EXPECT_EQ(String(SyntaxTheme::Catppuccin), "catppuccin");

  p.SyntaxTheme = "Dracula ";
  const Theme t = LightTheme(p);
  EXPECT_EQ(t.SyntaxTheme, SyntaxTheme::Dracula);
  EXPECT_EQ(activeSyntaxTheme(), SyntaxTheme::Dracula);
  EXPECT_EQ(t.Palette.SyntaxTheme, "Dracula ") << "the palette is kept as given";
  // Called only for its side effect: building a theme replaces the active syntax theme, so the
  // theme built last decides it.
  DarkTheme(BuiltinPalette());
  EXPECT_EQ(activeSyntaxTheme(), SyntaxTheme::Monokai);
}

TEST(ThemeTest, PaletteFromTheConfiguration) {
  PaletteDirs dirs;
  dirs.Write(dirs.ConfigFile(),
             R"({"ocean": {"colors": {"primary": "#112233", "secondary": "#445566"},
                 "done_verb": "Docked"}})");
  config::PaletteConfig cfg;
  EXPECT_FALSE(PaletteFromConfig(cfg).has_value()) << "nothing set keeps the default theme";
  cfg.ActionVerb = "Brewing";
  EXPECT_FALSE(PaletteFromConfig(cfg).has_value()) << "a verb alone is not a palette";

  cfg.Preset = "ocean";
  cfg.Colors.Secondary = "#abcdef";
  // cfg still carries the verb set above. Its set fields win over the preset, while the primary
  // and the done verb, left unset, come from "ocean".
  auto over = PaletteFromConfig(cfg);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->Colors.Primary, "#112233");
  EXPECT_EQ(over->Colors.Secondary, "#abcdef");
  EXPECT_EQ(over->ActionVerb, "Brewing");
  EXPECT_EQ(over->DoneVerb, "Docked");

  config::PaletteConfig own;
  own.SyntaxTheme = "github";
  // Without a preset name the palette file is not mixed in, although it exists: the set fields
  // alone make the palette, and the accessors supply the fallbacks.
  auto plain = PaletteFromConfig(own);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Colors.Primary, "") << "unset fields stay empty";
  EXPECT_EQ(plain->Primary(), "#B0B0B0");
  EXPECT_EQ(plain->SyntaxTheme, "github");
}

}  // namespace
}  // namespace lumect::tui::theme
