// For a test program whose tests leave threads to the process (timer functions, guarded tasks,
// commands of a program): it ends as lumect does, with every such thread stopped and joined, so
// that no thread is still running or left unjoined when the process exits. Header-only; one
// registration per test program, however many of its files include it.
#pragma once

#include <gtest/gtest.h>

#include "base/process_threads.h"

namespace lumect::testsupport {

class ProcessThreadsAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { base::StopProcessThreads(); }
};

[[maybe_unused]] inline auto* const kProcessThreadsAtEnd =
    ::testing::AddGlobalTestEnvironment(new ProcessThreadsAtEnd);

}  // namespace lumect::testsupport
