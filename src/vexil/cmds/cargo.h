// Compressors for the console output of cargo: build and check, test, clippy, install and nextest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::cmds {

// The counts of one or more "test result:" lines of cargo test, summed.
struct AggregatedTestResult {
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Ignored = 0;
  int64_t Measured = 0;
  int64_t FilteredOut = 0;
  int64_t Suites = 0;
  double DurationS = 0;
  bool HasDuration = false;

  // The record of one successful result line ("test result: ok. ..."), none for any other line.
  static std::optional<AggregatedTestResult> ParseLine(std::string_view line);
  void Add(const AggregatedTestResult& other);
  // "cargo test: 5 passed, 1 ignored (3 suites, 0.21s)".
  std::string FormatCompact() const;
};

std::string FilterCargoBuild(std::string_view text);
std::string FilterCargoTest(std::string_view text);
std::string FilterCargoClippy(std::string_view text);
std::string FilterCargoInstall(std::string_view text);
std::string FilterCargoNextest(std::string_view text);

}  // namespace vexil::cmds
