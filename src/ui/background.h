// Whether the terminal's background is dark, asked before a program runs.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ui/style.h"

namespace lumect::ui {

// The colour in a reply to a colour query ("\x1b]11;rgb:RRRR/GGGG/BBBB" ended by BEL or ST;
// 1 to 4 hex digits per channel, "rgba:" too).
std::optional<Rgb> ParseColorReply(std::string_view seq);
// Dark when the colour's relative luminance is below one half.
bool IsDark(Rgb c);
// The background from COLORFGBG ("fg;bg" or "fg;default;bg"): dark for 0-6 and 8, light for 7
// and 9-15; nothing when unset or unreadable.
std::optional<bool> DarkFromColorFgBg(std::string_view value);

struct BackgroundQuery {
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
  std::chrono::milliseconds timeout{200};
};

// Asks the terminal for its background colour (OSC 11, followed by a device-attributes query
// that every terminal answers, so one that does not report colours is not waited for) and waits
// at most the time-out. Nothing when the terminal does not answer or is not a terminal. Bytes
// read that are not part of the replies (keys typed meanwhile) are appended to unread.
std::optional<Rgb> QueryBackgroundColor(const BackgroundQuery& query,
                                        std::string* unread = nullptr);

// The query's answer; else COLORFGBG; else dark.
bool HasDarkBackground(const BackgroundQuery& query = {}, std::string* unread = nullptr);

}  // namespace lumect::ui
