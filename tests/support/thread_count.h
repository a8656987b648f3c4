// The number of threads of this process as the kernel lists them, for tests that check that
// everything a piece of code started has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace lumect::testsupport {

inline size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The count to come back to after the code under test: a thread joined a moment ago may still be
// listed, so the count is read until it stays the same for some milliseconds (two seconds at
// most).
inline size_t StableThreadCount() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t now = ThreadCount();
  for (int same = 0; same < 5 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t next = ThreadCount();
    same = next == now ? same + 1 : 0;
    now = next;
  }
  return now;
}

// The count once it is want, or after two seconds: a thread just joined may take a moment to
// leave the kernel's list (the join returns when the thread's stack is free, before the kernel
// has reaped it), longer on a loaded machine.
inline size_t SettledThreadCount(size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t now = ThreadCount();
  while (now != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = ThreadCount();
  }
  return now;
}

}  // namespace lumect::testsupport
