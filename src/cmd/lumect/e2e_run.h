// Runs the program under test to its end, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace lumect::cli::e2e {

// Generous: a sanitizer build on a loaded two-core machine.
inline constexpr auto kRunTimeout = std::chrono::seconds(60);

// Standard input is the given text, or /dev/null. A run that cannot start or outlives the time-out
// fails the test.
inline base::ProcessOutput RunToEnd(base::Command cmd,
                                    std::optional<std::string> input = std::nullopt) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRunTimeout);
  auto out = base::Output(ctx, std::move(cmd), {.input = std::move(input)});
  cancel();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
  if (!out) return {};
  EXPECT_FALSE(out->interrupted.has_value()) << "the run did not end within the time-out";
  return std::move(*out);
}

// The environment the program under test runs in: nothing of the developer's own but PATH and
// the sanitizers' options, its home and XDG folders where the test says, a UTF-8 locale, and
// retries that start at once (the runs test what is retried, not how long the waits are).
inline std::vector<std::pair<std::string, std::string>> ScrubbedEnv(const std::string& home,
                                                                    const std::string& configHome,
                                                                    const std::string& stateHome) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.emplace_back(keep, v);
  }
  env.emplace_back("HOME", home);
  env.emplace_back("XDG_CONFIG_HOME", configHome);
  env.emplace_back("XDG_STATE_HOME", stateHome);
  env.emplace_back("XDG_DATA_HOME", home + "/.local/share");
  env.emplace_back("XDG_CACHE_HOME", home + "/.cache");
  env.emplace_back("LANG", "C.UTF-8");
  env.emplace_back("LUMECT_RETRY_WAIT_SCALE", "0");
  return env;
}
inline std::vector<std::pair<std::string, std::string>> ScrubbedEnv(const std::string& home) {
  return ScrubbedEnv(home, home + "/.config", home + "/.local/state");
}

// A command of program (the binary under test, or a driver of it) with args, run in dir with
// the scrubbed environment env.
inline base::Command ScrubbedCommand(std::string program, std::vector<std::string> args,
                                     std::string dir,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  base::Command cmd;
  cmd.argv = {std::move(program)};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = std::move(dir);
  cmd.emptyEnv = true;
  for (const auto& [name, value] : env) cmd.Setenv(name, value);
  return cmd;
}

// The folders of one run, fresh under the temporary folder: a home with its XDG folders (and
// lumect's own configuration folder), and a work folder beside it. Fixtures derive from it.
class RunFolders {
 protected:
  // Makes the folders; false when they cannot be made.
  bool MakeRunFolders(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    root_ = tmpl;
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    configHome_ = home_ + "/.config";
    stateHome_ = home_ + "/.local/state";
    std::error_code ec;
    for (const auto& d :
         {work_, configHome_ + "/lumect", stateHome_, home_ + "/.local/share", home_ + "/.cache"}) {
      fs::create_directories(d, ec);
      if (ec) return false;
    }
    return true;
  }
  void RemoveRunFolders() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::vector<std::pair<std::string, std::string>> RunEnv() const {
    return ScrubbedEnv(home_, configHome_, stateHome_);
  }

  std::string root_, home_, work_, configHome_, stateHome_;
};

}  // namespace lumect::cli::e2e
