// The names of the built-in syntax-colour themes, and the one all code colouring uses.
#pragma once

#include <string>
#include <string_view>

namespace lumect::tui::theme {

enum class SyntaxTheme : int {
  Monokai = 0,
  Dracula = 1,
  Github = 2,
  Solarized = 3,
  Catppuccin = 4,
  Mariana = 5,
  Breakers = 6,
};

// The name trimmed and lower-cased; an unknown or empty name is monokai.
SyntaxTheme ParseSyntaxTheme(std::string_view name);
// The theme's name; a value outside the table is "mariana".
std::string String(SyntaxTheme t);

// The theme of all code colouring: monokai at start, then that of the last theme built. Written
// and read on the interface's loop; atomic only so that a stray reader elsewhere is no data race.
SyntaxTheme activeSyntaxTheme();
void setActiveSyntaxTheme(SyntaxTheme t);

}  // namespace lumect::tui::theme
