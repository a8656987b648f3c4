// LaTeX math in model answers, shown as Unicode text. The spans are cut out of the markdown before
// it is rendered and stand there as placeholder words (capital letters and digits, which the
// renderer passes through whole); afterwards the placeholders are put back. Code, URLs and link
// targets are never taken for math; math that cannot be rendered is shown as its source.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumect::tui::markdown {

struct mathSpans {
  std::string token;
  std::vector<std::string> spans;

  // Stores the span (without escape sequences and control characters) and returns its
  // placeholder.
  std::string add(std::string_view span);
  // The text with every placeholder replaced by its span, in one left-to-right pass.
  std::string restore(std::string_view text) const;
};

// The text with every math span replaced by a placeholder, and the spans. *toEnd (when given)
// tells whether a construct (a code span, a fence, a link target, display math) found no end
// before the text's, so that text after it could change what it covers.
std::pair<std::string, mathSpans> protectMath(std::string_view text, bool* toEnd = nullptr);

// The equation as Unicode text, and whether it was fully understood.
std::pair<std::string, bool> renderEquation(std::string_view src, bool display);

// A line's content after blockquote markers and one list marker.
std::string mathFenceContent(std::string_view line);

std::string normalizeEquation(std::string_view s);
std::string mathOperand(std::string_view s);
std::string mathScript(std::string_view s, char mark);

}  // namespace lumect::tui::markdown
