// Shared by the git queries and the worktree operations; not for other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::git::internal {

enum class Capture { Stdout, Combined };

struct RunResult {
  std::string output;              // standard output, or both streams for Capture::Combined
  std::optional<base::Error> err;  // start failure or a non-zero exit ("exit status 128")
};

RunResult RunGit(const std::string& folder, std::vector<std::string> args, Capture capture);
std::string TrimSpace(std::string_view s);

}  // namespace lumect::git::internal
