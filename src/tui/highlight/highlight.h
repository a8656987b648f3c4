// Syntax colouring of code in the transcript: seven themes, each with palettes for a dark and a
// light background and brighter or darker variants of those for code on a diff line's
// background; the role colour of each token category; the colouring functions; and the colour
// scheme of the markdown renderer's code blocks.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tui/highlight/lexer.h"
#include "tui/theme/syntax_theme.h"

namespace lumect::tui::highlight {

using theme::SyntaxTheme;

// The colours of one theme variant, each an SGR parameter text "38;2;R;G;B".
struct palette {
  std::string base;
  std::string keyword;
  std::string str;
  std::string number;
  std::string comment;
  std::string function;
  std::string typ;
  std::string variable;
  std::string operator_;
  std::string tag;
  bool operator==(const palette&) const = default;
};

struct themeSet {
  palette dark;
  palette darkDiff;
  palette light;
  palette lightDiff;
};

// The palettes of a theme (monokai's for a value outside the table).
const themeSet& themeSetOf(SyntaxTheme t);

// The role colour of a category, or empty for a category without a role.
std::string lookupPalette(Category c, const palette& p);

// The code coloured token by token in activeSyntaxTheme (a language without a lexer is coloured
// as shell); uncoloured when no lexer can be had.
std::string highlightCode(std::string_view code, std::string_view language, bool dark);
// The same in the diff variant, every token also on the background (an SGR parameter text such
// as "48;5;22"); the whole text on the background alone when no lexer can be had.
std::string highlightCodeWithBG(std::string_view code, std::string_view language, bool dark,
                                std::string_view background);
// A shell command coloured.
std::string highlightBash(std::string_view text, bool dark);

// One entry of the markdown renderer's code-block colour scheme.
struct CodeStyle {
  std::string Color;       // "#RRGGBB", or empty
  std::string Background;  // "#RRGGBB", or empty
  bool Bold = false;
  bool Italic = false;
  bool operator==(const CodeStyle&) const = default;
};
using CodeScheme = std::map<Category, CodeStyle>;

// The code-block scheme of a theme's dark or light palette; categories without an entry are
// the renderer's own.
CodeScheme markdownCodeScheme(SyntaxTheme t, bool dark);

// "38;2;R;G;B" as "#RRGGBB"; "#FFFFFF" for a text that is not one.
std::string paletteToHex(std::string_view color);

std::string brightenAnsi(std::string_view color, int amount);
std::string darkenAnsi(std::string_view color, int amount);
palette brighten(const palette& p);
palette darken(const palette& p);

}  // namespace lumect::tui::highlight
