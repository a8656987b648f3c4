// "/recap" and "/trace": plain-text reports about the conversation on screen.
#pragma once

#include <string>
#include <vector>

#include "tui/model/item.h"

namespace lumect::tui {

// One row of the tool ranking.
struct recapToolCount {
  std::string Name;
  int Count = 0;
  bool operator==(const recapToolCount&) const = default;
};

struct itemSummary {
  int user = 0;
  int assistant = 0;
  int toolCalls = 0;
  int errors = 0;                        // error items and failed tool results
  int errorItems = 0;                    // error items alone
  std::vector<recapToolCount> topTools;  // most used first, ties by name, at most 5
};

// One pass over the items, nested ones included.
itemSummary summarizeItems(const std::vector<conversationItem>& items);

}  // namespace lumect::tui
