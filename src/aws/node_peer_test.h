// Runs one of the reference scripts in tests/npm with node, for the tests of this package. A
// missing node or missing modules is a failure, never a skip: CI installs both.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"

namespace lumect::aws::testing {

inline base::Json RunNodeScript(const std::string& script, const base::Json& input) {
  std::string dir = std::string(LUMECT_SOURCE_DIR) + "/tests/npm";
  base::Command cmd;
  cmd.argv = {"node", dir + "/" + script};
  cmd.dir = dir;
  auto out = base::Output(base::Context::Background(), cmd, {.input = base::Marshal(input)});
  if (!out) {
    ADD_FAILURE() << "cannot run node (run scripts/setup): " << out.error().Text();
    return nullptr;
  }
  if (!out->status.Success()) {
    ADD_FAILURE() << script
                  << " failed (run scripts/setup to install tests/npm): " << out->status.Text()
                  << "\n"
                  << out->stdErr;
    return nullptr;
  }
  auto doc = base::Parse(out->stdOut);
  if (!doc) {
    ADD_FAILURE() << script << " printed no JSON: " << out->stdOut;
    return nullptr;
  }
  return *doc;
}

}  // namespace lumect::aws::testing
