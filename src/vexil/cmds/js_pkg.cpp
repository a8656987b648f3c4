/*
 * Condenses the output of npm, pnpm and Prisma commands into a few lines. The filters walk the
 * text line by line, drop noise or count the lines that match, and build a new string; nothing is
 * kept between calls. The pnpm outdated report takes a longer path: it is parsed into a
 * DependencyState, from JSON or else from a plain table, and then printed. In the Prisma filters,
 * error lines decide the outcome, so a report that holds one gets a failure block and no success
 * line.
 */
#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "vexil/cmds/js.h"
#include "vexil/cmds/js_text.h"
#include "vexil/cmds/text.h"
#include "vexil/parser/json_fields.h"
#include "vexil/parser/layout.h"

namespace vexil::js {
namespace {

using cmds::Fields;
using cmds::SplitLines;
using internal::contains;
using internal::containsAny;
using internal::trimmed;
using lumect::base::TrimSpace;
using parser::Dependency;
using parser::DependencyState;
using parser::Json;
using parser::ParseTier;

// The first field that is a whole decimal number, with an optional sign.
int64_t extractNumber(std::string_view line) {
  for (auto field : Fields(line)) {
    std::string_view digits = field;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    // A lone sign leaves no digits and is skipped. Eighteen digits fit an int64_t, so strtoll
    // can't overflow; a longer field is passed over and the search goes on.
    if (digits.empty() || digits.size() > 18) continue;
    bool allDigits = true;
    for (char c : digits) allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c));
    // The number is read from field, not digits, so that a minus sign counts. A field such as
    // "45ms" is not a number here, because each character has to be a digit.
    if (allDigits) return std::strtoll(std::string(field).c_str(), nullptr, 10);
  }
  // Zero stands for "no number" as well as for a real 0, so callers must not tell them apart;
  // setFrom takes values above 0.
  return 0;
}

// The field after the first field that is exactly word, without quotes and semicolons.
std::string extractNameAfter(std::string_view line, std::string_view word) {
  auto fields = Fields(line);
  // The loop stops one field early, so fields[i + 1] exists. A keyword at the end of the line
  // therefore yields an empty name.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    // The match is exact and respects case. In CREATE TABLE "User" ( the field after TABLE is
    // "User" with its quotes, which the loops below strip to User.
    if (fields[i] != word) continue;
    std::string_view name = fields[i + 1];
    auto quote = [](char c) { return c == '`' || c == '"' || c == ';'; };
    while (!name.empty() && quote(name.front())) name.remove_prefix(1);
    while (!name.empty() && quote(name.back())) name.remove_suffix(1);
    return std::string(name);
  }
  return "";
}

std::string extractTableName(std::string_view line) {
  return extractNameAfter(line, "TABLE");
}
std::string extractIndexName(std::string_view line) {
  return extractNameAfter(line, "INDEX");
}

// From the first "202" (a migration's date stamp) to the next blank, or to the end.
std::string migrationName(std::string_view line) {
  // The line must contain "202": without it find returns npos and substr throws. FilterMigrateDev
  // checks this before it calls.
  std::string_view rest = line.substr(line.find("202"));
  size_t end = rest.find_first_of(" \t\r\n");
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

// Prisma reports a failure with lines such as "Error: P1001: Can't reach database server" or
// "error: Error validating field"; a report that holds one did not succeed.
std::vector<std::string> prismaErrors(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : SplitLines(text)) {
    std::string t = trimmed(line);
    // Lower case is used for the comparison alone, so the kept line has its own spelling. The test
    // is on the start of the trimmed line; "syntax error at" is not taken here, though
    // FilterMigrateDeploy does take it.
    if (lumect::base::AsciiLower(t).starts_with("error")) out.push_back(std::move(t));
  }
  return out;
}

// Builds the block that the Prisma filters return, or append, on failure: a headline and each
// error indented by two spaces. Trimming removes the last newline.
std::string prismaFailure(std::string_view what, const std::vector<std::string>& errors) {
  std::string out = fmt::format("[FAIL] {} failed:\n", what);
  for (const auto& e : errors) out += fmt::format("  {}\n", e);
  return trimmed(out);
}

}  // namespace

// Returns the lines that survive, in order and unchanged, joined without a final newline. When
// nothing survives the answer is "ok", so a quiet success is still visible.
std::string FilterNpmOutput(std::string_view text) {
  std::string out;
  bool any = false;
  for (auto line : SplitLines(text)) {
    std::string_view lead = line;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    if ((line.starts_with('>') && contains(line, "@")) || lead.starts_with("npm WARN") ||
        lead.starts_with("npm notice") || contains(line, "⸩") || contains(line, "⸨") ||
        (line.size() < 10 && contains(line, "...")) || TrimSpace(line).empty()) {
      continue;
    }
    if (any) out += "\n";
    out += line;
    any = true;
  }
  return any ? out : "ok";
}

std::string FilterPnpmInstall(std::string_view text) {
  std::string out;
  bool any = false;
  // Puts the newline before a line instead of after it, so the result has none at its end.
  auto keep = [&](std::string_view line) {
    if (any) out += "\n";
    out += line;
    any = true;
  };
  for (auto line : SplitLines(text)) {
    // Progress and table rows are dropped first, so this test wins over the ones that keep a line.
    if (containsAny(line, {"Progress", "│", "%"})) continue;
    // Error lines keep their indentation; the summary lines below are trimmed. The match respects
    // case and catches codes such as ERR_PNPM_FETCH_404.
    if (containsAny(line, {"ERR", "error"})) {
      keep(line);
    } else if (containsAny(line, {"packages in", "dependencies"}) || line.starts_with('+') ||
               line.starts_with('-')) {
      keep(TrimSpace(line));
    }
  }
  return any ? out : "ok";
}

namespace {

// Reads the JSON form, an object keyed by package name. An empty object is a valid report with no
// packages, which differs from nullopt, the sign for the caller to try the plain table.
std::optional<DependencyState> decodePnpmOutdated(std::string_view text) {
  auto json = lumect::base::Parse(text);
  if (!json || !json->is_object()) return std::nullopt;
  parser::JsonFields f;
  DependencyState state;
  for (const auto& [name, pkg] : json->items()) {
    if (!f.IsObject(pkg, name)) continue;
    std::string current, latest, wanted, type;
    f.Str(pkg, "current", current);
    f.Str(pkg, "latest", latest);
    f.Str(pkg, "wanted", wanted);
    f.Str(pkg, "dependencyType", type);
    Dependency dep{name, current, std::nullopt, std::nullopt, type == "devDependencies"};
    // A missing or empty version leaves the optional unset, so "unknown" is not confused with a
    // version that is an empty string.
    if (!latest.empty()) dep.LatestVersion = latest;
    if (!wanted.empty()) dep.WantedVersion = wanted;
    ++state.TotalPackages;
    if (current != latest) ++state.OutdatedCount;
    state.Dependencies.push_back(std::move(dep));
  }
  // Type errors are collected during the loop and judged once here. One field of the wrong type
  // rejects the whole report, so the caller never gets a partly read one.
  if (!f.Ok()) return std::nullopt;
  return state;
}

std::optional<DependencyState> extractPnpmOutdatedText(std::string_view text) {
  DependencyState state;
  for (auto line : SplitLines(text)) {
    // Skips box drawing, the legend, the heading row and blank lines, which would otherwise be
    // split into fields and taken for packages.
    if (containsAny(line, {"│", "├", "└", "─"}) || line.starts_with("Legend:") ||
        line.starts_with("Package") || TrimSpace(line).empty()) {
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 4) continue;
    // The columns are package, current, wanted, latest, but Dependency takes latest before wanted,
    // hence f[3] ahead of f[2]. For "react 17.0.2 17.0.2 18.2.0" latest is 18.2.0. The dev flag is
    // not read from the table and stays false.
    Dependency dep{std::string(f[0]), std::string(f[1]), std::string(f[3]), std::string(f[2]),
                   false};
    ++state.TotalPackages;
    if (f[1] != f[3]) ++state.OutdatedCount;
    state.Dependencies.push_back(std::move(dep));
  }
  // Without a single row the text was not a table of this form. An empty state would be printed as
  // "up-to-date", so nullopt sends the caller on to the passthrough.
  if (state.Dependencies.empty()) return std::nullopt;
  return state;
}

}  // namespace

// Tries the strictest reader first and records in the tier how far the result can be relied on.
// The text itself, limited by TruncateOutput, is handed back if neither reader accepts it.
parser::Parsed<DependencyState> ParsePnpmOutdated(std::string_view text) {
  if (auto s = decodePnpmOutdated(text)) return {std::move(s), ParseTier::Full, ""};
  if (auto s = extractPnpmOutdatedText(text)) return {std::move(s), ParseTier::Degraded, ""};
  return {std::nullopt, ParseTier::Passthrough, parser::TruncateOutput(text, 4000)};
}

std::string FormatPnpmOutdated(std::string_view text) {
  auto parsed = ParsePnpmOutdated(text);
  if (!parsed.value) {
    // Empty input ends up here with an empty passthrough, which is taken to mean that nothing is
    // outdated.
    return parsed.passthrough.empty() ? "All packages up-to-date" : parsed.passthrough;
  }
  const DependencyState& s = *parsed.value;
  if (s.OutdatedCount <= 0) return "All packages up-to-date";
  std::string out = fmt::format("{} outdated packages:\n", s.OutdatedCount);
  out += parser::kSeparator;
  for (const auto& dep : s.Dependencies) {
    // The state holds current packages too. They are left out here, as is one whose latest version
    // is unknown.
    if (dep.LatestVersion && *dep.LatestVersion != dep.CurrentVersion) {
      out += fmt::format("  {}: {} → {}\n", dep.Name, dep.CurrentVersion, *dep.LatestVersion);
    }
  }
  return trimmed(out);
}

std::string FilterPrismaGenerate(std::string_view text) {
  if (auto errors = prismaErrors(text); !errors.empty()) {
    return prismaFailure("Prisma Client generation", errors);
  }
  int64_t models = 0, enums = 0, types = 0;
  bool outputSeen = false;
  for (auto line : SplitLines(text)) {
    // The banner and the update box may hold words and numbers that look like counts, so their
    // rows are skipped before any counting.
    if (containsAny(line, {"█", "▀", "▄", "┌", "└", "│"})) continue;
    // The last line with a positive number wins, and a line without a number leaves the earlier
    // count in place. "3 model generated" sets models to 3.
    auto setFrom = [&](int64_t& counter) {
      if (int64_t n = extractNumber(line); n > 0) counter = n;
    };
    if (contains(line, "model") && contains(line, "generated")) setFrom(models);
    if (contains(line, "enum")) setFrom(enums);
    if (contains(line, "type")) setFrom(types);
    if (contains(line, "node_modules") && contains(line, "@prisma")) outputSeen = true;
  }
  std::string out = "Prisma Client generated\n";
  if (models > 0 || enums > 0 || types > 0) {
    out += fmt::format("  • {} models, {} enums, {} types\n", models, enums, types);
  }
  // The path printed is a fixed text; the input merely decides whether the line appears, so a
  // prefix such as "./" is not repeated.
  if (outputSeen) out += "  • Output: node_modules/@prisma/client\n";
  return trimmed(out);
}

std::string FilterMigrateDev(std::string_view text) {
  std::string name;
  int tables = 0, altered = 0, relations = 0, indexes = 0;
  bool applied = false;
  for (auto line : SplitLines(text)) {
    // The check for "202" is what migrationName relies on. If several lines match, the last one
    // names the migration.
    if (contains(line, "migration") && contains(line, "_") && contains(line, "202")) {
      name = migrationName(line);
    }
    if (contains(line, "CREATE TABLE")) ++tables;
    if (contains(line, "ALTER TABLE")) ++altered;
    // A line needs TABLE with a name behind it, so an ALTER TABLE that adds a foreign key counts
    // as one change and one relation, whereas a bare REFERENCES line inside a table body counts as
    // nothing.
    if (containsAny(line, {"FOREIGN KEY", "REFERENCES"}) && !extractTableName(line).empty()) {
      ++relations;
    }
    // Both spellings are needed, since "CREATE UNIQUE INDEX" does not contain "CREATE INDEX".
    if (containsAny(line, {"CREATE INDEX", "CREATE UNIQUE INDEX"}) &&
        !extractIndexName(line).empty()) {
      ++indexes;
    }
    if (containsAny(line, {"applied", "✓"})) applied = true;
  }
  std::string out;
  if (!name.empty()) {
    out += fmt::format("Migration: {}\n", name);
    out += parser::kSeparator;
  }
  out += "Changes:\n";
  if (tables > 0) out += fmt::format("  + {} table(s)\n", tables);
  if (altered > 0) out += fmt::format("  ~ {} table(s) modified\n", altered);
  if (relations > 0) out += fmt::format("  + {} relation(s)\n", relations);
  if (indexes > 0) out += fmt::format("  ~ {} index(es)\n", indexes);
  out += "\n";
  // A failed run keeps what it did before the failure, but claims nothing applied.
  if (auto errors = prismaErrors(text); !errors.empty()) {
    // The error check comes last here, unlike in FilterPrismaGenerate, because the changes counted
    // so far go in front of the failure block.
    return trimmed(out) + "\n\n" + prismaFailure("Migration", errors);
  }
  if (applied) out += "Applied | Pending: 0\n";
  return trimmed(out);
}

std::string FilterMigrateStatus(std::string_view text) {
  if (auto errors = prismaErrors(text); !errors.empty()) {
    return prismaFailure("Migration status", errors);
  }
  int applied = 0, pending = 0;
  std::string latest;
  bool latestFound = false;
  for (auto line : SplitLines(text)) {
    if (contains(line, "applied")) ++applied;
    if (contains(line, "pending") || contains(line, "unapplied")) ++pending;
    // The first matching line supplies the name and later ones are ignored, the opposite of
    // FilterMigrateDev.
    if (!latestFound && contains(line, "applied") && contains(line, "202")) {
      std::string_view rest = line.substr(line.find("202"));
      size_t end = rest.find_first_of(" \t\r\n");
      // If no blank follows, the name runs to the end of the line and is cut to 20 characters; a
      // name that ends at a blank is kept whole.
      latest =
          std::string(end == std::string_view::npos ? rest.substr(0, 20) : rest.substr(0, end));
      latestFound = true;
    }
  }
  std::string out = fmt::format("Migrations: {} applied, {} pending\n", applied, pending);
  if (latestFound) out += fmt::format("Latest: {}\n", latest);
  return trimmed(out);
}

// Collects its own errors instead of using prismaErrors, because database messages can have the
// word in mid-line, as in "syntax error at or near". A single one discards the count of deployed
// migrations.
std::string FilterMigrateDeploy(std::string_view text) {
  int deployed = 0;
  std::vector<std::string> errors;
  for (auto line : SplitLines(text)) {
    if (containsAny(line, {"applied", "✓"})) ++deployed;
    // Prisma's own failure lines begin with "Error".
    if (containsAny(line, {"error", "ERROR"}) ||
        lumect::base::AsciiLower(TrimSpace(line)).starts_with("error")) {
      errors.push_back(trimmed(line));
    }
  }
  if (!errors.empty()) {
    std::string out = "[FAIL] Deployment failed:\n";
    // Five errors at most are shown, to keep a long failure short.
    for (size_t i = 0; i < errors.size() && i < 5; ++i) out += fmt::format("  {}\n", errors[i]);
    return trimmed(out);
  }
  return fmt::format("{} migration(s) deployed", deployed);
}

std::string FilterDbPush(std::string_view text) {
  if (auto errors = prismaErrors(text); !errors.empty()) {
    return prismaFailure("Schema push", errors);
  }
  int tables = 0, columns = 0, dropped = 0;
  for (auto line : SplitLines(text)) {
    if (contains(line, "CREATE TABLE")) ++tables;
    // Counts lines, not columns: "ALTER TABLE b ADD COLUMN c" matches both patterns but adds one.
    if (containsAny(line, {"ALTER", "ADD COLUMN"})) ++columns;
    if (contains(line, "DROP")) ++dropped;
  }
  std::string out = "Schema pushed to database\n";
  if (tables > 0 || columns > 0 || dropped > 0) {
    out += fmt::format("  + {} tables, ~ {} columns, - {} dropped\n", tables, columns, dropped);
  }
  return trimmed(out);
}

}  // namespace vexil::js
