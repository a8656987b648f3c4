// The files around one local conversation: the folder viewer (confined to the conversation's
// folder), the paths and file links of the chat, files dropped on the window (copied into the
// sandbox of a sandboxed conversation) and the conversation's export. The App's methods are in
// files.cpp; this header holds the records and the parts that need no App.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace lumect::desktop {

inline constexpr size_t kMaxFolderEntries = 2000;
inline constexpr std::chrono::seconds kOpenLimit{10};
inline constexpr size_t kMaxAttachFiles = 32;
inline constexpr int64_t kMaxAttachBytes = 268435456;

inline constexpr std::string_view kOutsideFolderRefusal =
    "path must stay inside the session folder";
inline constexpr std::string_view kAttachRefusal =
    "file attachments require an active local conversation";
inline constexpr std::string_view kAttachChangedRefusal =
    "conversation changed while attaching files; please drop them again";
inline constexpr std::string_view kExportRefusal =
    "export requires an active local session with no session or connection change in progress";

// One entry of a folder of the conversation.
struct FolderEntry {
  std::string Name;
  bool Directory = false;

  bool operator==(const FolderEntry&) const = default;
};
void to_json(base::Json& j, const FolderEntry& e);

// A folder of the conversation as the folder viewer shows it: at most kMaxFolderEntries entries,
// folders first, each group by name in byte order.
struct FolderListing {
  std::string Root;  // the conversation's folder, cleaned
  std::string Path;  // the listed folder relative to the root, as asked for
  std::vector<FolderEntry> Entries;
  bool Truncated = false;  // the folder holds more entries than were listed

  bool operator==(const FolderListing&) const = default;
};
void to_json(base::Json& j, const FolderListing& l);

// Opens a file or folder with the desktop's default application, or shows a file in its folder
// without opening it. Both wait for the command, at most kOpenLimit.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual base::Status Open(const std::string& path) = 0;
  virtual base::Status Reveal(const std::string& path) = 0;
};

// The desktop's opener: xdg-open, else "gio open". Revealing asks the file manager over the
// session bus (org.freedesktop.FileManager1 ShowItems, through gdbus) and, when none answers,
// opens the file's folder. Each command is given kOpenLimit on the clock, which must outlive it.
std::shared_ptr<FileOpener> NewSystemFileOpener(base::Clock& clock);

// Whether handing the file to the opener could run it: an executable file, an application
// bundle, a desktop launcher, an AppImage or a script with a "#!" line. Such files are revealed.
bool opensAsProgram(const std::string& path, const struct stat& st);

// The absolute path that a path relative to the folder's root names, with symbolic links
// resolved; it must stay inside the root.
base::Result<std::string> resolveFolderPath(std::string_view root, std::string_view rel);

// The file that a link of the chat names: a path (absolute, "~/" or relative to the root), a
// "file:" URL, either with a line reference (":12", ":12:3", "#L12", "#L12-L20") at its end.
base::Result<std::string> conversationPath(std::string_view root, std::string_view home,
                                           std::string_view link);

// Opens rel below the folder dirFd; no step of the way, symbolic links included, may leave it.
base::Result<int> openBeneath(int dirFd, const std::string& rel, int flags, mode_t mode = 0);

// Copies a regular file of at most kMaxAttachBytes to a new file dest below dirFd (mode 0600).
// Nothing is left at dest when it fails.
base::Status copyDroppedFile(int dirFd, const std::string& dest, const std::string& source);

}  // namespace lumect::desktop
