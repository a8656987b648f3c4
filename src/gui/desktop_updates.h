// The desktop program's self-update: a start-up check when the page has loaded, a manual check
// from the Updates view or the menu that goes straight on to download, verify, unpack and
// validate the new program in a staging folder beside the installed one, and quit-and-install,
// which swaps the staged folder in and quits. Progress and phase changes reach the page as
// "update:status".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace lumect::gui {

struct DesktopUpdateStatus {
  std::string Phase;
  std::string Current;
  std::string Latest;
  std::string Message;
  int64_t Received = 0;
  int64_t Total = 0;
  double BytesPerSecond = 0;
  int64_t SecondsRemaining = 0;
};
void to_json(base::Json& j, const DesktopUpdateStatus& s);

inline constexpr std::string_view kUpdateChecking = "Checking for updates…";
inline constexpr std::string_view kUpdateAvailable =
    "An update is available. Open Updates to download it.";
inline constexpr std::string_view kUpdateCurrent =
    "No newer compatible Linux app release is available. Terminal-only releases are skipped.";
inline constexpr std::string_view kUpdateDownloading = "Downloading and verifying the Linux app…";
inline constexpr std::string_view kUpdateReady =
    "Update downloaded. Quit and install, then reopen Lumect to use the new version. Active "
    "conversations will stop when you quit.";
inline constexpr std::string_view kRunInstalled = "Run the installed Lumect to update.";
inline constexpr std::string_view kCannotStage =
    "Cannot write beside the app. Move Lumect to a writable folder such as ~/.local/opt: ";
inline constexpr std::string_view kNoArchive = "Release has no compatible app archive.";
inline constexpr std::string_view kNothingReady = "no downloaded update is ready";

// Progress is pushed at most this often while the archive is written.
inline constexpr std::chrono::milliseconds kUpdateProgressEvery{150};

// The state of the self-update; every field is guarded by mu.
struct desktopUpdates {
  desktopUpdates() { std::tie(root, rootCancel) = base::WithCancel(base::Context::Background()); }

  std::once_flag startup;
  bool startupRunning = false;
  std::mutex mu;
  DesktopUpdateStatus status;
  base::CancelFunc cancel;
  std::string staged;
  std::string current;

  // The running executable with links resolved; tests replace it.
  std::function<base::Result<std::string>()> executable;
  // Every check's context derives from root, which the shutdown cancels.
  base::Context root;
  base::CancelFunc rootCancel;
};

// The writer the download goes into: the archive file, and a report at most every 150 ms (the
// first write always reports).
class updateProgress {
 public:
  using Report = std::function<void(int64_t written)>;
  updateProgress(int fd, Report report) : file_(fd), report_(std::move(report)) {}
  base::Status Write(std::string_view data);

 private:
  int file_;
  int64_t n_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool reported_ = false;
  Report report_;
};

}  // namespace lumect::gui
