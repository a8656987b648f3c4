/*
 * Turns plain text into a block of terminal lines with colours, padding, a border and a fixed
 * size. Colour texts are parsed, reduced to what a profile can show and written as SGR parameters.
 * The setters store colours unread, so an unreadable one adds nothing at rendering time and raises
 * no error. Rendering splits the text into lines, settles the inner width and row count, then
 * gives each piece its own start and reset. The state shared between calls is the atomic colour
 * profile, detected on first use unless set.
 */
#include "ui/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "ui/text.h"

namespace lumect::ui {
namespace {

// -1 until a profile is set or detected; from then on it holds a ColorProfile value.
std::atomic<int> profileSetting{-1};

// Palette entries 0 to 15. The order matters, because ColorSgr derives the 16-colour codes from
// the index.
constexpr std::array<Rgb, 16> kBasic = {{{0, 0, 0},
                                         {205, 0, 0},
                                         {0, 205, 0},
                                         {205, 205, 0},
                                         {0, 0, 238},
                                         {205, 0, 205},
                                         {0, 205, 205},
                                         {229, 229, 229},
                                         {127, 127, 127},
                                         {255, 0, 0},
                                         {0, 255, 0},
                                         {255, 255, 0},
                                         {92, 92, 255},
                                         {255, 0, 255},
                                         {0, 255, 255},
                                         {255, 255, 255}}};
constexpr std::array<int, 6> kCube = {0, 95, 135, 175, 215, 255};

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != s.npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int distance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// Only a strictly smaller distance replaces the best, so on a tie the lower index stays.
int nearestBasic(Rgb c) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (distance(c, kBasic[i]) < distance(c, kBasic[best])) best = i;
  }
  return best;
}

// The index in kCube nearest to v. The limits lie halfway between levels: 48 between 0 and 95, 115
// between 95 and 135. From there each step is 40, so 135 gives 100 / 40 = 2 and 255 gives 220 / 40
// = 5.
int cubeLevel(int v) {
  return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40;
}

// Takes the best gray only when it is strictly nearer than the best cube entry. For #2c2c2c (44 in
// each channel) the cube offers 16, black, at distance 5808; gray index (44 - 3) / 10 = 4 is entry
// 236, value 48, at distance 48, so 236 wins.
int nearest256(Rgb c) {
  const int r = cubeLevel(c.r), g = cubeLevel(c.g), b = cubeLevel(c.b);
  const int cube = 16 + 36 * r + 6 * g + b;
  const int avg = (c.r + c.g + c.b) / 3;
  const int grayIdx = std::clamp((avg - 3) / 10, 0, 23);  // the nearest of 8, 18, ... 238
  const int gray = 232 + grayIdx;
  return distance(c, PaletteColor(gray)) < distance(c, PaletteColor(cube)) ? gray : cube;
}

// A colour text as a palette index (0..255) or an RGB value.
struct ParsedColor {
  int index = -1;
  std::optional<Rgb> rgb;
};

std::optional<ParsedColor> parseColor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '#') {
    auto rgb = ParseHexColor(text);
    if (!rgb) return std::nullopt;
    return ParsedColor{-1, rgb};
  }
  int n = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must take up the whole text, so "12a" is refused as well as "256" and "-1".
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 0 || n > 255) {
    return std::nullopt;
  }
  return ParsedColor{n, std::nullopt};
}

// Without parameters or text the piece comes back unchanged, so unstyled output gains no escapes.
std::string styled(std::string_view piece, std::string_view sgr) {
  if (sgr.empty() || piece.empty()) return std::string(piece);
  std::string out;
  out.reserve(piece.size() + sgr.size() + 8);
  out += "\x1b[";
  out += sgr;
  out += 'm';
  // A reset inside the piece would end this style early; the style starts again after it.
  size_t pos = 0;
  for (;;) {
    const size_t esc = piece.find('\x1b', pos);
    if (esc == piece.npos) {
      out += piece.substr(pos);
      break;
    }
    // At an escape character the length is at least 1, so pos moves forward on every pass.
    const size_t n = EscapeLength(piece.substr(esc));
    const std::string_view seq = piece.substr(esc, n);
    out += piece.substr(pos, esc - pos);
    out += seq;
    if (seq == "\x1b[0m" || seq == "\x1b[m") {
      out += "\x1b[";
      out += sgr;
      out += 'm';
    }
    pos = esc + n;
  }
  out += "\x1b[0m";
  return out;
}

// A negative n would turn into a huge size_t, so it counts as 0.
std::string spaces(int n) {
  return std::string(static_cast<size_t>(std::max(n, 0)), ' ');
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// COLORTERM must match as a whole and is looked at first, so it wins even over a TERM of "dumb".
// TERM is searched for parts, so "xterm-256color" matches. Case makes no difference in either.
ColorProfile ColorProfileFor(std::string_view colorterm, std::string_view term) {
  const std::string ct = lower(colorterm);
  if (ct == "truecolor" || ct == "24bit") return ColorProfile::TrueColor;
  const std::string t = lower(term);
  if (t.empty() || t == "dumb") return ColorProfile::NoColor;
  if (contains(t, "truecolor") || contains(t, "24bit") || contains(t, "direct")) {
    return ColorProfile::TrueColor;
  }
  if (contains(t, "256color")) return ColorProfile::Ansi256;
  return ColorProfile::Ansi;
}

ColorProfile CurrentColorProfile() {
  int v = profileSetting.load();
  if (v < 0) {
    const char* ct = std::getenv("COLORTERM");
    const char* term = std::getenv("TERM");
    v = static_cast<int>(ColorProfileFor(ct ? ct : "", term ? term : ""));
    int expected = -1;
    // Stores the detected value only if the setting is still -1, so a SetColorProfile from another
    // thread in the meantime is not overwritten. The load after it picks up whichever value won.
    profileSetting.compare_exchange_strong(expected, v);
    v = profileSetting.load();
  }
  return static_cast<ColorProfile>(v);
}

void SetColorProfile(ColorProfile profile) {
  profileSetting.store(static_cast<int>(profile));
}

std::optional<Rgb> ParseHexColor(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  text.remove_prefix(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<int, 6> d{};
  if (text.size() == 6) {
    for (size_t i = 0; i < 6; ++i) {
      if ((d[i] = hex(text[i])) < 0) return std::nullopt;
    }
    return Rgb{static_cast<uint8_t>(d[0] * 16 + d[1]), static_cast<uint8_t>(d[2] * 16 + d[3]),
               static_cast<uint8_t>(d[4] * 16 + d[5])};
  }
  if (text.size() == 3) {
    for (size_t i = 0; i < 3; ++i) {
      if ((d[i] = hex(text[i])) < 0) return std::nullopt;
    }
    // One digit stands for two equal ones: d * 16 + d is d * 17, so f gives 255 and 8 gives 136.
    return Rgb{static_cast<uint8_t>(d[0] * 17), static_cast<uint8_t>(d[1] * 17),
               static_cast<uint8_t>(d[2] * 17)};
  }
  return std::nullopt;
}

Rgb PaletteColor(int index) {
  index = std::clamp(index, 0, 255);
  if (index < 16) return kBasic[index];
  if (index >= 232) {
    const auto v = static_cast<uint8_t>(8 + 10 * (index - 232));
    return {v, v, v};
  }
  // Undoes the sum in nearest256: 208 - 16 = 192 splits into 192 / 36 = 5, 32 % 6 = 2 and 192 % 6
  // = 0, which is 255, 135, 0.
  const int i = index - 16;
  return {static_cast<uint8_t>(kCube[i / 36]), static_cast<uint8_t>(kCube[(i / 6) % 6]),
          static_cast<uint8_t>(kCube[i % 6])};
}

std::string ColorSgr(std::string_view color, bool background, ColorProfile profile) {
  if (profile == ColorProfile::NoColor) return {};
  const auto c = parseColor(color);
  if (!c) return {};
  const int extended = background ? 48 : 38;
  if (profile == ColorProfile::TrueColor && c->rgb) {
    return fmt::format("{};2;{};{};{}", extended, c->rgb->r, c->rgb->g, c->rgb->b);
  }
  // A palette number is sent as it is even in true colour; an RGB value gets here only under
  // Ansi256.
  if (profile == ColorProfile::TrueColor || profile == ColorProfile::Ansi256) {
    return fmt::format("{};5;{}", extended, c->rgb ? nearest256(*c->rgb) : c->index);
  }
  // Palette numbers below 16 are kept; higher ones go through their RGB value. 196 is 255, 0, 0,
  // which matches entry 9 and becomes 90 + 9 - 8 = 91.
  const int basic = c->rgb          ? nearestBasic(*c->rgb)
                    : c->index < 16 ? c->index
                                    : nearestBasic(PaletteColor(c->index));
  const int code = basic < 8 ? (background ? 40 : 30) + basic : (background ? 100 : 90) + basic - 8;
  return fmt::format("{}", code);
}

Border RoundedBorder() {
  // The values follow the field order of Border, so a field moved there must move here too.
  return Border{"─", "─", "│", "│", "╭", "╮", "╰", "╯", "├", "┤", "┼", "┬", "┴"};
}

Style& Style::Foreground(std::string color) {
  fg_ = std::move(color);
  return *this;
}
Style& Style::Background(std::string color) {
  bg_ = std::move(color);
  return *this;
}
Style& Style::Bold(bool on) {
  bold_ = on;
  return *this;
}
Style& Style::Italic(bool on) {
  italic_ = on;
  return *this;
}
Style& Style::Underline(bool on) {
  underline_ = on;
  return *this;
}
Style& Style::SetBorder(ui::Border border) {
  border_ = std::move(border);
  return *this;
}
Style& Style::BorderForeground(std::string color) {
  borderFg_ = std::move(color);
  return *this;
}
Style& Style::Padding(int all) {
  return Padding(all, all, all, all);
}
Style& Style::Padding(int vertical, int horizontal) {
  return Padding(vertical, horizontal, vertical, horizontal);
}
// The other overloads end up here, so this is where negative padding becomes 0.
Style& Style::Padding(int top, int right, int bottom, int left) {
  padTop_ = std::max(top, 0);
  padRight_ = std::max(right, 0);
  padBottom_ = std::max(bottom, 0);
  padLeft_ = std::max(left, 0);
  return *this;
}
Style& Style::Width(int cells) {
  width_ = std::max(cells, 0);
  return *this;
}
Style& Style::Height(int lines) {
  height_ = std::max(lines, 0);
  return *this;
}

int Style::HorizontalFrameSize() const {
  int n = padLeft_ + padRight_;
  if (border_) n += ui::Width(border_->left) + ui::Width(border_->right);
  return n;
}

int Style::VerticalFrameSize() const {
  return padTop_ + padBottom_ + (border_ ? 2 : 0);
}

// With textAttributes false only the background remains; Render uses that for padding, which is
// coloured but not underlined.
std::string Style::sgr(ColorProfile profile, bool textAttributes) const {
  std::vector<std::string> parts;
  if (textAttributes) {
    if (bold_) parts.emplace_back("1");
    if (italic_) parts.emplace_back("3");
    if (underline_) parts.emplace_back("4");
    if (auto fg = ColorSgr(fg_, false, profile); !fg.empty()) parts.push_back(std::move(fg));
  }
  if (auto bg = ColorSgr(bg_, true, profile); !bg.empty()) parts.push_back(std::move(bg));
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string Style::Render(std::string_view text) const {
  return Render(text, CurrentColorProfile());
}

std::string Style::Render(std::string_view text, ColorProfile profile) const {
  std::vector<std::string_view> lines;
  // Empty text gives one empty line, and a newline at the end gives one more, so lines is never
  // empty.
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == text.npos) break;
    start = nl + 1;
  }
  int inner = 0;
  if (width_ > 0) {
    // Width 10 with a one-cell border and one cell of padding on both sides leaves 10 - 4 = 6. A
    // width smaller than the frame leaves 0, and the frame is still drawn in full.
    inner = std::max(0, width_ - HorizontalFrameSize());
  } else {
    for (auto l : lines) inner = std::max(inner, ui::Width(l));
  }
  const int contentRows =
      std::max(static_cast<int>(lines.size()), height_ > 0 ? height_ - VerticalFrameSize() : 0);

  const std::string textSgr = sgr(profile, true);
  const std::string bgSgr = sgr(profile, false);
  const std::string borderSgr = [&] {
    std::string s = ColorSgr(borderFg_, false, profile);
    if (auto bg = ColorSgr(bg_, true, profile); !bg.empty()) s += (s.empty() ? "" : ";") + bg;
    return s;
  }();
  const int fullInner = padLeft_ + inner + padRight_;

  std::vector<std::string> out;
  if (border_) {
    out.push_back(
        styled(border_->topLeft + repeat(border_->top, fullInner) + border_->topRight, borderSgr));
  }
  // The sides are styled apart from the body, which brings its own starts and resets.
  const auto framed = [&](std::string body) {
    if (!border_) return body;
    return styled(border_->left, borderSgr) + body + styled(border_->right, borderSgr);
  };
  for (int i = 0; i < padTop_; ++i) out.push_back(framed(styled(spaces(fullInner), bgSgr)));
  for (int i = 0; i < contentRows; ++i) {
    std::string line = i < static_cast<int>(lines.size()) ? std::string(lines[i]) : std::string();
    int w = ui::Width(line);
    // Cut leaves out a wide character that would cross the right edge, so the result can be
    // narrower than inner and is measured again. With inner 3 and two characters of two cells, one
    // stays and one space is added.
    if (w > inner) {
      line = Cut(line, 0, inner);
      w = ui::Width(line);
    }
    // The filling joins the line before styling, so the text's style, underline included, covers
    // it too.
    line += spaces(inner - w);
    out.push_back(framed(styled(spaces(padLeft_), bgSgr) + styled(line, textSgr) +
                         styled(spaces(padRight_), bgSgr)));
  }
  for (int i = 0; i < padBottom_; ++i) out.push_back(framed(styled(spaces(fullInner), bgSgr)));
  if (border_) {
    out.push_back(
        styled(border_->bottomLeft + repeat(border_->bottom, fullInner) + border_->bottomRight,
               borderSgr));
  }
  return fmt::format("{}", fmt::join(out, "\n"));
}

}  // namespace lumect::ui
