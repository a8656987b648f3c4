/*
 * Lists the files that configure a working folder, hashes them into one fingerprint and decides
 * what an untrusted project may set. scanSources and watchSpecsForConfig start from the same
 * places, the two configuration files, their includes, the plugin folders and the skill folders,
 * so a new kind of source has to be added to both. Trust is a separate list of canonical paths:
 * trustFolder appends to it and isTrustedFolder compares whole lines. Callers pass the trust
 * decision to decodeProjectConfig as a flag, while restrictProjectManifest takes none and drops
 * the denied fields on each call.
 */
#include "environment/sources.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/yaml.h"
#include "config/config_yaml.h"
#include "config/load.h"
#include "config/paths.h"

namespace lumect::environment {
namespace {

namespace fs = std::filesystem;

// The content of a file, nullopt when it does not exist; other failures are errors.
base::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR counts as missing too: a plain file standing where a parent folder is expected means
    // the file cannot exist. A permission failure still comes back as an error, so an unreadable
    // source is not mistaken for an absent one.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  }
  auto text = base::ReadRegularFile(path, config::kMaxConfigFileBytes);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Appends to out and leaves existing entries alone, which lets scanSources collect user and
// project manifests in one list. A folder that is missing, or is not a folder, adds nothing and is
// no error.
base::Status listManifests(const std::string& folder, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return base::Ok();
    }
    return base::Fail(base::Error::FromErrno(ec.value(), "open", folder));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "readdir", folder));
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    std::string name = it->path().filename().string();
    if (isManifestName(name)) names.push_back(name);
  }
  // Directory order is arbitrary, so the names are sorted to give the manifests a stable order
  // within their folder.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out.push_back(base::Join(folder, n));
  return base::Ok();
}

// The skill files of a skills folder as the skills registry reads them: SKILL.md in each folder
// directly inside it that is not a link. Nothing deeper is a skill, so nothing deeper is walked
// (a skills folder linked to a large tree costs one listing).
base::Status walkSkills(const std::string& folder, std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return base::Ok();
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return base::Ok();
    return base::Fail(base::Error::FromErrno(ec.value(), "open", folder));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return base::Fail(base::Error::FromErrno(ec.value(), "walk", folder));
    }
    std::error_code sec;
    // is_directory follows links, so a link to a folder passes the first test and needs the second
    // one to be left out.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    std::string file = (it->path() / "SKILL.md").string();
    if (fs::exists(file, sec)) out.push_back(std::move(file));
  }
  return base::Ok();
}

// Shared by the scan and the watch list so both cover the same folders. When HOME is unset the
// last entry is omitted, leaving three.
std::vector<std::string> skillFolders(const std::string& dir) {
  std::vector<std::string> out = {base::Join(config::ConfigDir(), "skills"),
                                  base::Join(projectDir(dir), "skills"),
                                  base::Join(dir, ".claude/skills")};
  if (auto home = homeDir(); !home.empty()) out.push_back(base::Join(home, ".claude/skills"));
  return out;
}

// Both the writing and the lookup of the trust list go through here, so a folder reached through a
// link matches the entry stored under its real path.
std::string canonicalFolder(const std::string& dir) {
  return canonicalWatchPath(dir);
}

}  // namespace

std::string projectDir(const std::string& dir) {
  return base::Join(dir, ".lumect");
}

std::string projectConfigPath(const std::string& dir) {
  return base::Join(projectDir(dir), "config.yaml");
}

std::string homeDir() {
  const char* h = ::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// The entry "team.yaml" becomes a path in the configuration folder, while "/etc/team.yaml" stays
// as it is. A leading "~" is not expanded and counts as relative.
std::string resolveInclude(const std::string& entry) {
  if (entry.starts_with("/")) return entry;
  return base::Join(config::ConfigDir(), entry);
}

// Looks at the text after the last dot, case included: "a.b.yaml" and ".yaml" pass, "a.YAML" and
// "yaml" do not. It sees just the name, so listManifests skips folders itself.
bool isManifestName(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  return ext == ".yaml" || ext == ".yml" || ext == ".json";
}

// A comparison of path text, without resolving links: dir must be spelled as it was for
// scanSources, and a file deeper than the plugins folder does not count.
bool isProjectManifest(const std::string& dir, const std::string& path) {
  return base::Dir(path) == base::Join(projectDir(dir), "plugins");
}

base::Result<SourceScan> scanSources(const std::string& dir, const config::Config& published) {
  std::vector<std::string> files = {config::ConfigFilePath(), projectConfigPath(dir)};
  for (const auto& inc : published.Includes) files.push_back(resolveInclude(inc));
  SourceScan scan;
  LUMECT_TRY(listManifests(base::Join(config::ConfigDir(), "plugins"), scan.Manifests));
  LUMECT_TRY(listManifests(base::Join(projectDir(dir), "plugins"), scan.Manifests));
  // The manifests are copied before files is sorted, so scan.Manifests keeps user manifests ahead
  // of project ones while the hash gets its own order.
  files.insert(files.end(), scan.Manifests.begin(), scan.Manifests.end());
  for (const auto& folder : skillFolders(dir)) LUMECT_TRY(walkSkills(folder, files));
  // walkSkills returns files in directory order; without this sort the same content could give
  // different fingerprints.
  std::sort(files.begin(), files.end());
  std::string buf;
  for (const auto& f : files) {
    // The path is hashed along with the content, so a rename changes the fingerprint. The zero
    // bytes keep neighbours apart: path "a" with content "bc" differs from path "ab" with content
    // "c". A missing file adds its path and an empty content, so its appearance with some text
    // changes the result.
    buf += f;
    buf.push_back('\0');
    auto content = readIfExists(f);
    if (!content) return base::Fail(content.error());
    if (*content) buf += **content;
    buf.push_back('\0');
  }
  scan.Fingerprint = base::Sha256Hex(buf);
  return scan;
}

// The flag is true for folders whose whole content matters and false for single files. Paths need
// not exist yet, because the watcher falls back to the nearest existing folder above them.
std::vector<WatchSpec> watchSpecsForConfig(const std::string& dir, const config::Config& cfg) {
  std::vector<WatchSpec> out = {
      {config::ConfigFilePath(), false},
      {projectConfigPath(dir), false},
      {base::Join(config::ConfigDir(), "plugins"), true},
      {base::Join(projectDir(dir), "plugins"), true},
  };
  for (const auto& folder : skillFolders(dir)) out.push_back({folder, true});
  for (const auto& inc : cfg.Includes) out.push_back({resolveInclude(inc), false});
  return out;
}

base::Status validateIncludes() {
  auto text = readIfExists(config::ConfigFilePath());
  if (!text) return base::Fail(text.error());
  if (!*text) return base::Ok();
  config::Config user;
  LUMECT_TRY(config::DecodeConfigText(**text, user));
  for (const auto& inc : user.Includes) {
    std::string path = resolveInclude(inc);
    auto body = readIfExists(path);
    if (!body) return base::Fail(body.error());
    // A missing include is accepted; just one that exists and cannot be read or decoded fails.
    if (!*body) continue;
    // Decoding into a fresh record for each include keeps the check free of values left by the
    // previous one.
    config::Config scratch;
    if (auto st = config::DecodeConfigText(**body, scratch); !st) {
      return base::Fail(base::Wrapf(st.error(), "config include {}", path));
    }
  }
  return base::Ok();
}

// --- trust ---

std::string trustFilePath() {
  return base::Join(config::StateDir(), "trusted-folders");
}

bool isTrustedFolder(const std::string& dir) {
  auto text = base::ReadFileLimited(trustFilePath(), 4 << 20);
  // An unreadable or missing list means not trusted, so a failure here leads to the restricted
  // decoding.
  if (!text) return false;
  std::string want = canonicalFolder(dir);
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The whole line must match, so trusting a folder does not extend to the folders inside it.
    if (!line.empty() && line == want) return true;
  }
  return false;
}

base::Status trustFolder(const std::string& dir) {
  if (isTrustedFolder(dir)) return base::Ok();
  std::string path = trustFilePath();
  std::string text;
  if (auto old = base::ReadFileLimited(path, 4 << 20)) text = std::move(*old);
  // Without this newline an entry would be glued to a last line that lacks one, and neither folder
  // would match afterwards.
  if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
  text += canonicalFolder(dir) + "\n";
  LUMECT_TRY(base::MkdirAll(config::StateDir(), 0700));
  return base::WriteFileAtomic(path, text, {.newFileMode = 0600});
}

base::Status decodeProjectConfig(const std::string& text, bool trusted, config::Config& cfg,
                                 std::vector<std::string>& ignored) {
  if (trusted) return config::DecodeConfigText(text, cfg);
  // The whole file is decoded as any configuration is, and the denied settings of the result are
  // then put back as they were: whatever YAML form names a setting (quoted, explicit, aliased or
  // merged keys), the decoded record is what would apply.
  config::Config decoded = cfg;
  // Works on a copy, so a decoding error leaves cfg as it was.
  LUMECT_TRY(config::DecodeConfigText(text, decoded));
  // The names written in the text serve the report alone. They catch a denied key whose value
  // equals the kept one, which the comparison in deny would miss.
  std::set<std::string> named;
  if (auto root = base::yaml::Load(text); root && root->IsMap()) {
    for (const auto& kv : *root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      named.insert(key);
      if (key == "tools" && kv.second.IsMap()) {
        for (const auto& t : kv.second) {
          if (t.first.IsScalar()) named.insert("tools." + t.first.Scalar());
        }
      }
    }
  }
  // Reports a key when the text names it or the decoded value differs, then restores the value. If
  // cfg and the project both give the same provider, the value stays equal but "provider" is still
  // reported; a key pulled in by a merge is missing from named and shows through the difference.
  auto deny = [&](const char* key, auto& field, const auto& kept) {
    if (named.contains(key) || !(field == kept)) ignored.emplace_back(key);
    field = kept;
  };
  deny("mcp_servers", decoded.MCPServers, cfg.MCPServers);
  deny("hooks", decoded.Hooks, cfg.Hooks);
  deny("provider", decoded.Provider, cfg.Provider);
  if (named.contains("base_url")) ignored.emplace_back("base_url");
  deny("saved_providers", decoded.SavedProviders, cfg.SavedProviders);
  deny("subagent_profiles", decoded.SubagentProfiles, cfg.SubagentProfiles);
  deny("tools.dangerous_auto_approve_all", decoded.Tools.DangerousAutoApproveAll,
       cfg.Tools.DangerousAutoApproveAll);
  deny("tools.auto_approve", decoded.Tools.AutoApprove, cfg.Tools.AutoApprove);
  deny("tools.allowed_paths", decoded.Tools.AllowedPaths, cfg.Tools.AllowedPaths);
  cfg = std::move(decoded);
  return base::Ok();
}

// Changes the plugin in place and reports a field just when it held something, so an empty list in
// the manifest causes no notice.
void restrictProjectManifest(Plugin& plugin, std::vector<std::string>& ignored) {
  if (!plugin.MCPServers.empty()) {
    plugin.MCPServers.clear();
    ignored.emplace_back("mcp_servers");
  }
  if (!plugin.Models.empty()) {
    plugin.Models.clear();
    ignored.emplace_back("models");
  }
  if (!plugin.Agents.empty()) {
    plugin.Agents.clear();
    ignored.emplace_back("agents");
  }
  if (!plugin.CatalogURL.empty()) {
    plugin.CatalogURL.clear();
    ignored.emplace_back("catalog_url");
  }
}

}  // namespace lumect::environment
