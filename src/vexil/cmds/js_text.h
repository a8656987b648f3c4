// Line tests the JavaScript tool compressors share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace vexil::js::internal {

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// True at the first part found. An empty list gives false, but an empty part matches every text.
inline bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// Returns an owned copy, so the result may outlive the text it was cut from.
inline std::string trimmed(std::string_view text) {
  return std::string(lumect::base::TrimSpace(text));
}

}  // namespace vexil::js::internal
