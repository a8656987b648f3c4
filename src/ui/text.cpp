/*
 * Measures, cuts and cleans text that may hold escape sequences, counting in terminal cells.
 * EscapeLength finds where a sequence ends, and nextSegment uses it to split text into sequences
 * of no width and grapheme clusters of 0 to 2 cells. Width, Cut and Truncate build on these
 * segments, so they agree on how much room a piece takes. Strip drops the sequences, while
 * Sanitize lets SGR ones through and makes other escapes visible. Nothing is kept between calls.
 */
#include "ui/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"

namespace lumect::ui {
namespace {

constexpr char kEscape = '\x1b';
constexpr int kTabWidth = 4;

// bytes points into the text being walked, so a segment must not outlive it.
struct Segment {
  std::string_view bytes;
  int width = 0;
  bool escape = false;
};

// One code point at s[pos]; -1 for an invalid byte (then size 1).
int32_t decodeAt(std::string_view s, size_t pos, size_t& size) {
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) {
    // A size of 1 even on failure keeps callers moving past a bad byte.
    size = 1;
    return -1;
  }
  size = static_cast<size_t>(n);
  return cp;
}

int runeWidth(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  return std::clamp(utf8proc_charwidth(cp), 0, 2);
}

bool regionalIndicator(int32_t cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

// The escape sequence or grapheme cluster at s[pos].
Segment nextSegment(std::string_view s, size_t pos) {
  // pos must be less than s.size().
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == kEscape) {
    const size_t n = EscapeLength(s.substr(pos));
    return {s.substr(pos, n), 0, true};
  }
  // ASCII followed by ASCII is a cluster of its own (CR LF aside, and both are zero wide).
  if (c < 0x80 && (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80)) {
    if (c == '\r' && pos + 1 < s.size() && s[pos + 1] == '\n') return {s.substr(pos, 2), 0, false};
    return {s.substr(pos, 1), (c >= 0x20 && c != 0x7f) ? 1 : 0, false};
  }
  size_t size = 0;
  const int32_t first = decodeAt(s, pos, size);
  if (first < 0) return {s.substr(pos, 1), 1, false};
  size_t end = pos + size;
  int width = runeWidth(first);
  bool emojiPresentation = false;
  int count = 1;
  utf8proc_int32_t state = 0;
  int32_t prev = first;
  // An escape character ends the cluster so that it starts a segment of its own. state carries
  // what utf8proc must remember between pairs, such as how regional indicators pair up.
  while (end < s.size() && s[end] != kEscape) {
    size_t nsize = 0;
    const int32_t cp = decodeAt(s, end, nsize);
    if (cp < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    if (cp == 0xFE0F) emojiPresentation = true;
    // The widest code point sets the width, not the sum: a letter with a combining accent stays at
    // 1.
    width = std::max(width, runeWidth(cp));
    prev = cp;
    end += nsize;
    ++count;
  }
  // U+FE0F asks for the emoji form, and two regional indicators make a flag; both count as two
  // cells even when no single code point does.
  if (width == 1 && (emojiPresentation || (regionalIndicator(first) && count > 1))) width = 2;
  return {s.substr(pos, end - pos), width, false};
}

template <typename F>
void forEachSegment(std::string_view s, F&& f) {
  size_t pos = 0;
  while (pos < s.size()) {
    Segment seg = nextSegment(s, pos);
    pos += seg.bytes.size();
    if (!f(seg)) return;
  }
}

// Appends every escape sequence in s[pos:].
void appendEscapes(std::string& out, std::string_view s, size_t pos) {
  while (pos < s.size()) {
    const size_t esc = s.find(kEscape, pos);
    if (esc == std::string_view::npos) return;
    const size_t n = EscapeLength(s.substr(esc));
    out.append(s.substr(esc, n));
    pos = esc + n;
  }
}

// Private forms such as "\x1b[>4m" also end in m but fail on the '>'.
bool isSgr(std::string_view seq) {
  if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return false;
  for (char c : seq.substr(2, seq.size() - 3)) {
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  }
  return true;
}

}  // namespace

// Gives 0 unless s starts with the escape character, otherwise at least 1 and at most s.size().
// The loops in this file rely on that to move forward.
size_t EscapeLength(std::string_view s) {
  if (s.empty() || s[0] != kEscape) return 0;
  if (s.size() == 1) return 1;
  const auto in = [&](size_t i, int lo, int hi) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  const char k = s[1];
  // Parameter bytes, then intermediate bytes, then one final byte: for "\x1b[31m" i stops at 4,
  // the m, and the length is 5.
  if (k == '[') {
    size_t i = 2;
    while (in(i, 0x30, 0x3f)) ++i;
    while (in(i, 0x20, 0x2f)) ++i;
    if (in(i, 0x40, 0x7e)) return i + 1;
    return std::min(i, s.size());  // malformed: it ends before the stray byte
  }
  // String sequences run to BEL or to ESC and a backslash; without either, the rest of the text
  // belongs to them.
  if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\x07') return i + 1;
      if (s[i] == kEscape && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  if (in(1, 0x20, 0x2f)) {
    size_t i = 1;
    while (in(i, 0x20, 0x2f)) ++i;
    return in(i, 0x30, 0x7e) ? i + 1 : i;
  }
  if (in(1, 0x30, 0x7e)) return 2;
  return 1;
}

int RuneWidth(char32_t r) {
  // Checked before the cast, since a large char32_t could turn negative.
  return r > 0x10FFFF ? 0 : runeWidth(static_cast<int32_t>(r));
}

size_t ClusterLength(std::string_view s) {
  return s.empty() ? 0 : nextSegment(s, 0).bytes.size();
}

int Width(std::string_view s) {
  int w = 0;
  for (size_t pos = 0; pos < s.size();) {
    // Printable ASCII before ASCII is a cell of its own (as nextSegment finds), counted here
    // without the call: long styled lines are measured on every transcript pass.
    const auto c = static_cast<unsigned char>(s[pos]);
    // This test must match the ASCII rule in nextSegment, or Width and Cut would disagree.
    if (c >= 0x20 && c < 0x7f &&
        (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80)) {
      ++w;
      ++pos;
      continue;
    }
    const Segment seg = nextSegment(s, pos);
    pos += seg.bytes.size();
    w += seg.width;
  }
  return w;
}

// Keeps the cells from left up to but not including right, and every escape sequence wherever it
// stands, so a style opened before the cut still applies and its reset still arrives. A wide
// cluster that would pass right is dropped whole.
std::string Cut(std::string_view s, int left, int right) {
  std::string out;
  if (right <= left) {
    appendEscapes(out, s, 0);
    return out;
  }
  out.reserve(s.size());
  int x = 0;
  size_t pos = 0;
  while (pos < s.size() && x < right) {
    const Segment seg = nextSegment(s, pos);
    pos += seg.bytes.size();
    if (seg.escape) {
      out.append(seg.bytes);
      continue;
    }
    const int end = x + seg.width;
    const bool keep = seg.width == 0 ? (x >= left && x < right) : (end > left && end <= right);
    if (keep) out.append(seg.bytes);
    x = end;
  }
  appendEscapes(out, s, pos);
  return out;
}

// Text that fits comes back without the tail. Otherwise room for the tail is set aside first:
// "abcdef" at width 4 with ".." leaves 2 cells and gives "ab..". After the tail only escape
// sequences are copied, so closing resets survive.
std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (Width(s) <= width) return std::string(s);
  std::string tailText(tail);
  if (Width(tailText) > width) tailText = Cut(tail, 0, std::max(width, 0));
  const int target = std::max(0, width - Width(tailText));
  std::string out;
  out.reserve(s.size() + tailText.size());
  int x = 0;
  bool tailed = false;
  forEachSegment(s, [&](const Segment& seg) {
    if (seg.escape) {
      out.append(seg.bytes);
    } else if (!tailed) {
      if (x + seg.width <= target) {
        out.append(seg.bytes);
        x += seg.width;
      } else {
        out.append(tailText);
        tailed = true;
      }
    }
    return true;
  });
  return out;
}

std::string Strip(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t esc = s.find(kEscape, pos);
    if (esc == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, esc - pos));
    pos = esc + EscapeLength(s.substr(esc));
  }
  return out;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t measured = 0;  // the cells of out up to here are in column
  int column = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      const size_t n = EscapeLength(s.substr(i));
      if (isSgr(s.substr(i, n))) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out.append("\u241b");  // the rest of the sequence follows as plain text
        ++i;
      }
      continue;
    }
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') {
        ++i;
        continue;
      }
      out.append("\u240d");
      ++i;
      continue;
    }
    if (c == '\n') {
      out.push_back('\n');
      measured = out.size();
      column = 0;
      ++i;
      continue;
    }
    if (c == '\t') {
      // The terminal would jump to its own tab stop, past what the frame measured: spaces keep
      // every row as wide as it is counted.
      column += Width(std::string_view(out).substr(measured));
      // With "ab" before it the tab becomes 2 spaces; at column 4 it becomes 4, never 0.
      const int spaces = kTabWidth - column % kTabWidth;
      out.append(static_cast<size_t>(spaces), ' ');
      column += spaces;
      measured = out.size();
      ++i;
      continue;
    }
    if (c < 0x20) {
      // The control pictures start at U+2400 in code order, so BEL shows as U+2407.
      base::AppendRune(out, 0x2400 + c);
      ++i;
      continue;
    }
    if (c == 0x7f) {
      out.append("\u2421");
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const auto r = base::DecodeRune(s.substr(i));
    // The size tells an undecodable byte from text that really contains the error rune. U+0080 to
    // U+009F are control characters that some terminals act on, so they are replaced too.
    if ((r.rune == base::kRuneError && r.size == 1) || (r.rune >= 0x80 && r.rune <= 0x9f)) {
      out.append("\uFFFD");
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

}  // namespace lumect::ui
