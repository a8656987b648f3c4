// The subcommands that manage stored data without starting an agent: `history` (list, delete,
// rename, archive, unarchive), `export` and `purge`.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/lumect/command.h"
#include "cmd/lumect/root_command.h"

namespace lumect::cli {

CommandSpec historyCmd();
CommandSpec exportCmd();
CommandSpec purgeCmd();

// Every saved session, newest first, as "id\tsummary"; none when the list cannot be read.
std::vector<std::string> sessionCandidates();
// The session argument of `export`: the saved sessions while no argument has been given.
std::vector<std::string> completeSessionIDs(const ParsedCommand& cmd, std::string_view toComplete);

// One line from in holding exactly one word; nullopt at end of input, for an empty line or for
// more than one word.
std::optional<std::string> readOneWord(std::FILE* in);

}  // namespace lumect::cli
