#include "skills/skills.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/yaml.h"
#include "config/paths.h"
#include "skills/builtin.h"

namespace lumect::skills {

namespace fs = std::filesystem;

namespace {

// Far beyond any set of instructions; a bound so that a stray large file is refused, not read.
constexpr size_t kMaxSkillFileBytes = 8u << 20;

// Blank or null YAML is accepted and leaves the fields empty, while a list or a bare scalar is
// refused. The field reads are checked once, by Finish, so a new field has to be read before that
// call.
base::Status decodeFrontMatter(std::string_view text, Skill& skill) {
  auto node = base::yaml::Load(text);
  if (!node) return base::Fail(base::Wrap(node.error(), "parsing frontmatter"));
  if (!node->IsDefined() || node->IsNull()) return base::Ok();
  if (!node->IsMap()) {
    return base::Fail(base::Error("parsing frontmatter: front matter must be a mapping",
                                  base::ErrorKind::Invalid));
  }
  base::yaml::Reader r(*node);
  r.Text("name", skill.Name);
  r.Text("description", skill.Description);
  r.Text("version", skill.Version);
  if (auto st = r.Finish(); !st) return base::Fail(base::Wrap(st.error(), "parsing frontmatter"));
  return base::Ok();
}

}  // namespace

base::Result<Skill> parseSkillContent(std::string_view text) {
  Skill skill;
  if (text.size() >= 4 && text.starts_with("---\n")) {
    std::string_view rest = text.substr(4);
    // The search starts behind the opening line. For "---\nname: a\n---\nB" rest is "name:
    // a\n---\nB" and marker is 7, so the YAML is "name: a" and the body starts at 11. With
    // "---\n---\nB" no line feed precedes the second dashes in rest, so the whole text becomes the
    // body.
    size_t marker = rest.find("\n---");
    if (marker != std::string_view::npos) {
      LUMECT_TRY(decodeFrontMatter(rest.substr(0, marker), skill));
      std::string_view body = rest.substr(marker + 4);
      while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
      skill.Content = std::string(body);
      return skill;
    }
  }
  skill.Content = std::string(text);
  return skill;
}

std::vector<Skill> skillsFromMap(const SkillMap& skills) {
  std::vector<Skill> out;
  out.reserve(skills.size());
  for (const auto& [name, s] : skills) out.push_back(s);  // the map is ordered by name
  return out;
}

SkillMap cloneSkills(const SkillMap& skills) {
  return skills;  // value types: the copy shares nothing
}

Registry::Registry(bool loader) {
  if (!loader) {
    // The base value is an empty map, so whatever is published comes from some owner's transform.
    state_ = std::make_unique<state::State<SkillMap>>([] { return SkillMap{}; }, cloneSkills);
  }
}

std::unique_ptr<Registry> Registry::NewLoader() {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Registry>(new Registry(true));
}

// Publishing the built-ins first also registers the discovered owner first. The container applies
// owners in the order of their registration, so plugin skills added later win over discovered
// ones, and still do after each Reload.
std::shared_ptr<Registry> NewRegistry(const std::string& workingDir) {
  std::shared_ptr<Registry> r(new Registry(false));
  if (auto builtins = loadBuiltinsStrict()) {
    (void)r->ReplaceOwner(kDiscoveredOwner, skillsFromMap(*builtins));
  }
  (void)r->Reload(workingDir);
  return r;
}

base::Result<SkillMap> loadBuiltinsStrict() {
  SkillMap out;
  for (const BuiltinSet& set : builtinSets()) {
    for (std::string_view file : set.names()) {
      if (!file.ends_with(".md")) continue;
      auto data = set.text(file);
      if (!data) return base::Failf("read embedded skill {}: not found", file);
      auto skill = parseSkillContent(*data);
      if (!skill) return base::Fail(base::Wrapf(skill.error(), "parse embedded skill {}", file));
      if (skill->Name.empty()) continue;  // a reference document of the set
      skill->Source = "builtin";
      // try_emplace keeps the entry already present, so the first document of a name wins; in the
      // folder tiers a later skill overwrites.
      out.try_emplace(skill->Name, std::move(*skill));
    }
  }
  return out;
}

std::optional<base::Error> loadFromDirBestEffort(const std::string& dir, std::string_view label,
                                                 const SkillMap& prev, SkillMap& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<fs::directory_entry> entries;
  if (!ec) {
    // A failing increment turns the iterator into the end iterator, so the loop stops and the
    // check of ec below sees the error. A listing that breaks off half-way is thus treated like
    // one that never opened.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(*it);
    }
  }
  if (ec) {
    // A missing folder is an empty tier, not a failure: prev is not consulted, so skills of a
    // deleted folder vanish.
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    for (const auto& [name, s] : prev) {
      if (s.Source == label) out[name] = s;
    }
    return base::Wrapf(base::Error::FromErrno(ec.value(), "open", dir), "read skills directory {}",
                       dir);
  }
  // Directory iteration has no specified order. Sorting by folder name makes the winner
  // predictable when two folders declare the same skill: the last one overwrites.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::vector<base::Error> errs;
  for (const auto& entry : entries) {
    std::error_code sec;
    // is_directory follows links, so a link to a folder passes the first test and needs the second
    // to be skipped.
    if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
    std::string folder = entry.path().string();
    std::string file = base::Join(folder, "SKILL.md");
    auto text = base::ReadRegularFile(file, kMaxSkillFileBytes);
    // A folder without a SKILL.md is passed over silently; other read failures go on as errors.
    if (!text && base::Is(text.error(), base::ErrorKind::NotFound)) continue;
    base::Result<Skill> skill =
        text ? parseSkillContent(*text) : base::Result<Skill>(base::Fail(text.error()));
    if (!skill) {
      errs.push_back(base::Wrapf(skill.error(), "load skill {}", file));
      std::string clean = base::Clean(folder);
      for (const auto& [name, s] : prev) {
        if (s.Source == label && base::Clean(s.DirPath) == clean) out[name] = s;
      }
      continue;
    }
    skill->DirPath = folder;
    skill->Source = std::string(label);
    // A text without front matter is named after its folder, since ReplaceOwner refuses a skill
    // without a name.
    if (skill->Name.empty()) skill->Name = entry.path().filename().string();
    std::string name = skill->Name;
    out[name] = std::move(*skill);
  }
  return base::Join(std::move(errs));
}

Discovery discoverSkillsBestEffort(const std::string& workingDir, const SkillMap& prev) {
  auto builtins = loadBuiltinsStrict();
  // The absent map tells Reload to publish nothing, unlike a tier error, which comes with a usable
  // map.
  if (!builtins) return Discovery{std::nullopt, std::move(builtins.error())};
  SkillMap out = std::move(*builtins);
  struct Tier {
    std::string dir;
    std::string_view label;
  };
  std::vector<Tier> tiers;
  const char* home = std::getenv("HOME");
  if (home && *home) tiers.push_back({base::Join(home, ".claude", "skills"), "claude-global"});
  tiers.push_back({base::Join(config::ConfigDir(), "skills"), "global"});
  // Left out when empty, so that the process's current folder is not searched in its place.
  if (!workingDir.empty()) {
    tiers.push_back({base::Join(workingDir, ".claude", "skills"), "claude-workspace"});
    tiers.push_back({base::Join(workingDir, ".lumect", "skills"), "workspace"});
  }
  std::vector<base::Error> errs;
  // The order of tiers is their precedence, because each one writes over the same map.
  for (const Tier& t : tiers) {
    if (auto err = loadFromDirBestEffort(t.dir, t.label, prev, out)) errs.push_back(*err);
  }
  return Discovery{std::move(out), base::Join(std::move(errs))};
}

base::Status Registry::Reload(const std::string& workingDir) {
  Discovery d = discoverSkillsBestEffort(workingDir, catalog());
  if (!d.skills) return base::Fail(std::move(*d.error));
  // The merged map is published before tier errors are reported, so a failed status from here can
  // still mean a new catalogue.
  if (auto st = ReplaceOwner(kDiscoveredOwner, skillsFromMap(*d.skills)); !st) {
    std::vector<base::Error> errs;
    if (d.error) errs.push_back(*d.error);
    errs.push_back(st.error());
    // errs holds at least the error of st, so the joined error is present.
    return base::Fail(*base::Join(std::move(errs)));
  }
  if (d.error) return base::Fail(std::move(*d.error));
  return base::Ok();
}

base::Status Registry::ReplaceOwner(std::string_view owner, const std::vector<Skill>& skills) {
  for (const Skill& s : skills) {
    if (s.Name.empty()) {
      return base::Failf("skill owner {} contains a skill without a name", base::Quote(owner));
    }
  }
  if (!state_) {
    // The loader form does not record the owner and merges by name: skills the call does not
    // mention stay.
    for (const Skill& s : skills) plain_[s.Name] = s;
    return base::Ok();
  }
  // The transform holds its own copies, so later changes by the caller do not reach it.
  auto copies = std::make_shared<const std::vector<Skill>>(skills);
  // The container keeps this function and runs it again whenever any owner changes. It also copies
  // its owner table on each write; the shared pointer lets those copies use one list of skills.
  return state_->Replace(owner, {[copies](SkillMap& m) {
                           for (const Skill& s : *copies) m[s.Name] = s;
                           return base::Ok();
                         }});
}

base::Status Registry::RemoveOwner(std::string_view owner) {
  if (!state_) {
    // plain_ has no record of owners, so the loader form compares the argument with each skill's
    // Source.
    std::erase_if(plain_, [&](const auto& kv) { return kv.second.Source == owner; });
    return base::Ok();
  }
  return state_->Remove(owner);
}

base::Status Registry::ResetToBuiltins() {
  // Loaded before anything is touched, so a failure here leaves the registry as it was.
  LUMECT_TRY_ASSIGN(SkillMap builtins, loadBuiltinsStrict());
  LUMECT_TRY(ReplaceOwner(kDiscoveredOwner, skillsFromMap(builtins)));
  return RemoveOwner(kPluginsOwner);
}

// Get, All and Names each take a fresh copy here, so two calls in a row may see different
// catalogues. A caller that needs agreement takes one copy and works on that.
SkillMap Registry::catalog() const {
  if (!state_) return cloneSkills(plain_);
  return state_->Snapshot().first;
}

std::optional<Skill> Registry::Get(std::string_view name) const {
  SkillMap m = catalog();
  auto it = m.find(std::string(name));
  if (it == m.end()) return std::nullopt;
  // m is a private copy, so moving the skill out of it leaves the published one intact.
  return std::move(it->second);
}

std::vector<Skill> Registry::All() const {
  return skillsFromMap(catalog());
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, s] : catalog()) out.push_back(name);
  return out;
}

// The word 'list' in this text has to match the one SkillTool::Run tests for.
std::string Registry::ToolDescription() const {
  return "Load a skill by name, or use name='list' to list available skills. When the user's "
         "prompt includes other tasks alongside a /skill-name reference (e.g. \"commit push then "
         "/revise-pr\"), complete those tasks first before loading the skill. Only load the skill "
         "when you're ready to act on it.";
}

}  // namespace lumect::skills
