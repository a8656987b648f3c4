/*
 * Holds the headline separator and a trimmer that returns a view into the caller's text, so
 * nothing is copied.
 */
#include "vexil/parser/layout.h"

namespace vexil::parser {

const std::string_view kSeparator = "═══════════════════════════════════════\n";

std::string_view TrimRight(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace vexil::parser
