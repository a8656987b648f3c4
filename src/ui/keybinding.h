// Key bindings: a set of key names with a help entry and an enabled flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/key.h"

namespace lumect::ui {

struct Help {
  std::string key;   // the label shown for the keys ("f/pgdn")
  std::string desc;  // what they do ("page down")
};

struct Binding {
  std::vector<std::string> keys;  // key names as Key::String gives them
  Help help;
  bool enabled = true;

  // Enabled, and the name is one of the keys (exactly, case-sensitively).
  bool Matches(std::string_view name) const;
  bool Matches(const Key& key) const { return Matches(key.String()); }
};

// Whether the key matches any of the bindings.
template <typename... B>
bool Matches(const Key& key, const B&... bindings) {
  const std::string name = key.String();
  return (bindings.Matches(name) || ...);
}

}  // namespace lumect::ui
