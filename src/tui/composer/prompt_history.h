// The prompts submitted in one working folder, kept across runs in one small JSON file so that
// Up and Down at the composer's edges can bring them back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "tui/model/item.h"
#include "tui/model/model.h"

namespace lumect::tui {

struct promptHistoryEntry {
  std::string Text;
  // Stored, never read; kept in the zone it was read with so that a rewrite keeps it as it was.
  base::Time Timestamp;
};

// The prompts of one working folder, oldest first, and the state of browsing them.
struct promptHistory {
  static constexpr size_t kMaxEntries = 1000;

  std::vector<promptHistoryEntry> entries;
  int browseOffset = 0;  // 0 while not browsing; n shows the n-th newest entry
  std::string draft;     // the composer text when browsing began
  std::string path;      // empty: neither read nor written

  // Records a submitted text (an empty one is ignored), dropping a repeat of the newest entry
  // and keeping the newest 1000, saves when something was appended, and ends browsing.
  void add(const std::string& text, WallTime now);
  // Writes the whole list; failures leave the file as it was and are not reported.
  void save() const;
  // One step back (current is the composer text, kept as the draft on the first step) or
  // forward; nullopt when the step does not move.
  std::optional<std::string> up(const std::string& current);
  std::optional<std::string> down();
};

// The history file of a working folder: history/<the folder with every "/" and "\" made "-">.json
// in the state folder; empty when there is no state folder.
std::string promptHistoryPath(std::string_view workingDir);
// The entries of a history file; none for an empty path, a missing or unreadable file, or
// content that is not a JSON array of entries.
std::vector<promptHistoryEntry> readEntries(const std::string& path);
// The history of the folder, read from its file, not browsing.
std::shared_ptr<promptHistory> newPromptHistory(std::string_view workingDir);

// The composer's history: a step back or forward, nullopt when it does not move (or the composer
// keeps none); add records a submitted text at now and ends browsing.
std::optional<std::string> historyUp(composerState& c, const std::string& current);
std::optional<std::string> historyDown(composerState& c);
void addToPromptHistory(composerState& c, WallTime now, const std::string& text);

}  // namespace lumect::tui
