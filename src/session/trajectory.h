// Summary rows of the saved sessions of one folder for history pickers, newest first, and the
// search filter over them. Nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The session files (any suffix) of one folder.
struct FolderLoader : Loader {
  std::string Dir;
  bool Resumable = false;        // copied into every row
  bool IncludeArchived = false;  // list archived sessions too
  // Only the files of this name suffix ("" for the plain ones), as Store::ListWithSuffix picks
  // them; any suffix when unset.
  std::optional<std::string> Suffix;

  FolderLoader() = default;
  FolderLoader(std::string dir, bool resumable, bool includeArchived)
      : Dir(std::move(dir)), Resumable(resumable), IncludeArchived(includeArchived) {}

  // A missing folder gives no rows; files that cannot be read or decoded, or have no id, are
  // skipped. The files are read in parallel and only what a row needs is decoded: the messages
  // are checked for syntax and only their roles and the first user text are read.
  base::Result<std::vector<Trajectory>> List() const override;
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
