/*
 * Answers the model's skill calls from the registry: the reserved name "list" gives one line per
 * skill, and another name gives that skill's text. Both paths work on copies taken from the
 * registry, so a reload running meanwhile cannot change an answer half-way. A failed look-up comes
 * back as an error that names the skills there are.
 */
#include "skills/skill_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"

namespace lumect::skills {

std::vector<tools::Param> SkillTool::Params() const {
  return {{.Name = "name",
           .Type = tools::ParamType::String,
           .Description = "Name of the skill to load",
           .Required = true}};
}

base::Result<tools::ResultPtr> SkillTool::Run(const base::Context&, tools::Environment&,
                                              const tools::Args& args) {
  std::string name = tools::StringArg(args, "name").value_or("");
  if (name.empty()) return base::Failf("skill name is required");
  // Tested before the look-up, which is what reserves the word.
  if (name == "list") {
    std::vector<Skill> all = registry_->All();
    if (all.empty()) return tools::TextOf("No skills available.");
    std::string text = "Available skills:\n";
    for (const Skill& s : all) text += fmt::format("- {}: {}\n", s.Name, s.Description);
    return tools::TextOf(std::move(text));
  }
  // One snapshot for the look-up and the list of names, so the answer is consistent.
  SkillMap current = registry_->catalog();
  auto it = current.find(name);
  if (it == current.end()) {
    std::vector<std::string> names;
    for (const auto& [n, s] : current) names.push_back(n);
    return base::Failf("skill {} not found. Available: [{}]", base::Quote(name),
                       fmt::join(names, " "));
  }
  const Skill& s = it->second;
  // Built-in skills have no folder, so their answer ends with the content.
  if (!s.DirPath.empty()) {
    return tools::TextOf(
        fmt::format("# Skill: {}\n\n{}\n\nSkill directory: {}", s.Name, s.Content, s.DirPath));
  }
  return tools::TextOf(fmt::format("# Skill: {}\n\n{}", s.Name, s.Content));
}

}  // namespace lumect::skills
