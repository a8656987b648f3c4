// Shared helpers of the shell tests: a scratch folder next to the test program (wherever the
// build lies, /tmp included), private HOME and TMPDIR, and a look at /proc.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/random.h"
#include "tests/support/scoped_env.h"
#include "tools/shell_tool.h"

namespace lumect::tools::testing {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

inline std::string ScratchRoot() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "shell_test_work").string();
}

// A fresh folder holding work/ (the shell's folder), home/ and tmp/ (HOME and TMPDIR).
class ShellScratch {
 public:
  ShellScratch()
      : root_(ScratchRoot() + "/" + base::RandomHex(6)),
        made_(fs::create_directories(root_ + "/work") && fs::create_directories(root_ + "/home") &&
              fs::create_directories(root_ + "/tmp")),
        home_("HOME", root_ + "/home"),
        tmp_("TMPDIR", root_ + "/tmp") {}
  ~ShellScratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }
  std::string Work() const { return root_ + "/work"; }
  std::string Tmp() const { return root_ + "/tmp"; }
  bool Made() const { return made_; }

 private:
  std::string root_;
  bool made_;
  ScopedEnv home_;
  ScopedEnv tmp_;
};

inline Args ArgsOf(const std::string& json) {
  auto args = ParseArgs(json);
  EXPECT_TRUE(args.has_value()) << json;
  return args.value_or(Args{});
}

// The result text, or "Error: <text>".
inline std::string RunText(Tool& tool, Environment& env, const std::string& json,
                           const base::Context& ctx = base::Context::Background()) {
  auto r = tool.Run(ctx, env, ArgsOf(json));
  if (!r) return "Error: " + r.error().Text();
  return *r ? (*r)->String() : std::string();
}

// Processes of the group that are still running (not zombies), read from /proc.
inline int RunningInGroup(long pgid) {
  int n = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long ppid = 0, group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != "Z" && state != "X") ++n;
  }
  ::closedir(dir);
  return n;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in folder that begin with prefix.
inline int CountWithPrefix(const std::string& folder, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace lumect::tools::testing
