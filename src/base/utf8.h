// UTF-8 helpers with Go's decoding rules: an invalid sequence is one byte wide and decodes to
// U+FFFD, so every byte string can be walked rune by rune.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumect::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = kRuneError;
  int size = 0;  // bytes used: 0 for empty input, 1 for an invalid byte
};

// The first rune of text. Invalid or truncated sequences, overlong forms, surrogates and values
// above U+10FFFF give {kRuneError, 1}; empty text gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view text);
// The last rune of text, with the same rules.
DecodedRune DecodeLastRune(std::string_view text);
// Appends the UTF-8 form of rune; invalid runes (surrogates, above U+10FFFF) append U+FFFD.
void AppendRune(std::string& out, char32_t rune);

bool ValidUTF8(std::string_view text);
// Runes in text, each invalid byte counting as one.
std::size_t RuneCount(std::string_view text);

// The longest prefix of text of at most maxBytes bytes that does not end inside a character.
// An invalid byte is a character of its own.
std::string_view TruncateUTF8(std::string_view text, std::size_t maxBytes);

// text with each run of invalid bytes replaced by replacement (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view text, std::string_view replacement);

}  // namespace lumect::base
