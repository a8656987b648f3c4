// Vim-style editing of the composer: INSERT (keys edit as usual), NORMAL (motions, counts and the
// operators d, c and y) and VISUAL (a character range from an anchor to the cursor). Offsets are
// characters into the whole text, line breaks counting one. Nothing is ever copied: "y" only
// moves the cursor, as there is no register to paste from.
#pragma once

#include <functional>
#include <string_view>

namespace lumect::ui {
class TextArea;
}

namespace lumect::tui {

struct vimState;

// Whether the layer took the key (its textual name, "esc", "x", "left"). A disabled layer takes
// nothing; INSERT takes only "esc"; NORMAL and VISUAL take every key.
bool handleVimKey(vimState& s, ui::TextArea& input, std::string_view key);
bool handleVimNormal(vimState& s, ui::TextArea& input, std::string_view key);
bool handleVimVisual(vimState& s, ui::TextArea& input, std::string_view key);

// Cursor and editing operations on the composer.
int cursorOffset(const ui::TextArea& input);
void setCursorOffset(ui::TextArea& input, int offset);
void moveCursorRight(ui::TextArea& input, int count);
void moveWordForward(ui::TextArea& input);
void moveWordBackward(ui::TextArea& input);
void moveWordEnd(ui::TextArea& input);
void deleteCharAtCursor(ui::TextArea& input);
void deleteLine(ui::TextArea& input);
void deleteToEndOfLine(ui::TextArea& input);
// Removes the anchor-to-cursor range, both ends included; the caller changes the mode.
void deleteVisualSelection(const vimState& s, ui::TextArea& input);
// Runs the motion and applies op ('d', 'c' or 'y') to the range it crossed, its end excluded.
void applyOperatorMotion(vimState& s, ui::TextArea& input, char op,
                         const std::function<void()>& motion);

}  // namespace lumect::tui
