// Terminal text: display width by grapheme cluster, cutting to a cell range, truncation, removing
// escape sequences, and making untrusted text safe to print.
//
// Widths are terminal cells. Escape sequences (CSI, OSC, DCS, APC, PM, SOS and the two-byte
// forms) take no cells; neither do other control characters. A grapheme cluster (a base character
// with its combining marks, a ZWJ emoji sequence, a flag) takes the width of its widest part: two
// for East Asian wide and emoji presentation, one otherwise; an emoji variation selector makes a
// narrow base wide. An invalid UTF-8 byte is one cell (the terminal shows a replacement
// character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumect::ui {

// The length of the escape sequence at the start of s, or 0 when s does not start with ESC. An
// unterminated sequence runs to the end of s.
size_t EscapeLength(std::string_view s);

// The display width of s.
int Width(std::string_view s);
// The bytes of the escape sequence or grapheme cluster at the start of s (0 for an empty s): the
// unit the screen draws, so code that walks text cell by cell steps by it.
size_t ClusterLength(std::string_view s);
// The cells one character takes on its own: 0 for controls and combining marks, 2 for wide ones.
int RuneWidth(char32_t r);

// The cells [left, right) of s, with every escape sequence of s kept in place, so styles and
// links carry over into the piece. A wide cluster that would cross the right edge is left out; one
// that crosses the left edge is kept whole at the start.
std::string Cut(std::string_view s, int left, int right);

// s when it fits in width cells; otherwise its first clusters that fit together with tail, then
// tail, then the escape sequences that followed (so trailing resets stay).
std::string Truncate(std::string_view s, int width, std::string_view tail = "\u2026");

// s without its escape sequences.
std::string Strip(std::string_view s);

// Untrusted text made safe to print: SGR sequences (colours and attributes) stay; every other
// escape sequence and control character is shown inert instead of acting: C0 controls and DEL
// as their control pictures (ESC as "␛", so an escape sequence shows as text), C1 controls and
// invalid UTF-8 as U+FFFD. Line feeds stay; CR LF becomes a line feed. A tab becomes spaces up to
// the next multiple of four cells from the start of its line, so the text is as wide as measured.
std::string Sanitize(std::string_view s);

}  // namespace lumect::ui
