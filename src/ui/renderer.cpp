/*
 * Turns successive views into escape sequences, returned as strings; nothing is written to the
 * terminal here. Render settles the screen and a pending clear first, then the modes, the changed
 * lines and the cursor, relying on members that mirror the terminal's state. The caller must
 * therefore write the returned strings whole and in order. Rows are counted from the frame's top,
 * so a main-screen frame can start on any row.
 */
#include "ui/renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "ui/text.h"

namespace lumect::ui {
namespace {

// The views point into s, which must outlive them. A final newline yields one more empty line:
// "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  if (s.empty()) return lines;  // an empty view takes no rows
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a CR would erase the line
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Blinking shapes have the odd codes and steady ones follow: a steady bar is 5 + 1 = 6.
int shapeCode(CursorShape shape, bool blink) {
  const int base = shape == CursorShape::Block ? 1 : shape == CursorShape::Underline ? 3 : 5;
  return blink ? base : base + 1;
}

constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1003l\x1b[?1006l";

}  // namespace

void Renderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  // The terminal may have rewrapped its lines, so comparing with the last frame no longer tells
  // what is on screen.
  clear_ = true;
}

// Leaves the cursor in column 0 of the row. With rows_ 2 and curRow_ 0, row 3 goes down one, then
// adds two rows by newline, because cursor-down cannot scroll.
void Renderer::moveTo(std::string& out, int row) {
  if (rows_ == 0) {
    out += '\r';  // the frame starts on the cursor's row
    rows_ = 1;
    curRow_ = 0;
  }
  if (row < rows_) {
    const int d = row - curRow_;
    if (d < 0) fmt::format_to(std::back_inserter(out), "\x1b[{}A", -d);
    if (d > 0) fmt::format_to(std::back_inserter(out), "\x1b[{}B", d);
    out += '\r';
  } else {
    moveTo(out, rows_ - 1);
    for (; rows_ <= row; ++rows_) out += "\r\n";  // new rows, scrolling at the bottom
  }
  curRow_ = row;
}

std::string Renderer::setModes(const View& v) {
  std::string out;
  if (v.mouse != mouse_) {
    if (mouse_ != MouseMode::Off) out += kMouseOff;
    if (v.mouse == MouseMode::CellMotion) out += "\x1b[?1002h\x1b[?1006h";
    if (v.mouse == MouseMode::AllMotion) out += "\x1b[?1003h\x1b[?1006h";
    mouse_ = v.mouse;
  }
  if (v.reportFocus != focus_) {
    out += v.reportFocus ? "\x1b[?1004h" : "\x1b[?1004l";
    focus_ = v.reportFocus;
  }
  if (v.bracketedPaste != paste_) {
    out += v.bracketedPaste ? "\x1b[?2004h" : "\x1b[?2004l";
    paste_ = v.bracketedPaste;
  }
  if (v.keyboard != keyboard_) {
    // Popping before pushing keeps at most one entry of ours on the terminal's stack.
    if (keyboard_ != 0) out += "\x1b[<u";
    if (v.keyboard != 0) fmt::format_to(std::back_inserter(out), "\x1b[>{}u", v.keyboard);
    keyboard_ = v.keyboard;
  }
  return out;
}

std::string Renderer::Render(const View& v) {
  std::string out;
  // With given_ empty every line counts as changed. Modes and cursor visibility stay, since a
  // clear does not alter them.
  const auto fresh = [&] {
    given_.clear();
    rows_ = 0;
    curRow_ = 0;
    repaint_ = false;
    clear_ = false;
    cursorAt_.reset();
  };
  if (v.altScreen != alt_) {
    if (v.altScreen) {
      if (rows_ > 0) {
        moveTo(out, rows_ - 1);  // a main-screen frame stays above where the next one will start
        out += "\r\n";
      }
      out += "\x1b[?1049h\x1b[H\x1b[2J";
    } else {
      out += "\x1b[?1049l";
    }
    alt_ = v.altScreen;
    fresh();
  }
  if (clear_) {
    if (alt_) {
      out += "\x1b[H\x1b[2J";
    } else {
      // Erasing from the frame's top down spares the output above it.
      if (rows_ > 0) moveTo(out, 0);
      out += "\r\x1b[J";
    }
    fresh();
  }
  out += setModes(v);

  std::vector<std::string_view> lines = splitLines(v.content);
  int dropped = 0;
  // Eight lines at height 6 drop two, and the cursor's row below shifts by the same two.
  if (height_ > 0 && static_cast<int>(lines.size()) > height_) {
    dropped = static_cast<int>(lines.size()) - height_;
    lines.erase(lines.begin(), lines.begin() + dropped);
  }
  const int n = static_cast<int>(lines.size());
  const int old = static_cast<int>(given_.size());

  bool drawing = false;
  const auto startDrawing = [&] {
    if (drawing) return;
    drawing = true;
    if (cursorVisible_) {
      out += "\x1b[?25l";
      cursorVisible_ = false;
    }
    // Drawing moves the cursor, so it must be placed again even if the view's position is
    // unchanged.
    cursorAt_.reset();
  };
  for (int i = 0; i < n; ++i) {
    if (!repaint_ && i < old && given_[i] == lines[i]) continue;
    startDrawing();
    moveTo(out, i);
    std::string_view line = lines[i];
    std::string cut;
    int w = 0;
    if (width_ > 0) {
      w = ui::Width(line);
      if (w > width_) {
        cut = Cut(line, 0, width_);
        line = cut;
        // Measured again because a wide character across the edge is left out: at width 20 the cut
        // may fill only 19 cells, and the last still needs erasing.
        w = ui::Width(line);
      }
    }
    out += line;
    // Resetting the style keeps it out of the erase and the following lines.
    if (line.find('\x1b') != std::string_view::npos) out += "\x1b[0m";
    // At the right margin the cursor sits on the last cell, which an erase would blank.
    if (width_ == 0 || w < width_) out += "\x1b[K";
  }
  // Going from four rows to two erases from row 2 down and leaves curRow_ at 2, just below the
  // frame; the next moveTo counts from there.
  if (n < rows_) {
    startDrawing();
    moveTo(out, n == 0 ? 0 : n);
    out += "\x1b[J";
    rows_ = n;
  }
  given_.assign(lines.begin(), lines.end());
  repaint_ = false;

  if (v.cursor) {
    const int cy = std::clamp(v.cursor->y - dropped, 0, std::max(n - 1, 0));
    const int cx = std::max(0, width_ > 0 ? std::min(v.cursor->x, width_ - 1) : v.cursor->x);
    if (!cursorAt_ || *cursorAt_ != std::pair{cx, cy}) {
      moveTo(out, cy);
      // A count of 0 would still move one cell, so column 0 relies on moveTo's carriage return.
      if (cx > 0) fmt::format_to(std::back_inserter(out), "\x1b[{}C", cx);
      cursorAt_ = std::pair{cx, cy};
    }
    const std::pair shape{v.cursor->shape, v.cursor->blink};
    if (shape_ != shape) {
      fmt::format_to(std::back_inserter(out), "\x1b[{} q", shapeCode(shape.first, shape.second));
      shape_ = shape;
    }
    if (!cursorVisible_) {
      out += "\x1b[?25h";
      cursorVisible_ = true;
    }
  } else if (cursorVisible_) {
    out += "\x1b[?25l";
    cursorVisible_ = false;
    cursorAt_.reset();
  }
  return out;
}

std::string Renderer::Suspend() {
  std::string out;
  // Popped before leaving the alternate screen, as terminals keep a separate keyboard stack for
  // each screen.
  if (keyboard_ != 0) out += "\x1b[<u";
  if (mouse_ != MouseMode::Off) out += kMouseOff;
  if (focus_) out += "\x1b[?1004l";
  if (paste_) out += "\x1b[?2004l";
  if (shape_) out += "\x1b[0 q";
  if (!cursorVisible_) out += "\x1b[?25h";
  if (alt_) {
    out += "\x1b[?1049l";
  } else if (rows_ > 0) {
    moveTo(out, rows_ - 1);
    out += "\r\n";
  }
  // Back to the initial state except for the size, so the next Render sends modes and lines in
  // full.
  keyboard_ = 0;
  mouse_ = MouseMode::Off;
  focus_ = false;
  paste_ = false;
  shape_.reset();
  cursorVisible_ = true;
  alt_ = false;
  given_.clear();
  rows_ = 0;
  curRow_ = 0;
  repaint_ = false;
  clear_ = false;
  cursorAt_.reset();
  return out;
}

}  // namespace lumect::ui
