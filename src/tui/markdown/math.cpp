/*
 * Turns TeX-style math inside markdown into plain Unicode text. protectMath walks the markdown
 * once, copies URLs, link targets and code as they are, and swaps each equation it finds for a
 * placeholder whose replacement is kept in a mathSpans; mathSpans::restore later puts the
 * replacements back, so it needs the same object that protectMath returned. renderEquation does
 * the conversion with a recursive-descent equationParser, whose sticky failed flag makes the
 * caller fall back to the equation's source. The helpers below supply symbol and script tables,
 * UTF-8 stepping and the search for closing delimiters.
 */
#include "tui/markdown/math.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tui/markdown/textutil.h"
#include "ui/text.h"

namespace lumect::tui::markdown {
namespace {

using textutil::isSpace;
using textutil::trim;

// Limits both the bytes renderEquation accepts and how far findCloser looks past an opener.
constexpr size_t kMaxSource = 8192;
// Counts nested sequence and argument calls together, so a braced script costs two levels: the
// outer sequence is 1, the argument 2, its group 3. Sixteen braced scripts inside one another
// would reach 33 and fail.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxRows = 16;
constexpr size_t kMaxCells = 8;

// One UTF-8 character at s[i]; invalid bytes read as U+FFFD, one byte long.
char32_t decode(std::string_view s, size_t i, size_t* len) {
  // The caller must pass i below s.size(). Returning a length of 1 for a bad byte keeps loops that
  // add the length to their index moving forward.
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

std::string encode(char32_t c) {
  // Four bytes is the longest UTF-8 encoding of a code point.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// Splits into code points, not visible characters: a letter followed by a combining mark gives two
// entries. The accent, radical and operand rules depend on that count.
std::vector<std::string> chars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    decode(s, i, &n);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Covers the C0 range, DEL and the C1 range. Newline and tab fall inside it, so a caller that
// wants to keep them must exempt them.
bool isControl(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

using charMap = std::unordered_map<std::string, std::string>;

// Pairs the nth character of one string with the nth of the other, so an insertion in one table
// string needs its partner at the same place in the other; surplus characters are ignored.
charMap pairMap(std::string_view from, std::string_view to) {
  charMap m;
  auto a = chars(from), b = chars(to);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m[a[i]] = b[i];
  return m;
}

const charMap& superscripts() {
  // Both the ASCII hyphen and U+2212 are keys, because atom has already turned "-" into U+2212 by
  // the time a script is looked up.
  static const charMap m = pairMap("0123456789+-\u2212=()in", "⁰¹²³⁴⁵⁶⁷⁸⁹⁺⁻⁻⁼⁽⁾ⁱⁿ");
  return m;
}
const charMap& subscripts() {
  static const charMap m = pairMap("0123456789+-\u2212=()aehijklmnoprstuvxβγρφχ",
                                   "₀₁₂₃₄₅₆₇₈₉₊₋₋₌₍₎ₐₑₕᵢⱼₖₗₘₙₒₚᵣₛₜᵤᵥₓᵦᵧᵨᵩᵪ");
  return m;
}
// The characters the two maps produce.
const std::unordered_set<std::string>& scriptOutputs() {
  static const std::unordered_set<std::string> s = [] {
    std::unordered_set<std::string> r;
    for (auto& [k, v] : superscripts()) r.insert(v);
    for (auto& [k, v] : subscripts()) r.insert(v);
    return r;
  }();
  return s;
}

const charMap& symbols() {
  static const charMap m = [] {
    charMap t;
    const char* ops[][2] = {{"asymp", "≍"},      {"otimes", "⊗"},
                            {"uparrow", "↑"},    {"downarrow", "↓"},
                            {"cdot", "·"},       {"times", "×"},
                            {"cross", "×"},      {"div", "÷"},
                            {"pm", "±"},         {"mp", "∓"},
                            {"le", "≤"},         {"leq", "≤"},
                            {"ge", "≥"},         {"geq", "≥"},
                            {"ne", "≠"},         {"neq", "≠"},
                            {"approx", "≈"},     {"equiv", "≡"},
                            {"propto", "∝"},     {"sim", "∼"},
                            {"to", "→"},         {"rightarrow", "→"},
                            {"leftarrow", "←"},  {"leftrightarrow", "↔"},
                            {"Rightarrow", "⇒"}, {"Leftrightarrow", "⇔"},
                            {"in", "∈"},         {"notin", "∉"},
                            {"subset", "⊂"},     {"subseteq", "⊆"},
                            {"cup", "∪"},        {"cap", "∩"},
                            {"land", "∧"},       {"lor", "∨"},
                            {"mid", "∣"},        {"parallel", "∥"}};
    // Operators carry a space on both sides whatever the source had. The doubles this creates are
    // collapsed by normalizeEquation: "a \times b" first becomes "a  × b", then "a × b".
    for (auto& o : ops) t[o[0]] = std::string(" ") + o[1] + " ";
    // Function names end in a space because command swallows the whitespace after a name; without
    // it "\sin x" would come out as "sinx".
    for (const char* f :
         {"sin",    "cos", "tan", "cot", "sec", "csc", "sinh", "cosh", "tanh", "arcsin", "arccos",
          "arctan", "log", "ln",  "exp", "lim", "min", "max",  "det",  "sup",  "inf"})
      t[f] = std::string(f) + " ";
    t["limsup"] = "lim sup ";
    t["liminf"] = "lim inf ";
    const char* plain[][2] = {
        {"alpha", "α"},   {"beta", "β"},       {"gamma", "γ"},    {"delta", "δ"},
        {"epsilon", "ϵ"}, {"varepsilon", "ε"}, {"zeta", "ζ"},     {"eta", "η"},
        {"theta", "θ"},   {"vartheta", "ϑ"},   {"iota", "ι"},     {"kappa", "κ"},
        {"lambda", "λ"},  {"mu", "μ"},         {"nu", "ν"},       {"xi", "ξ"},
        {"pi", "π"},      {"varpi", "ϖ"},      {"rho", "ρ"},      {"varrho", "ϱ"},
        {"sigma", "σ"},   {"varsigma", "ς"},   {"tau", "τ"},      {"upsilon", "υ"},
        {"phi", "ϕ"},     {"varphi", "φ"},     {"chi", "χ"},      {"psi", "ψ"},
        {"omega", "ω"},   {"Gamma", "Γ"},      {"Delta", "Δ"},    {"Theta", "Θ"},
        {"Lambda", "Λ"},  {"Xi", "Ξ"},         {"Pi", "Π"},       {"Sigma", "Σ"},
        {"Upsilon", "Υ"}, {"Phi", "Φ"},        {"Psi", "Ψ"},      {"Omega", "Ω"},
        {"nabla", "∇"},   {"partial", "∂"},    {"infty", "∞"},    {"ell", "ℓ"},
        {"hbar", "ℏ"},    {"Re", "Re"},        {"Im", "Im"},      {"forall", "∀"},
        {"exists", "∃"},  {"emptyset", "∅"},   {"neg", "¬"},      {"int", "∫"},
        {"iint", "∬"},    {"iiint", "∭"},      {"oint", "∮"},     {"oiint", "∯"},
        {"oiiint", "∰"},  {"sum", "∑"},        {"prod", "∏"},     {"ldots", "…"},
        {"dots", "…"},    {"cdots", "⋯"},      {"vdots", "⋮"},    {"ddots", "⋱"},
        {"langle", "⟨"},  {"rangle", "⟩"},     {"lvert", "∣"},    {"rvert", "∣"},
        {"vert", "∣"},    {"Vert", "‖"},       {"lVert", "‖"},    {"rVert", "‖"},
        {"colon", ":"},   {"quad", "  "},      {"qquad", "    "}, {"%", "%"},
        {"$", "$"},       {"{", "{"},          {"}", "}"},        {"_", "_"},
        {"#", "#"},       {"&", "&"},          {" ", " "},        {",", " "},
        {";", " "},       {":", " "},          {"!", ""},         {"|", "‖"}};
    for (auto& p : plain) t[p[0]] = p[1];
    return t;
  }();
  return m;
}

// Gives the combining mark to append after the accented character, or null when the name is no
// accent, which lets command go on to its other cases.
const char* accentMark(std::string_view name) {
  if (name == "vec") return "\u20D7";
  if (name == "hat") return "\u0302";
  if (name == "bar") return "\u0304";
  if (name == "dot") return "\u0307";
  if (name == "ddot") return "\u0308";
  if (name == "tilde") return "\u0303";
  return nullptr;
}

const char* blackboard(std::string_view c) {
  static const char* map[][2] = {{"R", "ℝ"}, {"N", "ℕ"}, {"Z", "ℤ"},         {"Q", "ℚ"},
                                 {"C", "ℂ"}, {"P", "ℙ"}, {"T", "\U0001D54B"}};
  for (auto& m : map)
    if (c == m[0]) return m[1];
  return nullptr;
}

bool isAny(std::string_view name, std::initializer_list<std::string_view> list) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

// Returns at least one piece, even for empty input, and a trailing separator yields a final empty
// piece; environment relies on this when it drops the last row.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Recursive-descent parser over src, which is a view and must outlive it. The methods share pos as
// the read position and return rendered text rather than a tree. Once failed is set it is not
// cleared, and the returned text no longer counts.
struct equationParser {
  std::string_view src;
  size_t pos = 0;
  int depth = 0;
  bool display = false;
  bool failed = false;

  bool atEnd() const { return pos >= src.size(); }

  void skipSpace() {
    while (!atEnd() && isSpace(src[pos])) ++pos;
  }

  // Renders atoms and scripts until the closing brace of a group, or the end of src for the
  // outermost call. The brace is consumed here, the opening one by atom. A stray "}" outside a
  // group and a group without its "}" both fail.
  std::string sequence(bool inGroup) {
    if (++depth > kMaxDepth) {
      failed = true;
      --depth;
      return "";
    }
    std::string out;
    while (!atEnd() && !failed) {
      char c = src[pos];
      // A script is simply appended to what precedes it, so "x_i^2" gives "x", then "ᵢ", then "²".
      if (c == '^' || c == '_') {
        ++pos;
        out += mathScript(argument(), c);
      } else if (c == '}') {
        if (!inGroup) failed = true;
        ++pos;
        --depth;
        return normalizeEquation(out);
      } else {
        out += atom();
      }
    }
    if (inGroup) failed = true;
    --depth;
    return normalizeEquation(out);
  }

  // Reads one operand in the TeX manner: a single character, a command or a braced group.
  // "\frac12" therefore takes "1" and then "2" and gives "1/2". A missing operand is a failure,
  // not an empty string.
  std::string argument() {
    if (++depth > kMaxDepth) {
      failed = true;
      --depth;
      return "";
    }
    skipSpace();
    std::string out;
    if (atEnd())
      failed = true;
    else
      out = atom();
    --depth;
    return out;
  }

  std::string atom() {
    if (atEnd()) {
      failed = true;
      return "";
    }
    size_t n = 0;
    char32_t c = decode(src, pos, &n);
    pos += n;
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
      case '~':
        return " ";
      // sequence handles scripts and closing braces itself, so those three arrive here only where
      // an operand was expected, as in "x^^2". An "&" between cells is split off by environment
      // before the cells are parsed.
      case '$':
      case '%':
      case '&':
      case '^':
      case '_':
      case '}':
        failed = true;
        return "";
      case '-':
        return "\u2212";
      case '\\':
        return command();
      case '{':
        return sequence(true);
      default:
        break;
    }
    if (isControl(c)) failed = true;
    return encode(c);
  }

  // Runs with pos just after the backslash. A name is either a full run of ASCII letters, so
  // "\left" is not mistaken for "\le", or one single byte such as "," or "{". Whitespace is
  // skipped only after a lettered name. An unknown name fails the whole equation.
  std::string command() {
    std::string name;
    if (!atEnd() && std::isalpha(static_cast<unsigned char>(src[pos]))) {
      while (!atEnd() && std::isalpha(static_cast<unsigned char>(src[pos]))) name += src[pos++];
      skipSpace();
    } else if (atEnd()) {
      failed = true;
      return "";
    } else {
      name = src[pos++];
    }
    if (auto it = symbols().find(name); it != symbols().end()) return it->second;
    if (name == "rm") return "";
    // Sizing commands have no effect on text, so just the delimiter is kept. "\left." stands for
    // an invisible delimiter and gives nothing.
    if (isAny(name, {"big", "Big", "bigl", "bigr", "Bigl", "Bigr", "left", "right"})) {
      skipSpace();
      if (!atEnd() && src[pos] == '.') {
        ++pos;
        return "";
      }
      return argument();
    }
    if (const char* mark = accentMark(name)) {
      std::string a = argument();
      // A combining mark attaches to the one character before it, so an operand of several code
      // points, as in "\hat{xy}", cannot be shown and fails.
      if (chars(a).size() != 1) {
        failed = true;
        return "";
      }
      return a + mark;
    }
    if (isAny(name, {"frac", "dfrac", "tfrac"})) {
      std::string num = argument();
      std::string den = argument();
      // mathOperand adds parentheses where the slash would otherwise bind wrongly: "\frac{a+1}{2}"
      // gives "(a+1)/2".
      return mathOperand(num) + "/" + mathOperand(den);
    }
    if (name == "sqrt") {
      skipSpace();
      std::string index;
      if (!atEnd() && src[pos] == '[') {
        // The index ends at the first "]", so it cannot itself contain one. It gets a parser of
        // its own, then becomes a superscript before the radical: "\sqrt[3]{x+1}" gives "³√(x+1)".
        size_t close = src.find(']', pos);
        if (close == std::string_view::npos) {
          failed = true;
          return "";
        }
        auto [text, ok] = renderEquation(src.substr(pos + 1, close - pos - 1), false);
        if (!ok) failed = true;
        index = text;
        pos = close + 1;
      }
      std::string rad = argument();
      if (chars(rad).size() > 1) rad = "(" + rad + ")";
      return mathScript(index, '^') + "\u221A" + rad;
    }
    if (isAny(name, {"text", "mathrm", "mathsf", "mathtt", "textrm", "mathbf", "mathit",
                     "boldsymbol", "textnormal", "operatorname"}))
      return argument();
    if (name == "mathbb") {
      std::string a = argument();
      if (const char* b = blackboard(a)) return b;
      failed = true;
      return "";
    }
    if (name == "begin") return environment();
    failed = true;
    return "";
  }

  // Renders a matrix or a group of aligned lines, with pos just after "\begin". The body is cut
  // out as text, split into rows and cells, and each non-blank cell goes through renderEquation
  // separately.
  std::string environment() {
    std::string name = argument();
    if (failed) return "";
    if (!isAny(name, {"matrix", "pmatrix", "bmatrix", "vmatrix", "Vmatrix", "aligned", "gathered",
                      "split"})) {
      failed = true;
      return "";
    }
    std::string end = "\\end{" + name + "}";
    size_t at = src.find(end, pos);
    if (at == std::string_view::npos) {
      failed = true;
      return "";
    }
    std::string_view body = src.substr(pos, at - pos);
    pos = at + end.size();
    // The search above stops at the first matching "\end", which would pair wrongly with a nested
    // environment, so nesting is refused.
    if (body.find("\\begin") != std::string_view::npos) {
      failed = true;
      return "";
    }
    auto rows = split(trim(body), "\\\\");
    // A "\\" after the last row leaves an empty piece behind it, which would otherwise show as an
    // extra row.
    if (rows.size() > 1 && trim(rows.back()).empty()) rows.pop_back();
    if (rows.size() > kMaxRows) {
      failed = true;
      return "";
    }
    std::vector<std::vector<std::string>> cells;
    std::vector<int> widths;
    for (auto& row : rows) {
      auto parts = split(row, "&");
      if (parts.size() > kMaxCells) {
        failed = true;
        return "";
      }
      std::vector<std::string> out;
      for (size_t j = 0; j < parts.size(); ++j) {
        std::string text;
        // renderEquation reports blank source as a failure, so an empty cell has to bypass it and
        // stay an empty string.
        if (!trim(parts[j]).empty()) {
          auto [t, ok] = renderEquation(parts[j], false);
          if (!ok) failed = true;
          text = t;
        }
        if (widths.size() <= j) widths.resize(j + 1, 0);
        // Widths come from ui::Width instead of the byte length, since the rendered symbols take
        // several bytes. Taking the maximum over the rows also keeps the padding counts below from
        // going negative.
        widths[j] = std::max(widths[j], ui::Width(text));
        out.push_back(std::move(text));
      }
      cells.push_back(std::move(out));
    }
    auto joined = [](const std::vector<std::string>& row) {
      std::string s;
      for (size_t j = 0; j < row.size(); ++j) s += (j ? "  " : "") + row[j];
      return s;
    };
    // These environments keep one line per row even in inline math, with cells joined by two
    // spaces and no column padding.
    if (isAny(name, {"aligned", "gathered", "split"})) {
      std::string out;
      for (size_t i = 0; i < cells.size(); ++i) out += (i ? "\n" : "") + joined(cells[i]);
      return out;
    }
    std::string open, close;
    if (name == "pmatrix") open = "(", close = ")";
    if (name == "bmatrix") open = "[", close = "]";
    if (name == "vmatrix") open = close = "\u2502";
    if (name == "Vmatrix") open = close = "\u2016";
    // Inline math and single rows stay on one line with rows separated by semicolons, for example
    // "(1  2; 3  4)".
    if (!display || cells.size() == 1) {
      std::string out = open;
      for (size_t i = 0; i < cells.size(); ++i) out += (i ? "; " : "") + joined(cells[i]);
      return out + close;
    }
    std::vector<std::string> lines;
    int widest = 0;
    for (auto& row : cells) {
      std::string line;
      for (size_t j = 0; j < row.size(); ++j) {
        if (j) line += "  ";
        // Pads each cell to its column. For rows "1 & 22" and "333 & 4" the widths are 3 and 2,
        // giving "1    22" and "333  4 ", both 7 wide.
        line += row[j] + std::string(widths[j] - ui::Width(row[j]), ' ');
      }
      widest = std::max(widest, ui::Width(line));
      lines.push_back(std::move(line));
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += "\n";
      // Rows may have fewer cells than the widest one, so each line is padded again to bring the
      // right-hand delimiters into one column.
      out += open + " " + lines[i] + std::string(widest - ui::Width(lines[i]), ' ') + " " + close;
    }
    return out;
  }
};

// Whether s at i continues with the closer.
bool closerAt(std::string_view s, size_t i, std::string_view closer) {
  return i < s.size() && s[i] == closer[0] && s.substr(i, closer.size()) == closer;
}

// The position of the closer for content starting at t, or npos.
size_t findCloser(std::string_view s, size_t t, std::string_view closer, bool inlineMath) {
  size_t j = t;
  while (j < s.size() && j <= t + kMaxSource) {
    // Inline math may not cross a line, whereas display math may.
    if (inlineMath && s[j] == '\n') return std::string_view::npos;
    if (closerAt(s, j, closer)) {
      // A "$" directly before a digit is taken as a price, not a closer, so "$5 and $6" holds no
      // equation.
      bool digitAfter = closer == "$" && j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '9';
      if (!digitAfter) return j;
      ++j;
      continue;
    }
    // Skipping the byte after a backslash keeps "\$" from closing. The closer is tested first
    // because "\]" and "\)" begin with a backslash themselves.
    j += s[j] == '\\' ? 2 : 1;
  }
  return std::string_view::npos;
}

size_t lineEnd(std::string_view s, size_t i) {
  size_t e = s.find('\n', i);
  return e == std::string_view::npos ? s.size() : e;
}

size_t runAt(std::string_view s, size_t i, char c) {
  size_t n = 0;
  while (i + n < s.size() && s[i + n] == c) ++n;
  return n;
}

// The end of a fenced block opening at line start i, or npos when the line opens none.
size_t fenceEnd(std::string_view s, size_t i) {
  size_t e = lineEnd(s, i);
  std::string_view content = textutil::fenceContent(s.substr(i, e - i));
  if (content.size() <= 2 || (content[0] != '`' && content[0] != '~'))
    return std::string_view::npos;
  char f = content[0];
  size_t n = runAt(content, 0, f);
  // An opening run needs at least three equal characters, and its length is also the minimum for
  // the closing line.
  if (n < 3) return std::string_view::npos;
  size_t at = e;
  while (at < s.size()) {
    size_t start = at + 1;
    size_t end = lineEnd(s, start);
    std::string_view c = textutil::fenceContent(s.substr(start, end - start));
    // A closing line consists of nothing but the fence character. The result is the index of that
    // line's newline, not past it, so the caller copies the newline next and then sees a fresh
    // line start. An unclosed fence runs to the end of s.
    if (c.size() >= n && runAt(c, 0, f) == c.size()) return end;
    at = end;
  }
  return s.size();
}

}  // namespace

std::string mathFenceContent(std::string_view line) {
  return std::string(textutil::fenceContent(line));
}

std::string normalizeEquation(std::string_view s) {
  // Text that already has several lines, such as a display matrix, is trimmed at its ends only;
  // collapsing its spaces would destroy the column padding.
  if (s.find('\n') != std::string_view::npos) return std::string(trim(s));
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isSpace(s[i])) {
      while (i + 1 < s.size() && isSpace(s[i + 1])) ++i;
      out += ' ';
    } else {
      out += s[i];
    }
  }
  std::string r;
  for (size_t i = 0; i < out.size(); ++i) {
    // Operator spacing is unwanted just inside parentheses: "x^\in" is first built as "x^( ∈ )"
    // and leaves here as "x^(∈)".
    if (out[i] == '(' && i + 1 < out.size() && out[i + 1] == ' ') {
      r += '(';
      ++i;
    } else if (out[i] == ' ' && i + 1 < out.size() && out[i + 1] == ')') {
      continue;
    } else {
      r += out[i];
    }
  }
  return std::string(trim(r));
}

// Uses Unicode script characters only if the whole string can be converted. "n+1" after "^" gives
// "ⁿ⁺¹", while one character without a counterpart turns all of it into the written form, as "ab"
// gives "^(ab)".
std::string mathScript(std::string_view s, char mark) {
  if (s.empty()) return "";
  const charMap& m = mark == '^' ? superscripts() : subscripts();
  std::string out;
  for (auto& c : chars(s)) {
    auto it = m.find(c);
    if (it == m.end()) return std::string(1, mark) + "(" + std::string(s) + ")";
    out += it->second;
  }
  return out;
}

// Decides whether a side of a fraction needs parentheses. One character, a plain number such as
// "12.5", or a character followed only by combining marks and script characters, such as "x²",
// stays bare. An empty side becomes "()" so that it remains visible.
std::string mathOperand(std::string_view s) {
  if (s.empty()) return "()";
  auto cs = chars(s);
  if (cs.size() == 1) return std::string(s);
  if (s.find_first_not_of("0123456789.") == std::string_view::npos) return std::string(s);
  bool marks = true;
  for (size_t i = 1; i < cs.size() && marks; ++i) {
    size_t n = 0;
    char32_t c = decode(cs[i], 0, &n);
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    bool mark =
        cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
    marks = mark || scriptOutputs().count(cs[i]) > 0;
  }
  if (marks) return std::string(s);
  return "(" + std::string(s) + ")";
}

// The text is meaningful only when the second member is true; blank or oversized source gives
// false without parsing. Newlines can appear in the result, so callers must not assume a single
// line.
std::pair<std::string, bool> renderEquation(std::string_view src, bool display) {
  if (src.size() > kMaxSource || trim(src).empty()) return {"", false};
  equationParser p;
  p.src = src;
  p.display = display;
  std::string out = p.sequence(false);
  return {out, !p.failed && p.pos == src.size()};
}

// Stores the replacement and returns the text that stands in for it, such as the token followed by
// "0END" for the first. The number is the index into spans, so entries must not be removed or
// reordered before restore.
std::string mathSpans::add(std::string_view span) {
  std::string plain = ui::Strip(span);
  std::string clean;
  for (size_t i = 0; i < plain.size();) {
    size_t n = 0;
    char32_t c = decode(plain, i, &n);
    // Drops control characters from what will reach the terminal, but keeps newline and tab. The
    // original bytes are copied, so an invalid byte passes through unchanged instead of becoming
    // U+FFFD.
    if (!isControl(c) || c == '\n' || c == '\t') clean.append(plain, i, n);
    i += n;
  }
  spans.push_back(std::move(clean));
  // The "END" suffix separates the index from digits that follow in the text: span 1 before a "2"
  // reads "1END2", not 12.
  return token + std::to_string(spans.size() - 1) + "END";
}

std::string mathSpans::restore(std::string_view text) const {
  if (spans.empty() || token.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(token, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    size_t d = at + token.size();
    size_t e = d;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
    // Fewer than ten digits keeps stoul within range. A token without a valid number, suffix or
    // known index is written out literally and scanning resumes right after it.
    if (e > d && e - d < 10 && text.substr(e, 3) == "END") {
      size_t idx = std::stoul(std::string(text.substr(d, e - d)));
      if (idx < spans.size()) {
        out += spans[idx];
        i = e + 3;
        continue;
      }
    }
    out.append(token);
    i = d;
  }
  out.append(text.substr(i));
  return out;
}

// Returns the text with placeholders and the spans to restore. The order of the checks matters:
// links and code come before math, so a "$" inside them is left alone. toEnd may be null;
// otherwise it is set when a URL, link target, fence, code span or unclosed display equation
// extends to the end of s. An unclosed inline opener does not set it.
std::pair<std::string, mathSpans> protectMath(std::string_view s, bool* toEnd) {
  bool scratch = false;
  bool& reachesEnd = toEnd != nullptr ? *toEnd : scratch;
  reachesEnd = false;
  mathSpans m;
  // The token is lengthened until the input does not contain it, so restore cannot mistake the
  // user's own text for a placeholder.
  m.token = "LUMECTMATHTOKEN";
  while (s.find(m.token) != std::string_view::npos) m.token += "X";
  std::string out;
  out.reserve(s.size());
  // The bytes at which a rule other than the plain copy can apply; a newline makes the next
  // byte a line start.
  static constexpr auto special = [] {
    std::array<bool, 256> t{};
    // A new rule in the loop below must have its first byte listed here, or the plain copy will
    // run past it in mid-line.
    for (unsigned char c : std::string_view("h]`$\\\n")) t[c] = true;
    return t;
  }();
  // Where an inline "$" found no closer up to its line's end: a later "$" before there finds
  // none either, so a line of prices ("$5 … $6 …") is searched once, not once per "$".
  size_t noDollarCloserBefore = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (i > 0 && s[i - 1] != '\n' && !special[static_cast<unsigned char>(s[i])]) {
      size_t j = i + 1;
      while (j < s.size() && !special[static_cast<unsigned char>(s[j])]) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    // A URL is copied whole up to whitespace or an angle bracket, since it may contain "$" or
    // other delimiters.
    if (closerAt(s, i, "http://") || closerAt(s, i, "https://")) {
      size_t e = s.find_first_of(" \n\t<>", i);
      if (e == std::string_view::npos) {
        e = s.size();
        reachesEnd = true;
      }
      out.append(s.substr(i, e - i));
      i = e;
      continue;
    }
    if (closerAt(s, i, "](")) {
      size_t j = i + 2;
      int open = 1;
      while (j < s.size() && open > 0) {
        if (s[j] == '\\') {
          j += 2;
          continue;
        }
        if (s[j] == '(') ++open;
        if (s[j] == ')') --open;
        ++j;
      }
      if (open > 0) reachesEnd = true;
      // An escape at the very end moves j two bytes on and past the end, hence the clamp.
      j = std::min(j, s.size());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (i == 0 || s[i - 1] == '\n') {
      size_t e = lineEnd(s, i);
      // An indented line is copied together with its newline, which puts i at the next line start
      // so that a following indented line is recognised too.
      if (closerAt(s, i, "    ") || s[i] == '\t') {
        size_t next = e < s.size() ? e + 1 : e;
        out.append(s.substr(i, next - i));
        i = next;
        continue;
      }
      if (size_t fe = fenceEnd(s, i); fe != std::string_view::npos) {
        if (fe == s.size()) reachesEnd = true;
        out.append(s.substr(i, fe - i));
        i = fe;
        continue;
      }
    }
    if (s[i] == '`') {
      size_t n = runAt(s, i, '`');
      size_t j = i + n;
      size_t close = s.size();
      while (j < s.size()) {
        if (s[j] == '`') {
          size_t r = runAt(s, j, '`');
          // Only a run of the same length closes a code span, so in "``a`b``" the single backtick
          // is content. Without a match, close stays at the end and the rest is copied as code.
          if (r == n) {
            close = j + r;
            break;
          }
          j += r;
        } else {
          ++j;
        }
      }
      if (close == s.size()) reachesEnd = true;
      out.append(s.substr(i, close - i));
      i = close;
      continue;
    }
    struct opener {
      std::string_view open, close;
      bool display;
    };
    // The first match wins, so "$$" must stand before "$"; otherwise a display opener would be
    // read as two inline ones.
    static constexpr opener openers[] = {
        {"$$", "$$", true}, {"$", "$", false}, {"\\[", "\\]", true}, {"\\(", "\\)", false}};
    const opener* op = nullptr;
    for (auto& o : openers)
      if (closerAt(s, i, o.open)) {
        op = &o;
        break;
      }
    if (op) {
      size_t t = i + op->open.size();
      const bool dollar = op->close == "$";
      size_t c = dollar && t < noDollarCloserBefore ? std::string_view::npos
                                                    : findCloser(s, t, op->close, !op->display);
      if (dollar && c == std::string_view::npos && t >= noDollarCloserBefore) {
        // The search ended at the line's end, not at its length limit.
        const size_t e = lineEnd(s, t);
        if (e - t <= kMaxSource) noDollarCloserBefore = e;
      }
      if (c == std::string_view::npos) {
        // An unclosed inline opener is literal text; an unclosed display one may still be
        // streaming, so the rest is kept away from markdown as it is.
        if (!op->display) {
          out.append(op->open);
          i = t;
          continue;
        }
        out += m.add(s.substr(i));
        reachesEnd = true;
        return {out, std::move(m)};
      }
      std::string body(s.substr(t, c - t));
      if (op->display) {
        // Finds what precedes the opener on its line. If that is only quote markers, the same
        // prefix is removed from the later lines of the body, or ">" would be rendered as part of
        // the equation.
        size_t ls = s.rfind('\n', i == 0 ? 0 : i - 1);
        ls = (ls == std::string_view::npos || i == 0) ? 0 : ls + 1;
        if (i > 0 && s[i - 1] == '\n') ls = i;
        std::string_view prefix = s.substr(ls, i - ls);
        if (prefix.find('>') != std::string_view::npos &&
            prefix.find_first_not_of("> \t") == std::string_view::npos) {
          std::string b;
          size_t k = 0;
          bool first = true;
          // The first piece follows the opener and has no prefix to remove. With the prefix "> ",
          // a body of "\n> x\n> " becomes "\nx\n". The "<=" lets an empty last line through as
          // well.
          while (k <= body.size()) {
            size_t e = body.find('\n', k);
            if (e == std::string::npos) e = body.size();
            std::string_view line = std::string_view(body).substr(k, e - k);
            if (!first && line.substr(0, prefix.size()) == prefix)
              line.remove_prefix(prefix.size());
            b.append(line);
            if (e < body.size()) b += '\n';
            first = false;
            k = e + 1;
          }
          body = b;
        }
      }
      auto [text, ok] = renderEquation(body, op->display);
      size_t after = c + op->close.size();
      // When rendering fails, the source is stored with its delimiters and quote prefixes, so the
      // reader sees what was written and markdown still does not touch it.
      out += m.add(ok ? std::string_view(text) : s.substr(i, after - i));
      i = after;
      continue;
    }
    // Copies an escape as a pair so that its second byte cannot open anything, as in "\$" or an
    // escaped backtick. It comes after the openers because "\[" and "\(" start with a backslash
    // too.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    out += s[i++];
  }
  return {out, std::move(m)};
}

}  // namespace lumect::tui::markdown
