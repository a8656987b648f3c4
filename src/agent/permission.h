// Permission modes and the read-only validation of shell commands. Everything here is a pure
// function of its arguments and fixed tables; tool dispatch calls it before a call is approved,
// started in the background or run, and the approval scopes use the command splitter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace lumect::agent {

// Stored as an integer in the session; any value other than 1 and 2 behaves as standard.
enum class PermissionMode : int { Standard = 0, ReadOnly = 1, FullAuto = 2 };

// "standard", "read-only" or "full-auto" ("standard" for unknown values).
std::string String(PermissionMode mode);

// False only in read-only mode for a tool outside the read-only tool set.
bool IsToolAllowed(PermissionMode mode, std::string_view toolName);

struct CommandVerdict {
  std::string Reason;  // empty when nothing was found
  bool Blocked = false;

  bool operator==(const CommandVerdict&) const = default;
};

// Finds why a shell command may not run. Only read-only mode ever blocks; outside it a reason may
// still be reported for a dangerous pattern (and, in standard mode, a system path).
CommandVerdict ValidateCommand(std::string_view command, PermissionMode mode);

// Whether every simple command of the text is read-only.
bool isCommandSafe(std::string_view command);
// Whether one simple command (already trimmed) is read-only.
bool isSegmentSafe(std::string_view segment);
// The simple commands of a command line, split at unquoted "|", "||", ";", "&", "&&" and line
// breaks. Quotes and backslashes are kept in the pieces; empty pieces between separators are kept.
std::vector<std::string> splitPipeline(std::string_view command);
// The first blank- or tab-separated word of the trimmed text.
std::string firstWord(std::string_view text);
// The second word, empty when there is none.
std::string secondWord(std::string_view text);
// "warning: command targets system path <path>" when the command looks like a write and names a
// system folder, else empty.
std::string checkSystemPaths(std::string_view command);

// The refusal the model receives for a call in this mode, or empty when the call may go on:
// a tool outside the read-only set, or a shell command that validation blocks.
std::string PermissionRefusal(PermissionMode mode, std::string_view toolName,
                              const tools::Args& args);

}  // namespace lumect::agent
