// Fixtures of real tool output and the compressors' expected results beside them, for tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/file.h"

namespace vexil::cmds::fixtures {

inline std::string Path(const std::string& name) {
  return std::string(LUMECT_TESTDATA) + "/cmds/" + name;
}

inline std::string Read(const std::string& name) {
  auto text = lumect::base::ReadFile(Path(name));
  EXPECT_TRUE(text.has_value()) << "missing fixture " << name;
  return text ? *text : std::string();
}

// Compares with cmds/<name>.golden; LUMECT_UPDATE_GOLDEN=1 rewrites the file instead.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = Path(name + ".golden");
  if (std::getenv("LUMECT_UPDATE_GOLDEN") != nullptr)
    (void)lumect::base::WriteFileAtomic(path, got, {});
  auto want = lumect::base::ReadFile(path);
  EXPECT_EQ(got, want ? *want : std::string("<missing golden>")) << name;
}

}  // namespace vexil::cmds::fixtures
