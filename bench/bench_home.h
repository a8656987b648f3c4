// What the benchmarks that run the real binary share: the binary under test and a throw-away
// HOME for it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace lumect::bench {

// The binary under test: the build's own, or the one LUMECT_BENCH_BINARY names (to compare two
// builds on the same run of the machine).
inline std::string Binary() {
  const char* given = std::getenv("LUMECT_BENCH_BINARY");
  return given != nullptr && *given != '\0' ? given : LUMECT_BINARY;
}

// A temporary HOME with its XDG folders and a working folder, removed at the end.
struct BenchHome {
  std::string root, home, work;
  BenchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumect-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = std::filesystem::canonical(tmpl).string();
    home = root + "/home";
    work = root + "/work";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(home + "/.config/lumect");
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  // The environment of a run: this HOME and its XDG folders, and the caller's PATH.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_CONFIG_HOME=" + home + "/.config",
                                    "XDG_STATE_HOME=" + home + "/.local/state",
                                    "XDG_DATA_HOME=" + home + "/.local/share",
                                    "XDG_CACHE_HOME=" + home + "/.cache",
                                    "LANG=C.UTF-8"};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    return env;
  }
};

}  // namespace lumect::bench
