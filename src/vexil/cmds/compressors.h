// The purpose-made compressors: pure functions from a tool's output to a condensed text. Each
// keeps no state and may run on any task at once; their patterns are compiled on first use and
// only read afterwards. One source file per tool family; the sections below follow them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexil::cmds {

// A compressor as the hook and the command table hold it.
using Compressor = std::function<std::string(std::string_view)>;

// ---- any output (summary.cpp) ----

// The kinds of output the summariser tells apart.
enum class OutputType { Generic = 0, Tests = 1, Build = 2, Logs = 3, List = 4, JSON = 5 };

// A short digest: a headline with the label and the line count, then a section for the kind of
// output (test counts, build counts, log levels, JSON size, the first list items, or a few lines).
std::string SummarizeOutput(std::string_view output, std::string_view label, bool success);
OutputType detectOutputType(std::string_view output, std::string_view label);
// The whole number written in front of word ("12 passed" gives 12), 0 when there is none.
int64_t extractNumber(std::string_view text, std::string_view word);

// ---- listings, counts and JSON shape (listing.cpp, wc.cpp, json_schema.cpp) ----

// "%dB", "%.1fK" or "%.1fM" (no larger unit).
std::string HumanSize(uint64_t bytes);
// A long-format listing as "dir/" lines, then "name  size" lines; build and cache folders are
// left out unless showAll. A listing without long-format lines (plain `ls`) comes back unchanged.
std::string CompactLS(std::string_view listing, bool showAll);

// tree's output without its closing count line and the blank lines around it.
std::string FilterTreeOutput(std::string_view text);

enum class WcMode { Full = 0, Lines = 1, Words = 2, Bytes = 3, Chars = 4, Mixed = 5 };
// The counts that wc's flags ask for (args without the command word).
WcMode DetectWcMode(const std::vector<std::string>& args);
// wc's lines with the counts named and the folder all paths share taken off.
std::string FilterWcOutput(std::string_view text, WcMode mode);
// The longest folder prefix (ending in "/") of every path; empty for fewer than two paths.
std::string FindCommonPrefix(const std::vector<std::string>& paths);

// The shape of one JSON document: key names, value kinds, array lengths, to maxDepth levels.
lumect::base::Result<std::string> FilterJSONSchema(std::string_view text, int maxDepth);

// ---- xcodebuild (xcodebuild.cpp) ----

// Counts of compiled, linked and signed products, and the issue, test and verdict lines.
std::string FilterXcodebuildOutput(std::string_view text);
std::string buildXcodebuildSummary(const std::vector<std::string>& compiled,
                                   const std::vector<std::string>& linked,
                                   const std::vector<std::string>& signedProducts,
                                   const std::vector<std::string>& kept);

// ---- HTTP and database clients (cloud.cpp) ----

// A JSON body as its shape (small ones unchanged), any other body cut to its first lines.
std::string FilterCurlOutput(std::string_view text);
// psql's aligned tables as tab-separated rows and its expanded records one line each, capped.
std::string FilterPsqlOutput(std::string_view text);
bool isTableFormat(std::string_view text);
std::string FilterTable(std::string_view text);
std::string FilterExpanded(std::string_view text);

// ---- go and golangci-lint ----

// ---- JavaScript tools: test results, lint, type-check, format, build, packages ----

// ---- cargo ----

// ---- Python tools: pytest, mypy, ruff, pip ----

// ---- Ruby tools: rake, rspec, rubocop ----

}  // namespace vexil::cmds
