// Project detection: which languages, frameworks, build systems, test runners, linters,
// formatters, CI services, package managers and container or hosting tools a project uses, judged
// only by which well-known names exist at the top of its folder (no file is read or written), and
// the two texts made from that: a short summary and the skeleton of an AGENTS.md file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumect::projectdetect {

struct DetectionResult {
  std::vector<std::string> Languages;
  std::vector<std::string> BuildSystems;
  std::vector<std::string> TestRunners;
  std::vector<std::string> Linters;
  std::vector<std::string> Formatters;
  std::vector<std::string> CI;
  std::vector<std::string> PackageManagers;
  std::vector<std::string> Frameworks;
  std::vector<std::string> Containers;
  bool HasInstructionsFile = false;
  bool operator==(const DetectionResult&) const = default;
};

// Never fails: a name that cannot be examined counts as absent.
DetectionResult Detect(const std::string& folder);
std::string DetectionSummary(const DetectionResult& r);
std::string RenderTemplate(const DetectionResult& r);

// A marker name and the label it stands for.
using Signal = std::pair<std::string_view, std::string_view>;

// True when the path (links followed) can be examined and is not a folder.
bool fileExists(const std::string& path);
// True when the path (links followed) is a folder.
bool dirExists(const std::string& path);
// The labels of the rows whose marker is a file under folder, in table order, each once.
std::vector<std::string> detectSignals(const std::string& folder, const std::vector<Signal>& table);

}  // namespace lumect::projectdetect
