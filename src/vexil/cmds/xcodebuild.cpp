/*
 * Condenses xcodebuild output into a short summary. FilterXcodebuildOutput tests each line against
 * one shared set of patterns in a fixed order and sorts it into compiled, linked or signed names,
 * or into lines kept whole; a line that matches nothing is dropped. buildXcodebuildSummary then
 * prints the groups in that order, wherever their lines stood in the input.
 */
#include <fmt/format.h>

#include <memory>

#include <re2/re2.h>

#include "base/strings.h"
#include "vexil/cmds/compressors.h"
#include "vexil/cmds/text.h"

namespace vexil::cmds {
namespace {

namespace base = lumect::base;

// Used with PartialMatch, so a pattern is tied to the line start only by its own "^"; issue has
// none and matches anywhere in the line.
struct XcodePatterns {
  // Needs at least one leading blank, so it drops the indented commands under a build step and not
  // a line that starts in the first column.
  RE2 noise{R"(^\s+(cd|export|/Applications/Xcode|/usr/bin/|builtin-))"};
  // Skips two fields and captures the rest: "CompileSwift normal arm64 /src/Main.swift" gives
  // "/src/Main.swift".
  RE2 compileSwift{R"(^CompileSwift\s+\S+\s+\S+\s+(.+)$)"};
  RE2 link{R"(^Ld\s+\S*/([^/\s]+)\s+\S+)"};
  RE2 codeSign{R"(^CodeSign\s+(.+))"};
  RE2 identity{R"(^Signing Identity:)"};
  RE2 succeeded{R"(^\*\*\s*BUILD SUCCEEDED\s*\*\*)"};
  RE2 failed{R"(^\*\*\s*BUILD FAILED\s*\*\*)"};
  RE2 issue{R"(:\s+(error|warning):)"};
  RE2 suite{R"(^Test Suite)"};
  RE2 testCase{R"(^Test Case)"};
  RE2 total{R"(^Executed \d+ tests)"};
  // Build steps that say nothing a reader needs.
  std::vector<std::unique_ptr<RE2>> skip;

  XcodePatterns() {
    for (const char* p : {R"(^CompileC\s)",
                          R"(^CreateBuildDirectory\s)",
                          R"(^MkDir\s)",
                          R"(^ProcessInfoPlistFile\s)",
                          R"(^CopySwiftLibs\s)",
                          R"(^RegisterWithLaunchServices)",
                          R"(^Validate\s)",
                          R"(^ProcessProductPackaging)",
                          R"(^Touch\s)",
                          R"(^LinkStoryboards)",
                          R"(^CompileStoryboard)",
                          R"(^CompileAssetCatalog)",
                          R"(^GenerateDSYMFile)",
                          R"(^PhaseScriptExecution)",
                          R"(^PBXCp\s)",
                          R"(^SetMode\s)",
                          R"(^SetOwnerAndGroup\s)",
                          R"(^Ditto\s)",
                          R"(^CpResource\s)",
                          R"(^CpHeader\s)",
                          R"(^note: Using new build system)"}) {
      // RE2 can be neither copied nor moved, so a growing vector has to hold pointers.
      skip.push_back(std::make_unique<RE2>(p));
    }
  }
};

const XcodePatterns& Patterns() {
  // Built on the first call, and only once even when first calls run at the same time; compiling
  // the expressions for each filtered text would be wasteful.
  static const XcodePatterns patterns;
  return patterns;
}

}  // namespace

std::string buildXcodebuildSummary(const std::vector<std::string>& compiled,
                                   const std::vector<std::string>& linked,
                                   const std::vector<std::string>& signedProducts,
                                   const std::vector<std::string>& kept) {
  std::string out;
  // One file is named, several are only counted: three entries give "Compiled 3 Swift files".
  if (compiled.size() == 1) {
    out += fmt::format("Compiling {}\n", compiled[0]);
  } else if (compiled.size() > 1) {
    out += fmt::format("Compiled {} Swift files\n", compiled.size());
  }
  for (const auto& l : linked) out += fmt::format("Linking {}\n", l);
  for (const auto& s : signedProducts) out += fmt::format("Signed {}\n", s);
  if (!kept.empty()) {
    // The blank line separates the kept lines from the step lines, so it is needed only when there
    // are some.
    if (!out.empty()) out += "\n";
    out += JoinLines(kept);
  }
  const std::string_view trimmed = base::TrimSpace(out);
  // Empty when every input line was dropped. The copy is needed because trimmed points into the
  // local out.
  return trimmed.empty() ? "xcodebuild: ok" : std::string(trimmed);
}

std::string FilterXcodebuildOutput(std::string_view text) {
  if (base::TrimSpace(text).empty()) return "xcodebuild: ok";
  const XcodePatterns& p = Patterns();
  std::vector<std::string> compiled, linked, signedProducts, kept;
  for (std::string_view line : SplitLines(text)) {
    if (base::TrimSpace(line).empty() || RE2::PartialMatch(line, p.noise)) continue;
    bool skipped = false;
    // Runs before the sorting below, so a skipped step is never kept, whatever else its line
    // contains.
    for (const auto& re : p.skip) {
      if (RE2::PartialMatch(line, *re)) {
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    std::string group;
    // The first match decides, so a line lands in one group at most.
    if (RE2::PartialMatch(line, p.compileSwift, &group)) {
      compiled.emplace_back(LastPathElement(group));
    } else if (RE2::PartialMatch(line, p.link, &group)) {
      linked.push_back(group);
    } else if (RE2::PartialMatch(line, p.codeSign, &group)) {
      signedProducts.emplace_back(LastPathElement(group));
    } else if (RE2::PartialMatch(line, p.identity)) {
      // Drops the line here, before the issue check can keep it.
      continue;
    } else if (RE2::PartialMatch(line, p.issue) || RE2::PartialMatch(line, p.suite) ||
               RE2::PartialMatch(line, p.testCase) || RE2::PartialMatch(line, p.total) ||
               RE2::PartialMatch(line, p.succeeded) || RE2::PartialMatch(line, p.failed)) {
      kept.emplace_back(line);
    }
  }
  return buildXcodebuildSummary(compiled, linked, signedProducts, kept);
}

}  // namespace vexil::cmds
