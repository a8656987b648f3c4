// Compressors for pip's package listings and for the statistics report of cProfile.
#pragma once

#include <string>
#include <string_view>

namespace vexil::cmds {

// pip's list of installed packages, grouped by first letter. Reads the JSON form
// (--format=json) and the default column table.
std::string FilterPipList(std::string_view text);
// pip's JSON list of outdated packages (`pip list --outdated --format=json`).
std::string FilterPipOutdated(std::string_view text);
// The report of `python -m cProfile`: the heaviest functions by cumulative time, self time and
// call count.
std::string FilterCProfileOutput(std::string_view text);

}  // namespace vexil::cmds
