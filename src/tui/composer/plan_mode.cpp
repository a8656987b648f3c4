// Plan mode's switch with the "Plan" group the turns of plan mode nest under, and the expansion
// of a "/name" text into the prompt of an installed skill.
#include <optional>
#include <string>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "skills/skills.h"
#include "tui/model/model.h"

namespace lumect::tui {

void model::togglePlanMode() {
  planMode = !planMode;
  if (agentSession) agentSession->SetPlanMode(planMode);
  if (planMode) {
    conversationItem group;
    group.Kind = itemTaskGroup;
    group.Text = "Plan";
    group.DisplayLevel = 1;
    group.ModeGroup = true;
    group.ParentIdx = activeTaskGroup;
    group.GroupStart = clock->WallNow();
    items.push_back(std::move(group));
    planGroupIdx = static_cast<int>(items.size()) - 1;
    activeTaskGroup = planGroupIdx;
  } else {
    // After "/clear" no group is open: the mode goes off and the nesting stays as it is.
    if (planGroupIdx >= 0 && planGroupIdx < static_cast<int>(items.size())) {
      conversationItem& group = items[static_cast<size_t>(planGroupIdx)];
      group.Done = true;
      activeTaskGroup = group.ParentIdx;
    }
    planGroupIdx = -1;
  }
  updateViewport();
}

std::optional<std::string> model::skillBlock(const std::string& name,
                                             const std::string& arg) const {
  if (!skillReg) return std::nullopt;
  const std::optional<skills::Skill> skill = skillReg->Get(name);
  if (!skill) return std::nullopt;
  return "<skill name=" + base::Quote(skill->Name) + ">\n" + skill->Content + "\n</skill>\n\n" +
         arg;
}

// The text to send comes back with its file mentions not yet inlined: every caller inlines them
// next, and a second pass would put each mentioned file in the prompt twice.
std::pair<std::string, std::string> model::resolveSkill(const std::string& text) const {
  const std::string_view trimmed = base::TrimSpace(text);
  if (!skillReg || !trimmed.starts_with('/')) return {text, text};
  const std::string_view rest = trimmed.substr(1);
  const size_t blank = rest.find(' ');
  const std::string name(rest.substr(0, blank));
  const std::string arg =
      blank == std::string_view::npos ? std::string() : std::string(rest.substr(blank + 1));
  std::optional<std::string> send = skillBlock(name, arg);
  if (!send) return {text, text};
  return {std::move(*send), std::string(base::TrimSpace("/" + name + " " + arg))};
}

}  // namespace lumect::tui
