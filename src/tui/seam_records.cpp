#include "tui/seam_records.h"

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/path.h"
#include "config/paths.h"
#include "tui/model.h"

namespace lumect::tui {

std::string promptHistoryPath(std::string_view workingDir) {
  std::string name(workingDir);
  std::replace(name.begin(), name.end(), '/', '-');
  std::replace(name.begin(), name.end(), '\\', '-');
  return base::Join(config::StateDir(), "history", name + ".json");
}

std::shared_ptr<promptHistory> newPromptHistory(std::string_view workingDir) {
  auto h = std::make_shared<promptHistory>();
  h->path = promptHistoryPath(workingDir);
  auto data = base::ReadFile(h->path);
  if (!data) return h;
  auto parsed = base::Parse(*data);
  if (!parsed || !parsed->is_array()) return h;
  for (const auto& e : *parsed) {
    base::Decoder d(e);
    promptHistoryEntry entry;
    base::Time at;
    d.Get("text", entry.Text);
    base::GetTime(d, "timestamp", at);
    if (!d.Finish()) return std::make_shared<promptHistory>(promptHistory{.path = h->path});
    if (!at.IsZero())
      entry.Timestamp = std::chrono::time_point_cast<WallTime::duration>(at.Point());
    h->entries.push_back(std::move(entry));
  }
  return h;
}

std::shared_ptr<slashUsage> loadSlashUsage() {
  auto u = std::make_shared<slashUsage>();
  auto data = base::ReadFile(base::Join(config::StateDir(), "slash_usage.json"));
  if (!data) return u;
  auto parsed = base::Parse(*data);
  if (!parsed) return u;
  // A partly wrong file keeps what could be read.
  base::Decoder d(*parsed);
  d.Get("counts", u->Counts);
  return u;
}

}  // namespace lumect::tui
