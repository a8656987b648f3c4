// Proving that a freshly extracted desktop bundle is a genuine, complete and runnable bundle of
// this product, and swapping it in for the installed one with a backup that is put back when the
// swap fails. The order of a bundle update: staging folder beside the installed bundle, download,
// extraction, ValidateDesktop, InstallDesktop; nothing touches the installed bundle before the
// validation has passed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::base {
class Context;
}
namespace lumect::platform {
class BundleInspector;
}

namespace lumect::update {

// The bundle identifier the desktop build gives its application.
inline constexpr std::string_view kDesktopBundleID = "dev.lumect.desktop";

// Changes nothing on disk.
base::Status ValidateDesktop(const base::Context& ctx, const std::string& app,
                             std::string_view arch, platform::BundleInspector& inspector);
base::Status ValidateDesktop(const base::Context& ctx, const std::string& app,
                             std::string_view arch);

// Moves installed to "previous.disabled" beside newApp, then newApp to installed.
base::Status InstallDesktop(const std::string& newApp, const std::string& installed);

}  // namespace lumect::update
