/*
 * Moves files and folders into the user's home Trash by renaming them, with a small info file for
 * each. MoveToTrash takes its paths in order and hands each to moveOne, which claims a name,
 * records the origin and renames the item. When the rename reports another file system, gioTrash
 * runs the gio command instead. The claim on a name is the exclusively created info file, so the
 * Trash folder itself is the only state shared between calls.
 */
#include "desktop/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace lumect::desktop {
namespace {

// Local time with no zone offset; the 19 characters and the terminator fit in the buffer.
std::string deletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// Lets a rename refused across file systems come back as a value, so the caller can fall back to
// gio instead of failing.
struct Moved {
  bool crossDevice = false;
};

// One item into the home Trash under a free name: the info file is created first, exclusively,
// so that two deletions never pick the same name.
base::Result<Moved> moveOne(const std::string& path, const std::string& trash) {
  const std::string files = trash + "/files";
  const std::string info = trash + "/info";
  for (const auto& dir : {files, info}) {
    if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(std::move(st.error()));
  }
  const std::string name = base::Base(path);
  for (int n = 1;; ++n) {
    // When report.txt is taken, report.txt.2 is tried, then report.txt.3.
    const std::string candidate = n == 1 ? name : fmt::format("{}.{}", name, n);
    const std::string infoPath = info + "/" + candidate + ".trashinfo";
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::Error::FromErrno(errno, "open", infoPath));
    }
    const std::string target = files + "/" + candidate;
    struct stat st {};
    // An item can sit in files without an info file, and rename could silently replace it, so the
    // claim is dropped and the next number tried. lstat also counts a dangling symlink as taken.
    if (::lstat(target.c_str(), &st) == 0) {
      ::close(fd);
      ::unlink(infoPath.c_str());
      continue;
    }
    const std::string text =
        "[Trash Info]\nPath=" + EncodeTrashPath(path) + "\nDeletionDate=" + deletionDate() + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved at once, because close and unlink may change errno.
    const int writeErr = errno;
    ::close(fd);
    if (!written) {
      ::unlink(infoPath.c_str());
      return base::Fail(base::Error::FromErrno(writeErr, "write", infoPath));
    }
    // Renaming last means the item arrives with its info already written.
    if (::rename(path.c_str(), target.c_str()) != 0) {
      const int e = errno;
      ::unlink(infoPath.c_str());
      if (e == EXDEV) return Moved{.crossDevice = true};
      return base::Fail(base::Error::FromErrno(e, "rename", path));
    }
    return Moved{};
  }
}

base::Status gioTrash(const base::Context& ctx, const std::string& path, base::Clock& clock,
                      std::chrono::nanoseconds limit) {
  auto gio = base::LookPath("gio");
  if (!gio) return base::Failf("{} is on another file system than the Trash", path);
  auto [runCtx, cancel] = base::WithCancel(ctx);
  auto timer = clock.NewTimer(limit, cancel);
  base::Command cmd;
  // The path is absolute, so gio cannot read it as an option.
  cmd.argv = {*gio, "trash", path};
  auto out = base::CombinedOutput(runCtx, std::move(cmd));
  timer->Stop();
  cancel();
  if (!out) return base::Fail(std::move(out.error()));
  if (auto st = out->Check(); !st) {
    std::string text(base::TrimSpace(out->stdOut));
    return base::Fail(text.empty() ? st.error() : base::Wrap(st.error(), "gio trash: " + text));
  }
  return base::Ok();
}

}  // namespace

std::string TrashDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME is passed over for HOME.
  if (data && *data && base::IsAbs(data)) return std::string(data) + "/Trash";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/Trash";
}

std::string EncodeTrashPath(std::string_view path) {
  // For example, "/tmp/a b" becomes "/tmp/a%20b"; a newline becomes %0A and so cannot start
  // another line in the info file.
  return base::PercentEncode(path, "-_.~/");
}

base::Status MoveToTrash(const base::Context& ctx, const std::vector<std::string>& paths,
                         base::Clock& clock, std::chrono::nanoseconds limit) {
  const std::string trash = TrashDir();
  for (const auto& path : paths) {
    // Items moved before a cancellation or a failure stay in the Trash.
    if (auto err = ctx.Err()) return base::Fail(std::move(*err));
    auto moved = moveOne(path, trash);
    if (!moved) return base::Fail(std::move(moved.error()));
    if (moved->crossDevice) {
      if (auto st = gioTrash(ctx, path, clock, limit); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace lumect::desktop
