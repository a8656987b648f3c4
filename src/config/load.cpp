/*
 * Turns config.yaml into a Config and writes it back. LoadInto lays the sources over each other in
 * a fixed order, so moving a step changes which one wins. Writers take three paths: SaveRaw stores
 * checked text as it is, Save and SetDefaultModel re-encode a whole record after
 * sanitizeConfigForSave, and setUpdatePreferences edits two keys inside the text. No record is
 * held between calls; the files and the environment are read anew, which is how a kelpmoor key
 * stripped on saving comes back on loading.
 */
#include "config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "config/config_yaml.h"
#include "config/paths.h"
#include "config/yaml_edit.h"
#include "provider/kelpmoor.h"
#include "provider/registry.h"

namespace lumect::config {
namespace {

constexpr mode_t kConfigFileMode = 0600;  // it can hold API keys

// Unset and empty both come back as an empty string, so the overrides in LoadInto treat them
// alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The file's text; a missing file is an empty text (found false).
base::Result<std::string> ReadConfigText(const std::string& path, bool* found = nullptr) {
  auto text = base::ReadRegularFile(path, kMaxConfigFileBytes);
  if (!text) {
    // Only a missing file becomes empty text. Any other failure, such as a folder in its place, is
    // passed on, so that Load does not run on defaults while a configuration exists.
    if (base::Is(text.error(), base::ErrorKind::NotFound)) {
      if (found != nullptr) *found = false;
      return std::string();
    }
    return base::Fail(text.error());
  }
  if (found != nullptr) *found = true;
  return std::move(*text);
}

std::string TrimSlash(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The two rules are independent and both can apply to one record. A kelpmoor key can be dropped
// because refreshKelpmoorCredentials fills it in again at the next load.
void Strip(provider::Config& p) {
  if (p.Type == "codex") p.APIKey.clear();
  if (provider::IsKelpmoorURL(p.BaseURL)) {
    p.APIKey.clear();
    p.DisplayName = "kelpmoor";
  }
}

// Writes config.yaml through a temporary file named ".update-preference-…" in its folder, which is
// removed on every way out; an existing file keeps its mode. A config.yaml that is a symbolic
// link stays one: the file it leads to is replaced, in that file's folder.
base::Status ReplaceConfigFile(const std::string& configPath, std::string_view text) {
  LUMECT_TRY(base::MkdirAll(base::Dir(configPath), 0700));
  auto target = base::FollowLinks(configPath);
  if (!target) return base::Fail(target.error());
  const std::string& path = *target;
  // The temporary file goes into the target's own folder because rename cannot move a file to
  // another file system.
  std::string dir = base::Dir(path);
  mode_t mode = kConfigFileMode;
  struct stat st {};
  // When stat fails, as for a file not yet there, the mode stays 0600.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  std::string tmp = base::Join(dir, ".update-preference-" + base::RandomHex(8));
  // O_EXCL makes open fail if the name is already taken, so no existing file or link is written
  // through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", tmp));
  // The caller's errno arrives as an argument, taken before close and unlink can overwrite it.
  auto fail = [&](int err, std::string_view op, const std::string& p) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, op, p));
  };
  // The umask can narrow the mode given to open, but not the one given to fchmod. Until here the
  // file is readable by its owner alone.
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod", tmp);
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off; an interrupted call is
  // simply repeated.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write", tmp);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno, "sync", tmp);
  int rc = ::close(fd);
  // Cleared before rc is tested: the descriptor is gone even if close failed, and fail would
  // otherwise close a number that another thread may hold by now.
  fd = -1;
  if (rc != 0) return fail(errno, "close", tmp);
  // The rename is atomic, so a reader sees either the whole old file or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "rename", tmp);
  return base::Ok();
}

}  // namespace

int SubagentLimitFromEnv() {
  std::string v = Env("LUMECT_SUBAGENT_LIMIT");
  if (v.empty()) return 0;
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be the number. "5x" stops before the end, " 5" and "+5" fail because
  // from_chars accepts neither blanks nor a plus sign, and a number too large for int sets ec; all
  // give 0.
  if (ec != std::errc() || ptr != v.data() + v.size() || n <= 0) return 0;
  return n;
}

base::Status mergeInclude(Config& cfg, std::string_view path) {
  std::string full = base::IsAbs(path) ? std::string(path) : base::Join(ConfigDir(), path);
  auto text = base::ReadRegularFile(full, kMaxConfigFileBytes);
  if (!text) return base::Fail(base::Wrapf(text.error(), "reading include {}", full));
  // Decoded into a record without defaults, so that an empty or zero field below means the include
  // did not set it. A decoding error returns before anything is merged, leaving cfg as it was.
  Config inc;
  if (auto st = DecodeConfigText(*text, inc); !st) {
    return base::Fail(base::Wrapf(st.error(), "parsing include {}", full));
  }
  mergeProvider(cfg.Provider, inc.Provider);
  // An empty text counts as not given, so an include can replace a text but not blank it.
  auto text1 = [](std::string& t, const std::string& o) {
    if (!o.empty()) t = o;
  };
  auto& p = cfg.Palette;
  const auto& ip = inc.Palette;
  text1(p.Preset, ip.Preset);
  text1(p.Colors.Primary, ip.Colors.Primary);
  text1(p.Colors.Secondary, ip.Colors.Secondary);
  text1(p.Colors.Accent1, ip.Colors.Accent1);
  text1(p.Colors.Accent2, ip.Colors.Accent2);
  text1(p.ActionVerb, ip.ActionVerb);
  text1(p.DoneVerb, ip.DoneVerb);
  text1(p.MarkdownCode, ip.MarkdownCode);
  text1(p.SyntaxTheme, ip.SyntaxTheme);
  text1(cfg.Style, inc.Style);
  auto& cm = cfg.CacheMiss;
  const auto& icm = inc.CacheMiss;
  // Zero and negative numbers count as not given and leave the value in cfg.
  if (icm.IdleThreshold.count() > 0) cm.IdleThreshold = icm.IdleThreshold;
  if (icm.NoiseFloorTokens > 0) cm.NoiseFloorTokens = icm.NoiseFloorTokens;
  if (icm.NoticeTokens > 0) cm.NoticeTokens = icm.NoticeTokens;
  if (icm.NoticeCostUSD > 0) cm.NoticeCostUSD = icm.NoticeCostUSD;
  if (icm.NotifyOnModelSwitch) cm.NotifyOnModelSwitch = icm.NotifyOnModelSwitch;
  if (icm.RequireCacheActivity) cm.RequireCacheActivity = icm.RequireCacheActivity;
  // Entries are replaced whole: an include's "work" without an api_key also removes the key the
  // main file gave "work".
  for (const auto& [name, sp] : inc.SavedProviders) cfg.SavedProviders[name] = sp;
  for (const auto& [name, prof] : inc.SubagentProfiles) cfg.SubagentProfiles[name] = prof;
  // A plain switch cannot tell false from absent, so an include can turn it on but not off.
  if (inc.VimMode) cfg.VimMode = true;
  text1(cfg.Language, inc.Language);
  if (inc.RefreshModelsOnStartup) cfg.RefreshModelsOnStartup = inc.RefreshModelsOnStartup;
  // SaveTokens is optional and the test asks for presence, so an include's false is copied too.
  if (inc.SaveTokens) cfg.SaveTokens = inc.SaveTokens;
  if (inc.CompressCommands) cfg.CompressCommands = inc.CompressCommands;
  if (inc.NoIncludeThinking) cfg.NoIncludeThinking = true;
  if (inc.ThinkingStaleness > 0) cfg.ThinkingStaleness = inc.ThinkingStaleness;
  for (const auto& [name, srv] : inc.MCPServers) cfg.MCPServers[name] = srv;
  return base::Ok();
}

void refreshKelpmoorCredentials(Config& cfg) {
  std::string path = provider::KelpmoorCredentialsPath(UserConfigRoot());
  if (path.empty()) return;
  auto text = base::ReadRegularFile(path, kMaxConfigFileBytes);
  // The credentials are optional: a missing, unreadable or unusable file leaves the keys as
  // configured and reports nothing.
  if (!text) return;
  auto token = provider::KelpmoorTokenFromCredentials(*text);
  if (!token) return;
  if (provider::IsKelpmoorURL(cfg.Provider.BaseURL)) cfg.Provider.APIKey = *token;
  for (auto& [name, sp] : cfg.SavedProviders) {
    if (provider::IsKelpmoorURL(sp.BaseURL)) sp.APIKey = *token;
  }
  for (auto& [name, prof] : cfg.SubagentProfiles) {
    if (provider::IsKelpmoorURL(prof.ProviderConfig.BaseURL)) prof.ProviderConfig.APIKey = *token;
  }
}

base::Status LoadInto(Config& cfg) {
  // Whatever the caller had in cfg is discarded first. An error below returns before includes,
  // credentials and environment are applied.
  cfg = DefaultConfig();
  std::string path = ConfigFilePath();
  bool found = false;
  auto text = ReadConfigText(path, &found);
  if (!text) return base::Fail(base::Wrap(text.error(), "reading config"));
  if (found) {
    if (auto st = DecodeConfigText(*text, cfg); !st) {
      return base::Fail(base::Wrapf(st.error(), "parsing config {}", path));
    }
  }
  // Includes do not nest: only the main file's list is walked.
  const std::vector<std::string> includes = cfg.Includes;
  // Later includes win over earlier ones and over the main file. One that fails is logged and
  // skipped, and the rest still load.
  for (const auto& inc : includes) {
    if (auto st = mergeInclude(cfg, inc); !st) {
      base::LogWarn("failed to load config include", {{"path", inc}, {"error", st.error()}});
    }
  }
  // Resolved after the includes, so that a saved provider from an include can be named, and before
  // the environment, so that LUMECT_MODEL still wins.
  if (!cfg.DefaultModel.empty()) {
    cfg.Provider = provider::ResolveModelRef(cfg.DefaultModel, cfg.SavedProviders, cfg.Provider);
  }
  // The environment's base URL goes first so that a kelpmoor URL receives the token; the
  // environment's key goes after it and wins.
  if (auto v = Env("LUMECT_BASE_URL"); !v.empty()) cfg.Provider.BaseURL = v;
  refreshKelpmoorCredentials(cfg);
  if (auto v = Env("LUMECT_PROVIDER"); !v.empty()) cfg.Provider.Type = v;
  if (auto v = Env("LUMECT_API_KEY"); !v.empty()) cfg.Provider.APIKey = v;
  if (auto v = Env("LUMECT_MODEL"); !v.empty()) cfg.Provider.ModelID = v;
  if (auto v = Env("LUMECT_VIM_MODE"); v == "1" || v == "true") cfg.VimMode = true;
  // Unlike the other overrides this is only a fallback: a language from the file or an include
  // stays.
  if (auto v = Env("LUMECT_LANGUAGE"); !v.empty() && cfg.Language.empty()) cfg.Language = v;
  if (int n = SubagentLimitFromEnv(); n > 0) cfg.Tools.SubagentLimit = n;
  return base::Ok();
}

base::Result<Config> Load() {
  Config cfg;
  if (auto st = LoadInto(cfg); !st) return base::Fail(st.error());
  return cfg;
}

base::Result<RawConfig> ReadRaw() {
  bool found = false;
  auto text = ReadConfigText(ConfigFilePath(), &found);
  if (!text) return base::Fail(base::Wrap(text.error(), "reading config"));
  // The defaults are returned as text and not written to disk.
  if (!found) return RawConfig{ConfigToYAML(DefaultConfig()), false};
  return RawConfig{std::move(*text), true};
}

base::Status ParseYAMLInto(std::string_view text, Config& out) {
  // Only defaults and text count here; includes, credentials and environment are left out.
  out = DefaultConfig();
  return DecodeConfigText(text, out);
}

base::Result<Config> ParseYAML(std::string_view text) {
  Config cfg;
  if (auto st = ParseYAMLInto(text, cfg); !st) return base::Fail(st.error());
  return cfg;
}

namespace {

// The write goes beside the file the path leads to; what earlier writers killed mid-write left
// there goes first (only files of our own temporary form whose writer is gone).
base::Status writeConfigFile(const std::string& path, std::string_view text) {
  // If the link cannot be followed, only the sweep is skipped; the write is still tried.
  if (auto target = base::FollowLinks(path)) base::RemoveAbandonedTempFiles(base::Dir(*target));
  return base::WriteFileAtomic(path, text,
                               {.newFileMode = kConfigFileMode, .followSymlinks = true});
}

}  // namespace

base::Status SaveRaw(std::string_view text) {
  // Parsing comes before any change on disk, so refused text leaves the old file as it was.
  if (auto cfg = ParseYAML(text); !cfg) return base::Fail(cfg.error());
  std::string path = ConfigFilePath();
  LUMECT_TRY(base::MkdirAll(base::Dir(path), 0755));
  return writeConfigFile(path, text);
}

Config sanitizeConfigForSave(const Config& in) {
  Config cfg = in;
  Strip(cfg.Provider);
  if (!cfg.SavedProviders.empty()) {
    // Filled from nothing, so kelpmoor entries under other names disappear and one "kelpmoor"
    // entry takes their place.
    std::map<std::string, provider::Config> rebuilt;
    std::optional<provider::Config> candidate;
    for (const auto& [name, sp] : in.SavedProviders) {  // std::map: ascending byte order
      if (!provider::IsKelpmoorURL(sp.BaseURL)) {
        provider::Config s = sp;
        Strip(s);
        rebuilt[name] = std::move(s);
        continue;
      }
      // The first kelpmoor entry is kept unless it has no type or a preferred name follows. With
      // "alpha", "kelp" and "zeta", alpha is taken, kelp replaces it and zeta is passed over;
      // "kelpmoor" sorts after "kelp" and beats it.
      if (!candidate || candidate->Type.empty() || name == "kelp" || name == "kelpmoor") {
        candidate = sp;
      }
    }
    // The provider in use outranks every saved entry.
    if (provider::IsKelpmoorURL(cfg.Provider.BaseURL)) candidate = cfg.Provider;
    if (candidate && !candidate->Type.empty()) {
      Strip(*candidate);
      rebuilt["kelpmoor"] = std::move(*candidate);
    }
    cfg.SavedProviders = std::move(rebuilt);
  }
  // The entries compared are already stripped, so one whose key was removed cannot match. Key,
  // type and base URL must agree, trailing slashes aside.
  if (cfg.DefaultModel.find("::") != std::string::npos && !cfg.Provider.APIKey.empty()) {
    for (const auto& [name, sp] : cfg.SavedProviders) {
      if (sp.APIKey == cfg.Provider.APIKey && sp.Type == cfg.Provider.Type &&
          TrimSlash(sp.BaseURL) == TrimSlash(cfg.Provider.BaseURL)) {
        // Loading restores it from that entry.
        cfg.Provider.APIKey.clear();
        break;
      }
    }
  }
  for (auto& [name, prof] : cfg.SubagentProfiles) {
    Strip(prof.ProviderConfig);
    // A profile may name codex here while ProviderConfig.Type is empty, which Strip would not
    // notice.
    if (prof.Provider == "codex") prof.ProviderConfig.APIKey.clear();
  }
  return cfg;
}

base::Status Save(const Config& cfg) {
  std::string path = ConfigFilePath();
  LUMECT_TRY(base::MkdirAll(base::Dir(path), 0755));
  std::string text = ConfigToYAML(sanitizeConfigForSave(cfg));
  return writeConfigFile(path, text);
}

// The file is decoded and encoded again as a whole, so its comments and unknown keys do not
// survive.
base::Status SetDefaultModel(std::string_view reference) {
  auto text = ReadConfigText(ConfigFilePath());
  if (!text) return base::Fail(base::Wrap(text.error(), "reading config"));
  Config cfg;  // no defaults, so that none is written into the file
  if (auto st = DecodeConfigText(*text, cfg); !st) {
    return base::Fail(base::Wrap(st.error(), "parsing config"));
  }
  // The provider's type and model are always written; left empty they would replace the
  // defaults at the next Load, and a provider without a type cannot be created.
  const Config defaults = DefaultConfig();
  if (cfg.Provider.Type.empty()) cfg.Provider.Type = defaults.Provider.Type;
  if (cfg.Provider.ModelID.empty()) cfg.Provider.ModelID = defaults.Provider.ModelID;
  cfg.DefaultModel = std::string(reference);
  return Save(cfg);
}

base::Status setUpdatePreferences(const std::map<std::string, bool>& prefs) {
  std::string path = ConfigFilePath();
  auto text = ReadConfigText(path);
  if (!text) return base::Fail(text.error());
  std::vector<std::pair<std::string, std::string>> values;
  // The fixed list sets the order of newly written keys and ignores other names in prefs; a key
  // absent from prefs is not touched.
  for (const char* key : {"enable_updates", "async_updates"}) {
    if (auto it = prefs.find(key); it != prefs.end()) {
      values.emplace_back(key, it->second ? "true" : "false");
    }
  }
  auto edited = SetTopLevelScalars(*text, values);
  if (!edited) return base::Fail(edited.error());
  return ReplaceConfigFile(path, *edited);
}

base::Status SetUpdatePreferences(bool enabled, bool async) {
  return setUpdatePreferences({{"enable_updates", enabled}, {"async_updates", async}});
}

base::Status SetUpdatesEnabled(bool enabled) {
  return setUpdatePreferences({{"enable_updates", enabled}});
}

}  // namespace lumect::config
