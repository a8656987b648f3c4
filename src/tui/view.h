// The composed screen: one of the full-screen dialogs, or the transcript viewport over the bottom
// section (dialogs, prompts, composer, info line) with the scrollbar and the selection drawn over
// it. Composition reads the model only; what it leaves behind is the rendered frame with its hit
// regions, behind the model's frameState pointer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/model/model.h"
#include "ui/renderer.h"

namespace lumect::tui {

ui::View View(const model& m);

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
// The viewport text with the scrollbar thumb in its last column, or as it was.
std::string overlayScrollbar(const model& m, std::string text, int height, int total, int offset);

// Full screens of later dialogs and pickers; they draw nothing until those exist.
std::string renderUpdateSettings(const model& m);
std::string renderUpdateChoice(const model& m);
std::string renderHistoryView(const model& m);
std::string renderForkTurn(const model& m);
std::string renderSubagentMenu(const model& m);
std::string renderModelSelector(const model& m);
// The lists under the composer (skill_picker.cpp, mentions.cpp); "" when closed.
std::string renderSkillSelector(const model& m);
std::string renderMentionDropdown(const model& m);

}  // namespace lumect::tui
