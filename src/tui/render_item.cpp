/*
 * Decides when an item that is still streaming can go without a redraw.
 */
#include "tui/render_item.h"

#include "tui/model.h"

namespace lumect::tui {

std::string renderTranscriptItem(model& m, int index) {
  (void)m;
  (void)index;
  return "";
}

bool streamingSkipMidLine(bool done, bool sameWidth, int cachedLen, int currentLen,
                          std::string_view text, WallTime lastRender, WallTime now) {
  // Growth from 10 to 14 in mid-line, drawn 200 ms ago, is skipped; a trailing newline or 500 ms
  // since the last drawing ends the skipping.
  return !done && sameWidth && cachedLen > 0 && cachedLen < currentLen && !text.empty() &&
         text.back() != '\n' && lastRender != WallTime{} &&
         now - lastRender < std::chrono::milliseconds(500);
}

}  // namespace lumect::tui
