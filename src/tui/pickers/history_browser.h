// The history browser's plain helpers: the short relative date of a listed session and the
// browser's window.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/timefmt.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// "just now", "5m ago", "3h ago", "yesterday", "4d ago", or the month and day ("Mar 5") from a
// week on, as seen at the clock's present moment.
std::string formatRelativeDate(const base::Time& t, const base::Clock& clock);
// Sessions the browser lists at a screen height; each takes two lines, and one always fits.
int historyMaxVisible(int height);

// The four full-screen overlays; key is a key press or a key release.
ui::Cmd handleHistoryKey(model& m, const ui::Msg& key);
// The browser, full-screen.
std::string renderHistoryView(const model& m);

}  // namespace lumect::tui
