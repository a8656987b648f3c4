/*
 * Lays out pipe tables for a terminal, and puts frames around drawn tables that have only "┼" rule
 * lines. For the first job extractTables cuts runs of table rows out of the markdown and leaves
 * numbered placeholder lines, parseTableRows splits such a block into cells, and
 * renderPlainTableRows draws a box or, when that gets too narrow, passes the rows on to
 * renderCardLayout. For the second, addTableRowSeparators works on drawn text, collecting the rows
 * around a rule line and turning footnote references into hyperlinks. Column widths are measured
 * in terminal cells, while positions in styled text are counted in characters and mapped to bytes
 * by plainToAnsiPos.
 */
#include "tui/markdown/tables.h"

#include <re2/re2.h>

#include <algorithm>

#include "tui/markdown/math.h"
#include "tui/markdown/textutil.h"
#include "ui/text.h"

namespace lumect::tui::markdown {
namespace {

using textutil::isSpace;
using textutil::trim;
using textutil::utf8Len;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";

// The alternatives are a CSI sequence of digits and semicolons ending in a letter, an OSC ended by
// BEL, and an OSC ended by ESC and a backslash. escapeMatchEnd follows the same rules by hand, so
// a change here has to be made there as well.
const re2::RE2& escapePattern() {
  static const re2::RE2 re(R"(\x1b\[[0-9;]*[a-zA-Z]|\x1b\][^\a]*\a|\x1b\][^\x1b]*\x1b\\)");
  return re;
}
const re2::RE2& oscPattern() {
  static const re2::RE2 re(R"(\x1b\][^\a]*\a|\x1b\][^\x1b]*\x1b\\)");
  return re;
}
// The label ends at the first "]" and the target at the first ")"; either may be empty.
const re2::RE2& linkPattern() {
  static const re2::RE2 re(R"(\[([^\]]*)\]\(([^)]*)\))");
  return re;
}
// Blanks and the characters of color codes may stand before the first "─", so a styled rule line
// is recognized without removing its codes first.
const re2::RE2& separatorLinePattern() {
  static const re2::RE2 re(R"(^[\s\x1b\[\d;m]*─.*┼)");
  return re;
}
const re2::RE2& footnoteLinePattern() {
  static const re2::RE2 re(R"(^[\s\x1b\[\d;m]*\[\d+\]:)");
  return re;
}
const re2::RE2& footnoteDefinitionPattern() {
  static const re2::RE2 re(R"(\[(\d+)\]:\s+(\S+)\s+(https?://\S+))");
  return re;
}

// Returns at least one line, and a newline at the end gives an empty last one: "a\n" becomes "a"
// and "". The views point into s, which has to outlive them.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t e = s.find('\n', start);
    if (e == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, e - start));
    start = e + 1;
  }
}

// Characters, not cells: this is the unit plainToAnsiPos expects.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8Len(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

// The search goes on behind the inserted text, so a replacement is not searched again. The string
// looked for must not be empty, since that would match at each position and the loop would not
// end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// Only doubled underscores and tildes are markers here; a single one stays, so a name like
// max_size keeps its form.
std::string removeMarkers(std::string s) {
  replaceAll(s, "__", "");
  replaceAll(s, "~~", "");
  replaceAll(s, "`", "");
  return s;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A negative count has to be clamped, as it would turn into a huge size in the string constructor.
std::string pad(int n) {
  return std::string(std::max(n, 0), ' ');
}

// ui::Width, counted directly for text of ASCII characters without escape sequences (each one
// cell, control characters none).
int textWidth(std::string_view s) {
  int w = 0;
  for (unsigned char c : s) {
    if (c >= 0x80 || c == 0x1b) return ui::Width(s);
    w += c >= 0x20 && c != 0x7f;
  }
  return w;
}

// A row has two cells of indent, two outer borders and a three-cell divider between columns, which
// makes 3n + 1 on top of the contents. Columns of 6, 10 and 26 take 10 + 42 = 52.
int tableWidth(const std::vector<int>& w) {
  int sum = 0;
  for (int x : w) sum += x;
  return 3 * static_cast<int>(w.size()) + 1 + sum;
}

// What escapeMatchEnd looks up ahead, kept between calls at ascending positions so that a text
// of many OSC starts stays linear: the next BEL and the next byte that begins no well-formed
// UTF-8 character (each at or after where it was last looked for; npos or the end: none).
struct escapeScan {
  size_t bel = 0, bad = 0;
  bool looked = false;
};

// The end of the match of the escape pattern at s[i] (an ESC), or 0 when none starts there. The
// pattern's alternatives are tried in its order, and like the regular expression engine a
// character class accepts only well-formed UTF-8.
size_t escapeMatchEnd(std::string_view s, size_t i, escapeScan& ahead) {
  if (i + 1 >= s.size()) return 0;
  if (s[i + 1] == '[') {
    size_t j = i + 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
    if (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z')))
      return j + 1;
    // The other two alternatives need "]" after the ESC, so a failed CSI sequence cannot match
    // them. "\x1b[31m" ends five bytes on, while "\x1b[?25l" gives 0 because of the "?".
    return 0;
  }
  if (s[i + 1] != ']') return 0;
  // A remembered position is looked up again only when it lies before this body. A BEL not found
  // earlier cannot turn up later, so npos is kept; this holds only while the calls use the same
  // text and go forward.
  size_t from = i + 2;
  if (!ahead.looked || (ahead.bel != std::string_view::npos && ahead.bel < from))
    ahead.bel = s.find('\a', from);
  if (!ahead.looked || ahead.bad < from) {
    // The scan starts on a character boundary, just behind the ASCII "]", and stops at the first
    // malformed byte or at the end of the text.
    ahead.bad = from;
    while (ahead.bad < s.size()) {
      if (static_cast<unsigned char>(s[ahead.bad]) < 0x80) {
        ++ahead.bad;
        continue;
      }
      size_t n = textutil::utf8SeqLen(s, ahead.bad);
      if (n == 0) break;
      ahead.bad += n;
    }
  }
  ahead.looked = true;
  // The body must be well-formed up to its terminator (which is ASCII, so no character of the
  // body runs into it).
  if (ahead.bel != std::string_view::npos && ahead.bad >= ahead.bel) return ahead.bel + 1;
  // The body of this form may hold no ESC, so only the first one after the start can be its
  // terminator. It can still match when a malformed byte lies between it and a later BEL.
  size_t esc = s.find('\x1b', from);
  if (esc != std::string_view::npos && esc + 1 < s.size() && s[esc + 1] == '\\' && ahead.bad >= esc)
    return esc + 2;
  return 0;
}

}  // namespace

// An ESC that starts no match is copied, and the scan goes on with the next byte, so an
// unrecognized sequence stays in the output. The positions passed to escapeMatchEnd only go up, as
// its lookahead needs.
std::string plainText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeScan ahead;
  for (size_t i = 0; i < s.size();) {
    size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    size_t end = escapeMatchEnd(s, esc, ahead);
    if (end == 0) {
      out += '\x1b';
      i = esc + 1;
    } else {
      i = end;
    }
  }
  return out;
}

// Gives the byte offset at which n visible characters have passed. The count is compared before an
// escape is skipped, so the position lies in front of codes that follow the last counted
// character: in "\x1b[1mab", 0 gives 0 and 1 gives 5, just after the "a". With fewer characters
// than n the result is the text's length, also when the last one is cut short.
size_t plainToAnsiPos(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    if (count == n) return i;
    if (s[i] == '\x1b') {
      i = textutil::escapeEnd(s, i);
    } else {
      i += utf8Len(static_cast<unsigned char>(s[i]));
      ++count;
    }
  }
  return std::min(i, s.size());
}

// A BEL or ESC inside the URL would end the hyperlink sequence early and let the rest of it show
// up as text, so control characters are dropped. C1 controls go as whole pairs, while other
// characters starting with C2, such as "©" (C2 A9), are kept.
std::string safeLinkTarget(std::string_view url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls (U+0080..U+009F) are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(url[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += url[i];
  }
  return out;
}

// Starts an OSC 8 hyperlink; the text written after it belongs to the link until kLinkClose is
// written.
std::string linkOpen(std::string_view url) {
  return "\x1b]8;;" + safeLinkTarget(url) + "\x07";
}

bool isTableRow(std::string_view line) {
  auto t = trim(line);
  return !t.empty() && t.front() == '|';
}

// Consecutive lines that start with "|" form one block, whether or not they include a rule row.
// Its placeholder carries its index in the returned list: "a\n| x |\n| y |\nb" becomes
// "a\nTABLE_PLACEHOLDER_0\nb" with the block "| x |\n| y |".
std::pair<std::string, std::vector<std::string>> extractTables(std::string_view text,
                                                               bool* fenceOpen) {
  std::vector<std::string> blocks;
  std::string joined;
  joined.reserve(text.size());
  // Testing whether joined is empty would not do here: a blank first line leaves it empty but
  // still needs a newline behind it.
  bool firstLine = true;
  auto emit = [&](std::string_view line) {
    if (!firstLine) joined += '\n';
    joined.append(line);
    firstLine = false;
  };
  std::string block;
  bool inBlock = false;
  // Runs before the next ordinary line is emitted, so that the placeholder takes the table's place
  // in the text.
  auto flush = [&] {
    if (!inBlock) return;
    emit("TABLE_PLACEHOLDER_" + std::to_string(blocks.size()));
    blocks.push_back(block);
    block.clear();
    inBlock = false;
  };
  // Code is never a table: a pipeline line in a fence or an indented block stays code.
  char fence = 0;
  size_t fenceLen = 0;
  // The start of the text counts as a blank line, so an indented first line is code. After a
  // paragraph line it is not, because indented code cannot interrupt a paragraph.
  bool prevBlank = true, prevIndentedCode = false;
  for (size_t start = 0;;) {
    size_t e = text.find('\n', start);
    std::string_view line =
        text.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    bool code = false;
    std::string_view content = textutil::fenceContent(line);
    if (fence) {
      code = true;
      // A closing line holds nothing but the fence character, at least as many times as the
      // opening: "~~~~" closes "~~~", but "~~~ x" does not. The closing line itself still counts
      // as code.
      if (content.size() >= fenceLen && textutil::leadingRun(content, fence) == content.size())
        fence = 0;
    } else if (!inBlock && (line.substr(0, 4) == "    " || (!line.empty() && line[0] == '\t')) &&
               (prevBlank || prevIndentedCode) && !trim(line).empty()) {
      code = true;
    } else if (content.size() > 2 && (content[0] == '`' || content[0] == '~') &&
               textutil::leadingRun(content, content[0]) >= 3) {
      fence = content[0];
      fenceLen = textutil::leadingRun(content, fence);
      code = true;
    }
    // Lets the next indented line go on as code without a blank line before it. A blank line
    // resets this flag but sets prevBlank, so the block can continue across it.
    prevIndentedCode =
        code && !fence && (line.substr(0, 4) == "    " || (!line.empty() && line[0] == '\t'));
    prevBlank = trim(line).empty();
    if (!code && isTableRow(line)) {
      if (inBlock) block += "\n";
      block.append(line);
      inBlock = true;
    } else {
      flush();
      emit(line);
    }
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  // The text may end with a table, which no later line would flush.
  flush();
  if (fenceOpen != nullptr) *fenceOpen = fence != 0;
  return {std::move(joined), std::move(blocks)};
}

tableRows parseTableRows(std::string_view block) {
  tableRows rows;
  for (auto raw : lines(block)) {
    auto line = trim(raw);
    // A row of only dashes, bars, colons and blanks is dropped wherever it stands, provided it has
    // three dashes in a row. "| - | - |" is kept as data.
    bool onlyRule = line.find_first_not_of("-|: \t\r\f\v") == std::string_view::npos;
    if (onlyRule && line.find("---") != std::string_view::npos) continue;
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t at = line.find('|', start);
      pieces.emplace_back(
          line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    // "| a | b |" splits into four pieces, of which the blank first and last come from the outer
    // bars. At most one is removed on each side, so "| | b |" keeps its empty first cell.
    if (!pieces.empty() && trim(pieces.front()).empty()) pieces.erase(pieces.begin());
    if (!pieces.empty() && trim(pieces.back()).empty()) pieces.pop_back();
    std::vector<std::string> row;
    for (auto& p : pieces) row.emplace_back(trim(p));
    // A line with a lone "|" has no pieces left at this point and makes no row.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// Text that fits, or a width of zero or less, comes back as it is, inner spacing included;
// otherwise runs of blanks shrink to one space. A word wider than the line is cut between
// characters, and its last piece is not filled up: "ab cdefghij k" at width 5 gives ab, cdefg,
// hij, k. The result has at least one line.
std::vector<std::string> wrapWordLine(std::string_view text, int width) {
  if (width <= 0 || textWidth(text) <= width) return {std::string(text)};
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t s = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > s) words.emplace_back(text.substr(s, i - s));
  }
  if (words.empty()) return {""};
  std::vector<std::string> out;
  std::string cur;
  for (auto& w : words) {
    int ww = textWidth(w);
    if (ww > width) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before it is used again.
      cur.clear();
      std::string piece;
      for (size_t i = 0; i < w.size();) {
        size_t n = utf8Len(static_cast<unsigned char>(w[i]));
        std::string_view c = std::string_view(w).substr(i, n);
        // A piece takes its first character even if that alone is too wide, such as a two-cell
        // character at width 1; otherwise an empty line would be pushed.
        if (!piece.empty() && ui::Width(piece) + ui::Width(c) > width) {
          out.push_back(std::move(piece));
          piece.clear();
        }
        piece.append(c);
        i += n;
      }
      if (!piece.empty()) out.push_back(std::move(piece));
      continue;
    }
    if (cur.empty()) {
      cur = w;
    } else if (textWidth(cur) + 1 + ww <= width) {
      cur += " " + w;
    } else {
      out.push_back(std::move(cur));
      cur = w;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Leaves the text that will be visible, "[b](u) **x**" becoming "b x", so that cells are measured
// and wrapped without their markup.
std::string stripMarkdownInline(std::string_view text) {
  if (text.find_first_of("[*_~`") == std::string_view::npos) return std::string(text);
  std::string s(text);
  // Without a "[" there is no link to reduce.
  if (s.find('[') != std::string::npos) re2::RE2::GlobalReplace(&s, linkPattern(), R"(\1)");
  replaceAll(s, "**", "");
  return removeMarkers(std::move(s));
}

std::string renderMarkdownInline(std::string_view line) {
  std::string s;
  re2::StringPiece in(line.data(), line.size());
  re2::StringPiece all, label, url;
  const char* last = line.data();
  static const re2::RE2 wholeLink("(" + linkPattern().pattern() + ")");
  // Without a "[" there is no link to render.
  if (line.find('[') == std::string_view::npos) in = re2::StringPiece();
  // The extra group around the pattern makes the whole match available, and matches point into
  // line's own bytes. That is why the text between two links can be copied by pointer difference,
  // starting at last.
  while (re2::RE2::FindAndConsume(&in, wholeLink, &all, &label, &url)) {
    s.append(last, all.data() - last);
    s += linkOpen(std::string_view(url.data(), url.size()));
    s += "\x1b[36m";
    s.append(label.data(), label.size());
    s += kReset;
    s += kLinkClose;
    last = all.data() + all.size();
  }
  s.append(last, line.data() + line.size() - last);
  // Each round takes out the first pair of "**" and inserts none, so searching from the start
  // again comes to an end. A "**" without a partner stays.
  for (;;) {
    size_t a = s.find("**");
    if (a == std::string::npos) break;
    size_t b = s.find("**", a + 2);
    if (b == std::string::npos) break;
    std::string inner = s.substr(a + 2, b - a - 2);
    s.replace(a, b + 2 - a, std::string(kBold) + inner + std::string(kReset));
  }
  return removeMarkers(std::move(s));
}

// Each data row becomes a card with one entry per label; a cell the row does not have is shown as
// an empty value. Rule lines stand between cards only.
std::string renderCardLayout(const std::vector<std::string>& labels, const tableRows& data,
                             int width) {
  int rule = std::max(width - 4, 6);
  std::string ruleLine = "  " + repeat("─", rule) + "\n";
  std::string out;
  for (size_t r = 0; r < data.size(); ++r) {
    if (r) out += ruleLine;
    for (size_t j = 0; j < labels.size(); ++j) {
      std::string value = j < data[r].size() ? stripMarkdownInline(data[r][j]) : "";
      std::string labelText = labels[j] + ": ";
      // At width 30 the rule is 26 cells and the least room is max(12, 8) = 12. A label text of 15
      // cells leaves 11, so a value of up to 11 cells stays beside it and a longer one goes below.
      int l = textWidth(labelText);
      // Beside a long label too little room is left: the value then goes under it, indented,
      // rather than in shreds of a word or two.
      if (textWidth(value) > rule - l && rule - l < std::max(12, rule / 3)) {
        out += "  ";
        out += kBold;
        out += labels[j] + ":";
        out += kReset;
        out += '\n';
        for (const auto& line : wrapWordLine(value, std::max(rule - 2, 4))) {
          out += "    " + line + "\n";
        }
        continue;
      }
      auto wrapped = wrapWordLine(value, std::max(rule - l, 4));
      if (wrapped.empty()) wrapped.emplace_back();
      out += "  ";
      out += kBold;
      out += labelText;
      out += kReset;
      out += wrapped[0];
      out += '\n';
      // Further lines are indented by the label's width, so they line up under the start of the
      // value.
      for (size_t k = 1; k < wrapped.size(); ++k) {
        out += "  ";
        out.append(static_cast<size_t>(std::max(l, 0)), ' ');
        out += wrapped[k];
        out += '\n';
      }
    }
  }
  return out;
}

// The first row is the header. Rows may differ in length: the longest sets the number of columns,
// and missing cells are drawn empty. A width of zero or less means no limit.
std::string renderPlainTableRows(const tableRows& rows, int width) {
  if (rows.empty()) return "";
  size_t n = 0;
  for (auto& r : rows) n = std::max(n, r.size());
  std::vector<int> w(n, 0);
  for (auto& r : rows)
    for (size_t j = 0; j < r.size(); ++j)
      w[j] = std::max(w[j], textWidth(stripMarkdownInline(r[j])));
  int cols = static_cast<int>(n);
  const std::vector<int> natural = w;
  const bool fitsAsIs = width <= 0 || tableWidth(w) <= width;
  if (width > 0 && tableWidth(w) > width) {
    // Shares out what the borders leave in proportion to the natural widths. A column that would
    // get less than 3 is fixed at 3, and the next round divides the rest among the others. At
    // width 30, columns of 6, 10 and 26 have 20 to share: the first round gives 3 (fixed), 4 and
    // 12, and the second divides 17 between the last two and leaves them at 4 and 12.
    int avail = std::max(width - 3 * cols - 1, 3 * cols);
    std::vector<bool> fixed(n, false);
    for (size_t round = 0; round < n; ++round) {
      long h = 0, f = 0;
      for (size_t j = 0; j < n; ++j) (fixed[j] ? f : h) += w[j];
      // With no width left to share, the division below would be by zero.
      if (h == 0) break;
      bool newlyFixed = false;
      std::vector<int> next = w;
      for (size_t j = 0; j < n; ++j) {
        if (fixed[j]) continue;
        next[j] = static_cast<int>(std::max<long>(avail - f, 0) * w[j] / h);
        if (next[j] < 3) {
          next[j] = 3;
          fixed[j] = true;
          newlyFixed = true;
        }
      }
      w = next;
      if (!newlyFixed) break;
    }
  }
  auto cell = [&](const std::vector<std::string>& r, size_t j) {
    return j < r.size() ? stripMarkdownInline(r[j]) : std::string();
  };
  // Cards only when a box cannot hold the table: a table that fits as it is stays a box, and so
  // does a squeezed one unless a column had to go below six cells (a column narrow by itself,
  // such as an id, counts as fitting) or a cell would wrap into more than five lines.
  bool cards = false;
  // Cards take their labels from the first row, so they need at least one more. Three cells per
  // column can still be too wide for the terminal, which is the first test; in the example above
  // the first column, down from 6 to 3, decides for cards.
  if (rows.size() >= 2 && !fitsAsIs) {
    if (tableWidth(w) > width) cards = true;
    for (size_t j = 0; j < n && !cards; ++j) {
      if (w[j] < 6 && w[j] < natural[j]) cards = true;
    }
    for (size_t i = 1; i < rows.size() && !cards; ++i)
      for (size_t j = 0; j < n && !cards; ++j)
        if (wrapWordLine(cell(rows[i], j), w[j]).size() > 5) cards = true;
  }
  if (cards) {
    std::vector<std::string> labels;
    for (size_t j = 0; j < n; ++j) labels.push_back(cell(rows[0], j));
    return renderCardLayout(labels, tableRows(rows.begin() + 1, rows.end()), width);
  }
  // The middle pieces are three cells wide, like the " │ " in the rows, so the joints meet the
  // column dividers.
  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string s = "  " + std::string(left);
    for (size_t j = 0; j < n; ++j) s += (j ? std::string(mid) : "") + repeat("─", w[j]);
    return s + std::string(right) + std::string(kReset) + "\n";
  };
  std::string out = rule("┌", "─┬─", "┐");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += rule("├", "─┼─", "┤");
    std::vector<std::vector<std::string>> wrapped(n);
    size_t height = 1;
    for (size_t j = 0; j < n; ++j) {
      wrapped[j] = wrapWordLine(cell(rows[i], j), w[j]);
      height = std::max(height, wrapped[j].size());
    }
    for (size_t k = 0; k < height; ++k) {
      out += "  │" + std::string(kReset);
      for (size_t j = 0; j < n; ++j) {
        if (j) out += " │ " + std::string(kReset);
        std::string text = k < wrapped[j].size() ? wrapped[j][k] : "";
        // The padding is measured before bold or other codes are added around the text.
        std::string fill = pad(w[j] - textWidth(text));
        if (i == 0)
          out += std::string(kBold) + text + std::string(kReset) + fill;
        else
          out += renderMarkdownInline(text) + fill;
      }
      out += "│" + std::string(kReset) + "\n";
    }
  }
  return out + rule("└", "─┴─", "┘");
}

// Returns an empty footnote when the line is no definition; callers tell this by the empty number
// or URL.
footnote parseFootnote(std::string_view line) {
  std::string plain(trim(plainText(line)));
  footnote f;
  if (!re2::RE2::PartialMatch(plain, footnoteDefinitionPattern(), &f.number, &f.label, &f.url))
    return {};
  return f;
}

// Makes the first occurrence of the label a link and blanks the "[n]" that follows it with as many
// spaces, so the row keeps its width. The row comes back unchanged if the label is empty or
// missing, or no such reference comes after it.
std::string injectTableHyperlink(std::string_view row, std::string_view label, std::string_view url,
                                 std::string_view number) {
  std::string plain(row);
  re2::RE2::GlobalReplace(&plain, escapePattern(), "");
  re2::RE2::GlobalReplace(&plain, oscPattern(), "");
  size_t lp = plain.find(label);
  if (label.empty() || lp == std::string::npos) return std::string(row);
  std::string ref = "[";
  ref += number;
  ref += ']';
  size_t rp = plain.find(ref, lp + label.size());
  if (rp == std::string::npos) return std::string(row);
  std::string out(row);
  // The search ran on the text without escapes, so its byte offsets are turned into character
  // counts and then into offsets in the styled row. If a style code stands at that place, the
  // comparison fails and the reference is left alone.
  size_t refAt = plainToAnsiPos(out, charCount(std::string_view(plain).substr(0, rp)));
  if (out.compare(refAt, ref.size(), ref) == 0) out.replace(refAt, ref.size(), pad(ref.size()));
  size_t ls = charCount(std::string_view(plain).substr(0, lp));
  size_t start = plainToAnsiPos(out, ls);
  size_t end = plainToAnsiPos(out, ls + charCount(label));
  // The end goes in first, since inserting the opening sequence would shift every offset after it.
  out.insert(end, kLinkClose);
  out.insert(start, linkOpen(url));
  return out;
}

// Each line with a "┼" rule is taken as the middle of a table: the line before it becomes the
// header, and the lines after it up to the first blank one or one without "│" become rows. "a │
// b", "──┼──", "c │ d" turn into five lines, with a frame above and below.
std::string addTableRowSeparators(std::string_view text) {
  // A separator line holds a "┼"; without one the lines pass through as they are.
  if (text.find("┼") == std::string_view::npos) return std::string(text);
  auto in = lines(text);
  std::vector<std::string> out;
  auto blank = [](std::string_view l) { return trim(plainText(l)).empty(); };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].find("┼") == std::string_view::npos ||
        !re2::RE2::PartialMatch(in[i], separatorLinePattern())) {
      out.emplace_back(in[i]);
      continue;
    }
    std::string s = plainText(in[i]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::string indent(s.substr(
        0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' ')));
    std::string body = s.substr(indent.size());
    std::vector<std::string> rows;
    // The header has already been copied as an ordinary line, so it is taken back out of the
    // output. A rule on the first line has none.
    if (!out.empty()) {
      rows.push_back(std::move(out.back()));
      out.pop_back();
    }
    size_t j = i + 1;
    while (j < in.size() && !blank(in[j]) && plainText(in[j]).find("│") != std::string::npos)
      rows.emplace_back(in[j++]);
    std::vector<footnote> notes;
    // Footnote definitions may follow after blank lines. Only if one is found does j move past
    // them; otherwise the blank lines are copied as usual.
    size_t k = j;
    while (k < in.size() && blank(in[k])) ++k;
    if (k < in.size() && re2::RE2::PartialMatch(in[k], footnoteLinePattern())) {
      while (k < in.size() && re2::RE2::PartialMatch(in[k], footnoteLinePattern())) {
        footnote f = parseFootnote(in[k++]);
        if (!f.number.empty() && !f.url.empty()) notes.push_back(std::move(f));
      }
      j = k;
    }
    int bodyWidth = ui::Width(body);
    auto turned = [&](std::string_view to) {
      std::string b = body;
      replaceAll(b, "┼", to);
      return b;
    };
    out.push_back(std::string(kReset) + indent + "┌" + turned("┬") + "┐");
    for (size_t r = 0; r < rows.size(); ++r) {
      if (r) out.push_back(indent + "├" + body + "┤");
      std::string row = rows[r];
      for (auto& f : notes) {
        row = injectTableHyperlink(row, f.label, f.url, f.number);
        // Only references that name a footnote are blanked: "a[0]" in a cell is text.
        replaceAll(row, "[" + f.number + "]", pad(f.number.size() + 2));
      }
      // The frame writes the indent itself, so the row's own is taken off first.
      if (row.compare(0, indent.size(), indent) == 0) row.erase(0, indent.size());
      // A shorter row is padded so that its right border lines up with the rule. A cut row gets a
      // reset, because the cut may have removed the code that ended a style.
      int rw = ui::Width(row);
      if (rw > bodyWidth)
        row = row.substr(0, plainToAnsiPos(row, static_cast<size_t>(bodyWidth))) +
              std::string(kReset);
      else
        row += pad(bodyWidth - rw);
      out.push_back(indent + "│" + row + "│");
    }
    out.push_back(indent + "└" + turned("┴") + "┘");
    // The loop's own increment then leads to the first line that was not used for this table.
    i = j - 1;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
  return joined;
}

}  // namespace lumect::tui::markdown
