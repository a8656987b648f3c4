// A temporary home for tests: a fresh folder with HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and
// XDG_DATA_HOME pointing inside it for the life of the object, and a working folder beside them.
// Everything is removed afterwards. Header-only, like scoped_env.h.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/scoped_env.h"

namespace lumect::testsupport {

class TempHome {
 public:
  TempHome()
      : root_(makeRoot()),
        home_("HOME", root_ + "/home"),
        config_("XDG_CONFIG_HOME", root_ + "/config"),
        state_("XDG_STATE_HOME", root_ + "/state"),
        data_("XDG_DATA_HOME", root_ + "/data") {
    for (const char* d : {"/home", "/config", "/state", "/data", "/work"}) {
      std::filesystem::create_directories(root_ + d);
    }
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Root() const { return root_; }
  std::string Home() const { return root_ + "/home"; }
  // lumect's configuration folder under the temporary XDG_CONFIG_HOME.
  std::string ConfigDir() const { return root_ + "/config/lumect"; }
  // A working folder of the test's own.
  std::string WorkDir() const { return root_ + "/work"; }

  // Writes a file, making its folders.
  static void Write(const std::string& path, std::string_view data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

 private:
  static std::string makeRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumect-home-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    // Canonical, so paths compare equal to what the code under test reports when /tmp is a link.
    return made ? std::filesystem::canonical(made).string() : std::string();
  }

  std::string root_;
  ScopedEnv home_;
  ScopedEnv config_;
  ScopedEnv state_;
  ScopedEnv data_;
};

}  // namespace lumect::testsupport
