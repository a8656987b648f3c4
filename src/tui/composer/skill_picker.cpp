#include "tui/composer/skill_picker.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "skills/commands.h"
#include "skills/skills.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

// A one-word composer text starting with "/" asks for the picker.
bool pickerQualifies(std::string_view text) {
  return !text.empty() && text.front() == '/' && text.find_first_of("\n ") == std::string::npos;
}

// The list's rows count in the bottom section's height estimate; a transcript that followed its
// end keeps following it, so opening the list does not push the footer off the screen.
void pickerRefreshHeight(model& m) {
  const bool atBottom = m.viewport.AtBottom();
  recalcViewportHeight(m);
  if (atBottom) m.viewport.GotoBottom();
}

}  // namespace

std::vector<skillSelectorEntry> buildSkillEntries(const skills::CommandRegistry* commands,
                                                  const skills::Registry* skills,
                                                  const slashUsage* usage, int sortMode) {
  std::vector<skillSelectorEntry> out;
  std::set<std::string, std::less<>> commandNames;
  if (commands) {
    for (const skills::Command& c : commands->All()) {
      out.push_back({.Name = c.Name, .Description = c.Description});
      commandNames.insert(c.Name);
    }
  }
  if (skills) {
    for (const skills::Skill& sk : skills->All()) {
      // The command of that name wins; offering both would show two rows that do one thing.
      if (commandNames.contains(sk.Name)) continue;
      out.push_back(
          {.Name = sk.Name, .Description = sk.Description, .IsSkill = true, .Source = sk.Source});
    }
  }
  sortEntries(out, sortMode, usage);
  return out;
}

std::vector<skillSelectorEntry> filterSkillEntries(const std::vector<skillSelectorEntry>& entries,
                                                   std::string_view filter) {
  if (filter.empty()) return entries;
  const std::string want = base::AsciiLower(filter);
  std::vector<skillSelectorEntry> out;
  for (const auto& e : entries) {
    if (base::AsciiLower(e.Name).starts_with(want)) out.push_back(e);
  }
  return out;
}

void clampSkillSelectorScroll(skillSelectorState& s) {
  const int window = skillSelectorWindow(s);
  const int count = static_cast<int>(s.Matches.size());
  if (window >= count) {
    s.ScrollOffset = 0;
    return;
  }
  if (s.Cursor < s.ScrollOffset) {
    s.ScrollOffset = s.Cursor;
  } else if (s.Cursor >= s.ScrollOffset + window) {
    s.ScrollOffset = s.Cursor - window + 1;
  }
  s.ScrollOffset = std::clamp(s.ScrollOffset, 0, count - window);
}

void model::updateSkillSelector() {
  skillSelectorState& s = composer.skillSelector;
  const std::string text = composer.input.Value();
  if (!pickerQualifies(text)) {
    s.Active = false;
    s.Matches.clear();
    pickerRefreshHeight(*this);
    return;
  }
  // Rebuilt on every edit, so skills loaded meanwhile show up at once.
  s.Entries = buildSkillEntries(commands.get(), skillReg.get(), composer.slashUsage.get(), 0);
  s.Active = true;
  const std::string filter = text.substr(1);
  if (filter != s.Filter) s.ScrollOffset = 0;
  s.Filter = filter;
  s.Max = kSkillSelectorRows;
  s.Matches = filterSkillEntries(s.Entries, s.Filter);
  const int count = static_cast<int>(s.Matches.size());
  if (s.Cursor >= count) s.Cursor = std::max(count - 1, 0);
  clampSkillSelectorScroll(s);
  pickerRefreshHeight(*this);
}

bool skillSelectorActive(const composerState& c) {
  return c.skillSelector.Active;
}

bool skillSelectorHasMatches(const composerState& c) {
  return c.skillSelector.Active && !c.skillSelector.Matches.empty();
}

bool skillSelectorExactMatch(const composerState& c) {
  if (!skillSelectorHasMatches(c)) return false;
  const std::string typed(base::TrimSpace(c.input.Value()));
  return std::any_of(c.skillSelector.Matches.begin(), c.skillSelector.Matches.end(),
                     [&](const skillSelectorEntry& e) { return typed == "/" + e.Name; });
}

void model::closeSkillSelector() {
  composer.skillSelector.Active = false;
  composer.skillSelector.Matches.clear();
  composer.skillSelector.ScrollOffset = 0;
  pickerRefreshHeight(*this);
}

void model::moveSkillSelectorCursor(int delta) {
  skillSelectorState& s = composer.skillSelector;
  const int count = static_cast<int>(s.Matches.size());
  if (count == 0) return;
  s.Cursor = ((s.Cursor + delta) % count + count) % count;
  clampSkillSelectorScroll(s);
  pickerRefreshHeight(*this);
}

ui::Cmd model::acceptSkillSelection() {
  skillSelectorState& s = composer.skillSelector;
  if (!s.Active || s.Matches.empty()) return nullptr;
  const int i = std::clamp(s.Cursor, 0, static_cast<int>(s.Matches.size()) - 1);
  // A blank after the name keeps what is typed next apart from it ("/help /cost", not
  // "/help/cost"); the submit trims it.
  composer.input.SetValue("/" + s.Matches[static_cast<size_t>(i)].Name + " ");
  composer.input.MoveToEnd();
  s.Active = false;
  s.Matches.clear();
  composer.slashSuggestion.clear();
  autoResizeInput();
  pickerRefreshHeight(*this);
  return nullptr;
}

}  // namespace lumect::tui
