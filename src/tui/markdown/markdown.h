// Model answers as terminal text: markdown parsed by cmark-gfm and drawn with SGR styles, with
// math shown as Unicode, pipe tables drawn as boxes or cards, links and bare URLs as OSC 8
// hyperlinks, and lines wrapped by us at the target width (indented lines keep their indent).
#pragma once

#include <string>
#include <string_view>

#include "tui/theme/theme.h"

namespace lumect::tui::markdown {

// The text drawn for the width (0 or less: no wrap); lines joined by "\n", no trailing newline.
std::string renderMarkdown(std::string_view text, int width, bool dark,
                           const theme::ColorPalette& palette);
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
