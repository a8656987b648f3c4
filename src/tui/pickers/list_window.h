// The window of rows a full-screen list shows: the cursor kept on a row of the list and inside
// the window, the window kept inside the list.
#pragma once

namespace lumect::tui {

// An empty list puts both at 0; a window as tall as the list or taller starts at its top.
void clampListWindow(int& cursor, int& offset, int count, int window);

}  // namespace lumect::tui
