// Moving files to the user's Trash, the freedesktop way: each item goes into
// $XDG_DATA_HOME/Trash/files (or ~/.local/share/Trash/files) beside an info file in
// Trash/info/<name>.trashinfo that records where it was and when it was deleted. Nothing is ever
// deleted permanently.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace lumect::desktop {

// The Trash folder of the user's home.
std::string TrashDir();

// The path as a trashinfo Path= value: every byte but unreserved ones and "/" percent-encoded.
std::string EncodeTrashPath(std::string_view path);

// Moves each absolute path (file or folder) into the Trash, in order, stopping at the first
// failure. An item on another file system than the Trash goes through `gio trash`, when the
// machine has it, which uses that file system's own Trash. The gio command is stopped at the
// limit, timed on the clock, or when ctx ends.
base::Status MoveToTrash(const base::Context& ctx, const std::vector<std::string>& paths,
                         base::Clock& clock, std::chrono::nanoseconds limit);

}  // namespace lumect::desktop
