// Skills: named Markdown documents of instructions that the model loads on demand (the skill
// tool) or that the user calls up with a slash and the skill's name.
//
// One Registry serves one working folder. Its value is layered from two owners: "skills:discovered"
// (the built-in set, then ~/.claude/skills, the configuration folder's skills, the working
// folder's .claude/skills and .lumect/skills, a later tier replacing an earlier skill of the same
// name) and "plugins" (skills declared by plugin manifests), which replaces a discovered skill of
// the same name. Discovery is best effort: a folder or a SKILL.md that cannot be read keeps the
// last good version published and the failure is reported.
//
// Readers may run on any thread and always get copies; writers are serialised by the state
// container.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/state.h"

namespace lumect::skills {

struct Skill {
  std::string Name;
  std::string Description;
  std::string Version;  // carried, never interpreted
  std::string Content;  // the Markdown body after the front matter
  // The skill's own folder when read from disk; empty for built-in and plugin skills.
  std::string DirPath;
  // "builtin", "claude-global", "global", "claude-workspace", "workspace", or the path of the
  // plugin manifest that declared it.
  std::string Source;

  bool operator==(const Skill&) const = default;
};

using SkillMap = std::map<std::string, Skill>;

inline constexpr std::string_view kDiscoveredOwner = "skills:discovered";
inline constexpr std::string_view kPluginsOwner = "plugins";

// A SKILL.md text: "---\n", the YAML front matter (name, description, version; other keys are
// ignored, scalars taken as text), a line feed and "---", then the body with its leading line
// feeds removed. Without that frame the whole text is the body. A YAML error fails with
// "parsing frontmatter: <cause>". Source and DirPath stay empty.
base::Result<Skill> parseSkillContent(std::string_view text);

// The map's skills sorted by name.
std::vector<Skill> skillsFromMap(const SkillMap& skills);
// A copy of the map and of every skill in it.
SkillMap cloneSkills(const SkillMap& skills);

class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry of a working folder (may be empty): the built-in set, then a Reload. Never
  // fails; errors of both steps are dropped.
  friend std::shared_ptr<Registry> NewRegistry(const std::string& workingDir);
  // The loader form: no state container, a plain map. For loading and tests of the loader.
  static std::unique_ptr<Registry> NewLoader();

  // Rediscovers every tier and replaces the "skills:discovered" contribution. The errors of the
  // tiers are joined; what a failing tier served before stays.
  base::Status Reload(const std::string& workingDir);
  // Replaces the owner's whole contribution by copies of the skills. A skill without a name
  // fails the call with nothing changed.
  base::Status ReplaceOwner(std::string_view owner, const std::vector<Skill>& skills);
  // Withdraws the owner's contribution; an unknown owner changes nothing.
  base::Status RemoveOwner(std::string_view owner);
  // "skills:discovered" becomes the built-in set alone and "plugins" is withdrawn.
  base::Status ResetToBuiltins();

  // Exact, case-sensitive lookup.
  std::optional<Skill> Get(std::string_view name) const;
  // Copies sorted by name in byte order.
  std::vector<Skill> All() const;
  std::vector<std::string> Names() const;
  // The description of the skill tool.
  std::string ToolDescription() const;
  // A private copy of the current name-to-skill map.
  SkillMap catalog() const;

 private:
  explicit Registry(bool loader);

  // Set in the published form; null in the loader form, which keeps plain_.
  std::unique_ptr<state::State<SkillMap>> state_;
  SkillMap plain_;
};

std::shared_ptr<Registry> NewRegistry(const std::string& workingDir);

// Loads the built-in set into a loader-form map: every document of the three sets that carries
// a name, the first of a name winning, with Source "builtin". A document that does not parse
// fails with "parse embedded skill <file>: <cause>".
base::Result<SkillMap> loadBuiltinsStrict();

// Loads one tier's folder into out (see the header comment); prev is the catalogue published
// before, whose skills of this label stand in for entries that cannot be read.
std::optional<base::Error> loadFromDirBestEffort(const std::string& dir, std::string_view label,
                                                 const SkillMap& prev, SkillMap& out);

// The built-in set and the four folders; nullopt map when the built-in set failed.
struct Discovery {
  std::optional<SkillMap> skills;
  std::optional<base::Error> error;
};
Discovery discoverSkillsBestEffort(const std::string& workingDir, const SkillMap& prev);

}  // namespace lumect::skills
