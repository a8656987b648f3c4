// The history browser's plain helpers: the short relative date of a listed session and the
// browser's window.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/timefmt.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/theme/theme.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// "just now", "5m ago", "3h ago", "yesterday", "4d ago", or the month and day ("Mar 5") from a
// week on, as seen at the clock's present moment.
std::string formatRelativeDate(const base::Time& t, const base::Clock& clock);
// Sessions the browser lists at a screen height; each takes two lines, and one always fits.
int historyMaxVisible(int height);

// The cursor kept on a listed session and inside the window of a screen that high.
void clampHistoryCursor(historyBrowserState& h, int height);
// Lists the sessions again, archived ones when asked, the cursor on selectID when it is listed;
// a failed listing leaves its error as the status.
void reloadHistoryBrowser(historyBrowserState& h, int height, const std::string& selectID);
// A key press or release in the browser: the id of the session to resume when one was chosen
// (the browser then closes).
std::optional<std::string> handleHistoryKey(historyBrowserState& h, int height, const ui::Msg& key);
// The browser, full-screen.
std::string renderHistoryView(const historyBrowserState& h, int width, int height,
                              const theme::Theme& theme, const base::Clock& clock);

}  // namespace lumect::tui
