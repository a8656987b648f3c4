// Key presses for tests, made from the names key rules compare ("ctrl+c", "enter", "x").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "ui/key.h"

namespace lumect::tui::testkeys {

// Modifier prefixes become bits, and the rest is a named key or a character. "ctrl+c" gives the
// code of "c" with the ctrl bit and no text; "x" gives both code and text.
inline ui::KeyPressMsg key(std::string_view name) {
  ui::KeyPressMsg k;
  std::string_view rest = name;
  const std::pair<std::string_view, uint16_t> mods[] = {
      {"ctrl+", ui::ModCtrl}, {"alt+", ui::ModAlt}, {"shift+", ui::ModShift}};
  // Repeats until a pass finds no prefix, so the order is free: "shift+ctrl+x" loses "shift+" in
  // the first pass and "ctrl+" in the second.
  for (bool found = true; found && rest.size() > 1;) {
    found = false;
    for (auto [prefix, bit] : mods) {
      if (rest.starts_with(prefix)) {
        k.mod |= bit;
        rest.remove_prefix(prefix.size());
        found = true;
      }
    }
  }
  const std::pair<std::string_view, char32_t> named[] = {
      {"enter", ui::KeyEnter}, {"esc", ui::KeyEscape},         {"tab", ui::KeyTab},
      {"left", ui::KeyLeft},   {"right", ui::KeyRight},        {"up", ui::KeyUp},
      {"down", ui::KeyDown},   {"pgup", ui::KeyPgUp},          {"pgdown", ui::KeyPgDown},
      {"space", ui::KeySpace}, {"backspace", ui::KeyBackspace}};
  for (auto [n, code] : named) {
    if (rest == n) k.code = code;
  }
  if (k.code == ui::KeyNone) {
    k.code = base::DecodeRune(rest).rune;
    if (k.mod == 0) k.text = std::string(rest);
  }
  // Space matched by name skips the branch above, so its text is set here.
  if (k.code == ui::KeySpace && k.mod == 0) k.text = " ";
  return k;
}

}  // namespace lumect::tui::testkeys
