// The usage view (conversations started and tokens used per local day, read from the stored
// conversation files) and the two update switches of config.yaml, as the desktop's bound object
// serves them to the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/message.h"

namespace lumect::gui {

// One local calendar day of the usage view.
struct UsageDay {
  std::string date;  // YYYY-MM-DD in the local time zone
  std::int64_t sessions = 0;
  std::uint64_t tokens = 0;  // input plus output tokens; cache reads and writes are not counted
  bool estimated = false;    // at least one conversation of the day had no totals stored

  bool operator==(const UsageDay&) const = default;
};

void to_json(base::Json& j, const UsageDay& d);
base::Status from_json(const base::Json& j, UsageDay& d);

// The days of the conversations stored in dir, oldest first. A missing folder gives an empty
// list; unreadable or undecodable files are left out; only a failure to list the folder is an
// error ("read usage: ..."). Files are decoded again only when their size or modification time
// changed, through a cache the whole process shares.
base::Result<std::vector<UsageDay>> readUsage(const std::string& dir);

// A token count for a conversation whose file stores none: the code points of the messages'
// contents, text parts, tool names and tool arguments, divided by four and rounded up.
std::uint64_t estimateUsageText(const std::vector<provider::Message>& messages);

// The usage of the conversations in the session folder.
base::Result<std::vector<UsageDay>> GetUsage(const std::string& sessionDir);

// The update switches: check at start, and check in the background so that the result is
// offered at the next start. Both are on unless config.yaml turns them off.
struct UpdatePreferences {
  bool enabled = true;
  bool async = true;

  bool operator==(const UpdatePreferences&) const = default;
};

void to_json(base::Json& j, const UpdatePreferences& p);
base::Status from_json(const base::Json& j, UpdatePreferences& p);

// Read from the loaded configuration; a load failure is returned.
base::Result<UpdatePreferences> GetUpdatePreferences();
// Writes enable_updates and async_updates into config.yaml in place, keeping the rest of it.
base::Status SaveUpdatePreferences(const UpdatePreferences& prefs);

}  // namespace lumect::gui
