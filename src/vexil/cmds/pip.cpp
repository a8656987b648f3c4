/*
 * Turns pip and cProfile text into short listings. The pip filters first decode the text as JSON
 * into package records; the installed list then tries the column table and the freeze form before
 * giving up, while the outdated list takes JSON alone. The profile filter collects rows by regular
 * expression and ranks them three times, with one shared set of names keeping a function out of
 * later rankings. Parsers answer with an empty optional or an error to mean "not this form", so
 * the order of attempts in the callers decides how a text is read.
 */
#include "vexil/cmds/pip.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {

namespace {

struct pipPackage {
  std::string name, version;
  std::optional<std::string> latestVersion;
};

// An absent key, a non-string value or a non-object element all read as an empty string, so a
// malformed element still counts as a package instead of failing the whole list.
std::string pipField(const lumect::base::Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The packages of a JSON array, or the decoder's complaint.
lumect::base::Result<std::vector<pipPackage>> decodePipPackages(std::string_view text) {
  auto parsed = lumect::base::Parse(text);
  if (!parsed) return lumect::base::Fail(std::move(parsed.error()));
  std::vector<pipPackage> out;
  // JSON null counts as an empty list, so callers report no packages rather than a decoding
  // failure.
  if (parsed->is_null()) return out;
  if (!parsed->is_array())
    return lumect::base::Fail(lumect::base::Error("expected an array of packages"));
  for (const auto& p : *parsed) {
    pipPackage pkg{pipField(p, "name"), pipField(p, "version"), std::nullopt};
    // Stays unset when the key is missing or not a string; the outdated listing then prints
    // "unknown".
    if (p.is_object() && p.contains("latest_version") && p["latest_version"].is_string())
      pkg.latestVersion = p["latest_version"].get<std::string>();
    out.push_back(std::move(pkg));
  }
  return out;
}

// pip's default listing: a "Package Version ..." header, a rule of dashes, one package a row.
std::optional<std::vector<pipPackage>> parsePipTable(std::string_view text) {
  const auto lines = SplitLines(text);
  size_t i = 0;
  while (i < lines.size() && txt::IsBlank(lines[i])) ++i;
  // The header must have a line after it, which also keeps the lines[i + 1] read below in range.
  if (i + 1 >= lines.size() || !txt::Trim(lines[i]).starts_with("Package")) return std::nullopt;
  auto rule = txt::Trim(lines[i + 1]);
  // Only dashes and spaces make a rule, such as "---------- -------". Prose that happens to begin
  // with "Package" is turned away here.
  if (rule.empty() || rule.find_first_not_of("- ") != std::string_view::npos) return std::nullopt;
  std::vector<pipPackage> out;
  // Rows start two lines past the header's index. A blank line or a row with fewer than two fields
  // ends the table, so text printed after a gap is not taken for packages.
  for (i += 2; i < lines.size(); ++i) {
    if (txt::IsBlank(lines[i])) break;
    auto f = Fields(lines[i]);
    if (f.size() < 2) break;
    // Columns past the second are dropped: "mypkg 0.1 /home/u/mypkg" gives mypkg at 0.1.
    out.push_back({std::string(f[0]), std::string(f[1]), std::nullopt});
  }
  return out;
}

// `pip list --format=freeze` (or `pip freeze`): "name==version" a line, or "name @ url" for a
// package installed from a place rather than an index.
std::optional<std::vector<pipPackage>> parsePipFreeze(std::string_view text) {
  std::vector<pipPackage> out;
  for (auto line : SplitLines(text)) {
    auto t = txt::Trim(line);
    if (t.empty()) continue;
    // A separator at position 0 would leave no name, so it does not count. "==" is tried before "
    // @ ", so a line holding both is split at the "==".
    if (size_t eq = t.find("=="); eq != std::string_view::npos && eq > 0) {
      out.push_back({std::string(t.substr(0, eq)), std::string(t.substr(eq + 2)), std::nullopt});
    } else if (size_t at = t.find(" @ "); at != std::string_view::npos && at > 0) {
      out.push_back({std::string(t.substr(0, at)), std::string(t.substr(at + 3)), std::nullopt});
    } else {
      // One line of neither shape rejects the whole text, so a message mixed with packages is
      // never half read.
      return std::nullopt;
    }
  }
  // Blank text is no freeze listing; without this it would be reported as zero packages instead of
  // reaching the caller's JSON message.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string formatPipList(const std::vector<pipPackage>& packages) {
  if (packages.empty()) return "pip list: No packages installed";
  std::string out = fmt::format("pip list: {} packages\n", packages.size());
  out += txt::kSeparator;
  // The ordered map sorts groups by code point, so "?" for nameless packages comes before the
  // letters and non-ASCII initials come after them. Inside a group the input order stands. The
  // pointers refer to the caller's vector, which must not change meanwhile.
  std::map<char32_t, std::vector<const pipPackage*>> groups;
  for (const auto& p : packages) {
    char32_t key = U'?';
    if (!p.name.empty()) {
      key = lumect::base::DecodeRune(p.name).rune;
      // Only ASCII letters are folded, which puts "Django" and "django-environ" in one group;
      // other characters group as they are.
      if (key >= U'A' && key <= U'Z') key = key - U'A' + U'a';
    }
    groups[key].push_back(&p);
  }
  for (const auto& [key, list] : groups) {
    char32_t upper = key >= U'a' && key <= U'z' ? key - U'a' + U'A' : key;
    std::string letter;
    lumect::base::AppendRune(letter, upper);
    out += fmt::format("\n[{}]\n", letter);
    // Every package: which ones are installed, at which version, is what the listing is for.
    for (const auto* p : list) out += fmt::format("  {}=={}\n", p->name, p->version);
  }
  return txt::TrimmedString(out);
}

struct profileEntry {
  // Kept as text because recursive functions print two numbers, such as "130/4", and the listings
  // show that form.
  std::string ncalls;
  double tottime = 0;
  double cumtime = 0;
  std::string name;
};

// The whole string must be a number, otherwise the result is 0. The row pattern lets "1.2.3"
// through, and strtod stops at its second dot, so that reads as 0.
double profileSeconds(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return s.empty() || end != s.c_str() + s.size() ? 0 : v;
}

// Takes the number before the slash: "1234/56" gives 1234. Text that is not wholly digits, or a
// value too large for 64 bits, gives 0.
uint64_t profileCallCount(std::string_view ncalls) {
  auto head = ncalls.substr(0, ncalls.find('/'));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  return ec == std::errc() && p == head.data() + head.size() ? v : 0;
}

std::string profileCallText(const profileEntry& e) {
  const uint64_t n = profileCallCount(e.ncalls);
  // 2500000 becomes "2.5M" and 1234 becomes "1.2K". Below 1000 the original text is returned, so
  // "130/4" keeps its second number.
  if (n >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
  if (n < 1000) return e.ncalls;
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1000.0);
}

}  // namespace

std::string FilterPipList(std::string_view text) {
  auto packages = decodePipPackages(text);
  if (packages) return formatPipList(*packages);
  // pip prints its column table unless asked for JSON; read that rather than refuse it.
  if (auto table = parsePipTable(text)) return formatPipList(*table);
  if (auto freeze = parsePipFreeze(text)) return formatPipList(*freeze);
  // A form not known here (an error, a warning alone) stands as printed; only text that set out
  // to be the JSON report is said not to decode.
  const auto start = txt::Trim(text);
  // Blank text also falls through to the message below. The error is still at hand there because
  // this point is reached only when decoding failed.
  if (!start.empty() && !start.starts_with("[") && !start.starts_with("{"))
    return std::string(text);
  return fmt::format("pip list (JSON parse failed: {})", packages.error().Message());
}

std::string FilterPipOutdated(std::string_view text) {
  auto packages = decodePipPackages(text);
  if (!packages)
    return fmt::format("pip outdated (JSON parse failed: {})", packages.error().Message());
  if (packages->empty()) return "pip outdated: All packages up to date";
  std::string out = fmt::format("pip outdated: {} packages\n", packages->size());
  out += txt::kSeparator;
  for (size_t i = 0; i < packages->size() && i < 20; ++i) {
    const auto& p = (*packages)[i];
    out += fmt::format("{}. {} ({} \u2192 {})\n", i + 1, p.name, p.version,
                       p.latestVersion.value_or("unknown"));
  }
  // The headline counts the full list while the loop stops at 20, so 25 packages end with "+5
  // more".
  if (packages->size() > 20) out += fmt::format("\n... +{} more packages\n", packages->size() - 20);
  out += "\n[hint] Run `pip install --upgrade <package>` to update\n";
  return txt::TrimmedString(out);
}

std::string FilterCProfileOutput(std::string_view text) {
  // The primitive count is optional, so reports with and without it both match. Only the total and
  // the seconds are kept, as text, commas included.
  static const re2::RE2 totalRe(
      R"((\d[\d,]*)\s+function calls?(?:\s+\((\d[\d,]*)\s+primitive calls?\))?\s+in\s+([\d.]+)\s+seconds)");
  // Five numeric columns, then the rest of the line as the name, spaces included. The column
  // heading has no leading number and so never matches.
  static const re2::RE2 rowRe(
      R"(^\s*(\d+(?:/\d+)?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(.+)$)");
  std::string totalCalls, seconds;
  bool haveTotal = false;
  std::vector<profileEntry> entries;
  for (auto line : SplitLines(text)) {
    re2::StringPiece piece(line.data(), line.size());
    std::string calls, primitive, secs;
    if (re2::RE2::PartialMatch(piece, totalRe, &calls, &primitive, &secs)) {
      totalCalls = calls;
      seconds = secs;
      haveTotal = true;
      continue;
    }
    std::string ncalls, tot, per1, cum, per2, name;
    if (re2::RE2::PartialMatch(piece, rowRe, &ncalls, &tot, &per1, &cum, &per2, &name))
      entries.push_back(
          {ncalls, profileSeconds(tot), profileSeconds(cum), std::string(txt::Trim(name))});
  }
  // Without a single row there is nothing to rank, so the input goes back unchanged, even if a
  // total line was found.
  if (entries.empty()) return std::string(text);

  std::string out;
  if (haveTotal) out += fmt::format("cProfile: {} calls in {}s\n", totalCalls, seconds);
  std::set<std::string> shown;
  // Ties keep the report's order, so the same report always reads the same.
  std::vector<const profileEntry*> order;
  // Holds pointers into entries, which must not grow from here on.
  for (const auto& e : entries) order.push_back(&e);

  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->cumtime > b->cumtime; });
  out += fmt::format("\nBy cumulative time (top {}):\n", std::min<size_t>(order.size(), 10));
  for (size_t i = 0; i < order.size() && i < 10; ++i) {
    const auto* e = order[i];
    out += fmt::format("  {:<50} cum={:.3f}s  self={:.3f}s  calls={}\n", e->name, e->cumtime,
                       e->tottime, e->ncalls);
    // Recording the name keeps this function out of the two sections that follow.
    shown.insert(e->name);
  }

  // Sorts a copy of the order vector and takes up to ten entries whose names are not yet shown.
  // Names are recorded only after the choice is made, so entries sharing a name can stand together
  // in one section but not again in a later one.
  auto pick = [&](auto better) {
    std::vector<const profileEntry*> sorted(order);
    std::stable_sort(sorted.begin(), sorted.end(), better);
    std::vector<const profileEntry*> taken;
    for (const auto* e : sorted) {
      if (taken.size() == 10) break;
      if (!shown.contains(e->name)) taken.push_back(e);
    }
    for (const auto* e : taken) shown.insert(e->name);
    return taken;
  };
  // Sort from the report's order again, not from the cumulative order.
  order.clear();
  // The helper holds this vector by reference, so refilling it makes ties in both later sections
  // fall back to the report's order.
  for (const auto& e : entries) order.push_back(&e);
  auto bySelf = pick([](auto* a, auto* b) { return a->tottime > b->tottime; });
  if (!bySelf.empty()) {
    out += fmt::format("\nBy self time (top {}, excluding above):\n", bySelf.size());
    for (const auto* e : bySelf)
      out += fmt::format("  {:<50} self={:.3f}s  cum={:.3f}s  calls={}\n", e->name, e->tottime,
                         e->cumtime, e->ncalls);
  }
  // Must run after the self-time pick, whose names it skips. It compares the numbers before the
  // slash, since comparing text would put "999" above "2500000".
  auto byCalls = pick(
      [](auto* a, auto* b) { return profileCallCount(a->ncalls) > profileCallCount(b->ncalls); });
  if (!byCalls.empty()) {
    out += fmt::format("\nBy call count (top {}, excluding above):\n", byCalls.size());
    for (const auto* e : byCalls)
      out += fmt::format("  {:<50} calls={}  self={:.3f}s  cum={:.3f}s\n", e->name,
                         profileCallText(*e), e->tottime, e->cumtime);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Ends with exactly one newline, whichever section came last.
  return out + "\n";
}

}  // namespace vexil::cmds
