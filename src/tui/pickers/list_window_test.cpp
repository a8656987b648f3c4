#include "tui/pickers/list_window.h"

#include <gtest/gtest.h>

namespace lumect::tui {
namespace {

TEST(ListWindowTest, KeepsCursorInListAndWindowInList) {
  struct Case {
    int cursor, offset, count, window;
    int wantCursor, wantOffset;
  };
  const Case cases[] = {
      {3, 2, 0, 5, 0, 0},    // empty list
      {-1, 0, 4, 10, 0, 0},  // cursor above the list; the window holds it all
      {9, 0, 4, 2, 3, 2},    // cursor past the end: last row, window ends there
      {5, 0, 10, 3, 5, 3},   // cursor below the window: window follows down
      {1, 4, 10, 3, 1, 1},   // cursor above the window: window follows up
      {9, 9, 10, 3, 9, 7},   // the window never starts past the list's last full page
      {7, 6, 10, 3, 7, 6},   // inside the window: nothing moves
  };
  for (const Case& c : cases) {
    int cursor = c.cursor, offset = c.offset;
    clampListWindow(cursor, offset, c.count, c.window);
    EXPECT_EQ(cursor, c.wantCursor) << c.cursor << "/" << c.offset << " in " << c.count;
    EXPECT_EQ(offset, c.wantOffset) << c.cursor << "/" << c.offset << " in " << c.count;
  }
}

}  // namespace
}  // namespace lumect::tui
