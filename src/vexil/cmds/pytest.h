// Compressor for the console report of pytest.
#pragma once

#include <string>
#include <string_view>

namespace vexil::cmds {

struct PytestCounts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  int errors = 0;
};

// The counts of a summary line such as "==== 1 failed, 2 passed, 1 skipped in 0.20s ====" or its
// unframed quiet form.
PytestCounts parseSummaryLine(std::string_view line);

// A headline with the counts and at most five failures or errors with a few telling lines each.
std::string FilterPytestOutput(std::string_view text);

}  // namespace vexil::cmds
