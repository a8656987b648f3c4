#include "tui/composer/skill_picker.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "skills/commands.h"
#include "skills/skills.h"
#include "tui/model/model.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

int pickerWindow(const skillSelectorState& s) {
  return s.Max > 0 ? s.Max : kSkillSelectorRows;
}

// A one-word composer text starting with "/" asks for the picker.
bool pickerQualifies(std::string_view text) {
  return !text.empty() && text.front() == '/' && text.find_first_of("\n ") == std::string::npos;
}

// Skill names and descriptions come from project folders anyone may have cloned: shown inert,
// and on one row, since each entry owns exactly one line of the list.
std::string pickerInert(std::string_view s) {
  std::string flat(s);
  std::replace_if(
      flat.begin(), flat.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return ui::Sanitize(flat);
}

std::string pickerTag(const skillSelectorEntry& e) {
  if (!e.IsSkill) return {};
  std::string_view label = "skill";
  if (e.Source == "builtin") {
    label = "built-in";
  } else if (e.Source == "claude-global" || e.Source == "claude-workspace") {
    label = "claude";
  }
  return fmt::format(" \x1b[38;5;245m({})\x1b[0m", label);
}

// The name with the first occurrence of the filter in bold; ASCII folding keeps byte positions.
std::string pickerName(std::string_view name, std::string_view filter) {
  if (filter.empty()) return pickerInert(name);
  const size_t at = base::AsciiLower(name).find(base::AsciiLower(filter));
  if (at == std::string::npos) return pickerInert(name);
  return pickerInert(name.substr(0, at)) + "\x1b[1m" + pickerInert(name.substr(at, filter.size())) +
         "\x1b[22m" + pickerInert(name.substr(at + filter.size()));
}

// The room leaves 8 cells for a tag; the longer tags take the difference from the description,
// so a row that fits the screen keeps its whole tag.
std::string pickerDescription(const skillSelectorEntry& e, int width) {
  const int name = ui::Width(pickerInert(e.Name));
  const int fits = width - 5 - name - ui::Width(pickerTag(e));
  const int room = std::max(std::min(std::max(30, width - 6) - name - 7, fits), 10);
  std::string d = pickerInert(e.Description);
  if (ui::Width(d) > room) d = ui::Truncate(d, room, "…");
  return d;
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
  const int window = pickerWindow(s);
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

std::string renderSkillSelectorLines(const skillSelectorState& s, int width) {
  if (!s.Active || s.Matches.empty()) return {};
  const int window = pickerWindow(s);
  const int count = static_cast<int>(s.Matches.size());
  const int first = std::clamp(s.ScrollOffset, 0, count - 1);
  const int end = std::min(count, first + window);
  std::string out;
  if (first > 0) out += fmt::format("\x1b[38;5;241m  … {} above\x1b[0m\n", first);
  for (int i = first; i < end; ++i) {
    const skillSelectorEntry& e = s.Matches[static_cast<size_t>(i)];
    const std::string name = pickerName(e.Name, s.Filter);
    const std::string desc = pickerDescription(e, width);
    if (i == s.Cursor) {
      out += fmt::format("\x1b[38;5;75m❯ /{}\x1b[0m  \x1b[38;5;243m{}\x1b[0m{}\n", name, desc,
                         pickerTag(e));
    } else {
      out += fmt::format("\x1b[38;5;243m  /{}  {}\x1b[0m{}\n", name, desc, pickerTag(e));
    }
  }
  if (end < count) out += fmt::format("\x1b[38;5;241m  … {} more\x1b[0m\n", count - end);
  return out;
}

std::string renderSkillSelector(const model& m) {
  return renderSkillSelectorLines(m.skillSelector, m.width);
}

void model::updateSkillSelector() {
  skillSelectorState& s = skillSelector;
  const std::string text = input.Value();
  if (!pickerQualifies(text)) {
    s.Active = false;
    s.Matches.clear();
    pickerRefreshHeight(*this);
    return;
  }
  // Rebuilt on every edit, so skills loaded meanwhile show up at once.
  s.Entries = buildSkillEntries(commands.get(), skillReg.get(), slashUsage.get(), 0);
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

bool model::skillSelectorActive() const {
  return skillSelector.Active;
}

bool model::skillSelectorHasMatches() const {
  return skillSelector.Active && !skillSelector.Matches.empty();
}

bool model::skillSelectorExactMatch() const {
  if (!skillSelectorHasMatches()) return false;
  const std::string typed(base::TrimSpace(input.Value()));
  return std::any_of(skillSelector.Matches.begin(), skillSelector.Matches.end(),
                     [&](const skillSelectorEntry& e) { return typed == "/" + e.Name; });
}

void model::closeSkillSelector() {
  skillSelector.Active = false;
  skillSelector.Matches.clear();
  skillSelector.ScrollOffset = 0;
  pickerRefreshHeight(*this);
}

void model::moveSkillSelectorCursor(int delta) {
  skillSelectorState& s = skillSelector;
  const int count = static_cast<int>(s.Matches.size());
  if (count == 0) return;
  s.Cursor = ((s.Cursor + delta) % count + count) % count;
  clampSkillSelectorScroll(s);
  pickerRefreshHeight(*this);
}

ui::Cmd model::acceptSkillSelection() {
  skillSelectorState& s = skillSelector;
  if (!s.Active || s.Matches.empty()) return nullptr;
  const int i = std::clamp(s.Cursor, 0, static_cast<int>(s.Matches.size()) - 1);
  // A blank after the name keeps what is typed next apart from it ("/help /cost", not
  // "/help/cost"); the submit trims it.
  input.SetValue("/" + s.Matches[static_cast<size_t>(i)].Name + " ");
  input.MoveToEnd();
  s.Active = false;
  s.Matches.clear();
  slashSuggestion.clear();
  autoResizeInput();
  pickerRefreshHeight(*this);
  return nullptr;
}

}  // namespace lumect::tui
