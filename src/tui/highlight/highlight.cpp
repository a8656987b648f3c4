/*
 * Colours source code for the terminal by wrapping each token in an escape sequence that carries
 * its colour and an optional background. Tokenize splits the code, roleOf maps a token's category
 * to one of ten palette roles, and the active syntax theme supplies that role's colour. The
 * palettes come from a constant table and are built once, on first use, together with a brighter
 * dark variant and a darker light variant for code shown on a background. The same palettes also
 * feed markdownCodeScheme, which gives hex colours and font styles and has a category table of its
 * own.
 */
#include "tui/highlight/highlight.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace lumect::tui::highlight {
namespace {

struct Rgb {
  int r, g, b;
};
// The roles in palette order: base, keyword, str, number, comment, function, typ, variable,
// operator, tag.
using Row = std::array<Rgb, 10>;

// Only the two plain rows are written out per theme; the diff variants are computed from them in
// themeTable. Rows are found by enum value, so a new theme needs its row at the same position as
// its SyntaxTheme entry.
struct ThemeRows {
  Row dark;
  Row light;
};

// In SyntaxTheme order.
// clang-format off
constexpr ThemeRows kRows[] = {
    // monokai
    {{{{188, 188, 178}, {249, 38, 114}, {230, 219, 116}, {174, 129, 255}, {117, 113, 94},
       {166, 226, 46}, {102, 217, 239}, {248, 248, 242}, {188, 188, 178}, {249, 38, 114}}},
     {{{80, 80, 75}, {175, 25, 80}, {140, 130, 40}, {110, 70, 180}, {150, 146, 130},
       {80, 140, 20}, {40, 130, 155}, {50, 50, 45}, {80, 80, 75}, {175, 25, 80}}}},
    // dracula
    {{{{248, 248, 242}, {255, 121, 198}, {241, 250, 140}, {189, 147, 249}, {98, 114, 164},
       {80, 250, 123}, {139, 233, 253}, {248, 248, 242}, {255, 121, 198}, {255, 121, 198}}},
     {{{40, 42, 54}, {180, 60, 120}, {130, 140, 40}, {120, 80, 190}, {100, 110, 150},
       {40, 150, 60}, {50, 140, 160}, {40, 42, 54}, {180, 60, 120}, {180, 60, 120}}}},
    // github
    {{{{201, 209, 217}, {255, 123, 114}, {165, 214, 255}, {121, 192, 255}, {139, 148, 158},
       {210, 153, 235}, {255, 166, 87}, {201, 209, 217}, {255, 123, 114}, {126, 231, 135}}},
     {{{36, 41, 47}, {207, 34, 46}, {10, 48, 105}, {5, 80, 174}, {110, 119, 129},
       {130, 80, 223}, {191, 93, 0}, {36, 41, 47}, {207, 34, 46}, {17, 99, 41}}}},
    // solarized
    {{{{131, 148, 150}, {203, 75, 22}, {42, 161, 152}, {211, 54, 130}, {88, 110, 117},
       {38, 139, 210}, {181, 137, 0}, {147, 161, 161}, {203, 75, 22}, {133, 153, 0}}},
     {{{101, 123, 131}, {203, 75, 22}, {42, 161, 152}, {211, 54, 130}, {147, 161, 161},
       {38, 139, 210}, {181, 137, 0}, {88, 110, 117}, {203, 75, 22}, {133, 153, 0}}}},
    // catppuccin
    {{{{205, 214, 244}, {203, 166, 247}, {166, 227, 161}, {250, 179, 135}, {127, 132, 156},
       {137, 180, 250}, {245, 224, 220}, {205, 214, 244}, {148, 226, 213}, {203, 166, 247}}},
     {{{76, 79, 105}, {136, 57, 239}, {64, 160, 43}, {254, 100, 11}, {140, 143, 161},
       {30, 102, 245}, {220, 138, 120}, {76, 79, 105}, {23, 146, 153}, {136, 57, 239}}}},
    // mariana
    {{{{216, 222, 233}, {198, 146, 233}, {153, 199, 148}, {247, 140, 108}, {120, 132, 151},
       {102, 178, 218}, {255, 203, 107}, {216, 222, 233}, {198, 146, 233}, {240, 113, 120}}},
     {{{56, 66, 87}, {140, 80, 180}, {70, 130, 65}, {190, 90, 55}, {130, 140, 155},
       {50, 110, 160}, {170, 130, 40}, {56, 66, 87}, {140, 80, 180}, {180, 60, 65}}}},
    // breakers
    {{{{208, 213, 220}, {242, 151, 103}, {128, 203, 196}, {255, 183, 130}, {120, 130, 145},
       {130, 177, 255}, {199, 146, 234}, {208, 213, 220}, {242, 151, 103}, {255, 112, 112}}},
     {{{55, 65, 81}, {194, 97, 32}, {38, 120, 113}, {180, 110, 50}, {140, 150, 165},
       {40, 100, 195}, {130, 75, 175}, {55, 65, 81}, {194, 97, 32}, {190, 55, 55}}}},
};
// clang-format on
constexpr size_t kThemeCount = std::size(kRows);

// Per role, in palette order.
constexpr std::array<int, 10> kBrighten = {32, 22, 14, 16, 23, 14, 18, 7, 32, 22};
// Used with a minus sign by darken. With 30 for base, the light monokai base 80, 80, 75 becomes
// 50, 50, 45.
constexpr std::array<int, 10> kDarken = {30, 15, 20, 15, 20, 15, 15, 30, 30, 15};

// Gives the colour parameters without the escape bytes around them: 249, 38, 114 becomes
// "38;2;249;38;114".
std::string sgr(int r, int g, int b) {
  std::string s = "38;2;";
  for (int v : {r, g, b}) {
    // Twelve bytes hold the longest 32-bit int, 11 characters with its sign, so to_chars can't run
    // out of room and its error code need not be checked.
    char buf[12];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, res.ptr);
    s += ';';
  }
  // Drops the semicolon the loop left after the last channel; it would otherwise add an empty
  // parameter.
  s.pop_back();
  return s;
}

// Lists the roles as pointers so that loops can pair them by index with a Row, kBrighten or
// kDarken. The order must be the same in all of them. The pointers lead into p and are valid only
// as long as it is.
std::array<std::string*, 10> roles(palette& p) {
  return {&p.base,     &p.keyword, &p.str,      &p.number,    &p.comment,
          &p.function, &p.typ,     &p.variable, &p.operator_, &p.tag};
}

palette fromRow(const Row& row) {
  palette p;
  auto r = roles(p);
  for (size_t i = 0; i < row.size(); ++i) *r[i] = sgr(row[i].r, row[i].g, row[i].b);
  return p;
}

// "38;2;R;G;B" exactly, each channel a decimal number.
bool parseColor(std::string_view s, int& r, int& g, int& b) {
  constexpr std::string_view kPrefix = "38;2;";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  int* out[] = {&r, &g, &b};
  for (int i = 0; i < 3; ++i) {
    const char* end = s.data() + s.size();
    // from_chars takes no leading space or plus sign but does take a minus, and a number too large
    // for an int is an error. Callers that need 0 to 255 clamp the result themselves.
    auto [p, ec] = std::from_chars(s.data(), end, *out[i]);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    // A semicolon is required after the first two channels only. A fourth value or any other
    // trailing text is left in s and fails the final test.
    if (i < 2) {
      if (s.empty() || s[0] != ';') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

// Moves all three channels by the same amount and stops each at 0 or 255. Monokai's dark keyword
// 249, 38, 114 plus 22 gives 255, 60, 136. A string that parseColor rejects comes back unchanged.
std::string shift(std::string_view color, int amount) {
  int r = 0, g = 0, b = 0;
  if (!parseColor(color, r, g, b)) return std::string(color);
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  return sgr(clamp(r + amount), clamp(g + amount), clamp(b + amount));
}

palette derive(const palette& p, const std::array<int, 10>& amounts, int sign) {
  palette out = p;
  // The pointers are taken from the copy, so the palette passed in stays as it was.
  auto r = roles(out);
  for (size_t i = 0; i < r.size(); ++i) *r[i] = shift(*r[i], sign * amounts[i]);
  return out;
}

// The table is filled on the first call; C++ runs the initialiser of a local static once, even
// when several threads arrive together. The diff palettes derive from the plain ones, so those are
// set first.
const std::array<themeSet, kThemeCount>& themeTable() {
  static const std::array<themeSet, kThemeCount> table = [] {
    std::array<themeSet, kThemeCount> t;
    for (size_t i = 0; i < kThemeCount; ++i) {
      t[i].dark = fromRow(kRows[i].dark);
      t[i].light = fromRow(kRows[i].light);
      t[i].darkDiff = brighten(t[i].dark);
      t[i].lightDiff = darken(t[i].light);
    }
    return t;
  }();
  return table;
}

// The syntax theme is read on each call, so a change of theme shows in the next piece of code that
// is coloured.
const palette& activePalette(bool dark, bool diff) {
  const themeSet& s = themeSetOf(theme::activeSyntaxTheme());
  if (dark) return diff ? s.darkDiff : s.dark;
  return diff ? s.lightDiff : s.light;
}

// Each token closes with a full reset, so neither colour nor background runs into what follows.
// The price is that a background must be repeated for every token.
void appendToken(std::string& out, std::string_view color, std::string_view background,
                 std::string_view text) {
  out += "\x1b[";
  out += color;
  if (!background.empty()) {
    out += ';';
    out += background;
  }
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

}  // namespace

const themeSet& themeSetOf(SyntaxTheme t) {
  const auto i = static_cast<size_t>(t);
  // A value outside the table falls back to the first row, monokai. A negative one does too, as
  // the cast to size_t makes it huge.
  return themeTable()[i < kThemeCount ? i : 0];
}

namespace {

// The role of a category as a member of palette, or none.
const std::string palette::*roleOf(Category c) {
  using C = Category;
  // The role names don't follow the categories throughout: operators take the keyword colour, and
  // the operator_ role serves punctuation. Deleted text shares the keyword role and inserted text
  // the function role.
  switch (c) {
    case C::Keyword:
    case C::KeywordConstant:
    case C::KeywordDeclaration:
    case C::KeywordNamespace:
    case C::KeywordPseudo:
    case C::KeywordReserved:
    case C::Operator:
    case C::OperatorWord:
    case C::GenericDeleted:
      return &palette::keyword;
    case C::KeywordType:
    case C::NameClass:
    case C::NameConstant:
    case C::NameException:
      return &palette::typ;
    case C::Name:
    case C::NameEntity:
    case C::NameLabel:
    case C::NameNamespace:
    case C::NameOther:
    case C::GenericEmph:
      return &palette::base;
    case C::NameAttribute:
    case C::NameProperty:
    case C::NameVariable:
    case C::NameVariableClass:
    case C::NameVariableGlobal:
    case C::NameVariableInstance:
      return &palette::variable;
    case C::NameDecorator:
    case C::NameBuiltin:
    case C::NameBuiltinPseudo:
    case C::NameFunction:
    case C::NameFunctionMagic:
    case C::GenericInserted:
      return &palette::function;
    case C::NameTag:
      return &palette::tag;
    case C::Literal:
    case C::LiteralStringEscape:
    case C::LiteralNumber:
    case C::LiteralNumberBin:
    case C::LiteralNumberFloat:
    case C::LiteralNumberHex:
    case C::LiteralNumberInteger:
    case C::LiteralNumberIntegerLong:
    case C::LiteralNumberOct:
      return &palette::number;
    case C::LiteralDate:
    case C::LiteralString:
    case C::LiteralStringAffix:
    case C::LiteralStringBacktick:
    case C::LiteralStringChar:
    case C::LiteralStringDelimiter:
    case C::LiteralStringDoc:
    case C::LiteralStringDouble:
    case C::LiteralStringHeredoc:
    case C::LiteralStringInterpol:
    case C::LiteralStringOther:
    case C::LiteralStringRegex:
    case C::LiteralStringSingle:
    case C::LiteralStringSymbol:
      return &palette::str;
    case C::Punctuation:
      return &palette::operator_;
    case C::Comment:
    case C::CommentHashbang:
    case C::CommentMultiline:
    case C::CommentSingle:
    case C::CommentSpecial:
    case C::CommentPreproc:
    case C::CommentPreprocFile:
    case C::GenericHeading:
    case C::GenericSubheading:
      return &palette::comment;
    default:
      // A null member pointer. Text, Error and GenericStrong end up here, for example.
      return {};
  }
}

}  // namespace

// An empty string means the category has no role. Callers must replace it, as colour does with the
// base colour, before building an escape sequence.
std::string lookupPalette(Category c, const palette& p) {
  const auto role = roleOf(c);
  return role == nullptr ? std::string() : p.*role;
}

namespace {

std::string colour(std::string_view code, std::string_view language, bool dark, bool diff,
                   std::string_view background) {
  const auto tokens = Tokenize(language, code);
  // Without tokens the code passes through unchanged, or as one piece on the background.
  if (!tokens) {
    if (background.empty()) return std::string(code);
    std::string out;
    // The background takes the colour's place and the background argument stays empty, so the
    // sequence sets no foreground and has no stray semicolon.
    appendToken(out, background, {}, code);
    return out;
  }
  const palette& p = activePalette(dark, diff);
  std::string out;
  // 24 is the most that one token adds besides text and background with channels up to 255: 16 for
  // "38;2;255;255;255", 7 for the escape start, the m and the reset, and 1 for the semicolon.
  out.reserve(code.size() + tokens->size() * (24 + background.size()));
  for (const Token& t : *tokens) {
    std::string c = lookupPalette(t.category, p);
    appendToken(out, c.empty() ? p.base : c, background, t.text);
  }
  return out;
}

}  // namespace

std::string highlightCode(std::string_view code, std::string_view language, bool dark) {
  return colour(code, language, dark, false, {});
}

// An empty background is taken as none: "...;m" would end in an empty parameter, which
// terminals read as a reset of the colour just set.
std::string highlightCodeWithBG(std::string_view code, std::string_view language, bool dark,
                                std::string_view background) {
  return colour(code, language, dark, true, background);
}

std::string highlightBash(std::string_view text, bool dark) {
  return highlightCode(text, "bash", dark);
}

// Turns "38;2;249;38;114" into "#F92672". Input of any other form gives white.
std::string paletteToHex(std::string_view color) {
  int r = 0, g = 0, b = 0;
  if (!parseColor(color, r, g, b)) return "#FFFFFF";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "#";
  for (int v : {r, g, b}) {
    // Parsing accepts channels outside 0 to 255, and 300 >> 4 would be 18, past the 16 hex digits.
    v = std::clamp(v, 0, 255);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

std::string brightenAnsi(std::string_view color, int amount) {
  return shift(color, amount);
}

std::string darkenAnsi(std::string_view color, int amount) {
  return shift(color, -amount);
}

palette brighten(const palette& p) {
  return derive(p, kBrighten, 1);
}

palette darken(const palette& p) {
  return derive(p, kDarken, -1);
}

// Uses the plain palettes, never the diff ones. Its mapping is separate from roleOf and differs in
// places: NameClass takes the typ colour there, but the function colour in bold here. A change to
// one does not carry over to the other.
CodeScheme markdownCodeScheme(SyntaxTheme t, bool dark) {
  using C = Category;
  using P = palette;
  struct Entry {
    C category;
    const std::string P::*color;  // none: no colour
    bool bold;
    bool italic;
  };
  static constexpr Entry kEntries[] = {
      {C::Text, &P::variable, false, false},
      {C::Error, &P::keyword, false, false},
      {C::Comment, &P::comment, false, false},
      {C::CommentPreproc, &P::comment, false, false},
      {C::Keyword, &P::keyword, false, false},
      {C::KeywordReserved, &P::keyword, false, false},
      {C::KeywordNamespace, &P::keyword, false, false},
      {C::KeywordType, &P::typ, false, true},
      {C::Operator, &P::keyword, false, false},
      {C::Punctuation, &P::variable, false, false},
      {C::Name, &P::variable, false, false},
      {C::NameBuiltin, &P::typ, false, true},
      {C::NameTag, &P::tag, false, false},
      {C::NameAttribute, &P::function, false, false},
      {C::NameClass, &P::function, true, false},
      {C::NameConstant, &P::typ, false, false},
      {C::NameDecorator, &P::function, false, false},
      {C::NameException, &P::function, true, false},
      {C::NameFunction, &P::function, false, false},
      {C::NameOther, &P::variable, false, false},
      {C::Literal, &P::number, false, false},
      {C::LiteralNumber, &P::number, false, false},
      {C::LiteralDate, &P::str, false, false},
      {C::LiteralString, &P::str, false, false},
      {C::LiteralStringEscape, &P::number, false, false},
      {C::GenericDeleted, &P::keyword, false, false},
      {C::GenericEmph, nullptr, false, true},
      {C::GenericInserted, &P::function, false, false},
      {C::GenericStrong, nullptr, true, false},
      {C::GenericSubheading, &P::comment, false, false},
  };
  const themeSet& s = themeSetOf(t);
  const palette& p = dark ? s.dark : s.light;
  CodeScheme m;
  for (const Entry& e : kEntries) {
    CodeStyle& style = m[e.category];
    // Where the entry has no colour, Color keeps its default, so emphasis adds only italics and
    // strong text only bold.
    if (e.color != nullptr) style.Color = paletteToHex(p.*e.color);
    style.Bold = e.bold;
    style.Italic = e.italic;
  }
  // Error is the one category given a background. It depends on dark alone, not on the theme, and
  // adds to the style the loop has already set.
  m[C::Error].Background = dark ? "#3C1321" : "#FFDDE5";
  return m;
}

}  // namespace lumect::tui::highlight
