/*
 * Works out folder and file paths from environment variables and deletes the two data folders on
 * request. Nothing is cached: each call reads the environment again, so a change to HOME or an XDG
 * variable moves later results. ConfigDir and StateDir are the bases to which the file and
 * subfolder functions join a single name, and PurgeAllData removes both.
 */
#include "config/paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/path.h"

namespace lumect::config {
namespace {

// An empty variable counts as unset.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Joins without cleaning away an empty home: "" + ".config/lumect" stays relative.
std::string HomeJoin(std::string_view rel) {
  std::string home = EnvOrEmpty("HOME");
  if (home.empty()) return std::string(rel);
  return base::Join(home, rel);
}

}  // namespace

std::string ConfigDir() {
  std::string xdg = EnvOrEmpty("XDG_CONFIG_HOME");
  if (!xdg.empty()) return base::Join(xdg, "lumect");
  return HomeJoin(".config/lumect");
}

std::string StateDir() {
  std::string xdg = EnvOrEmpty("XDG_STATE_HOME");
  if (!xdg.empty()) return base::Join(xdg, "lumect");
  return HomeJoin(".local/state/lumect");
}

std::string UserConfigRoot() {
  std::string xdg = EnvOrEmpty("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = EnvOrEmpty("HOME");
  // ConfigDir falls back to a relative path in this case; here the result is empty instead, so a
  // caller can tell that no root is known.
  if (home.empty()) return {};
  return base::Join(home, ".config");
}

std::string ConfigFilePath() {
  return base::Join(ConfigDir(), "config.yaml");
}
std::string SecretsFilePath() {
  return base::Join(ConfigDir(), ".env");
}
std::string SessionDir() {
  return base::Join(StateDir(), "sessions");
}
std::string ForksDir() {
  return base::Join(StateDir(), "forks");
}
std::string SandboxesDir() {
  return base::Join(StateDir(), "sandboxes");
}
std::string LogDir() {
  return base::Join(StateDir(), "logs");
}

std::vector<std::string> AllDataDirs() {
  return {ConfigDir(), StateDir()};
}

base::Status PurgeAllData() {
  for (const auto& dir : AllDataDirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      // Folders removed before the failing one stay removed: if StateDir fails, ConfigDir is
      // already gone.
      return base::Fail(
          base::Wrapf(base::Error::FromErrno(ec.value(), "remove", dir), "removing {}", dir));
    }
  }
  return base::Ok();
}

}  // namespace lumect::config
