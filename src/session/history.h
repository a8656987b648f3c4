// The listing of saved sessions for the command line: which sessions a listing keeps by their
// archive mark, and the table it prints.
#pragma once

#include <string>
#include <vector>

#include "session/session.h"

namespace lumect::session {

enum class ArchiveFilter { Active, All, Archived };

// The sessions the filter keeps, in their order.
std::vector<Session> FilterByArchive(const std::vector<Session>& sessions, ArchiveFilter filter);

// The header and one line per session: ID, update time (in the zone stored with it), provider,
// model (its first ten bytes), state and the display name.
std::string FormatHistoryTable(const std::vector<Session>& sessions);

// "ID\tsummary" per session, in their order, for shell completion: the summary cut to 47 bytes
// and "..." when longer than 50, and kept on one line.
std::vector<std::string> CompletionCandidates(const std::vector<Session>& sessions);

}  // namespace lumect::session
