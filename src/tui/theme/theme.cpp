/*
 * Finds a colour palette and turns it into the styles the interface draws with. Palette files are
 * tried in a fixed order and the first usable one supplies all presets; settings may then override
 * single fields. buildTheme combines the palette with a dark or light background and also sets the
 * process-wide syntax theme. Animated colours are computed from the time passed in, so they keep
 * no state. The project trust check is shared under a mutex and must be installed before a
 * project's palette file can be considered.
 */
#include "tui/theme/theme.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/paths.h"
#include "ui/background.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui::theme {
namespace {

// Indexed by the SyntaxTheme value, so the order must match the enumerators; ParseSyntaxTheme and
// String both rely on it.
constexpr std::string_view kThemeNames[] = {"monokai",    "dracula", "github",  "solarized",
                                            "catppuccin", "mariana", "breakers"};
std::atomic<SyntaxTheme> active{SyntaxTheme::Monokai};

// A palette file is a small document; anything larger, or not a regular file, is not one.
constexpr size_t kMaxPaletteFile = 1 << 20;

int clampChannel(double v) {
  return std::clamp(static_cast<int>(std::round(v)), 0, 255);
}

std::string hexOf(int r, int g, int b) {
  return fmt::format("#{:02x}{:02x}{:02x}", r, g, b);
}

// (t mod P) / P with t and P in whole milliseconds.
double phaseOf(std::chrono::system_clock::time_point t, std::chrono::nanoseconds period) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A period under one millisecond would divide down to 0, so at least 1 is used to keep the
  // modulo defined.
  const int64_t p = std::max<int64_t>(1, period.count() / 1000000);
  // The second modulo keeps times before the epoch in range: with p = 1000, ms = -1 becomes 999
  // and the phase 0.999. The result is at least 0 and below 1.
  return static_cast<double>(((ms % p) + p) % p) / static_cast<double>(p);
}

// Mixes each channel separately; f = 0 gives from and f = 1 gives to. Black to white at 0.5 is
// 127.5 per channel, which rounds to 128: "#808080".
std::string blend(std::string_view from, std::string_view to, double f) {
  const RGB a = hexToRGB(from), b = hexToRGB(to);
  return hexOf(clampChannel(a.r + f * (b.r - a.r)), clampChannel(a.g + f * (b.g - a.g)),
               clampChannel(a.b + f * (b.b - a.b)));
}

// "b0" is 11 * 16 + 0 = 176. One character that is not a hex digit makes the whole pair 0.
int hexPair(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return 0;
    }
    v = v * 16 + d;
  }
  return v;
}

Theme buildTheme(const ColorPalette& p, bool dark) {
  Theme t;
  t.Dark = dark;
  t.Palette = p;
  t.SyntaxTheme = ParseSyntaxTheme(p.SyntaxTheme);
  // A process-wide effect: building a theme only to look at it also changes how code is coloured.
  setActiveSyntaxTheme(t.SyntaxTheme);
  const std::string primary = p.Primary();
  const std::string secondary = p.Secondary();
  // Prefix, block and message of the user share this one background, so the block shows no seams.
  const std::string userBG = p.UserBlockBG(dark);
  // The 256-colour numbers of each role for a dark and a light background.
  auto c = [dark](const char* d, const char* l) { return std::string(dark ? d : l); };
  using S = ui::Style;
  t.UserPrefix = S().Foreground(primary).Background(userBG);
  t.UserBlock = S().Background(userBG);
  t.AssistantPrefix = S().Foreground(secondary).Bold();
  t.AssistantDot = S().Foreground(c("245", "249"));
  t.SystemPrefix = S().Foreground(c("241", "244")).Bold();
  t.ToolPrefix = S().Foreground(secondary).Bold();
  t.ThinkingPrefix = S().Foreground(c("241", "244")).Italic();
  t.UserMessage = S().Foreground(c("15", "0")).Background(userBG);
  t.AssistantMessage = S().Foreground(c("15", "0"));
  t.SystemMessage = S().Foreground(c("241", "244"));
  t.ThinkingMessage = S().Foreground(c("241", "244")).Italic();
  t.ToolName = S().Foreground(secondary);
  t.ToolResult = S().Foreground(c("243", "242"));
  t.ErrorMessage = S().Foreground("196").Bold();
  t.ToolDone = S().Foreground(c("#5EC66A", "#2E8B3E"));
  t.ToolError = S().Foreground(c("#D06060", "#B84848"));
  t.ToolPending = S().Foreground(c("241", "244"));
  t.ToolTitle = S().Bold();
  t.ToolCommand = S().Foreground(c("250", "242"));
  t.ToolErrorOutput = S().Foreground(c("#D06060", "#B84848"));
  t.ToolConnector = S().Foreground(c("238", "250"));
  t.StatusBar = S().Foreground(c("250", "240")).Background(c("236", "254"));
  t.StatusText = S().Foreground(c("250", "240"));
  t.Border = S().Foreground(primary);
  t.Prompt = S().Foreground(primary).Bold();
  t.Cursor = S().Foreground(primary);
  t.Spinner = S().Foreground(primary);
  t.Dim = S().Foreground(c("241", "244"));
  t.Bold = S().Bold();
  t.ApprovalBox = S().SetBorder(ui::RoundedBorder()).BorderForeground(primary).Padding(0, 1);
  t.ApprovalYes = S().Foreground(c("10", "2")).Bold();
  t.ApprovalNo = S().Foreground(c("196", "1")).Bold();
  return t;
}

}  // namespace

SyntaxTheme ParseSyntaxTheme(std::string_view name) {
  const std::string key = base::AsciiLower(base::TrimSpace(name));
  for (size_t i = 0; i < std::size(kThemeNames); ++i) {
    if (kThemeNames[i] == key) return static_cast<SyntaxTheme>(i);
  }
  return SyntaxTheme::Monokai;
}

std::string String(SyntaxTheme t) {
  const int i = static_cast<int>(t);
  if (i < 0 || i >= static_cast<int>(std::size(kThemeNames))) return "mariana";
  return std::string(kThemeNames[i]);
}

SyntaxTheme activeSyntaxTheme() {
  // Relaxed order is enough, since the value stands alone and announces no other data.
  return active.load(std::memory_order_relaxed);
}
void setActiveSyntaxTheme(SyntaxTheme t) {
  active.store(t, std::memory_order_relaxed);
}

// JSON forms. Decoding matches keys exactly, then without regard to case.
void to_json(base::Json& j, const PaletteColors& c) {
  base::Put(j, "primary", c.Primary);
  base::Put(j, "secondary", c.Secondary);
  base::PutOmitEmpty(j, "accent1", c.Accent1);
  base::PutOmitEmpty(j, "accent2", c.Accent2);
}
base::Status from_json(const base::Json& j, PaletteColors& c) {
  base::Decoder d(j);
  d.Get("primary", c.Primary)
      .Get("secondary", c.Secondary)
      .Get("accent1", c.Accent1)
      .Get("accent2", c.Accent2);
  return d.Finish();
}
void to_json(base::Json& j, const ColorPalette& p) {
  base::Put(j, "colors", p.Colors);
  base::PutOmitEmpty(j, "action_verb", p.ActionVerb);
  base::PutOmitEmpty(j, "done_verb", p.DoneVerb);
  base::PutOmitEmpty(j, "markdown_code", p.MarkdownCode);
  base::PutOmitEmpty(j, "syntax_theme", p.SyntaxTheme);
}
base::Status from_json(const base::Json& j, ColorPalette& p) {
  base::Decoder d(j);
  d.Get("colors", p.Colors)
      .Get("action_verb", p.ActionVerb)
      .Get("done_verb", p.DoneVerb)
      .Get("markdown_code", p.MarkdownCode)
      .Get("syntax_theme", p.SyntaxTheme);
  return d.Finish();
}

// The primary colour goes in even when empty, so the list is never empty. Unset colours leave no
// gap: with only primary and accent2 set, accent2 has index 1.
std::vector<std::string> PaletteColors::Gradient() const {
  std::vector<std::string> out{Primary};
  for (const auto* c : {&Secondary, &Accent1, &Accent2}) {
    if (!c->empty()) out.push_back(*c);
  }
  return out;
}

// Letter case is ignored, but blanks are not trimmed. Returns the stored colour without the grey
// fallback of ColorPalette::Primary, so an unset primary is an error here.
base::Result<std::string> PaletteColors::Resolve(std::string_view name) const {
  const std::string key = base::AsciiLower(name);
  const std::string* c = nullptr;
  if (key == "primary") {
    c = &Primary;
  } else if (key == "secondary") {
    c = &Secondary;
  } else if (key == "accent1") {
    c = &Accent1;
  } else if (key == "accent2") {
    c = &Accent2;
  } else {
    return base::Failf("unknown palette color {}", base::Quote(name));
  }
  if (c->empty()) return base::Failf("palette color {} is not set", base::Quote(name));
  return *c;
}

std::string ColorPalette::Primary() const {
  return Colors.Primary.empty() ? "#B0B0B0" : Colors.Primary;
}
std::string ColorPalette::Secondary() const {
  // Falls back through Primary(), so a palette without colours still gets the default grey.
  if (!Colors.Secondary.empty()) return Colors.Secondary;
  return Primary();
}
std::string ColorPalette::Streaming() const {
  // loadPresets checks the four colours but not the words, so draw the verbs through Streaming and
  // Done rather than from the fields.
  return ActionVerb.empty() ? "Cooking" : ui::Sanitize(ActionVerb);
}
std::string ColorPalette::Done() const {
  return DoneVerb.empty() ? "Cooked" : ui::Sanitize(DoneVerb);
}

base::Result<std::string> ColorPalette::ResolveMarkdownCode() const {
  // An empty success means no colour was chosen; an error means the chosen name is unknown or its
  // colour unset.
  if (MarkdownCode.empty()) return std::string();
  return Colors.Resolve(MarkdownCode);
}

std::string ColorPalette::UserBlockBG(bool dark) const {
  const RGB c = hexToRGB(Primary());
  // Squeezes each channel into a narrow band that keeps a hint of the primary colour: 29 to 50 on
  // dark, 243 to 250 on light. The default grey, 176 per channel, gives 43.52, so "#2c2c2c", on
  // dark and 247.78, so "#f8f8f8", on light.
  auto ch = [dark](int v) { return clampChannel(dark ? 0.08 * v + 29.44 : 0.03 * v + 242.5); };
  return hexOf(ch(c.r), ch(c.g), ch(c.b));
}

std::string ColorPalette::AnimatedColor(std::chrono::system_clock::time_point t,
                                        std::chrono::nanoseconds period) const {
  const auto list = Colors.Gradient();
  const int n = static_cast<int>(list.size());
  if (n < 2) return Primary();
  // Runs through the gradient and back once per period. With four colours, phase 0.25 gives x =
  // 0.5 and pos = 1.5, halfway between the second and third; phase 0.75 folds back to the same
  // point.
  double x = 2 * phaseOf(t, period);
  if (x > 1) x = 2 - x;
  const double pos = x * (n - 1);
  // At the turning point pos equals n - 1. The cap keeps i + 1 inside the list, and the factor of
  // 1 then gives the last colour.
  const int i = std::min(static_cast<int>(std::floor(pos)), n - 2);
  return blend(list[static_cast<size_t>(i)], list[static_cast<size_t>(i) + 1], pos - i);
}

std::string ColorPalette::AnimatedColorBetween(std::chrono::system_clock::time_point t,
                                               std::chrono::nanoseconds period, int from,
                                               int to) const {
  const auto list = Colors.Gradient();
  const int n = static_cast<int>(list.size());
  // The indices count the entries of Gradient(), which skips unset colours, so an index valid for
  // one palette may be out of range for another.
  if (from < 0 || to < 0 || from >= n || to >= n) return Primary();
  // A cosine eases at both ends: the factor is 0 at phase 0, 0.5 at 0.25, 1 at 0.5, and falls back
  // to 0 by the end of the period.
  const double f = (1 - std::cos(2 * std::numbers::pi * phaseOf(t, period))) / 2;
  return blend(list[static_cast<size_t>(from)], list[static_cast<size_t>(to)], f);
}

RGB hexToRGB(std::string_view color) {
  if (!color.empty() && color.front() == '#') color.remove_prefix(1);
  if (color.size() != 6) return {};
  // Each pair is read on its own, so "#zz8040" keeps green 128 and blue 64 and only red becomes 0.
  return RGB{hexPair(color.substr(0, 2)), hexPair(color.substr(2, 2)), hexPair(color.substr(4, 2))};
}

// The last resort when no palette file supplies one. The syntax theme stays empty, which
// ParseSyntaxTheme reads as monokai.
ColorPalette BuiltinPalette() {
  ColorPalette p;
  p.Colors = PaletteColors{"#B0B0B0", "#909090", "#707070", "#585858"};
  p.ActionVerb = "Cooking";
  p.DoneVerb = "Cooked";
  return p;
}

namespace {

std::mutex trustMu;
std::function<bool(const std::string&)>& projectTrustCheck() {
  // Created on first use and never freed, so it is usable during static initialisation and at
  // exit. Callers must hold trustMu.
  static auto* check = new std::function<bool(const std::string&)>();
  return *check;
}

// A palette colour the styling layer can draw ("#RRGGBB", "#RGB" or a 256-colour index); the
// rest is dropped, never written to the terminal.
void dropUnreadableColor(std::string& c) {
  if (c.empty() || ui::ParseHexColor(c)) return;
  // The order of the tests matters: at most three characters, all digits, means std::stoi can
  // neither throw nor overflow. "255" is kept, "256" is cleared.
  if (c.size() <= 3 && c.find_first_not_of("0123456789") == std::string::npos &&
      std::stoi(c) < 256) {
    return;
  }
  c.clear();
}

}  // namespace

// Until a check is installed, or after an empty one is passed, the project's palette file is left
// out of the search.
void SetProjectTrustCheck(std::function<bool(const std::string& dir)> check) {
  std::lock_guard lock(trustMu);
  projectTrustCheck() = std::move(check);
}

// Most preferred path first. The environment variable adds a path in front and does not replace
// the others; set but empty, it counts as unset.
std::vector<std::string> palettePresetPaths() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("LUMECT_PALETTES_FILE"); env != nullptr && *env != '\0') {
    out.emplace_back(env);
  }
  out.push_back(base::Join(config::ConfigDir(), "palettes.json"));
  char buf[4096];
  // When the working directory cannot be determined, or its path does not fit the buffer, the
  // project's file is skipped.
  if (::getcwd(buf, sizeof buf) != nullptr) {
    // Copied under the lock but called after its release, so a slow check blocks nobody and one
    // that calls SetProjectTrustCheck does not deadlock.
    std::function<bool(const std::string&)> trusted;
    {
      std::lock_guard lock(trustMu);
      trusted = projectTrustCheck();
    }
    // A project palette file is a project setting: only a trusted folder's is read.
    if (trusted && trusted(buf)) out.push_back(base::Join(buf, ".lumect", "palettes.json"));
  }
  return out;
}

// The first file that can be read, is a JSON object and decodes is used whole. Files are not
// merged, so a preset missing from it is not looked for in later ones. Unusable files are passed
// over without a report.
std::optional<std::map<std::string, ColorPalette>> loadPresets() {
  for (const auto& path : palettePresetPaths()) {
    auto text = base::ReadRegularFile(path, kMaxPaletteFile);
    if (!text) continue;
    auto parsed = base::Parse(*text);
    if (!parsed || !parsed->is_object()) continue;
    std::map<std::string, ColorPalette> presets;
    if (!base::FromJson(*parsed, presets)) continue;
    for (auto& [name, p] : presets) {
      // Clearing a colour makes it count as unset, so the usual fallbacks apply: a bad primary
      // turns into the default grey.
      for (std::string* c :
           {&p.Colors.Primary, &p.Colors.Secondary, &p.Colors.Accent1, &p.Colors.Accent2}) {
        dropUnreadableColor(*c);
      }
    }
    return presets;
  }
  return std::nullopt;
}

ColorPalette DefaultPalette() {
  if (auto presets = loadPresets()) {
    if (auto it = presets->find("default"); it != presets->end()) return it->second;
  }
  return BuiltinPalette();
}

// An unknown name is no error: it falls back to the file's "default" and then to the built-in
// palette. The files are read again on each call.
ColorPalette PresetPalette(std::string_view name) {
  if (auto presets = loadPresets()) {
    if (auto it = presets->find(std::string(name)); it != presets->end()) return it->second;
    if (auto it = presets->find("default"); it != presets->end()) return it->second;
  }
  return BuiltinPalette();
}

std::optional<ColorPalette> PaletteFromConfig(const config::PaletteConfig& cfg) {
  auto over = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  // With a preset, only non-empty settings replace its fields, so an empty setting cannot clear a
  // preset's value.
  if (!cfg.Preset.empty()) {
    ColorPalette p = PresetPalette(cfg.Preset);
    over(p.Colors.Primary, cfg.Colors.Primary);
    over(p.Colors.Secondary, cfg.Colors.Secondary);
    over(p.Colors.Accent1, cfg.Colors.Accent1);
    over(p.Colors.Accent2, cfg.Colors.Accent2);
    over(p.ActionVerb, cfg.ActionVerb);
    over(p.DoneVerb, cfg.DoneVerb);
    over(p.MarkdownCode, cfg.MarkdownCode);
    over(p.SyntaxTheme, cfg.SyntaxTheme);
    return p;
  }
  // Without a preset, colours or a syntax theme are needed to make a palette; otherwise the caller
  // gets nothing and must choose one itself. Fields left empty below are filled in by the
  // palette's methods when read.
  if (cfg.Colors.IsEmpty() && cfg.SyntaxTheme.empty()) return std::nullopt;
  ColorPalette p;
  p.Colors = PaletteColors{cfg.Colors.Primary, cfg.Colors.Secondary, cfg.Colors.Accent1,
                           cfg.Colors.Accent2};
  p.ActionVerb = cfg.ActionVerb;
  p.DoneVerb = cfg.DoneVerb;
  p.MarkdownCode = cfg.MarkdownCode;
  p.SyntaxTheme = cfg.SyntaxTheme;
  return p;
}

Theme DarkTheme(const ColorPalette& p) {
  return buildTheme(p, true);
}
Theme LightTheme(const ColorPalette& p) {
  return buildTheme(p, false);
}

Theme DetectThemeWithPalette(const ColorPalette& p) {
  return ui::HasDarkBackground() ? DarkTheme(p) : LightTheme(p);
}

Theme DetectTheme() {
  return DetectThemeWithPalette(DefaultPalette());
}

}  // namespace lumect::tui::theme
