// Golden tests of the compressors over recorded tool output (testdata/cmds, see its README).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "vexil/test_env.h"

namespace vexil::testing {

inline std::string CmdFixture(std::string_view name) {
  return Env::Read(std::string(LUMECT_TESTDATA) + "/cmds/" + std::string(name));
}

// The compressor's output for a fixture against testdata/cmds/<golden>; LUMECT_UPDATE_GOLDEN=1
// rewrites the golden file instead.
template <class Fn>
void ExpectCmdGolden(Fn fn, std::string_view fixture, std::string_view golden) {
  SCOPED_TRACE(std::string(fixture));
  const std::string input = CmdFixture(fixture);
  ASSERT_NE(input, "<missing>") << fixture;
  const std::string got = fn(input);
  const std::string path = std::string(LUMECT_TESTDATA) + "/cmds/" + std::string(golden);
  if (std::getenv("LUMECT_UPDATE_GOLDEN") != nullptr) Env::Write(path, got);
  EXPECT_EQ(got, Env::Read(path)) << golden;
}

}  // namespace vexil::testing
