// `save-tokens gain`: how many tokens the engine kept away from the model, as a summary, period
// tables, a parse-failure report or a JSON or CSV export.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::cli {

struct gainFlags {
  bool daily = false;
  bool weekly = false;
  bool monthly = false;
  bool all = false;
  bool graph = false;
  bool history = false;
  bool quota = false;
  bool failures = false;
  bool project = false;
  std::string tier = "pro";
  std::string format;
};

gainFlags parseGainFlags(const std::vector<std::string>& args);

// The report for the arguments after "gain"; returns the exit status (0 or 1). Errors go to err.
int RunGain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Helpers of the report, exposed for their tests.
std::string truncateStr(std::string_view s, size_t max);  // bytes
std::string shortenPath(std::string_view path);
std::string miniBar(int64_t value, int64_t max, size_t width);

}  // namespace vexil::cli
