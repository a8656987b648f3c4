// The records into which the compressors for JavaScript tools read test runs and dependency
// reports, the compact rendering of a test run, and the helpers for output that is mixed with
// other text or not recognised at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::parser {

struct TestFailure {
  std::string TestName;
  std::string FilePath;
  std::string ErrorMessage;
  std::optional<std::string> StackTrace;
};

struct TestResult {
  int64_t Total = 0;
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::optional<uint64_t> DurationMs;
  std::vector<TestFailure> Failures;
};

struct Dependency {
  std::string Name;
  std::string CurrentVersion;
  std::optional<std::string> LatestVersion;
  std::optional<std::string> WantedVersion;
  bool DevDependency = false;
};

struct DependencyState {
  int64_t TotalPackages = 0;
  int64_t OutdatedCount = 0;
  std::vector<Dependency> Dependencies;
};

// How much of a tool's report was understood.
enum class ParseTier {
  Full = 1,         // the tool's JSON report was read
  Degraded = 2,     // counts were read from the text output
  Passthrough = 3,  // nothing was recognised; the text is handed on
};

// What a parse function returns: the record (absent at Passthrough), the tier, and the text to
// hand on in its place (empty unless the tier is Passthrough).
template <class T>
struct Parsed {
  std::optional<T> value;
  ParseTier tier = ParseTier::Passthrough;
  std::string passthrough;
};

// "PASS (p) FAIL (f)", the first five failures with their messages, and the time when known.
std::string FormatCompact(const TestResult& result);

// text when it has at most maxChars characters, else its first maxChars characters and a note
// that the output was cut.
std::string TruncateOutput(std::string_view text, size_t maxChars);

// The first complete JSON object in text that holds other output too (log lines before a
// report), or nothing when no object starts or the text ends inside it.
std::optional<std::string> ExtractJSONObject(std::string_view text);

}  // namespace vexil::parser
