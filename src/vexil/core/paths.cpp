/*
 * Derives the base folders from environment variables, with the XDG variable first and $HOME as
 * the fallback. The values are read on each call, and no folder is created or checked for
 * existence.
 */
#include "vexil/core/paths.h"

#include <cstdlib>

#include "base/path.h"

namespace vexil::core {
namespace {

// Unset and empty both give "", so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

lumect::base::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return lumect::base::Failf("$HOME is not defined");
  return home;
}

}  // namespace

lumect::base::Result<std::string> UserConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative value is an error and does not fall back to ~/.config.
    if (!lumect::base::IsAbs(dir)) {
      return lumect::base::Failf("path in $XDG_CONFIG_HOME is relative");
    }
    return dir;
  }
  LUMECT_TRY_ASSIGN(std::string home, HomeDir());
  return lumect::base::Join(home, ".config");
}

lumect::base::Result<std::string> dataLocalDir() {
  std::string dir = Env("XDG_DATA_HOME");
  if (!dir.empty()) return dir;
  LUMECT_TRY_ASSIGN(std::string home, HomeDir());
  return lumect::base::Join(home, ".local/share");
}

lumect::base::Result<std::string> cacheDir() {
  LUMECT_TRY_ASSIGN(std::string data, dataLocalDir());
  return lumect::base::Join(data, "plov", "cache");
}

}  // namespace vexil::core
