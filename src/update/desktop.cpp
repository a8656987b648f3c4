#include "update/desktop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/context.h"
#include "base/strings.h"
#include "platform/bundle_inspector.h"
#include "update/release.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;

bool isExecutableFile(const std::string& path) {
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

base::Status ValidateDesktop(const base::Context& ctx, const std::string& app,
                             std::string_view arch, platform::BundleInspector& inspector) {
  fs::path root(app);
  std::string cli = (root / "Contents/MacOS/lumect-cli").string();
  std::string desktopExe = (root / "Contents/MacOS/Lumect").string();
  std::string plist = (root / "Contents/Info.plist").string();
  if (!isExecutableFile(cli)) {
    return base::Failf("app is missing its bundled command-line executable");
  }
  if (auto st = inspector.VerifySignature(ctx, app); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "app signature verification failed"));
  }
  const std::pair<std::string, std::string> identity[] = {
      {"CFBundleIdentifier", std::string(kDesktopBundleID)},
      {"CFBundleExecutable", "Lumect"},
  };
  for (const auto& [key, want] : identity) {
    auto got = inspector.PlistValue(ctx, plist, key);
    if (!got || base::TrimSpace(*got) != want) {
      return base::Failf("unexpected app identity: {}", key);
    }
  }
  auto minimum = inspector.PlistValue(ctx, plist, "LSMinimumSystemVersion");
  if (!minimum) return base::Failf("app does not declare a minimum macOS version");
  std::string declared(base::TrimSpace(*minimum));
  auto running = inspector.SystemVersion(ctx);
  if (!running || compareSemver(declared, base::TrimSpace(*running)) > 0) {
    return base::Failf("app requires macOS {} or newer", declared);
  }
  std::string sliceArch = arch == "amd64" ? "x86_64" : std::string(arch);
  if (auto st = inspector.VerifyArch(ctx, desktopExe, sliceArch); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "app does not support this Mac"));
  }
  if (auto st = inspector.VerifyArch(ctx, cli, sliceArch); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "bundled TUI does not support this Mac"));
  }
  return base::Ok();
}

base::Status ValidateDesktop(const base::Context& ctx, const std::string& app,
                             std::string_view arch) {
  return ValidateDesktop(ctx, app, arch, platform::SystemBundleInspector());
}

base::Status InstallDesktop(const std::string& newApp, const std::string& installed) {
  std::string backup = (fs::path(newApp).parent_path() / "previous.disabled").string();
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Failf("update backup already exists");
  }
  if (auto moved = renamePath(installed, backup); !moved) {
    return base::Fail(base::Wrap(std::move(moved.error()), "move old app"));
  }
  auto placed = renamePath(newApp, installed);
  if (placed) return base::Ok();
  if (auto restored = renamePath(backup, installed); !restored) {
    return base::Fail(base::Wrap(
        std::move(restored.error()),
        fmt::format("install failed: {}; restore app from {}", placed.error().Text(), backup)));
  }
  return base::Fail(base::Wrap(std::move(placed.error()), "install failed; previous app restored"));
}

}  // namespace lumect::update
