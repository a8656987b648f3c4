// The log of a full-screen mode: "lumect.log" in the log folder while the mode runs, since the
// screen is the interface's; the previous log again after. When the folder or the file cannot
// be made the log stays where it was.
#pragma once

#include <optional>

#include "base/log.h"
#include "config/paths.h"

namespace lumect::cli {

class ModeLog {
 public:
  ModeLog() {
    auto sink = base::OpenLogFile(config::LogDir() + "/lumect.log");
    if (!sink) return;
    previous_ = base::DefaultLogger();
    base::SetDefaultLogger(base::Logger(*sink));
  }
  ~ModeLog() {
    if (previous_) base::SetDefaultLogger(*previous_);
  }
  ModeLog(const ModeLog&) = delete;
  ModeLog& operator=(const ModeLog&) = delete;

 private:
  std::optional<base::Logger> previous_;
};

}  // namespace lumect::cli
