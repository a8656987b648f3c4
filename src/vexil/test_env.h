// The surroundings of a compression-engine test: a temporary home with its XDG folders, no
// PLOV_DB_PATH of the caller's, a fixed time zone, and the working folder inside the home.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "vexil/core/tracking.h"

namespace vexil::testing {

class Env {
 public:
  explicit Env(const char* tz = "UTC0") : tz_("TZ", tz) {
    ::tzset();
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) oldCwd_ = buf;
    if (::chdir(home_.WorkDir().c_str()) != 0) oldCwd_.clear();
  }
  ~Env() {
    if (!oldCwd_.empty()) (void)::chdir(oldCwd_.c_str());
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const lumect::testsupport::TempHome& Home() const { return home_; }
  std::string Work() const { return home_.WorkDir(); }
  std::string Data() const { return home_.Root() + "/data"; }
  std::string ConfigToml() const { return home_.Root() + "/config/plov/config.toml"; }
  std::string History() const { return Data() + "/plov/history.json"; }

  static void Write(const std::string& path, std::string_view text) {
    lumect::testsupport::TempHome::Write(path, text);
  }
  static std::string Read(const std::string& path) {
    auto text = lumect::base::ReadFile(path);
    return text ? *text : std::string("<missing>");
  }

 private:
  lumect::testsupport::TempHome home_;
  lumect::testsupport::ScopedEnv db_{"PLOV_DB_PATH", nullptr};
  lumect::testsupport::ScopedEnv tz_;
  std::string oldCwd_;
};

// A stored run as the tracker writes it: the savings derived from the two token counts.
inline vexil::core::trackingRecord Rec(std::string ts, std::string cmd, int64_t in, int64_t out,
                                       std::string project = "/p", uint64_t ms = 10) {
  vexil::core::trackingRecord r;
  r.Timestamp = std::move(ts);
  r.OriginalCmd = cmd;
  r.PLOVCmd = std::move(cmd);
  r.ProjectPath = std::move(project);
  r.InputTokens = in;
  r.OutputTokens = out;
  r.SavedTokens = std::max<int64_t>(in - out, 0);
  r.SavingsPct = in > 0 ? static_cast<double>(r.SavedTokens) / static_cast<double>(in) * 100 : 0;
  r.ExecTimeMs = ms;
  return r;
}

}  // namespace vexil::testing
