// Text styles: colours ("#RRGGBB" or a 256-colour palette number), bold, italic, underline, a
// border, padding, width and height, rendered line by line. Every styled piece of a line ends with
// "\x1b[0m", so a line never leaks its style into the next one or into a cut.
//
// Colours are written for the terminal's colour profile (true colour, 256 colours, 16 colours or
// none), detected from COLORTERM and TERM unless set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumect::ui {

enum class ColorProfile : uint8_t { NoColor, Ansi, Ansi256, TrueColor };

// COLORTERM "truecolor" or "24bit" means true colour; then TERM: empty or "dumb" no colour, a
// name with "truecolor", "24bit" or "direct" true colour, with "256color" 256 colours, else 16.
ColorProfile ColorProfileFor(std::string_view colorterm, std::string_view term);
// The profile styles render with: the one set, else the one of this process's environment.
ColorProfile CurrentColorProfile();
void SetColorProfile(ColorProfile profile);

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#RRGGBB" (or "#RGB"); nothing for any other text.
std::optional<Rgb> ParseHexColor(std::string_view text);
// The colour of a 256-colour palette entry (the xterm palette).
Rgb PaletteColor(int index);
// The SGR parameters of a colour ("#RRGGBB" or "0".."255") as foreground or background under a
// profile: "38;2;r;g;b", "38;5;n", "31", ...; empty for an empty or unreadable colour, or no
// colour.
std::string ColorSgr(std::string_view color, bool background, ColorProfile profile);

struct Border {
  std::string top, bottom, left, right;
  std::string topLeft, topRight, bottomLeft, bottomRight;
  std::string middleLeft, middleRight, middle, middleTop, middleBottom;
};
// "─" "│" with "╭" "╮" "╰" "╯" corners and "├" "┤" "┼" "┬" "┴" middles.
Border RoundedBorder();

class Style {
 public:
  Style& Foreground(std::string color);
  Style& Background(std::string color);
  Style& Bold(bool on = true);
  Style& Italic(bool on = true);
  Style& Underline(bool on = true);
  // A border on all four sides.
  Style& SetBorder(ui::Border border);
  Style& BorderForeground(std::string color);
  // In cells: all sides; vertical and horizontal; or top, right, bottom, left.
  Style& Padding(int all);
  Style& Padding(int vertical, int horizontal);
  Style& Padding(int top, int right, int bottom, int left);
  // The whole block's width in cells, padding and border included: shorter lines are filled
  // with spaces, longer ones cut (never wrapped). 0: as wide as the widest line.
  Style& Width(int cells);
  // The whole block's height in lines, padding and border included: blank lines are added below
  // the text; lines are never removed. 0: as many lines as the text has.
  Style& Height(int lines);

  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  const std::string& GetForeground() const { return fg_; }
  const std::string& GetBackground() const { return bg_; }
  // Cells taken by border and padding, left and right together; lines above and below together.
  int HorizontalFrameSize() const;
  int VerticalFrameSize() const;

  // The text with this style, under the current colour profile; lines end with "\n" between
  // them, not after the last.
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, ColorProfile profile) const;

 private:
  std::string sgr(ColorProfile profile, bool textAttributes) const;

  std::string fg_, bg_, borderFg_;
  bool bold_ = false, italic_ = false, underline_ = false;
  std::optional<ui::Border> border_;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace lumect::ui
