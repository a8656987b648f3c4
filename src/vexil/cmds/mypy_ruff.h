// Compressors for the Python checkers mypy and ruff.
#pragma once

#include <string>
#include <string_view>

namespace vexil::cmds {

// The text report of mypy, grouped by file with the most frequent error codes.
std::string FilterMypyOutput(std::string_view text);
// The JSON report of `ruff check --output-format=json`: counts by rule and by file.
std::string FilterRuffCheckJSON(std::string_view text);
// The text report of `ruff format` (with or without --check).
std::string FilterRuffFormat(std::string_view text);
// A path shortened for display: from its last "src/", "lib/" or "tests/" folder, else its base
// name. Backslashes count as "/".
std::string CompactPath(std::string_view path);

}  // namespace vexil::cmds
