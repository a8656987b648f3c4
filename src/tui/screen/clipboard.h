// Copying text out and opening links: the system clipboard with the terminal's OSC 52 sequence
// as the fallback, and the one gate every link passes before it reaches the system opener.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ui/program.h"

namespace lumect::platform {
class Clipboard;
class Opener;
}  // namespace lumect::platform

namespace lumect::tui {

class model;
struct screenState;

// ESC "]52;c;" + the text in Base64 + ESC "\".
std::string osc52Sequence(std::string_view text);
// Writes the sequence through writer; without one to /dev/tty, else to standard error when that
// is a terminal.
void writeOSC52To(std::string_view text, const std::function<void(std::string)>& writer);
// The text onto the clipboard (the system one when cb is null); when that fails, as OSC 52.
void copyToClipboard(platform::Clipboard* cb, const std::function<void(std::string)>& writer,
                     std::string_view text);

// What a link found in screen text may hand to the opener: an http or https URL as it is, a
// file URL, or the absolute path of an existing file the text names (resolved under workingDir,
// so "~/x", "file.go:12" and relative names open the right file). Empty when the text is none of
// these: links come from tool output and model answers, so "javascript:", "-o" and the like
// never reach a program.
std::string openTarget(std::string_view workingDir, std::string_view text);

// Background commands over the model's clipboard, opener and raw writer (all kept by pointer,
// so the command holds no reference to the model).
ui::Cmd copyCmd(const screenState& s, std::string text);
// Opens the link text through openTarget; no command when it is refused.
ui::Cmd openCmd(const screenState& s, std::string_view workingDir, std::string_view text,
                bool wait);

}  // namespace lumect::tui
