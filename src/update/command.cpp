/*
 * Replaces the installed program with the newest release. runUpdate resolves the executable's real
 * path, asks the feed for a newer release, and then either reports it or passes it to
 * installRelease, which sends a program inside a desktop bundle on to installCombinedRelease. Both
 * installers stream the download through terminalDownloadProgress into a file near the target and
 * touch the target last. Destructors clean up temporary files on each return, so the early error
 * returns need no cleanup of their own.
 */
#include "update/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "base/context.h"
#include "base/file.h"
#include "base/random.h"
#include "desktopcli/desktopcli.h"
#include "update/desktop.h"
#include "update/download.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One deadline shared by the feed query, download, extraction and validation of a combined update.
// InstallDesktop takes no context, so the deadline does not reach the swap itself.
constexpr auto kCombinedTimeout = 15min;
// 1024 * 1024, so 2097152 bytes show as 2.0 MB.
constexpr double kMB = 1048576.0;

// Flushes each time because the progress line ends without a newline and could otherwise sit in
// the buffer.
void print(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
}

// Removes a path when the command ends, unless told to keep it.
struct RemoveOnExit {
  // Empty means there is nothing to remove; callers clear it to give up the cleanup.
  std::string path;
  bool dir = false;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    if (dir)
      fs::remove_all(path, ec);
    else
      ::unlink(path.c_str());
  }
};

// The result has its symbolic links resolved. The later rename then replaces the program itself
// and not a link to it, and the bundle check sees the folder the program really lives in.
base::Result<std::string> executablePath(const UpdateOptions& opts) {
  std::string path = opts.executable;
  if (path.empty()) {
    std::error_code ec;
    path = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      return base::Fail(base::Wrap(base::Error::FromErrno(ec.value(), "readlink", "/proc/self/exe"),
                                   "could not determine executable path"));
    }
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    return base::Fail(base::Wrap(base::Error::FromErrno(ec.value(), "realpath", path),
                                 "could not resolve executable path"));
  }
  return resolved.string();
}

// Creates a new file with a random name and returns its open descriptor and path. The caller must
// close the one and remove the other.
base::Result<std::pair<int, std::string>> createInDir(const std::string& dir,
                                                      std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = (fs::path(dir) / (std::string(prefix) + base::RandomHex(8))).string();
    // O_EXCL refuses a name that already exists, links included, so nothing is overwritten. Mode
    // 0600 keeps the file private until installRelease makes it executable.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair(fd, path);
    // A name collision is retried, up to 101 tries in all; other errors, such as a folder without
    // write permission, end the loop at once.
    if (errno != EEXIST || attempt == 100) {
      return base::Fail(base::Error::FromErrno(errno, "open", path));
    }
  }
}

// A close can report a write error that the system had put off, so its result counts as part of
// the download.
base::Status closeFd(int fd, const std::string& path) {
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path));
  return base::Ok();
}

}  // namespace

// The descriptor stays the caller's to close. A total of zero or less means the size is unknown,
// and no progress line is drawn.
terminalDownloadProgress::terminalDownloadProgress(std::ostream& out, int fd, int64_t total,
                                                   Clock clock)
    : out_(out), fd_(fd), total_(total), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  started_ = clock_();
}

base::Status terminalDownloadProgress::Write(std::string_view data) {
  std::optional<base::Error> failed;
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop drops what was taken and goes on with
    // the rest.
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      // Kept until after the redraw, so the line still counts the bytes written before the
      // failure.
      failed = base::Error::FromErrno(errno, "write", "update download");
      break;
    }
    n_ += w;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  if (total_ > 0) {
    auto now = clock_();
    // Draws on the first write, then once more than 200 ms have passed since the last drawing, and
    // whenever the total is reached, however recent that was.
    if (!last_ || now - *last_ > 200ms || n_ >= total_) {
      last_ = now;
      double elapsed = std::chrono::duration<double>(now - started_).count();
      // The first write may come in the same instant as the start: no rate yet.
      double rate = elapsed > 0 ? static_cast<double>(n_) / elapsed : 0;
      // With 1.5 of 2.0 MB after one second, the rate is 1.5 MB/s and 0.5 / 1.5 gives 0.33, shown
      // as ~0s.
      double remaining = rate > 0 ? static_cast<double>(total_ - n_) / rate : 0;
      print(out_, fmt::format("\r{:.0f}% · {:.1f} / {:.1f} MB · {:.1f} MB/s · ~{:.0f}s remaining",
                              100.0 * static_cast<double>(n_) / static_cast<double>(total_),
                              static_cast<double>(n_) / kMB, static_cast<double>(total_) / kMB,
                              rate / kMB, remaining));
    }
  }
  if (failed) return base::Fail(std::move(*failed));
  return base::Ok();
}

base::Status runUpdate(const UpdateOptions& opts, std::ostream& out) {
  auto path = executablePath(opts);
  if (!path) return base::Fail(std::move(path.error()));
  print(out, fmt::format("Current version: {}\n", opts.version));
  print(out, fmt::format("Binary path:     {}\n", *path));

  auto ctx = base::Context::Background();
  // An empty bundle path means a plain terminal install; otherwise the desktop release decides
  // whether there is something newer.
  std::string bundle = desktopcli::Bundle(*path);
  auto found = bundle.empty() ? CheckTerminal(ctx, opts.version)
                              : checkPublicRelease(ctx, opts.version, kArch, true);
  // The result has two layers: the outer one holds a failed lookup, the inner one is empty when
  // there is no newer release.
  if (!found) return base::Fail(base::Wrap(std::move(found.error()), "checking for updates"));
  if (!*found) {
    print(out, "Already up to date.\n");
    return base::Ok();
  }
  const Release& release = **found;
  print(out, fmt::format("Latest release:  {}\n", release.TagName));
  if (opts.check) {
    // Names other than lmdev fall back to lumect, so a program called lumect-cli is told to run
    // `lumect update`.
    std::string name = opts.commandName == "lmdev" ? "lmdev" : "lumect";
    print(out, fmt::format("\nUpdate available: {} → {}\n", opts.version, release.TagName));
    print(out, fmt::format("Run `{} update` to install.\n", name));
    return base::Ok();
  }
  return installRelease(opts, *path, release, out);
}

base::Status installRelease(const UpdateOptions& opts, const std::string& executable,
                            const Release& release, std::ostream& out) {
  if (std::string bundle = desktopcli::Bundle(executable); !bundle.empty()) {
    // The release is not passed on: the combined path looks it up again under its own deadline.
    return installCombinedRelease(opts, bundle, out);
  }
  const Asset* asset = FindAsset(release.Assets, kOS, kArch, release.TagName);
  if (asset == nullptr) return base::Failf("no release asset found for {}/{}", kOS, kArch);
  print(out, fmt::format("\nDownloading {}...\n", asset->Name));

  // In the executable's folder, so that the final rename stays on one volume.
  std::string dir = fs::path(executable).parent_path().string();
  auto tmp = createInDir(dir, ".lumect-update-");
  if (!tmp) return base::Fail(base::Wrap(std::move(tmp.error()), "creating temp file"));
  RemoveOnExit download{tmp->second};
  terminalDownloadProgress progress(out, tmp->first, asset->Size);
  auto got = DownloadAsset(*asset, [&](std::string_view data) { return progress.Write(data); });
  // Closed whether or not the download worked, and before ExtractBinary opens the file by name. If
  // both fail, the download's error is the one returned.
  auto closed = closeFd(tmp->first, tmp->second);
  if (got && !closed) got = base::Fail(std::move(closed.error()));
  if (!got) return base::Fail(base::Wrap(std::move(got.error()), "downloading update"));
  // Ends the progress line, which is drawn only when the size is known.
  if (asset->Size > 0) print(out, "\n");

  auto extracted = ExtractBinary(tmp->second, asset->Name);
  if (!extracted) return base::Fail(base::Wrap(std::move(extracted.error()), "extracting binary"));
  RemoveOnExit extractedFile;
  // Extraction may yield a second file. The archive is then deleted at once and the cleanup duty
  // moves to the new file; if the path is unchanged, the first guard still covers it.
  if (*extracted != tmp->second) {
    ::unlink(tmp->second.c_str());
    download.path.clear();
    extractedFile.path = *extracted;
  }
  if (::chmod(extracted->c_str(), 0755) != 0) {
    return base::Fail(
        base::Wrap(base::Error::FromErrno(errno, "chmod", *extracted), "setting permissions"));
  }
  // Renaming within one folder swaps the name in a single step, so a reader finds either the old
  // program or the new one. The running process keeps its old file open; writing into that file in
  // place would fail while it executes.
  if (std::rename(extracted->c_str(), executable.c_str()) != 0) {
    return base::Fail(
        base::Error(fmt::format("replacing binary: {} (you may need to run with sudo)",
                                base::Error::FromErrno(errno, "rename", executable).Text())));
  }
  // The temporary name now belongs to the installed program's past, so both guards are released.
  download.path.clear();
  extractedFile.path.clear();
  print(out, fmt::format("Updated to {} successfully.\n", release.TagName));
  return base::Ok();
}

base::Status installCombinedRelease(const UpdateOptions& opts, const std::string& bundle,
                                    std::ostream& out) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCombinedTimeout);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  auto found = checkPublicRelease(ctx, opts.version, kArch, true);
  if (!found) return base::Fail(std::move(found.error()));
  if (!*found) {
    print(out, "App and bundled TUI are up to date.\n");
    return base::Ok();
  }
  const Release& release = **found;
  const Asset* asset = FindDesktopAsset(release.Assets, release.TagName, kArch);
  if (asset == nullptr) return base::Failf("release has no combined Linux app archive");

  // Made beside the bundle, in its parent folder, so that folder must be writable.
  LUMECT_TRY_ASSIGN(std::string staging,
                    MakeStagingFolder(fs::path(bundle).parent_path().string()));
  struct RemoveStaging {
    std::string dir;
    ~RemoveStaging() {
      std::error_code ec;
      // The old bundle, once moved aside, stays for the user to restore.
      if (fs::exists(fs::symlink_status(fs::path(dir) / "previous.disabled", ec))) return;
      fs::remove_all(dir, ec);
    }
  } removeStaging{staging};

  std::string zip = (fs::path(staging) / kStagedArchive).string();
  // A fixed name is enough here because the staging folder belongs to this run.
  int fd = ::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", zip));
  print(out, fmt::format("Downloading app and TUI: {}\n", asset->Name));
  terminalDownloadProgress progress(out, fd, asset->Size);
  auto got =
      DownloadDesktop(ctx, *asset, [&](std::string_view data) { return progress.Write(data); });
  auto closed = closeFd(fd, zip);
  if (!got) return got;
  if (!closed) return closed;

  auto app = ExtractDesktop(ctx, zip, staging);
  if (!app) return base::Fail(std::move(app.error()));
  // Validation comes before the installed bundle is touched: an archive with the wrong identity
  // ends here and the staging folder is removed.
  LUMECT_TRY(ValidateDesktop(ctx, *app, kArch));
  LUMECT_TRY(InstallDesktop(*app, bundle));
  print(out, fmt::format("\nApp and TUI updated to {}. Restart any running Lumect app or TUI to "
                         "load the new version.\n",
                         release.TagName));
  return base::Ok();
}

}  // namespace lumect::update
