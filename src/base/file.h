// File helpers: atomic replacement, bounded reads and the small operations most packages need.
// Errors come from Error::FromErrno and name the operation and the path
// ("open /x/y: no such file or directory"), so NotFound, Exists and Permission can be tested.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::base {

struct WriteFileOptions {
  // Mode of a file that does not exist yet. An existing target keeps its own mode.
  mode_t newFileMode = 0644;
  // When set, the file gets exactly this mode, new or not.
  std::optional<mode_t> mode;
  // Also fsync the folder after the rename, so the new name itself survives a power loss.
  bool syncDir = false;
  // When path is a symbolic link, replace the file the link leads to (see FollowLinks), in that
  // file's folder, and keep the link. For the user's own settings and notes, which are often
  // links into a folder kept elsewhere. Off by default: a writer confined to a folder must not
  // be led out of it by a link.
  bool followSymlinks = false;
};

// Replaces path with data so that readers and crashes only ever see the old or the new content:
// a uniquely named temporary file in the same folder is created (O_EXCL), written, fsynced and
// renamed over path. On any failure the temporary file is removed and path is left as it was.
//
// - Modes are set with fchmod, so they are exact (the umask does not apply).
// - An existing target keeps its mode and, where we may, its owner and group.
// - A symbolic link at path is replaced by a regular file; the file it pointed to is unchanged
//   (rename works on names), unless options.followSymlinks asks for the link to be kept and
//   written through. Hard links to the old file keep the old content.
// - A folder at path is an error.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const WriteFileOptions& options = {});

// ---- temporary files of atomic writers ----
//
// A temporary file is named after the process that writes it (prefix, process id, "-", 16
// hexadecimal digits: a random number drawn once per process and counted on), and that process
// holds an exclusive advisory lock (flock) on it from just after creating it until it has renamed
// or removed it. So a temporary file that a killed writer left behind can be told from one still
// being written.

struct TempFile {
  int fd = -1;  // open for writing and holding the lock; the caller closes it
  std::string path;
};

// Creates a new file named pathPrefix + "<pid>-<random>" (exclusively, mode 0600) and locks it.
// A writer that closes fd before its rename, to see close's own error, keeps a dup of fd open
// until the rename is done, so that the lock lasts. Where the file system keeps no such locks
// the file is made all the same.
Result<TempFile> CreateTempFile(const std::string& pathPrefix);

// Removes the temporary files in dir (not in its sub-folders) that CreateTempFile made and whose
// writer is gone: the process id in the name belongs to no live process, and no one holds the
// file's lock (a live writer whose process id means something else here, in another process-id
// namespace, still does). Names of any other form, links and anything but regular files are left
// alone. Best effort: what cannot be examined stays. Returns how many files were removed.
size_t RemoveAbandonedTempFiles(const std::string& dir);

// Where the chain of symbolic links at path ends: path itself when it is no link, else each
// link's target in turn (a relative one taken from the link's folder) until a name that is not a
// link, whether it exists or not. Links among the folders of the path stay as they are. A chain
// of more than 40 links is an ELOOP error.
Result<std::string> FollowLinks(const std::string& path);

// The whole file.
Result<std::string> ReadFile(const std::string& path);

// Writes all of data to fd, going on after short writes and interruptions. Returns 0 or an errno
// value.
int WriteAll(int fd, std::string_view data);
// Reads fd to its end; with a limit, a longer content fails with a TooLarge error ("read <path>:
// file is larger than N bytes"). path only names the file in errors.
Result<std::string> ReadAll(int fd, const std::string& path,
                            std::optional<size_t> limit = std::nullopt);
// The whole file if it holds at most maxBytes; otherwise an error of kind TooLarge. The limit is
// checked on what is read, not on the size the file claims, so growing and special files are safe.
Result<std::string> ReadFileLimited(const std::string& path, size_t maxBytes);

// Opens path for reading only when it is a regular file (after symbolic links). The open does
// not wait (a FIFO without a writer would block it for ever) and takes no controlling terminal;
// a FIFO, a device, a socket or a directory is an Invalid error "read <path>: not a regular file
// (a named pipe)". The caller closes the descriptor, which is in blocking mode.
Result<int> OpenRegularFile(const std::string& path);
// As ReadFileLimited, for a file that OpenRegularFile accepts. For files that a user or a model
// names (configuration, secrets, artifacts), which must neither hang nor read without end.
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

// Plain create-or-truncate and write (not atomic). The mode applies to a new file, less the umask.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Whether anything (file, folder, ...) exists at path, following symbolic links.
bool FileExists(const std::string& path);
// Whether path is a folder, following symbolic links.
bool DirExists(const std::string& path);

// Creates path and any missing parents with mode (less the umask). An existing folder is fine;
// an existing non-folder on the way is an error.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

}  // namespace lumect::base
