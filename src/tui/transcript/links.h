// Turning screen text into links: the patterns that find web addresses, file paths, bare file
// names and terminal hyperlinks in a line; resolving a word to an absolute path under the working
// folder; and removing escape sequences to compare plain text.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace lumect::tui {

// Compiled once, on first use.
const re2::RE2& urlPattern();
const re2::RE2& pathPattern();
const re2::RE2& bareNamePattern();
// Group 1 is the link's target, group 2 its visible text.
const re2::RE2& osc8Pattern();

// The absolute path a word names: trailing ".,;:!?)" and a ":line" suffix dropped, "~/" taken
// from the home folder, a relative path joined to workingDir. Empty for an empty word and for
// "~/" without a known home folder.
std::string resolvePath(std::string_view workingDir, std::string_view text);
// The word resolves and something exists there.
bool isValidPath(std::string_view workingDir, std::string_view text);

// The text without CSI, OSC and two-byte escape sequences; a lone ESC at the end stays.
std::string stripAnsi(std::string_view text);

}  // namespace lumect::tui
