// File names and low-level file helpers of the run ledger; not for other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runlog/runlog.h"

namespace lumect::runlog {

inline constexpr std::string_view kRunFile = "run.json";
inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kPartialFile = "partial.json";
// In the ledger root: the runs that a recovery pass found closed for good.
inline constexpr std::string_view kSettledFile = ".settled";

namespace internal {

struct EventLog {
  std::vector<Event> events;           // the events decoded before any stop
  std::optional<base::Error> openErr;  // the file could not be opened
  std::optional<base::Error> readErr;  // a malformed or too long line, or a read failure
};
EventLog ReadEventLog(const std::string& path);

// How far WriteFileAtomicIn waits for the disk: not at all (the caller schedules the flush), for
// the data before the rename, or for the data and then the folder, so that the rename itself
// survives a power loss.
enum class Sync { Later, Data, DataAndFolder };

// Writes data to a new file named prefix + random characters in dir (mode 0600) and renames it
// over target, flushed as sync says. On failure the temporary file is removed and target is
// unchanged.
base::Status WriteFileAtomicIn(const std::string& dir, const std::string& target,
                               std::string_view prefix, std::string_view data, Sync sync);

// fsync of a file or folder by path. A path that is gone (its run was removed) is no failure.
base::Status SyncPath(const std::string& path);

}  // namespace internal
}  // namespace lumect::runlog
