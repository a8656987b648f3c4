/*
 * Makes the terminal program of an installed folder available as a user command. Install checks
 * where it was started from, verifies the bundled program, replaces or creates the link, and
 * finishes with ensurePath, which extends the shell profiles through appendBlock. The steps can be
 * repeated: a correct link and a profile containing the marker are left alone. Checks come before
 * changes, so a refused command stays where it was.
 */
#include "desktopcli/desktopcli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "desktopcli/build_identity.h"

namespace lumect::desktopcli {
namespace {

namespace fs = std::filesystem;

base::Status errnoStatus(std::string_view op, const std::string& path) {
  return base::Fail(base::Error::FromErrno(errno, op, path));
}

// Whether path names something; an examination error other than absence is returned.
base::Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::Error::FromErrno(errno, "lstat", path));
}

// A missing profile counts as empty and is created with mode 0600; any other read error returns
// before the file is touched. Searching for the marker alone means a block the user has edited is
// not appended again.
base::Status appendBlock(const std::string& profile) {
  std::string content;
  if (auto read = base::ReadFile(profile)) {
    content = std::move(*read);
  } else if (!base::Is(read.error(), base::ErrorKind::NotFound)) {
    return base::Fail(std::move(read.error()));
  }
  if (content.find(kPathMarker) != std::string::npos) return base::Ok();
  int fd = ::open(profile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoStatus("open", profile);
  if (const int err = base::WriteAll(fd, kPathBlock); err != 0) {
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "write", profile));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return errnoStatus("close", profile);
  return base::Ok();
}

}  // namespace

// Works on the path text without resolving links: "/opt/Lumect/lumect-cli" gives "/opt/Lumect",
// while a link named "lumect" gives an empty string.
std::string Bundle(const std::string& executable) {
  fs::path exe(executable);
  fs::path app = exe.parent_path();
  if (exe.filename() != "lumect-cli" || app.filename() != "Lumect") return {};
  struct stat st {};
  if (::stat((app / "Lumect").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return app.string();
}

base::Status Install(const std::string& executable, const std::string& home,
                     const std::string& systemOpt) {
  fs::path exe(executable);
  if (exe.filename() != "Lumect") return base::Ok();
  const fs::path app = exe.parent_path();
  if (app != fs::path(systemOpt) / "Lumect" && app != fs::path(home) / ".local/opt/Lumect") {
    return base::Ok();
  }
  const std::string cli = (app / "lumect-cli").string();
  struct stat st {};
  if (::stat(cli.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return base::Failf("bundled command-line executable unavailable");
  }
  const fs::path bin = fs::path(home) / ".local/bin";
  LUMECT_TRY(base::MkdirAll(bin.string(), 0755));
  const std::string link = (bin / "lumect").string();
  const std::string backup = link + ".before-app";

  std::error_code ec;
  // Without this early return, a second start would take the link for an older copy and move it to
  // the backup. The profiles are still checked.
  if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == cli && !ec) {
    return ensurePath(home);
  }
  // Because exists uses lstat, a dangling link counts as present; symlink would fail on it.
  LUMECT_TRY_ASSIGN(bool present, exists(link));
  bool backedUp = false;
  if (present) {
    // Only an older copy of the terminal program is ours to replace; a dangling link reads as
    // nothing of ours.
    auto id = ReadElfIdentity(link);
    if (!id || id->mainPackage != kTerminalMainPackage) {
      return base::Failf("not replacing unrelated command {}; install the bundled CLI manually",
                         link);
    }
    // Since rename silently overwrites its target, an existing backup must stop the replacement
    // here.
    auto backupThere = exists(backup);
    if (!backupThere || *backupThere) return base::Failf("CLI backup already exists at {}", backup);
    if (std::rename(link.c_str(), backup.c_str()) != 0) return errnoStatus("rename", link);
    backedUp = true;
  }
  int rc = 0;
  do {
    rc = ::symlink(cli.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The error is captured before the rollback because rename may change errno. After a
    // successful rollback the old command is back and the link error is returned; if the rollback
    // fails too, the message names the backup path.
    base::Error linkErr = base::Error::FromErrno(errno, "symlink", link);
    if (backedUp && std::rename(backup.c_str(), link.c_str()) != 0) {
      return base::Fail(base::Wrap(
          base::Error::FromErrno(errno, "rename", backup),
          fmt::format("link failed: {}; restore previous CLI from {}", linkErr.Text(), backup)));
    }
    return base::Fail(std::move(linkErr));
  }
  return ensurePath(home);
}

base::Status ensurePath(const std::string& home) {
  const char* shellEnv = std::getenv("SHELL");
  std::string shell = fs::path(shellEnv != nullptr ? shellEnv : "").filename().string();
  std::vector<std::string> profiles;
  if (shell == "bash") {
    // A bash login shell reads only the first of .bash_profile, .bash_login and .profile, so the
    // block goes into the one in use. Creating .bash_profile instead would hide an existing
    // .profile.
    std::string chosen = ".profile";
    for (const char* name : {".bash_profile", ".bash_login"}) {
      struct stat st {};
      if (::stat((fs::path(home) / name).c_str(), &st) == 0) {
        chosen = name;
        break;
      }
    }
    profiles.push_back(chosen);
  } else {
    profiles = {".zprofile", ".zshrc"};
  }
  for (const auto& name : profiles) LUMECT_TRY(appendBlock((fs::path(home) / name).string()));
  return base::Ok();
}

}  // namespace lumect::desktopcli
