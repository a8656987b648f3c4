/*
 * Stages, checks, swaps in and tidies up after a new copy of the desktop folder. The unpacked app
 * is judged by file mode, ELF machine and build identity; the swap is two renames, with the
 * replaced app kept beside the new one's old place. The functions share no state in memory: the
 * names of the staging folder and of the backup inside it connect them, and the cleanup reads that
 * backup as the sign that a swap took place.
 */
#include "update/desktop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/context.h"
#include "base/random.h"
#include "desktopcli/build_identity.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;

bool isExecutableFile(const std::string& path) {
  // stat follows symbolic links, so a link to an executable regular file passes; one execute bit
  // out of 0111 is enough.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename " + from, to));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> MakeStagingFolder(const std::string& parent) {
  // A random name that already exists is drawn again; any other failure is final.
  for (int attempt = 0;; ++attempt) {
    std::string staging = (fs::path(parent) / fmt::format("{}{}{}", kStagingPrefix,
                                                          base::RandomHex(8), kStagingSuffix))
                              .string();
    if (::mkdir(staging.c_str(), 0700) == 0) return staging;
    // Attempts run from 0 to 100, so after 101 taken names EEXIST is final too.
    if (errno != EEXIST || attempt == 100) {
      return base::Fail(base::Error::FromErrno(errno, "mkdir", staging));
    }
  }
}

base::Status ValidateDesktop(const base::Context& ctx, const std::string& app,
                             std::string_view arch) {
  (void)ctx;  // reading two headers needs no deadline
  fs::path root(app);
  std::string cli = (root / "lumect-cli").string();
  std::string desktopExe = (root / "Lumect").string();
  if (!isExecutableFile(cli)) {
    return base::Failf("app is missing its bundled command-line executable");
  }
  const uint16_t machine = desktopcli::ElfMachine(arch);
  struct Check {
    const std::string& path;
    std::string_view package;
    std::string_view refusal;
  };
  // The desktop executable comes first, so its refusal is the one reported when both files are
  // wrong.
  const Check checks[] = {
      {desktopExe, desktopcli::kDesktopMainPackage, "app does not support this machine"},
      {cli, desktopcli::kTerminalMainPackage, "bundled TUI does not support this machine"},
  };
  for (const auto& c : checks) {
    auto id = desktopcli::ReadElfIdentity(c.path);
    if (!id) return base::Fail(base::Wrap(std::move(id.error()), std::string(c.refusal)));
    // Without the test for 0, a file whose own machine field is 0 would match an arch that has no
    // machine number.
    if (machine == 0 || id->machine != machine) {
      return base::Fail(
          base::Wrap(base::Error(fmt::format("not built for {}", arch)), std::string(c.refusal)));
    }
    if (id->mainPackage != c.package) {
      return base::Failf("unexpected app identity: {}", fs::path(c.path).filename().string());
    }
  }
  return base::Ok();
}

base::Status InstallDesktop(const std::string& newApp, const std::string& installed) {
  std::string backup = (fs::path(newApp).parent_path() / "previous.disabled").string();
  struct stat st {};
  // Only ENOENT lets the swap go on. A dangling link or an unreadable folder stops it here, while
  // both apps are still in place.
  if (::lstat(backup.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Failf("update backup already exists");
  }
  if (auto moved = renamePath(installed, backup); !moved) {
    return base::Fail(base::Wrap(std::move(moved.error()), "move old app"));
  }
  auto placed = renamePath(newApp, installed);
  if (placed) return base::Ok();
  // Between the two renames nothing exists at installed. If the way back fails as well, the error
  // carries both causes and the path of the backup.
  if (auto restored = renamePath(backup, installed); !restored) {
    return base::Fail(base::Wrap(
        std::move(restored.error()),
        fmt::format("install failed: {}; restore app from {}", placed.error().Text(), backup)));
  }
  return base::Fail(base::Wrap(std::move(placed.error()), "install failed; previous app restored"));
}

void CleanupDesktopUpdates(const std::string& installed) {
  std::error_code ec;
  fs::path app(installed);
  if (app.filename() != "Lumect" || !fs::is_directory(app, ec)) return;
  fs::directory_iterator it(app.parent_path(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix)) continue;
    // is_directory follows links, so a link named like a staging folder has to be excluded
    // separately.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    bool previous = false;
    bool onlyLeftovers = true;
    fs::directory_iterator inner(entry.path(), ec);
    if (ec) continue;
    for (const auto& e : inner) {
      std::string n = e.path().filename().string();
      // An unpacked "Lumect" folder that was never swapped in lands in the else branch and so
      // keeps its staging folder.
      if (n == "previous.disabled" && e.is_directory(ec) && !e.is_symlink(ec)) {
        previous = true;
      } else if (n != kStagedArchive || e.is_symlink(ec)) {
        onlyLeftovers = false;
      }
    }
    if (previous && onlyLeftovers) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace lumect::update
