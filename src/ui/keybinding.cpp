/*
 * Looks a key name up in an enabled binding's key list.
 */
#include "ui/keybinding.h"

#include <algorithm>

namespace lumect::ui {

bool Binding::Matches(std::string_view name) const {
  return enabled && std::find(keys.begin(), keys.end(), name) != keys.end();
}

}  // namespace lumect::ui
