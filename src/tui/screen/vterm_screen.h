// A virtual terminal for screen tests: feeds composed text (rows joined by "\n") to libvterm and
// reads back the cells a real terminal would show.
#pragma once

#include <vterm.h>

#include <string>
#include <string_view>

namespace lumect::tui::testing {

class cellScreen {
 public:
  cellScreen(int cols, int rows) : vt_(vterm_new(rows, cols)), cols_(cols) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~cellScreen() { vterm_free(vt_); }
  cellScreen(const cellScreen&) = delete;
  cellScreen& operator=(const cellScreen&) = delete;

  void feed(std::string_view text) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += "\r";
      crlf += c;
    }
    vterm_input_write(vt_, crlf.data(), crlf.size());
  }
  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return c;
  }
  // The row's characters with trailing blanks removed.
  std::string row(int r) const {
    std::string out;
    for (int col = 0; col < cols_; ++col) {
      VTermScreenCell c = cell(r, col);
      if (c.chars[0] == 0) {
        if (c.width == 0) continue;
        out += ' ';
        continue;
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0; ++k)
        appendUtf8(out, c.chars[k]);
      if (c.width == 2) ++col;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  // The 256-colour index of a cell's foreground or background; -1 for the default.
  int color(int r, int col, bool bg = false) const {
    VTermScreenCell c = cell(r, col);
    VTermColor v = bg ? c.bg : c.fg;
    if (bg ? VTERM_COLOR_IS_DEFAULT_BG(&v) : VTERM_COLOR_IS_DEFAULT_FG(&v)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&v)) return v.indexed.idx;
    return 1000 + ((v.rgb.red << 16) | (v.rgb.green << 8) | v.rgb.blue);
  }
  // A true colour given as "#RRGGBB", in the form color() reports it.
  static int rgb(unsigned hex) { return static_cast<int>(1000 + hex); }

 private:
  static void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  VTerm* vt_;
  VTermScreen* screen_;
  int cols_;
};

}  // namespace lumect::tui::testing
