// Writing the prompt in the user's own editor: the composer text goes to a private temporary
// file, the editor runs on it with the terminal handed over, and the file comes back as the new
// composer text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// The words of a command line: blanks separate words, single quotes keep everything, double
// quotes keep all but \" and \\, and a backslash outside quotes escapes a blank, a quote or a
// backslash. An open quote at the end is the error "unterminated quote".
base::Result<std::vector<std::string>> splitCommandLine(std::string_view line);

// The editor's argument list from the values of VISUAL and EDITOR (nullopt: unset): the first
// that is not blank, else "vi".
base::Result<std::vector<std::string>> editorCommand(const std::optional<std::string>& visual,
                                                     const std::optional<std::string>& editor);
// The same from our environment.
base::Result<std::vector<std::string>> editorCommand();

void handleExternalEditorFinished(model& m, const externalEditorFinishedMsg& msg);

}  // namespace lumect::tui
