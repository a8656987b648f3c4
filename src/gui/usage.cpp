/*
 * Adds up stored conversations into usage per local calendar day, and passes the two update
 * switches to and from the configuration. readUsage walks the folder, takes each file's header
 * from a cache shared by the process or decodes it afresh, and adds it to the bucket of its day. A
 * file without any totals gets an estimate from its message text while it is decoded, so the
 * summing treats both kinds alike. The cache's mutex is held from the first directory access to
 * the return, which also keeps pointers into the cache valid.
 */
#include "gui/usage.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_time.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "config/load.h"

namespace lumect::gui {
namespace {

// What the usage view needs of a stored conversation.
struct UsageHeader {
  std::string id;
  base::Time createdAt;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheWriteTokens = 0;
  bool estimated = false;  // kept in memory only
};

// The size and time are those of the file when the header was decoded; the header holds only while
// both still match.
struct CachedUsage {
  std::int64_t size = 0;
  struct timespec mtime {};
  UsageHeader header;
};

// One per process: it only spares decoding, so nothing is lost when it starts empty.
struct UsageCache {
  std::mutex mu;
  // Keyed by the full path, so folders read in turn share the map without clashing.
  std::unordered_map<std::string, CachedUsage> entries;
};

UsageCache& usageCache() {
  static UsageCache* cache = new UsageCache();  // never destroyed: other threads may still read
  return *cache;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Gives nothing for a file that cannot be read, is not a JSON object or has a value of the wrong
// type. Missing keys keep their defaults, and the caller drops a header without an id or creation
// time.
std::optional<UsageHeader> decodeHeader(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  UsageHeader h;
  std::vector<provider::Message> messages;
  base::Decoder d(*doc);
  d.Get("id", h.id);
  base::GetTime(d, "created_at", h.createdAt);
  d.Get("total_input_tokens", h.inputTokens)
      .Get("total_output_tokens", h.outputTokens)
      .Get("total_cache_read_tokens", h.cacheReadTokens)
      .Get("total_cache_write_tokens", h.cacheWriteTokens)
      .Get("messages", messages);
  if (!d.Finish()) return std::nullopt;
  // All four totals must be zero before estimating. A conversation with cache totals alone has
  // real figures and stays unestimated, even though it adds no tokens to its day.
  if (h.inputTokens == 0 && h.outputTokens == 0 && h.cacheReadTokens == 0 &&
      h.cacheWriteTokens == 0) {
    if (std::uint64_t estimate = estimateUsageText(messages); estimate > 0) {
      // Stored as input tokens, so the estimate enters the day's sum without a special case.
      h.inputTokens = estimate;
      h.estimated = true;
    }
  }
  return h;
}

// The calendar day of the instant in the process's local zone (TZ honoured).
std::string localDay(const base::Time& t) {
  using namespace std::chrono;
  const base::Time local = t.Local();
  // Adding the zone's offset lets plain UTC calendar arithmetic give the local date: 03:30 on the
  // sixth at minus five hours becomes 22:30 on the fifth.
  const auto shifted = local.Point() + seconds(local.Offset());
  const year_month_day ymd{floor<days>(shifted)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

void to_json(base::Json& j, const UsageDay& d) {
  base::Put(j, "date", d.date);
  base::Put(j, "sessions", d.sessions);
  base::Put(j, "tokens", d.tokens);
  base::Put(j, "estimated", d.estimated);
}

base::Status from_json(const base::Json& j, UsageDay& d) {
  base::Decoder dec(j);
  dec.Get("date", d.date).Get("sessions", d.sessions).Get("tokens", d.tokens);
  dec.Get("estimated", d.estimated);
  return dec.Finish();
}

void to_json(base::Json& j, const UpdatePreferences& p) {
  base::Put(j, "enabled", p.enabled);
  base::Put(j, "async", p.async);
}

// A key that is absent leaves its member alone, so {"enabled":false} keeps async as it was.
base::Status from_json(const base::Json& j, UpdatePreferences& p) {
  base::Decoder d(j);
  d.Get("enabled", p.enabled).Get("async", p.async);
  return d.Finish();
}

std::uint64_t estimateUsageText(const std::vector<provider::Message>& messages) {
  std::uint64_t chars = 0;
  for (const provider::Message& m : messages) {
    chars += base::RuneCount(m.Content);
    if (m.Parts) {
      for (const provider::ContentPart& p : *m.Parts) {
        if (p.Type == provider::kPartText) chars += base::RuneCount(p.Text);
      }
    }
    if (m.ToolCalls) {
      for (const provider::ToolCallResult& c : *m.ToolCalls) {
        chars += base::RuneCount(c.Name) + base::RuneCount(c.Args);
      }
    }
  }
  // Adding three makes the division round up: 10 gives 13 / 4 = 3, and 0 stays 0. Rounding happens
  // once on the whole sum, not per message.
  return (chars + 3) / 4;
}

base::Result<std::vector<UsageDay>> readUsage(const std::string& dir) {
  namespace fs = std::filesystem;
  UsageCache& cache = usageCache();
  // Held for the whole call: two windows asking at once read the folder one after the other.
  std::lock_guard lock(cache.mu);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<UsageDay>{};
    return base::Fail(base::Wrap(base::Error::FromErrno(ec.value(), "open", dir), "read usage"));
  }

  // The keys are zero-padded year, month and day, so their string order is also date order.
  std::map<std::string, UsageDay> days;
  std::set<std::string> seen;
  // A failed increment sets ec and turns the iterator into the end, so the loop stops normally and
  // ec has to be checked after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Kept apart from ec so that trouble with one entry is not taken for a failure to list the
    // folder.
    std::error_code typeEc;
    if (entry.is_directory(typeEc) && !entry.is_symlink(typeEc)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string path = entry.path().string();
    // Recorded before the file is examined: a file that exists but cannot be decoded keeps its
    // cache entry in the clean-up below.
    seen.insert(path);

    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file here and is left out,
    // whatever it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

    const UsageHeader* header = nullptr;
    auto cached = cache.entries.find(path);
    if (cached != cache.entries.end() && cached->second.size == st.st_size &&
        sameTime(cached->second.mtime, st.st_mtim)) {
      header = &cached->second.header;
    } else {
      auto decoded = decodeHeader(path);
      if (!decoded) continue;  // the cache keeps what it had, so a repaired file is read again
      CachedUsage& slot = cache.entries[path];
      // The size and time were taken before the file was read, so a write in between that changes
      // either one causes a new decode on the next call.
      slot = CachedUsage{st.st_size, st.st_mtim, std::move(*decoded)};
      header = &slot.header;
    }

    // Such a header is cached all the same, which spares decoding the file again only to leave it
    // out.
    if (header->id.empty() || header->createdAt.IsZero()) continue;
    const std::string day = localDay(header->createdAt);
    UsageDay& d = days[day];
    d.date = day;
    d.sessions++;
    d.tokens += header->inputTokens + header->outputTokens;
    if (header->estimated) d.estimated = true;
  }
  if (ec) {
    return base::Fail(base::Wrap(base::Error::FromErrno(ec.value(), "readdir", dir), "read usage"));
  }

  // Built as the iterator builds entry paths, so a trailing slash of dir makes no difference.
  const fs::path listed = (fs::path(dir) / "x").parent_path();
  // Removes entries of this folder whose files are gone and leaves other folders' entries alone.
  // It runs only after a complete listing, since a broken-off one would make files not yet reached
  // look deleted.
  std::erase_if(cache.entries, [&](const auto& e) {
    return fs::path(e.first).parent_path() == listed && !seen.contains(e.first);
  });

  std::vector<UsageDay> out;
  out.reserve(days.size());
  for (auto& [_, d] : days) out.push_back(std::move(d));  // the map keeps them in date order
  return out;
}

base::Result<std::vector<UsageDay>> GetUsage(const std::string& sessionDir) {
  return readUsage(sessionDir);
}

base::Result<UpdatePreferences> GetUpdatePreferences() {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(std::move(cfg.error()));
  return UpdatePreferences{cfg->UpdatesEnabled(), cfg->UpdatesAsync()};
}

base::Status SaveUpdatePreferences(const UpdatePreferences& prefs) {
  return config::setUpdatePreferences(
      {{"enable_updates", prefs.enabled}, {"async_updates", prefs.async}});
}

}  // namespace lumect::gui
