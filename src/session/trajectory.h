// Summary rows of the saved sessions of one folder for history pickers, newest first, and the
// search filter over them. Nothing is kept between calls unless the caller lends a ListingCache.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "session/session.h"

namespace lumect::session {

struct Trajectory {
  std::string ID;
  std::string Title;
  std::optional<base::Time> ArchivedAt;
  std::string Summary;
  base::Time UpdatedAt;
  std::string Directory;
  std::string Model;
  std::string Provider;
  int64_t MessageCount = 0;
  double TotalCostUSD = 0;
  int64_t CompactionCount = 0;
  std::string FirstUserMessage;  // first line of the first user message that is not blank
  bool Resumable = false;

  bool operator==(const Trajectory&) const = default;
};

class Loader {
 public:
  virtual ~Loader() = default;
  virtual base::Result<std::vector<Trajectory>> List() const = 0;
};

// What earlier listings read, by file: a file whose identity, size and times are unchanged is not
// read again, so a long history is decoded once and later listings only look at the folder.
// One listing runs at a time; listings asked for while one runs share the next one, which starts
// after all of them were asked for. Keep one per folder; safe to share between threads.
class ListingCache {
 public:
  // A file changed less than settle before a listing may change again within the file system's
  // time granularity (two seconds on some) without its times moving: its row is not kept.
  explicit ListingCache(std::chrono::nanoseconds settle = std::chrono::seconds(2))
      : settle_(settle) {}
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The number of files whose rows are kept.
  size_t Size() const;

 private:
  friend struct FolderLoader;
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::optional<Trajectory> row;  // none: not a session file; skipped again
  };
  // The rows of one finished listing (archived ones too), for the listings that wait for it.
  struct Run {
    uint64_t number = 0;
    std::optional<std::string> suffix;
    base::Result<std::vector<Trajectory>> rows;
  };

  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  bool running_ = false;
  uint64_t started_ = 0;  // listings started so far
  std::shared_ptr<const Run> last_;
  size_t waiting_ = 0;  // listings waiting for a run; last_ is kept only for them
  // By file name; only the running listing touches it.
  std::unordered_map<std::string, Entry> entries_;
};

// The cache of the listings of one folder, shared by every lister of it in the process (the
// desktop program's conversations all list the same folder).
ListingCache& FolderListingCache(const std::string& dir);

// The session files (any suffix) of one folder.
struct FolderLoader : Loader {
  std::string Dir;
  bool Resumable = false;        // copied into every row
  bool IncludeArchived = false;  // list archived sessions too
  // Only the files of this name suffix ("" for the plain ones), as Store::ListWithSuffix picks
  // them; any suffix when unset.
  std::optional<std::string> Suffix;
  // Rows of earlier listings to reuse, or none.
  ListingCache* Cache = nullptr;

  FolderLoader() = default;
  FolderLoader(std::string dir, bool resumable, bool includeArchived)
      : Dir(std::move(dir)), Resumable(resumable), IncludeArchived(includeArchived) {}

  // A missing folder gives no rows; files that cannot be read or decoded, or have no id, are
  // skipped. The files are read in parallel and only what a row needs is decoded: the messages
  // are checked for syntax and only their roles and the first user text are read.
  base::Result<std::vector<Trajectory>> List() const override;

 private:
  // Every row of the folder's files of the suffix, archived ones too, newest first.
  base::Result<std::vector<Trajectory>> ListAll(ListingCache* cache) const;
};

Trajectory FromSession(const Session& s, bool resumable);
// Rows whose lower-cased ID, Title, Summary, Directory, Model or Provider contains the
// lower-cased query; an empty query keeps all.
std::vector<Trajectory> Filter(const std::vector<Trajectory>& rows, std::string_view query);

namespace detail {
// The row of one session file's text, as the listing reads it; nullopt when the file is not a
// session the full decoder would accept or has no id.
std::optional<Trajectory> SkimSessionFile(std::string_view text, bool resumable);
}  // namespace detail

}  // namespace lumect::session
