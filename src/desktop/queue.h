// The composer's side of a conversation backend: prompts written while a turn runs wait in a
// queue until the agent's next steering point, and slash commands are completed and expanded
// here. The App methods live in queue.cpp; this header holds what the page receives.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lumect::desktop {

// One entry of the composer's completion list.
struct SlashCompletion {
  std::string Name;  // without the "/"
  std::string Description;
  bool Skill = false;
  bool Profile = false;  // a sub-agent profile, offered after "@" or "$"

  bool operator==(const SlashCompletion&) const = default;
};
void to_json(base::Json& j, const SlashCompletion& c);

// The commands of the terminal program that the page carries out itself; every other command of
// that registry is refused.
inline constexpr std::array<std::string_view, 7> kPageCommands = {
    "help", "clear", "model", "models", "skills", "update", "export"};

inline constexpr std::string_view kQueueInactiveRefusal =
    "queueing requires an active conversation";
inline constexpr std::string_view kProfileDescriptionPrefix = "Subagent profile · ";

// "<skill name=...>" with the skill's content, a blank line and the rest of the prompt.
std::string SkillPromptBlock(std::string_view name, std::string_view content,
                             std::string_view rest);

}  // namespace lumect::desktop
