/*
 * Splits, shortens and joins text for the compressors. SplitLines, Fields and LastPathElement
 * return views into the caller's text, which must outlive them; Shorten and JoinLines return
 * strings of their own. Length in Shorten is measured in code points through CodePointOffset, so a
 * cut does not fall inside a UTF-8 sequence.
 */
#include "vexil/cmds/text.h"

namespace vexil::cmds {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Where the n-th code point begins (text.size() when there are fewer).
size_t CodePointOffset(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so the three bytes of a bullet count as
    // one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == text.npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    // This may equal text.size() after a final line break; find and substr both accept that
    // position.
    start = nl + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // After trailing white space the text ends with i == start, and no empty field may be added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string Shorten(std::string_view text, size_t n) {
  if (CodePointOffset(text, n) == text.size()) return std::string(text);
  // The guard keeps the unsigned subtraction from wrapping when n is below 3; what remains is then
  // "..." alone.
  const size_t keep = n >= 3 ? n - 3 : 0;
  return std::string(text.substr(0, CodePointOffset(text, keep))) + "...";
}

std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

bool IsUnsignedDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view LastPathElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == path.npos ? path : path.substr(slash + 1);
}

}  // namespace vexil::cmds
