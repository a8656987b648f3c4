// Helpers for this package's tests: temporary folders, an isolated home for the servers, the
// scripted server, and checks on child processes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"

namespace lumect::lsp::testing {

// Folders made for the tests of this process, removed when it exits: servers keep files open in
// them until the end, so no test can remove its own.
class TempDirs {
 public:
  ~TempDirs() {
    for (const std::string& dir : dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  std::string Make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lsp-test-XXXXXX").string();
    char* dir = ::mkdtemp(tmpl.data());
    if (dir == nullptr) return {};
    dirs_.emplace_back(dir);
    return dirs_.back();
  }

 private:
  std::vector<std::string> dirs_;
};

inline std::string MakeTempDir() {
  static TempDirs dirs;
  return dirs.Make();
}

// Servers inherit our environment: give them an empty home and caches, and a search path on
// which python3 is the system's (a version manager's shim may come first otherwise).
inline void IsolateEnvironment() {
  static const std::string home = [] {
    std::string dir = MakeTempDir();
    for (const char* sub : {"cache", "config", "data"}) {
      std::filesystem::create_directories(std::filesystem::path(dir) / sub);
    }
    return dir;
  }();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
}

inline std::string FakeServerScript() {
  return std::string(LUMECT_TESTDATA) + "/fake_server.py";
}
inline const char* kPython = "/usr/bin/python3";

// A copy of testdata/<name> in a fresh temporary folder (servers write caches into projects).
inline std::string CopyFixture(const std::string& name) {
  std::string dir = MakeTempDir() + "/" + name;
  std::filesystem::copy(std::string(LUMECT_TESTDATA) + "/" + name, dir,
                        std::filesystem::copy_options::recursive);
  return dir;
}

// Whether our child has ended (without reaping it), waiting up to a generous limit.
inline bool ChildEnded(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;  // already reaped
    }
    if (info.si_pid == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the process is gone entirely: ended and reaped, not left as a zombie.
inline bool Reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace lumect::lsp::testing
