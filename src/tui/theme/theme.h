// Palettes and themes of the full-screen interface.
//
// A ColorPalette holds four colours, the two verbs shown while the model works and when it is
// done, the palette colour of inline code and a syntax theme's name. A Theme is built from a
// palette for a dark or a light background and holds the ready styles of every role on screen.
//
// Palettes come from the built-in default, from named presets in palettes.json (the first
// readable file of LUMECT_PALETTES_FILE, the configuration folder's and the working folder's
// .lumect one; read again on every call) and from the configuration's palette section.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "tui/theme/syntax_theme.h"
#include "ui/style.h"

namespace lumect::tui::theme {

struct RGB {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const RGB&) const = default;
};

struct PaletteColors {
  std::string Primary;
  std::string Secondary;
  std::string Accent1;
  std::string Accent2;

  // Primary (even when empty), then those of the others that are set.
  std::vector<std::string> Gradient() const;
  // The colour of a role name ("primary", "secondary", "accent1", "accent2"; any case).
  base::Result<std::string> Resolve(std::string_view name) const;
  bool operator==(const PaletteColors&) const = default;
};
void to_json(base::Json& j, const PaletteColors& c);
base::Status from_json(const base::Json& j, PaletteColors& c);

struct ColorPalette {
  PaletteColors Colors;
  std::string ActionVerb;
  std::string DoneVerb;
  std::string MarkdownCode;  // a role name, not a colour
  std::string SyntaxTheme;

  std::string Primary() const;
  std::string Secondary() const;
  // The verbs, made safe to print: a project's palette file must not reach the terminal with
  // control sequences.
  std::string Streaming() const;
  std::string Done() const;
  // Empty and no error when no markdown code colour is named.
  base::Result<std::string> ResolveMarkdownCode() const;
  // The background of user message blocks: 8 % of the primary over (32, 32, 32) when dark, 3 %
  // over (250, 250, 250) when light.
  std::string UserBlockBG(bool dark) const;
  // A sweep back and forth across the gradient, once per period.
  std::string AnimatedColor(std::chrono::system_clock::time_point t,
                            std::chrono::nanoseconds period) const;
  // A pulse from one gradient entry to another and back, once per period.
  std::string AnimatedColorBetween(std::chrono::system_clock::time_point t,
                                   std::chrono::nanoseconds period, int from, int to) const;
  bool operator==(const ColorPalette&) const = default;
};
void to_json(base::Json& j, const ColorPalette& p);
base::Status from_json(const base::Json& j, ColorPalette& p);

// "#RRGGBB" (the "#" optional) as channels; anything else is black, an unreadable pair 0.
RGB hexToRGB(std::string_view color);

ColorPalette BuiltinPalette();
// The "default" preset of the palette file, else the built-in palette.
ColorPalette DefaultPalette();
// The preset of exactly that name, else DefaultPalette.
ColorPalette PresetPalette(std::string_view name);
// Whether a folder's project settings may take effect (the trust rule). Until one is set, no
// project palette file is read.
void SetProjectTrustCheck(std::function<bool(const std::string& dir)> check);
// The candidate palette files in search order; the working folder's own only when it is trusted.
std::vector<std::string> palettePresetPaths();
// The presets of the first candidate that reads and parses as an object of palettes.
std::optional<std::map<std::string, ColorPalette>> loadPresets();
// The palette of the configuration's section: a named preset with the set fields over it; else
// the set fields alone when a colour or the syntax theme is set; else nothing (the default theme
// stays).
std::optional<ColorPalette> PaletteFromConfig(const config::PaletteConfig& cfg);

struct Theme {
  bool Dark = false;
  ColorPalette Palette;
  theme::SyntaxTheme SyntaxTheme = theme::SyntaxTheme::Monokai;

  ui::Style UserPrefix;
  ui::Style UserBlock;
  ui::Style AssistantPrefix;
  ui::Style AssistantDot;
  ui::Style SystemPrefix;
  ui::Style ToolPrefix;
  ui::Style ThinkingPrefix;
  ui::Style UserMessage;
  ui::Style AssistantMessage;
  ui::Style SystemMessage;
  ui::Style ThinkingMessage;
  ui::Style ToolName;
  ui::Style ToolResult;
  ui::Style ErrorMessage;
  ui::Style ToolDone;
  ui::Style ToolError;
  ui::Style ToolPending;
  ui::Style ToolTitle;
  ui::Style ToolCommand;
  ui::Style ToolErrorOutput;
  ui::Style ToolConnector;
  ui::Style StatusBar;
  ui::Style StatusText;
  ui::Style Border;
  ui::Style Prompt;
  ui::Style Cursor;
  ui::Style Spinner;
  ui::Style Dim;
  ui::Style Bold;
  ui::Style ApprovalBox;
  ui::Style ApprovalYes;
  ui::Style ApprovalNo;
};

// Both set the active syntax theme.
Theme DarkTheme(const ColorPalette& p);
Theme LightTheme(const ColorPalette& p);
// The dark or light theme of the palette, as the terminal's background is.
Theme DetectThemeWithPalette(const ColorPalette& p);
Theme DetectTheme();

}  // namespace lumect::tui::theme
