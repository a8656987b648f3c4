#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>

#include "vexil/cmds/compressors.h"
#include "vexil/cmds/text.h"

namespace vexil::cmds {
namespace {

// Build output, caches, virtual environments and editor folders: noise in a listing.
constexpr std::array<std::string_view, 26> kHiddenNames = {
    "node_modules", ".git",    "target",  "__pycache__",   ".next",       "dist",      "build",
    ".cache",       ".turbo",  ".vercel", ".pytest_cache", ".mypy_cache", ".tox",      ".venv",
    "venv",         "env",     ".env",    "coverage",      ".nyc_output", ".DS_Store", "Thumbs.db",
    ".idea",        ".vscode", ".vs",     "*.egg-info",    ".eggs"};

bool Hidden(std::string_view name) {
  for (std::string_view h : kHiddenNames) {
    if (name == h) return true;
  }
  return false;
}

// A mode string as ls -l prints it: the type, then nine permission letters (an ACL or context
// marker may follow).
bool IsModeField(std::string_view f) {
  if (f.size() < 10 || std::string_view("-bcdlps").find(f[0]) == std::string_view::npos) {
    return false;
  }
  for (size_t i = 1; i < 10; ++i) {
    if (std::string_view("-rwxsStTl").find(f[i]) == std::string_view::npos) return false;
  }
  return true;
}

// The size field as bytes: a whole count, or a human-readable size as ls -h prints it
// ("4.0K", "4,0K", "12M", powers of 1024). None when it is neither.
std::optional<uint64_t> ParseSize(std::string_view f) {
  if (IsUnsignedDecimal(f)) {
    uint64_t n = 0;
    for (char c : f) {
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }
  if (f.size() < 2) return std::nullopt;
  static constexpr std::string_view kUnits = "KMGTPE";
  const size_t unit = kUnits.find(static_cast<char>(f.back() == 'k' ? 'K' : f.back()));
  if (unit == std::string_view::npos) return std::nullopt;
  std::string_view num = f.substr(0, f.size() - 1);
  const size_t dot = num.find_first_of(".,");  // the locale may write a comma
  if (!IsUnsignedDecimal(num.substr(0, dot)) ||
      (dot != std::string_view::npos && !IsUnsignedDecimal(num.substr(dot + 1)))) {
    return std::nullopt;
  }
  // Read by hand: the C library's conversion follows the locale's decimal mark.
  double number = 0;
  for (char c : num.substr(0, dot)) number = number * 10 + (c - '0');
  if (dot != std::string_view::npos) {
    double scale = 0.1;
    for (char c : num.substr(dot + 1)) {
      number += (c - '0') * scale;
      scale /= 10;
    }
  }
  const double value = number * std::pow(1024.0, static_cast<double>(unit + 1));
  if (!(value < 1.8e19)) return std::nullopt;
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f}K", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}M", static_cast<double>(bytes) / 1048576.0);
}

std::string CompactLS(std::string_view listing, bool showAll) {
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> files;
  bool longFormat = false;
  for (std::string_view line : SplitLines(listing)) {
    if (line.empty()) continue;
    if (line.starts_with("total ")) {
      longFormat = true;
      continue;
    }
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 9) continue;
    if (IsModeField(f[0])) longFormat = true;
    std::string name(f[8]);
    for (size_t i = 9; i < f.size(); ++i) name.append(" ").append(f[i]);
    if (name == "." || name == "..") continue;
    if (!showAll && Hidden(name)) continue;
    const char type = f[0][0];
    if (type == 'd') {
      dirs.push_back(std::move(name));
    } else if (type == '-' || type == 'l') {
      // A size that is no count at all is shown as ls printed it.
      auto bytes = ParseSize(f[4]);
      files.emplace_back(std::move(name), bytes ? HumanSize(*bytes) : std::string(f[4]));
    }
  }
  // Not a long listing (plain ls, ls -1): the names are already short.
  if (!longFormat) return std::string(listing);
  if (dirs.empty() && files.empty()) return "(empty)\n";
  std::string out;
  for (const auto& d : dirs) out.append(d).append("/\n");
  for (const auto& [name, size] : files) out.append(name).append("  ").append(size).append("\n");
  return out;
}

std::string FilterTreeOutput(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view line : SplitLines(text)) {
    if (line.find("director") != line.npos && line.find("file") != line.npos) continue;
    if (kept.empty() && Fields(line).empty()) continue;
    kept.push_back(line);
  }
  while (!kept.empty() && Fields(kept.back()).empty()) kept.pop_back();
  std::string out;
  for (std::string_view line : kept) out.append(line).append("\n");
  return out.empty() ? "\n" : out;
}

}  // namespace vexil::cmds
