// Model answers as terminal text: markdown parsed by cmark-gfm and drawn with SGR styles, with
// math shown as Unicode, pipe tables drawn as boxes or cards, links and bare URLs as OSC 8
// hyperlinks, and lines wrapped by us at the target width (indented lines keep their indent).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tui/theme/theme.h"

namespace lumect::tui::markdown {

// The text drawn for the width (0 or less: no wrap); lines joined by "\n", no trailing newline.
std::string renderMarkdown(std::string_view text, int width, bool dark,
                           const theme::ColorPalette& palette);

// A reply that is still growing, drawn byte for byte as renderMarkdown draws it, but block by
// block: the text before the last point that nothing can reach across (a blank line before a
// new top-level block, with no fence, code span, math or link left open) is drawn once and
// kept, and only the text after it is drawn again. A text that does not extend the last one, or
// another width or theme, starts over; a text with link definitions or escape sequences, which
// reach across blocks, is drawn whole every time.
class streamRenderer {
 public:
  streamRenderer();
  ~streamRenderer();
  streamRenderer(const streamRenderer&) = delete;
  streamRenderer& operator=(const streamRenderer&) = delete;

  std::string render(std::string_view text, int width, bool dark,
                     const theme::ColorPalette& palette);
  // The bytes at the start of the last text that were served from kept drawings.
  size_t settledBytes() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Drops the built renderers (the terminal was resized).
void clearRendererCache();
// How many renderers have been built since start (the cache is shared by all callers).
int renderersBuilt();

// The post-processing steps, exposed for their tests.
std::string linkToOSC8URL(std::string_view target);
std::string trimURLTail(std::string_view url);
std::string deduplicateURLs(std::string_view styled);
std::string colorizeURLs(std::string_view styled);
std::string stripTrailingLineWhitespace(std::string_view text);
std::string ansiWordWrap(std::string_view text, int width);
std::string ansiWordWrapLine(std::string_view line, int width, std::string_view indent);

}  // namespace lumect::tui::markdown
