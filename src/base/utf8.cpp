/*
 * Decodes, encodes, counts and cuts UTF-8 text. DecodeRune holds the validity rules, and the
 * functions that walk or cut text take their step from the size it returns. An invalid byte has
 * size 1, so a loop over non-empty text moves forward on every turn and ends. No state is kept
 * between calls.
 */
#include "base/utf8.h"

namespace lumect::base {
namespace {

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c0 = s[0];
  if (c0 < 0x80) return {c0, 1};
  // The second byte's range depends on the first, which rules out overlong forms, surrogates
  // and values above U+10FFFF in one check.
  unsigned char lo = 0x80, hi = 0xBF;
  int size;
  char32_t rune;
  // C0 and C1 are left out since they could only start overlong forms of values below 0x80. A lone
  // continuation byte also ends in the error branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    size = 2;
    rune = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    size = 3;
    rune = c0 & 0x0F;
    // E0 A0 80 is U+0800 and F0 90 80 80 is U+10000, the lowest values that need these lengths. ED
    // 9F BF is U+D7FF, just below the surrogates, and F4 8F BF BF is U+10FFFF.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    size = 4;
    rune = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Must come before s[1] is read, as the lead byte may be the last one.
  if (n < static_cast<std::size_t>(size)) return {kRuneError, 1};
  if (s[1] < lo || s[1] > hi) return {kRuneError, 1};
  // Each continuation byte adds six bits: for C3 A9, 3 << 6 is 0xC0, and 0x29 makes it 0xE9.
  rune = (rune << 6) | (s[1] & 0x3F);
  for (int i = 2; i < size; ++i) {
    if (!IsContinuation(s[i])) return {kRuneError, 1};
    rune = (rune << 6) | (s[i] & 0x3F);
  }
  return {rune, size};
}

DecodedRune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const std::size_t end = text.size();
  std::size_t start = end - 1;
  // A rune is at most four bytes: look back over at most three continuation bytes.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
  DecodedRune r = DecodeRune(text.substr(start));
  // The rune must end where text ends. For "a" F0 9F 98 the lead at 1 decodes with size 1, and 1 +
  // 1 is not 4, so the last byte counts alone as invalid.
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune > kMaxRune || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool ValidUTF8(std::string_view text) {
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeRune(text);
    if (r.size == 1) return false;  // a multi-byte lead that did not decode
    text.remove_prefix(r.size);
  }
  return true;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
    } else {
      text.remove_prefix(DecodeRune(text).size);
    }
    ++count;
  }
  return count;
}

std::string_view TruncateUTF8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const std::size_t cut = maxBytes;
  if (cut == 0 || !IsContinuation(static_cast<unsigned char>(text[cut]))) {
    return text.substr(0, cut);
  }
  // text[cut] continues something: find the lead byte it may belong to, at most three back. A
  // lead byte always starts a rune of the forward decoding, since a valid rune holds only one.
  std::size_t lead = cut - 1;
  const std::size_t lowest = cut >= 3 ? cut - 3 : 0;
  while (lead > lowest && IsContinuation(static_cast<unsigned char>(text[lead]))) --lead;
  if (IsContinuation(static_cast<unsigned char>(text[lead]))) return text.substr(0, cut);
  // For E2 82 AC cut at 2, lead is 0 and its three bytes pass the cut, so the result is empty. An
  // invalid lead has size 1 and leaves the cut where it is.
  if (lead + DecodeRune(text.substr(lead)).size > cut) return text.substr(0, lead);
  return text.substr(0, cut);
}

std::string ToValidUTF8(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  bool inInvalid = false;
  while (!text.empty()) {
    DecodedRune r = static_cast<unsigned char>(text[0]) < 0x80
                        ? DecodedRune{static_cast<char32_t>(text[0]), 1}
                        : DecodeRune(text);
    // The size tells an invalid byte from a real U+FFFD, which is three bytes long and is copied.
    if (r.rune == kRuneError && r.size == 1) {
      if (!inInvalid) out.append(replacement);
      inInvalid = true;
    } else {
      out.append(text.substr(0, r.size));
      inInvalid = false;
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace lumect::base
