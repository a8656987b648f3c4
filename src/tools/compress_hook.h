// The seam through which the output compression engine reaches the shell tool. The program
// installs the engine's filter here when it assembles an agent (app/compression.h). Until then
// every command line is "not taken" and the shell's output stays raw.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace lumect::tools {

struct FilteredOutput {
  std::string text;
  bool taken = false;  // a compressor handled the command
};

class OutputFilter {
 public:
  virtual ~OutputFilter() = default;
  // The compressed output of a command that exited with exitCode, or taken == false when no
  // compressor fits it. Reports no failure.
  virtual FilteredOutput FilterOutput(std::string_view commandLine, std::string_view stdOut,
                                      std::string_view stdErr, int exitCode) const;
  // The text with the engine's own footers shortened and its warnings dropped, trimmed.
  virtual std::string ScrubOutput(std::string_view text) const;
};

// The installed filter; a default one (nothing taken) when none was installed.
std::shared_ptr<const OutputFilter> CurrentOutputFilter();
// Installs a filter (nullptr restores the default) and returns the one it replaced.
std::shared_ptr<const OutputFilter> SetOutputFilter(std::shared_ptr<const OutputFilter> filter);

// Shorthands through the installed filter.
FilteredOutput FilterOutput(std::string_view commandLine, std::string_view stdOut,
                            std::string_view stdErr, int exitCode);
std::string ScrubOutput(std::string_view text);

}  // namespace lumect::tools
