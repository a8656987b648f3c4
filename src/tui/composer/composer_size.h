// The composer's height, which follows its text, and the placeholders that stand in for long
// pastes until the prompt is sent or the placeholder is clicked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

class model;

// Rows of the screen kept for everything but the composer.
inline constexpr int kRowsOutsideComposer = 9;

// Estimated screen rows of one line of composer text under word wrap at width cells.
int countWrappedLines(std::string_view line, int width);
// Rows the composer needs for text at its current width: the sum over its lines, at least 1.
int composerRowsNeeded(const composerState& c, std::string_view text);
// The composer's largest height: the window less 9 rows and the queued-prompt panel, at least 1.
int maxInputHeight(const composerState& c, int width, int height);
// The composer as tall as its text needs, up to that height; when it grows or shrinks the rows
// shown end at the text's last row, the cursor where it was.
void fitComposerHeight(composerState& c, int width, int height);
// "[Pasted #n]", or "[Pasted #n +L lines]" when the text holds L >= 1 line feeds.
std::string pastePlaceholder(int n, std::string_view text);
// text with every placeholder of pasted replaced, at every occurrence, by its text.
std::string expandPastePlaceholders(std::string text,
                                    const std::map<std::string, std::string>& pasted);

// Composer aids: paste placeholders, the external editor, images.
void insertPastePlaceholder(composerState& c, std::string_view text);

}  // namespace lumect::tui
