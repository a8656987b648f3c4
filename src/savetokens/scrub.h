// Cleaning a condensed shell result before the model reads it: the savings footer shrinks to its
// figures, and the engine's own warnings go.
#pragma once

#include <string>
#include <string_view>

namespace lumect::savetokens {

std::string ScrubOutput(std::string_view text);

bool isBackendFooter(std::string_view line);
std::string summarizeFooter(std::string_view line);
bool isBackendWarning(std::string_view line);

}  // namespace lumect::savetokens
