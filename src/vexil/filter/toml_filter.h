// Declarative output filters: named rule sets in TOML that select command lines by a regular
// expression and condense their output through a fixed pipeline of line operations.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace vexil::filter {

struct ReplaceRule {
  std::shared_ptr<const re2::RE2> pattern;
  std::string replacement;
};

struct MatchOutputRule {
  std::shared_ptr<const re2::RE2> pattern;
  std::string message;
  std::shared_ptr<const re2::RE2> unless;  // null when the rule has none
};

enum class LineFilterKind { None = 0, Strip = 1, Keep = 2 };

struct LineFilter {
  LineFilterKind kind = LineFilterKind::None;
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
};

// A compiled filter; never changed after compilation, shared read-only between tasks.
struct CompiledFilter {
  std::string Name;
  std::optional<std::string> Description;
  std::shared_ptr<const re2::RE2> matchRegex;
  bool stripAnsi = false;
  std::vector<ReplaceRule> replace;
  std::vector<MatchOutputRule> matchOutput;
  LineFilter lineFilter;
  std::optional<int64_t> truncateLinesAt;
  std::optional<int64_t> headLines;
  std::optional<int64_t> tailLines;
  std::optional<int64_t> MaxLines;
  std::optional<std::string> onEmpty;
};

// The filters of the project's file, then the user's, then the built-in ones.
struct TomlFilterRegistry {
  std::vector<CompiledFilter> Filters;
};

// One inline test of a filter file.
struct FilterTest {
  std::string name;
  std::string input;
  std::string expected;
};

// A filter as written in the file, before compilation.
struct FilterDef {
  std::optional<std::string> description;
  std::optional<std::string> matchCommand;
  bool stripAnsi = false;
  std::vector<std::pair<std::string, std::string>> replace;  // pattern, replacement
  struct MatchOutput {
    std::string pattern;
    std::string message;
    std::optional<std::string> unless;
  };
  std::vector<MatchOutput> matchOutput;
  std::vector<std::string> stripLinesMatching;
  std::vector<std::string> keepLinesMatching;
  std::optional<int64_t> truncateLinesAt;
  std::optional<int64_t> headLines;
  std::optional<int64_t> tailLines;
  std::optional<int64_t> maxLines;
  std::optional<std::string> onEmpty;
};

// A decoded filter file; the maps keep the byte order of the names.
struct FilterFile {
  int64_t schemaVersion = 0;
  std::vector<std::pair<std::string, FilterDef>> filters;
  std::vector<std::pair<std::string, std::vector<FilterTest>>> tests;
  std::vector<std::string> unknownKeys;  // dotted paths of keys the format does not know
};

// Decodes a filter file; syntax and type errors name the line.
lumect::base::Result<FilterFile> DecodeFilterFile(std::string_view text);

// Compiles one filter; the command-word warning goes to err.
lumect::base::Result<CompiledFilter> compileFilter(const std::string& name, const FilterDef& def,
                                                   std::ostream& err);
lumect::base::Result<std::vector<std::shared_ptr<const re2::RE2>>> compilePatterns(
    const std::vector<std::string>& patterns);

// Reads one filter file; a bad filter is skipped with a warning on err, a bad file is an error.
lumect::base::Result<std::vector<CompiledFilter>> ParseAndCompile(std::string_view text,
                                                                  std::string_view source,
                                                                  std::ostream& err);

const CompiledFilter* FindFilterIn(std::string_view command,
                                   const std::vector<CompiledFilter>& filters);

// Decides whether the project filters of a folder may be loaded. Those come from whatever
// repository is checked out and change what the model sees, so only a folder on the user's trust
// list may contribute them. The program installs the trust list's reader before the first lookup;
// without one no folder is trusted.
using FolderTrust = std::function<bool(const std::string& dir)>;
void SetProjectTrust(FolderTrust trusted);

// Where a registry is built from; LoadRegistry uses the process's own.
struct RegistrySources {
  std::string workDir;                       // the project file is workDir/.vexil/filters.toml
  std::optional<std::string> userConfigDir;  // the user file is <dir>/vexil/filters.toml
  FolderTrust trusted;                       // null: no folder is trusted
  std::string_view builtinText;
};
TomlFilterRegistry BuildRegistry(const RegistrySources& sources, std::ostream& err);
// The sources LoadRegistry reads: the project file of workDir (the working folder when empty)
// under the installed trust rule, the user's file and the built-in set.
RegistrySources ProcessRegistrySources(std::string workDir = {});

// The process-wide registry, built once on the first call.
const TomlFilterRegistry& LoadRegistry();
// The first filter of the registry for the command line; traced when VEXIL_TOML_DEBUG is set.
const CompiledFilter* FindMatchingFilter(std::string_view command);
const CompiledFilter* FindMatchingFilterIn(std::string_view command,
                                           const TomlFilterRegistry& registry, std::ostream& err);

// The built-in filter files joined into one document.
std::string_view BuiltinFilterText();

// Runs the filter over a command's output.
std::string ApplyFilter(const CompiledFilter& filter, std::string_view text);
// The same for a command that failed or wrote to its error output: an empty result stays empty
// rather than becoming the filter's success text (on_empty).
std::string ApplyFilter(const CompiledFilter& filter, std::string_view text, bool commandFailed);

struct TestOutcome {
  std::string FilterName;
  std::string TestName;
  bool Passed = false;
  std::string Actual;
  std::string Expected;
};

void CollectTestOutcomes(std::string_view fileText, std::vector<TestOutcome>& outcomes,
                         std::ostream& err);
// The inline tests of the built-in set and of the project's file in workDir (when trusted).
std::vector<TestOutcome> RunFilterTests(const RegistrySources& sources, std::ostream& err);
std::vector<TestOutcome> RunFilterTests();

}  // namespace vexil::filter
