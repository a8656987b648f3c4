// The number of threads of this process as the kernel lists them, for tests that check that
// everything a piece of code started has ended.
#pragma once

#include <cstddef>
#include <filesystem>

namespace lumect::testsupport {

inline size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace lumect::testsupport
