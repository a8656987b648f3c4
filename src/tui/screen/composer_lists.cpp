// The lists and the composer as the bottom section draws them: the command and skill picker,
// the mention dropdown, and the composer with a secret being typed masked.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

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

}  // namespace

// A candidate as it may be shown: the terminal obeys nothing in it, and it stays on one line.
std::string mentionShown(std::string_view s) {
  std::string flat;
  flat.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      flat += "\u240a";
    } else if (c == '\t') {
      flat += "\u2409";
    } else {
      flat += c;
    }
  }
  return ui::Sanitize(flat);
}

int skillSelectorWindow(const skillSelectorState& s) {
  return s.Max > 0 ? s.Max : kSkillSelectorRows;
}

std::string renderSkillSelectorLines(const skillSelectorState& s, int width) {
  if (!s.Active || s.Matches.empty()) return {};
  const int window = skillSelectorWindow(s);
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
  return renderSkillSelectorLines(m.composer.skillSelector, m.width);
}

std::string renderMentionDropdown(const model& m) {
  const mentionState& s = m.composer.mention;
  if (!s.Active || s.Matches.empty()) return {};
  const std::string lowPrefix = base::AsciiLower(s.Prefix);
  std::string out;
  const size_t n = std::min(s.Matches.size(), static_cast<size_t>(std::max(s.MaxResults, 0)));
  for (size_t i = 0; i < n; ++i) {
    const std::string& cand = s.Matches[i];
    std::string shown;
    const size_t at =
        lowPrefix.empty() ? std::string::npos : base::AsciiLower(cand).find(lowPrefix);
    if (at == std::string::npos) {
      shown = mentionShown(cand);
    } else {
      // Each piece is made safe on its own, so the bold marks themselves stay intact.
      shown = mentionShown(std::string_view(cand).substr(0, at)) + "\x1b[1m" +
              mentionShown(std::string_view(cand).substr(at, lowPrefix.size())) + "\x1b[22m" +
              mentionShown(std::string_view(cand).substr(at + lowPrefix.size()));
    }
    if (static_cast<int>(i) == s.Cursor) {
      out += "  \x1b[38;5;75m❯ " + shown + "\x1b[0m\n";
    } else {
      out += "  \x1b[38;5;243m  " + shown + "\x1b[0m\n";
    }
  }
  return out;
}

ui::TextArea maskSecretInput(const ui::TextArea& in) {
  ui::TextArea out = in;
  std::string masked;
  for (int row = 0; row < in.LineCount(); ++row) {
    if (row > 0) masked += '\n';
    masked.append(base::RuneCount(in.LineText(row)), '*');
  }
  out.SetValue(masked);
  out.SetCursor(in.Line(), in.Column());
  return out;
}

std::string shownComposerView(const model& m) {
  return m.composer.secWizard.step == 2 ? maskSecretInput(m.composer.input).View()
                                        : m.composer.input.View();
}

}  // namespace lumect::tui
