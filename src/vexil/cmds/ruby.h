// Compressors for Ruby tools: RSpec, Minitest through rake, and RuboCop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::cmds {

struct RspecException {
  std::string Class;
  std::string Message;
  std::vector<std::string> Backtrace;
};

struct RspecExample {
  std::string FullDescription;
  std::string Status;
  std::string FilePath;
  int64_t LineNumber = 0;
  bool HasException = false;
  RspecException Exception;
};

struct RspecSummary {
  double Duration = 0;
  int64_t ExampleCount = 0;
  int64_t FailureCount = 0;
  int64_t PendingCount = 0;
  int64_t ErrorsOutsideOfExamplesCount = 0;
};

// The JSON report of `rspec --format json`; unknown keys are ignored.
struct RspecOutput {
  std::vector<RspecExample> Examples;
  RspecSummary Summary;
};

// The report of one rspec run, JSON or text.
std::string FilterRspecOutput(std::string_view text);
std::string BuildRspecSummary(const RspecOutput& report);
// Drops preloader, deprecation, timing and coverage lines; names saved screenshots briefly.
std::string StripNoise(std::string_view text);
std::string FilterRspecText(std::string_view text);
std::string compactFailureBlock(std::string_view block);
bool isNumberedFailure(std::string_view line);
bool isGemBacktrace(std::string_view line);

struct MinitestCounts {
  int64_t runs = 0, assertions = 0, failures = 0, errors = 0, skips = 0;
};

// The report of a Minitest run started through rake.
std::string FilterMinitestOutput(std::string_view text);
MinitestCounts parseMinitestSummary(std::string_view line);
std::string buildMinitestSummary(std::string_view summary,
                                 const std::vector<std::vector<std::string>>& entries);

// The text report of rubocop, reduced to its verdict.
std::string FilterRubocopText(std::string_view text);
int64_t extractLeadingNumber(std::string_view text);
int64_t extractAutocorrectCount(std::string_view text);

}  // namespace vexil::cmds
