/*
 * Reduces a golangci-lint JSON report to a headline, a ranking of linters and a ranking of files
 * with the main linters of each. decodeReport turns the text into linter and file pairs or an
 * error; the pairs are then counted in ordered maps and sorted by ranked. Counting uses full paths
 * and CompactPath is applied only when printing, so two files that shorten to the same name stay
 * separate entries.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "vexil/cmds/go_cmd.h"
#include "vexil/cmds/text.h"
#include "vexil/parser/json_fields.h"
#include "vexil/parser/layout.h"

namespace vexil::gocmd {
namespace {

using parser::Json;

struct golangciIssue {
  std::string FromLinter;
  std::string Filename;
};

// The findings of the report, or the reason it is not one.
lumect::base::Result<std::vector<golangciIssue>> decodeReport(std::string_view text) {
  auto json = lumect::base::Parse(text);
  if (!json) return std::unexpected(json.error());
  parser::JsonFields f;
  std::vector<golangciIssue> issues;
  if (!json->is_object()) {
    return std::unexpected(lumect::base::Error(
        fmt::format("cannot read {} as the report object", parser::JsonKind(*json))));
  }
  if (const Json* list = f.Array(*json, "Issues")) {
    for (const Json& item : *list) {
      if (!f.IsObject(item, "Issues element")) continue;
      golangciIssue issue;
      // Text and severity are read only so that f notes a wrong type; their values are dropped, as
      // are the source lines and the numbers in Pos below.
      std::string text, severity;
      f.Str(item, "FromLinter", issue.FromLinter);
      f.Str(item, "Text", text);
      f.Str(item, "Severity", severity);
      if (const Json* lines = f.Array(item, "SourceLines")) {
        for (const Json& l : *lines) f.Element(l, "SourceLines element", text);
      }
      if (const Json* pos = f.Object(item, "Pos")) {
        int64_t n = 0;
        f.Str(*pos, "Filename", issue.Filename);
        f.Int(*pos, "Line", n);
        f.Int(*pos, "Column", n);
        f.Int(*pos, "Offset", n);
      }
      issues.push_back(std::move(issue));
    }
  }
  // Mismatches gather in f while the loop runs on, so this check has to stand before the return.
  // One wrong type, such as "Line":"three", rejects the whole report.
  if (!f.Ok()) return std::unexpected(lumect::base::Error(f.Error()));
  return issues;
}

// Names by count, highest first, ties by name.
std::vector<std::pair<std::string, int>> ranked(const std::map<std::string, int>& counts) {
  // The map hands over its entries in name order and the stable sort keeps that order for equal
  // counts: zlint 5, l1 1 and alint 5 become alint, zlint, l1.
  std::vector<std::pair<std::string, int>> out(counts.begin(), counts.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace

std::string FilterGolangciJSON(std::string_view text) {
  auto issues = decodeReport(text);
  if (!issues) {
    return fmt::format("golangci-lint (JSON parse failed: {})\n{}", issues.error().Text(),
                       cmds::Shorten(text, 2000));
  }
  if (issues->empty()) return "golangci-lint: No issues found";

  std::map<std::string, int> byLinter, byFile;
  std::map<std::string, std::map<std::string, int>> fileLinters;
  for (const auto& issue : *issues) {
    ++byLinter[issue.FromLinter];
    ++byFile[issue.Filename];
    ++fileLinters[issue.Filename][issue.FromLinter];
  }
  auto linters = ranked(byLinter);
  auto files = ranked(byFile);

  std::string out =
      fmt::format("golangci-lint: {} issues in {} files\n", issues->size(), byFile.size());
  out += parser::kSeparator;
  out += "Top linters:\n";
  for (size_t i = 0; i < linters.size() && i < 10; ++i) {
    out += fmt::format("  {} ({}x)\n", linters[i].first, linters[i].second);
  }
  out += "\nTop files:\n";
  for (size_t i = 0; i < files.size() && i < 10; ++i) {
    out += fmt::format("  {} ({} issues)\n", CompactPath(files[i].first), files[i].second);
    // The lookup needs the full path, not the shortened one. Both maps are filled in the same
    // loop, so the entry exists.
    auto groups = ranked(fileLinters[files[i].first]);
    for (size_t g = 0; g < groups.size() && g < 3; ++g) {
      out += fmt::format("    {} ({})\n", groups[g].first, groups[g].second);
    }
  }
  if (files.size() > 10) out += fmt::format("\n... +{} more files\n", files.size() - 10);
  return std::string(lumect::base::TrimSpace(out));
}

std::string CompactPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Markers are tried in this order, not by position: /a/internal/x/pkg/y.go gives pkg/y.go. Each
  // needs a slash in front, so a relative pkg/y.go falls through to its base name, y.go.
  for (std::string_view marker : {"/pkg/", "/cmd/", "/internal/"}) {
    size_t at = p.rfind(marker);
    if (at != std::string::npos) {
      return std::string(marker.substr(1)) + p.substr(at + marker.size());
    }
  }
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace vexil::gocmd
