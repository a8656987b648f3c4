// `lumect update`: replaces the running terminal program with the newest release of the feed
// after proving the download's size and SHA-256 digest; inside the desktop bundle it updates the
// whole bundle from the combined archive. With check set it only reports.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/release.h"

namespace lumect::update {

struct UpdateOptions {
  std::string version;      // the running program's version
  std::string commandName;  // "lumect" or "lmdev": named in the hint to install
  bool check = false;
  // The running executable; empty: the system's record of it (/proc/self/exe).
  std::string executable;
};

// Everything goes to out; failures are returned.
base::Status runUpdate(const UpdateOptions& opts, std::ostream& out);
base::Status installRelease(const UpdateOptions& opts, const std::string& executable,
                            const Release& release, std::ostream& out);
base::Status installCombinedRelease(const UpdateOptions& opts, const std::string& bundle,
                                    std::ostream& out);

// Writes a download into a file and redraws one progress line on out at most every 200 ms (and
// at the end).
class terminalDownloadProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  terminalDownloadProgress(std::ostream& out, int fd, int64_t total, Clock clock = {});
  base::Status Write(std::string_view data);
  int64_t Written() const { return n_; }

 private:
  std::ostream& out_;
  int fd_;
  int64_t total_;
  int64_t n_ = 0;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace lumect::update
