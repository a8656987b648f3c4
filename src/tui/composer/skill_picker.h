// The command and skill picker under the composer: while the composer holds one word starting
// with "/", the slash commands and skills whose names begin with it (case ignored), five rows at
// a time. The model's operations (updateSkillSelector, acceptSkillSelection, ...) live beside
// these helpers in skill_picker.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/composer/slash_suggest.h"
#include "tui/screen/layout.h"  // the picker's rows and lines

namespace lumect::skills {
class CommandRegistry;
class Registry;
}  // namespace lumect::skills

namespace lumect::tui {

struct skillSelectorState;

// Every command, then every skill not named like a command, ordered by sortEntries in the given
// mode. Either registry may be null.
std::vector<skillSelectorEntry> buildSkillEntries(const skills::CommandRegistry* commands,
                                                  const skills::Registry* skills,
                                                  const slashUsage* usage, int sortMode);
// The entries whose name begins with filter, ignoring ASCII case; all of them for "".
std::vector<skillSelectorEntry> filterSkillEntries(const std::vector<skillSelectorEntry>& entries,
                                                   std::string_view filter);
// Keeps the shown window of Max rows around the cursor.
void clampSkillSelectorScroll(skillSelectorState& s);

// Whether the picker is open, whether it offers anything, and whether the composer holds exactly
// "/" and the name of one of its offers.
bool skillSelectorActive(const composerState& c);
bool skillSelectorHasMatches(const composerState& c);
bool skillSelectorExactMatch(const composerState& c);

}  // namespace lumect::tui
