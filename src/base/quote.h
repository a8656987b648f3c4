// Go-style quoted strings (strconv.Quote, fmt's %q): the form error texts and log values use when
// they show a text in double quotes.
#pragma once

#include <string>
#include <string_view>

namespace lumect::base {

// Double-quoted with backslash escapes: `\"`, `\\`, \a \b \f \n \r \t \v, `\x..` for each byte
// of invalid UTF-8 and for other control characters below U+0080 (NUL is `\x00`), `\u....` or
// `\U........` for other non-printable characters (see IsPrint). Printable characters, emoji
// included, stay as they are.
std::string Quote(std::string_view text);
// Quote, appended to out.
void AppendQuote(std::string& out, std::string_view text);

// text between single quotes for a POSIX shell, each single quote inside written as '\''.
std::string ShellQuote(std::string_view text);

// Go's strconv.IsPrint, approximately: letters, marks, numbers, punctuation, symbols and the ASCII
// space are printable; other spaces, controls, formats, surrogates, private use and unassigned
// code points are not.
bool IsPrint(char32_t rune);

}  // namespace lumect::base
