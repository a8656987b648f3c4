// Slash-command completion as ghost text after the cursor, the per-user record of how often each
// slash command was submitted, and the orders of the command picker's entries.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/model/model.h"

namespace lumect::tui {

// How often each slash command was submitted, by name without the slash (slash_usage.json in
// the state folder).
struct slashUsage {
  std::map<std::string, int64_t> Counts;

  // Writes the record; failures are not reported.
  void save() const;
  // One more use of name, saved at once.
  void record(const std::string& name);
};

// The usage record of the state folder; empty counts when the file is missing or unreadable.
std::shared_ptr<slashUsage> loadSlashUsage();
// Where the record lives; empty when there is no state folder.
std::string slashUsagePath();

// Names suggested besides the registries', in this order.
inline constexpr std::array<std::string_view, 9> kBuiltinSuggestionNames = {
    "btw", "clear", "cost", "effort", "export", "fork", "compact", "recap", "trace"};
// The levels offered after "/effort ", in this order.
inline constexpr std::array<std::string_view, 7> kEffortLevels = {
    "xhigh", "high", "medium", "low", "minimal", "none", "off"};

// Sorts the picker's entries in place. Order 1: by use, most used first, then by name (by name
// alone without a record). Any other order: commands, then built-in skills, then the other
// skills, each by name.
void sortEntries(std::vector<skillSelectorEntry>& entries, int order, const slashUsage* usage);

// Counts one submit of the named command in the usage record, made on first use.
void recordSlashUse(composerState& c, const std::string& name);
// The ghost text after the cursor: the rest of an effort level after "/effort ", or of the
// command or skill name the last word begins, the most used first, then the shortest.
void updateSlashSuggestion(composerState& c, const skills::CommandRegistry* commands,
                           const skills::Registry* skillReg);

}  // namespace lumect::tui
