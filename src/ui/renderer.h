// The view a model draws, and the renderer that brings the terminal from one view to the next.
//
// A view is the screen text plus the terminal modes that frame wants. The renderer writes only
// the lines that changed since the last frame, cuts every line to the terminal width (keeping its
// escape sequences, never wrapping), keeps the last height lines of a taller frame, clears what a
// shorter frame left behind, and switches the modes that differ from the last frame's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumect::ui {

enum class MouseMode : uint8_t {
  Off,
  CellMotion,  // presses, releases and drags
  AllMotion,   // also plain movement
};

enum class CursorShape : uint8_t { Block, Underline, Bar };

// The terminal's own cursor, in cells from the top left of the frame.
struct Cursor {
  int x = 0;
  int y = 0;
  CursorShape shape = CursorShape::Block;
  bool blink = true;
};

// Flags of the progressive keyboard protocol (pushed while a view asks for them, popped after).
enum KeyboardFlags : uint8_t {
  KeyboardDisambiguate = 1,
  KeyboardEventTypes = 2,  // press, repeat and release
  KeyboardAlternateKeys = 4,
  KeyboardAllKeys = 8,  // every key as an escape code, modifier keys too
  KeyboardText = 16,    // the text a key types
};

struct View {
  std::string content;           // lines separated by "\n"
  std::optional<Cursor> cursor;  // absent: the cursor is hidden
  bool altScreen = false;
  MouseMode mouse = MouseMode::Off;  // reported in SGR coordinates
  bool reportFocus = false;
  uint8_t keyboard = 0;  // KeyboardFlags
  bool bracketedPaste = true;
};

class Renderer {
 public:
  // A width or height of 0 means unknown: lines are then not cut, or not limited in number.
  Renderer(int width = 0, int height = 0) : width_(width), height_(height) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  // The next frame repaints the whole screen at the new size.
  void Resize(int width, int height);
  // The bytes that bring the terminal from the last frame to this one (empty when nothing changed).
  std::string Render(const View& view);
  // Turns every mode of the last frame off, shows the cursor, leaves the alternate screen (or moves
  // below a frame on the main screen); the next Render starts afresh, modes included.
  std::string Suspend();
  // The next Render repaints every line (the screen was disturbed).
  void Invalidate() { repaint_ = true; }

 private:
  void moveTo(std::string& out, int row);
  std::string setModes(const View& view);

  int width_;
  int height_;
  // The last frame: its lines as given and as drawn, and where the cursor is (row in the frame).
  std::vector<std::string> given_;
  int rows_ = 0;    // rows the frame occupies on screen
  int curRow_ = 0;  // the cursor's row within the frame
  bool repaint_ = false;
  bool clear_ = false;  // clear the screen before the next frame (resize)
  // Modes in force.
  bool alt_ = false;
  MouseMode mouse_ = MouseMode::Off;
  bool focus_ = false;
  uint8_t keyboard_ = 0;
  bool paste_ = false;
  bool cursorVisible_ = true;                    // the terminal starts with a visible cursor
  std::optional<std::pair<int, int>> cursorAt_;  // where the visible cursor was put
  std::optional<std::pair<CursorShape, bool>> shape_;
};

}  // namespace lumect::ui
