/*
 * Clamps the cursor, then shifts the offset to keep it in view.
 */
#include "tui/pickers/list_window.h"

#include <algorithm>

namespace lumect::tui {

void clampListWindow(int& cursor, int& offset, int count, int window) {
  if (count <= 0) {
    cursor = 0;
    offset = 0;
    return;
  }
  cursor = std::clamp(cursor, 0, count - 1);
  if (window >= count) {
    offset = 0;
    return;
  }
  if (cursor < offset) offset = cursor;
  // Cursor 5 with window 3 moves offset 0 to 3, showing rows 3 to 5.
  if (cursor >= offset + window) offset = cursor - window + 1;
  offset = std::max(0, std::min(offset, count - window));
}

}  // namespace lumect::tui
