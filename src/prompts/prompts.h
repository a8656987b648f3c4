// The system prompt of an agent session, the project instruction files and the compaction
// instructions they may hold, and the two mode addenda that the full-screen interface puts in
// front of each prompt while plan mode or explore mode is on.
//
// The prompt is built anew on every call from fixed texts (embedded from text/*.md at build
// time) and a few facts gathered then: the working folder, the platform, the shell, the date, the
// git state, the project's instruction files and its saved memories. Nothing here fails: a file
// or command that cannot be read simply leaves its piece out.
#pragma once

#include <string>
#include <string_view>

namespace lumect::tools {
class Registry;
}

namespace lumect::prompts {

// The prompt for the folder, with the web guidance only when the registry offers a web tool.
// The registry may be null.
std::string DefaultSystemForRegistry(const std::string& workingDir,
                                     const tools::Registry* registry);
// True when a registry is given and its published tools include "web_search" or "web_fetch".
bool registryHasWeb(const tools::Registry* registry);
// The prompt for the folder; without web, every line that speaks of web tools is left out.
std::string DefaultSystemWithOptions(const std::string& workingDir, bool includeWeb);

// The instruction files of the nearest folder, from workingDir upwards, that holds any: the
// CLAUDE.md of its ".claude" subfolder (else the one beside it), then its AGENTS.md, joined by a
// blank line. Files further up are not merged in. Empty when no folder up to the root holds one.
std::string LoadClaudeMD(const std::string& workingDir);
// The body of the first "## Compact Instructions" section: the lines up to the next "# " or
// "## " heading, trimmed. Empty when there is no such section.
std::string ParseCompactInstructions(std::string_view text);

// Put in front of the user's prompt (addendum, blank line, prompt) while the mode is on.
std::string PlanModeAddendum();
std::string ExploreModeAddendum(bool includeWeb);

namespace internal {
// Removes the five whole lines that name web tools, wherever they occur.
std::string withoutWebStaticInstructions(std::string_view prompt);
// "linux", "darwin" or "unknown": the platform this program was built for and runs on.
std::string detectPlatform();
// The last path element of $SHELL, or "unknown" when it is unset or empty.
std::string detectShell();
// The local date as YYYY-MM-DD.
std::string currentDate();
}  // namespace internal

}  // namespace lumect::prompts
