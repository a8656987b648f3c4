// The bottom section of the main screen (dialogs, prompts, composer with its lists, info line)
// and how it shares the screen with the transcript: its text, its height estimate, the split of
// the rows and the scrollbar drawn over the transcript. Layout reads the model only, except
// recalcViewportHeight, which stores its estimate.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tui/model/model.h"
#include "ui/textarea.h"

namespace lumect::tui {

struct bottomSection {
  std::string text;   // every line ends with "\n"
  int inputRow = -1;  // row of the composer's first line; -1 without one
};
bottomSection renderBottomSection(const model& m);
// The pending question as the dialog shows it: made inert, wrapped to the screen, at most half
// of its rows.
std::vector<std::string> questionLines(const model& m);
// The queued-prompt block; "" when nothing is queued.
std::string renderQueuedPrompt(const model& m);
// Stores the estimated bottom height and the viewport height that leaves room for it.
void recalcViewportHeight(model& m);
// How a frame shares the screen when the bottom section has `bottomLines` lines: how many of
// them show (the section slides away while the transcript is scrolled up) and the transcript's
// rows above them.
struct screenSplit {
  int bottomShown = 0;
  int transcriptRows = 0;
};
screenSplit splitScreen(const model& m, int bottomLines);
// The scrollbar hides this long after the last scroll.
inline constexpr std::chrono::milliseconds kScrollbarHideDelay{1500};
// The viewport text with the scrollbar thumb in its last column, or as it was.
std::string overlayScrollbar(const model& m, std::string text, int height, int total, int offset);
// The number of line ends in s.
int viewNewlines(std::string_view s);

// The lists under the composer (composer_lists.cpp); "" when closed.
std::string renderSkillSelector(const model& m);
std::string renderMentionDropdown(const model& m);
// Rows the command and skill picker shows at once when the state's Max is not positive.
inline constexpr int kSkillSelectorRows = 5;
// Rows that picker shows at once.
int skillSelectorWindow(const skillSelectorState& s);
// The picker's lines for a screen `width` cells wide; "" when closed or without matches.
std::string renderSkillSelectorLines(const skillSelectorState& s, int width);
// A mention candidate as it may be shown: the terminal obeys nothing in it, and it stays on one
// line.
std::string mentionShown(std::string_view s);
// A copy of the composer with every character shown as "*" (line breaks kept), the cursor where
// it was: what the screen shows while a secret value is typed.
ui::TextArea maskSecretInput(const ui::TextArea& in);
// The composer's text as the screen shows it (masked while a secret value is typed): what is
// drawn and what a selection over it copies.
std::string shownComposerView(const model& m);

}  // namespace lumect::tui
