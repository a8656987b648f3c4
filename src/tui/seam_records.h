// Records the model is built with whose full behaviour lives elsewhere: the prompt history of the
// working folder and the slash-command usage counts; the notifier comes with its own header.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tui/item.h"
#include "tui/notifications.h"
#include "ui/program.h"

namespace lumect::tui {

struct promptHistoryEntry {
  std::string Text;
  WallTime Timestamp{};
};

// The prompts submitted in one working folder, oldest first.
struct promptHistory {
  std::vector<promptHistoryEntry> entries;
  int browseOffset = 0;  // 0 while not browsing
  std::string draft;
  std::string path;  // empty: neither read nor written
};
// The history file of a working folder: history/<folder with every slash made a dash>.json in
// the state folder.
std::string promptHistoryPath(std::string_view workingDir);
// The history of the folder, read from its file (a missing or unreadable one gives none).
std::shared_ptr<promptHistory> newPromptHistory(std::string_view workingDir);

// How often each slash command was submitted, by name without the slash.
struct slashUsage {
  std::map<std::string, int64_t> Counts;
};
// The counts of slash_usage.json in the state folder; empty when it cannot be read.
std::shared_ptr<slashUsage> loadSlashUsage();

}  // namespace lumect::tui
