// The info line under the composer: what the agent does or which model is chosen, the sub-agent
// pill in the middle, and the context use, pull request and working folder on the right. One
// layout serves the drawn line, its plain text (footer selection) and the link columns of the
// pull request, so the three always agree.
#pragma once

#include <string>
#include <utility>

#include "tui/model/model.h"
#include "ui/style.h"

namespace lumect::tui {

struct footerLayout {
  std::string left;  // starts with a space
  std::string pill;  // "" without a pill
  bool pillIsCompact = false;
  std::string right;  // already fitted
  int padLeft = 0;
  int padRight = 0;
  std::string prLabel;  // "#N" when visible in right
  std::string prURL;    // set whenever the branch has a pull request

  std::string plainText() const;
  // Columns of prLabel on the line, half-open; (0, 0) without it.
  std::pair<int, int> prBounds() const;
};

footerLayout computeFooterLayout(const model& m);
// Stores the link columns and URL of the pull request and the plain line on the model.
void updatePRLinkBounds(model& m);
std::string renderInfoLine(const model& m);
std::string contextPercentLabel(const model& m);
ui::Style contextPercentStyle(const model& m);
// "duration · tokens · N tool calls · N errors · folder" of the current turn.
std::string turnSummary(const model& m);

}  // namespace lumect::tui
