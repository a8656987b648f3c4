/*
 * Computes the ghost text after the composer's cursor and keeps the use counts that rank it.
 * recordSlashUse bumps a count in the composer's shared record and rewrites the JSON file, which
 * loadSlashUsage reads back. updateSlashSuggestion completes either an effort level or a command,
 * skill or built-in name, and ranks names by those counts. sortEntries orders picker entries and
 * reads the same counts for order 1 only.
 */
#include "tui/composer/slash_suggest.h"

#include <algorithm>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "skills/commands.h"
#include "skills/skills.h"
#include "tui/model/model.h"

namespace lumect::tui {

namespace {

constexpr std::string_view kEffortPrefix = "/effort ";

// The last run of non-space characters of text; empty when there is none.
std::string_view suggestLastWord(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSpace(text[start - 1])) --start;
  return text.substr(start, end - start);
}

// With nothing typed the result is every level joined by "|"; otherwise it is the rest of the
// first listed level that fits, so "h" gives "igh" from "high".
std::string suggestEffortLevel(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) {
    std::string all;
    for (std::string_view level : kEffortLevels) {
      if (!all.empty()) all += '|';
      all += level;
    }
    return all;
  }
  for (std::string_view level : kEffortLevels) {
    // The level must be strictly longer than what is typed, so a complete "medium" adds nothing.
    if (level.size() > rest.size() && level.starts_with(rest)) {
      return std::string(level.substr(rest.size()));
    }
  }
  return {};
}

int suggestEntryCategory(const skillSelectorEntry& e) {
  if (!e.IsSkill) return 0;
  return e.Source == "builtin" ? 1 : 2;
}

}  // namespace

std::string slashUsagePath() {
  const std::string state = config::StateDir();
  if (state.empty()) return {};
  return base::Join(state, "slash_usage.json");
}

std::shared_ptr<slashUsage> loadSlashUsage() {
  // Every failure below returns this record, so callers get a non-null pointer even without a
  // file.
  auto u = std::make_shared<slashUsage>();
  const std::string path = slashUsagePath();
  if (path.empty()) return u;
  auto data = base::ReadFile(path);
  if (!data) return u;
  auto parsed = base::Parse(*data);
  if (!parsed || !parsed->is_object()) return u;
  base::Decoder d(*parsed);
  const base::Json* counts = d.Find("counts");
  if (counts == nullptr || !counts->is_object()) return u;
  // A count that is not a whole number is skipped; the others are kept.
  for (const auto& [name, v] : counts->items()) {
    // An unsigned value above INT64_MAX is skipped too, since converting it to int64_t would not
    // keep its value.
    if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= INT64_MAX)) {
      u->Counts[name] = v.get<int64_t>();
    }
  }
  return u;
}

void slashUsage::save() const {
  const std::string path = slashUsagePath();
  if (path.empty()) return;
  base::Json counts = base::Json::object();
  for (const auto& [name, n] : Counts) counts[name] = n;
  base::Json record = base::Json::object();
  record["counts"] = std::move(counts);
  // The state folder may not exist at the first save, so it is created before the write.
  if (!base::MkdirAll(base::Dir(path), 0755)) return;
  (void)base::WriteFileAtomic(path, base::Marshal(record), {.newFileMode = 0644});
}

void slashUsage::record(const std::string& name) {
  ++Counts[name];
  save();
}

void recordSlashUse(composerState& c, const std::string& name) {
  if (name.empty()) return;
  if (!c.slashUsage) c.slashUsage = std::make_shared<tui::slashUsage>();
  c.slashUsage->record(name);
}

void updateSlashSuggestion(composerState& c, const skills::CommandRegistry* commands,
                           const skills::Registry* skillReg) {
  // Cleared before any return, so text that no longer qualifies leaves no stale suggestion behind.
  c.slashSuggestion.clear();
  const std::string text = c.input.Value();
  // The completion continues the end of the text, so there is none while the cursor is on an
  // earlier line.
  if (text.empty() || c.input.Line() != c.input.LineCount() - 1) return;

  // Tested before the general rule, which would look at "me" in "/effort me" and stop because it
  // has no slash.
  if (text.starts_with(kEffortPrefix)) {
    c.slashSuggestion = suggestEffortLevel(std::string_view(text).substr(kEffortPrefix.size()));
    return;
  }

  const std::string_view word = suggestLastWord(text);
  // A lone "/" is refused here, as its empty prefix would match every name.
  if (word.size() < 2 || word.front() != '/') return;
  const std::string_view prefix = word.substr(1);

  std::optional<std::string> best;
  int64_t bestCount = 0;
  const auto consider = [&](std::string_view name) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return;
    int64_t count = 0;
    if (c.slashUsage) {
      auto it = c.slashUsage->Counts.find(std::string(name));
      if (it != c.slashUsage->Counts.end()) count = it->second;
    }
    // A higher count wins, then the shorter name; on a full tie the earlier candidate stays. With
    // "model" at 0 and "models" at 1, "/mo" completes to "models" despite its length.
    if (best && (count < bestCount || (count == bestCount && name.size() >= best->size()))) {
      return;
    }
    best = std::string(name);
    bestCount = count;
  };
  if (commands) {
    for (const std::string& n : commands->Names()) consider(n);
  }
  if (skillReg) {
    for (const std::string& n : skillReg->Names()) consider(n);
  }
  // A built-in name that a registry also holds ties with itself in count and length, so the repeat
  // changes nothing.
  for (std::string_view n : kBuiltinSuggestionNames) consider(n);
  if (best) c.slashSuggestion = best->substr(prefix.size());
}

void sortEntries(std::vector<skillSelectorEntry>& entries, int order, const slashUsage* usage) {
  if (order == 1) {
    if (!usage) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.Name < b.Name; });
      return;
    }
    const auto countOf = [usage](const std::string& name) -> int64_t {
      auto it = usage->Counts.find(name);
      // A name without a record counts as 0 and sorts after the used ones.
      return it == usage->Counts.end() ? 0 : it->second;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      const int64_t ca = countOf(a.Name), cb = countOf(b.Name);
      if (ca != cb) return ca > cb;
      return a.Name < b.Name;
    });
    return;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const int ka = suggestEntryCategory(a), kb = suggestEntryCategory(b);
    if (ka != kb) return ka < kb;
    return a.Name < b.Name;
  });
}

}  // namespace lumect::tui
