// What an "always allow" answer to an approval request covers. A scope key names a set of calls
// (one exact call, shell commands by program word in a folder, a tool's calls on given paths, or
// every call of a tool); the session keeps the granted keys and skips the question for a call
// whose every scope key was granted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "base/json.h"
#include "tools/tool.h"

namespace lumect::agent {

// The scopes offered with a request for this call; empty when none fits. dir is the
// environment's working folder now. Paths are resolved through symbolic links as far as they
// exist; unreadable paths never fail.
std::vector<ApprovalScope> ApprovalScopes(std::string_view tool, const tools::Args& args,
                                          std::string_view dir);

// The scopes of one call, built when first asked for and then kept. The skip check, the request
// and the grant of an "always allow" answer all use the same list, so the user is granted what
// the request showed even when a path resolves differently or the folder changed by the time of
// the answer. args must outlive the object; null args have no scopes.
class CallScopes {
 public:
  CallScopes(std::string_view tool, const tools::Args* args, std::string dir)
      : tool_(tool), args_(args), dir_(std::move(dir)) {}

  bool HasArgs() const { return args_ != nullptr; }
  const std::vector<ApprovalScope>& Get();

 private:
  std::string tool_;
  const tools::Args* args_;
  std::string dir_;
  std::optional<std::vector<ApprovalScope>> scopes_;
};

// Scope-key helpers, shared with the code that withdraws the grants of a replaced tool.
std::string ExactScopeKey(std::string_view tool, const tools::Args& args, std::string_view dir);
std::string ShellScopeKey(std::string_view dir, std::string_view word);
std::string FileScopeKey(std::string_view tool, std::string_view path);
std::string ToolScopeKey(std::string_view tool);
// Whether a granted key belongs to the tool of that name (its tool-wide, exact or file keys).
bool ScopeKeyBelongsToTool(std::string_view key, std::string_view tool);
// The path as a scope sees it: joined to dir when relative, cleaned, and resolved through
// symbolic links along its longest existing leading part.
std::string ResolveScopePath(std::string_view path, std::string_view dir);

}  // namespace lumect::agent
