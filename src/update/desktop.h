// Proving that a freshly extracted desktop program (the folder "Lumect" with the executables
// "Lumect" and "lumect-cli") is a genuine, complete and runnable build of this product, and
// swapping it in for the installed one with a backup that is put back when the swap fails. The
// order of an update: staging folder beside the installed folder, download, extraction,
// ValidateDesktop, InstallDesktop; nothing touches the installed folder before the validation has
// passed. CleanupDesktopUpdates removes what an installed update left at the next start.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::base {
class Context;
}

namespace lumect::update {

// Both executables must be ELF files for arch ("amd64", "arm64") carrying our build identity
// note. Changes nothing on disk.
base::Status ValidateDesktop(const base::Context& ctx, const std::string& app,
                             std::string_view arch);

// Moves installed to "previous.disabled" beside newApp, then newApp to installed.
base::Status InstallDesktop(const std::string& newApp, const std::string& installed);

// The staging folders of an update: ".lumect-update-<random>.noindex" beside the installed
// folder, holding the archive "download.tar.gz", the unpacked folder and, once installed, the
// replaced one as "previous.disabled".
inline constexpr std::string_view kStagingPrefix = ".lumect-update-";
inline constexpr std::string_view kStagingSuffix = ".noindex";
inline constexpr std::string_view kStagedArchive = "download.tar.gz";

// Makes a new, empty staging folder (mode 0700) in parent and returns its path.
base::Result<std::string> MakeStagingFolder(const std::string& parent);

// Removes, beside installed (a folder named "Lumect"), every staging folder that holds
// "previous.disabled" and otherwise only a regular "download.tar.gz": what an installed update
// leaves. A staged update that was never installed is kept.
void CleanupDesktopUpdates(const std::string& installed);

}  // namespace lumect::update
