// Permission modes and the decisions they make about a tool call. Tool dispatch asks before a
// call is approved, started in the background or run; the shell commands themselves are judged
// by the command check.
#pragma once

#include <string>
#include <string_view>

#include "tools/environment.h"
#include "tools/tool.h"

namespace lumect::agent {

// Stored as an integer in the session; any value other than 1 and 2 behaves as standard.
enum class PermissionMode : int { Standard = 0, ReadOnly = 1, FullAuto = 2 };

// "standard", "read-only" or "full-auto" ("standard" for unknown values).
std::string String(PermissionMode mode);

// False only in read-only mode for a tool outside the read-only tool set.
bool IsToolAllowed(PermissionMode mode, std::string_view toolName);

// The refusal the model receives for a call in this mode, or empty when the call may go on:
// a tool outside the read-only set, or a shell call that validation blocks. A "rerun" is judged
// by the command it names in env's history (null: no history, so it is refused), and in
// read-only mode a "session_id" is refused: a shell session could have been prepared by
// commands that were never validated.
std::string PermissionRefusal(PermissionMode mode, std::string_view toolName,
                              const tools::Args& args, const tools::Environment* env);

}  // namespace lumect::agent
