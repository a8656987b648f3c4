// The read-only validation of shell commands: splitting a command line into its simple commands
// and judging whether each one only reads. Everything here is a pure function of its arguments
// and fixed tables; the approval scopes use the splitter too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/permissions/permission.h"

namespace lumect::agent {

struct CommandVerdict {
  std::string Reason;  // empty when nothing was found
  bool Blocked = false;

  bool operator==(const CommandVerdict&) const = default;
};

// Finds why a shell command may not run. Only read-only mode ever blocks; outside it a reason may
// still be reported for a dangerous pattern (and, in standard mode, a system path).
CommandVerdict ValidateCommand(std::string_view command, PermissionMode mode);

// Compiles the checker's patterns (once per process; a later call, or a validation meanwhile,
// waits for that one). The assembly calls it on a thread of its own at start, so that neither the
// start of a run nor its first validation waits for the compiling.
void PrepareCommandChecks();

// Whether every simple command of the text is read-only. Shell syntax the reader cannot prove
// inert (substitutions, arithmetic, here-documents, translated strings, grouping, expansions that
// evaluate or assign) makes a command not read-only.
bool isCommandSafe(std::string_view command);
// Whether one simple command (already trimmed) is read-only.
bool isSegmentSafe(std::string_view segment);
// The simple commands of a command line as bash reads them, split at unquoted "|", "||", "|&",
// ";", "&", "&&" and line breaks ("2>&1" and "&>" redirect, they do not split). Comments are
// dropped and backslash-newline pairs joined; quotes and other backslashes are kept in the pieces;
// empty pieces between separators are kept.
std::vector<std::string> splitPipeline(std::string_view command);
// The first blank- or tab-separated word of the trimmed text.
std::string firstWord(std::string_view text);
// The second word, empty when there is none.
std::string secondWord(std::string_view text);
// "warning: command targets system path <path>" when the command looks like a write and names a
// system folder, else empty.
std::string checkSystemPaths(std::string_view command);

}  // namespace lumect::agent
