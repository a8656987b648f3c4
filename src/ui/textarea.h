// A multi-line text area: the text as lines of characters, a cursor (line and column in
// characters), soft wrapping by words at the width, a prompt before every row, vertical moves that
// keep a remembered column, clicks that place the cursor, and a replaceable key map. It draws no
// cursor of its own: CursorPosition tells where the terminal's cursor goes. There are no limits on
// the number of characters or lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/keybinding.h"
#include "ui/msg.h"
#include "ui/program.h"
#include "ui/renderer.h"
#include "ui/style.h"

namespace lumect::ui {

struct TextAreaKeyMap {
  Binding CharacterForward{{"right", "ctrl+f"}};
  Binding CharacterBackward{{"left", "ctrl+b"}};
  Binding WordForward{{"alt+right", "alt+f"}};
  Binding WordBackward{{"alt+left", "alt+b"}};
  Binding DeleteWordBackward{{"alt+backspace", "ctrl+w"}};
  Binding DeleteWordForward{{"alt+delete", "alt+d"}};
  Binding DeleteAfterCursor{{"ctrl+k"}};
  Binding DeleteBeforeCursor{{"ctrl+u"}};
  Binding InsertNewline{{"enter", "ctrl+m"}};
  Binding DeleteCharacterBackward{{"backspace", "ctrl+h"}};
  Binding DeleteCharacterForward{{"delete", "ctrl+d"}};
  Binding LineStart{{"home", "ctrl+a"}};
  Binding LineEnd{{"end", "ctrl+e"}};
  Binding LineNext{{"down", "ctrl+n"}};
  Binding LinePrevious{{"up", "ctrl+p"}};
  Binding PageUp{{"pgup"}};
  Binding PageDown{{"pgdown"}};
  Binding Paste{{"ctrl+v"}};
  Binding InputBegin{{"alt+<", "ctrl+home"}};
  Binding InputEnd{{"alt+>", "ctrl+end"}};
  Binding CapitalizeWordForward{{"alt+c"}};
  Binding LowercaseWordForward{{"alt+l"}};
  Binding UppercaseWordForward{{"alt+u"}};
  Binding TransposeCharacterBackward{{"ctrl+t"}};
};

// Where the cursor is within the wrapped rows of its line.
struct LineInfo {
  int Width = 0;         // characters in the cursor's row
  int CharWidth = 0;     // cells of the cursor's row
  int Height = 0;        // rows the line takes
  int StartColumn = 0;   // the line's column where the row starts
  int ColumnOffset = 0;  // the cursor's characters from the row's start
  int RowOffset = 0;     // the cursor's row within the line
  int CharOffset = 0;    // the cursor's cells from the row's start
};

class TextArea {
 public:
  TextArea();

  // ---- set-up
  TextAreaKeyMap KeyMap;
  Style TextStyle;
  Style PromptStyle;
  Style PlaceholderStyle;
  std::string Placeholder;
  CursorShape Shape = CursorShape::Block;
  bool Blink = true;
  // Reads the system clipboard for the Paste key, on a worker; its text arrives as a PasteMsg.
  // Without one the key does nothing.
  std::function<std::string()> ClipboardReader;

  // The same prompt before every row.
  void SetPrompt(std::string prompt);
  // A prompt per display row (counting wrapped rows), width cells wide.
  void SetPromptFunc(int width, std::function<std::string(int row)> fn);
  int PromptWidth() const;

  // Width of the whole area, prompt included; the text wraps at the rest.
  void SetWidth(int w);
  int Width() const { return width_; }
  // Rows shown; at most the maximum height when one is set.
  void SetHeight(int h);
  int Height() const { return height_; }
  // 0: no maximum.
  void SetMaxHeight(int h);

  void Focus() { focus_ = true; }
  void Blur() { focus_ = false; }
  bool Focused() const { return focus_; }

  // ---- text
  std::string Value() const;
  // Replaces the text; the cursor goes to its end.
  void SetValue(std::string_view text);
  void Reset();
  // Inserts at the cursor ("\n" starts a new line; tabs become four spaces, other control
  // characters are dropped).
  void InsertString(std::string_view text);
  void InsertRune(char32_t r);
  bool Empty() const { return lines_.size() == 1 && lines_[0].empty(); }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Characters, line breaks included.
  int Length() const;
  // The text of one line.
  std::string LineText(int row) const;

  // ---- cursor
  int Line() const { return row_; }
  int Column() const { return col_; }
  // Sets the column on the cursor's line (clamped) and forgets the remembered column.
  void SetCursorColumn(int col);
  // Moves the cursor to a line and column (both clamped) and forgets the remembered column.
  void SetCursor(int line, int col);
  void CursorStart();
  void CursorEnd();
  // One row down or up (wrapped rows count), keeping the remembered column.
  void CursorDown();
  void CursorUp();
  void MoveToBegin();
  void MoveToEnd();
  void ResetRememberedColumn() { remembered_.reset(); }
  LineInfo GetLineInfo() const;
  // Places the cursor at cell (x, y) of the view (prompt included); a click past the text goes to
  // the nearest character.
  void ClickAt(int x, int y);

  // ---- loop
  // Keys (while focused) and pastes; may return the clipboard command.
  Cmd Update(const Msg& msg);
  // height rows, each the prompt and the row's text padded to the width.
  std::string View() const;
  // The terminal cursor within View while focused; nothing when blurred.
  std::optional<Cursor> CursorPosition() const;

 private:
  struct Row {
    int line;
    int start;  // columns [start, end) of the line
    int end;
  };
  int textWidth() const;
  std::vector<std::pair<int, int>> wrap(int line) const;  // [start, end) per row
  std::vector<Row> rows() const;
  int cursorRow(const std::vector<Row>& rows) const;  // display row of the cursor
  int scrollFor(int cursor) const;
  void settle();  // keeps the cursor's row on screen
  void setColumnByCells(int line, int start, int end, int cells);
  void moveVertical(int delta);
  bool isSpaceAt(int line, int col) const;
  void wordForward();
  void wordBackward();
  void deleteWordBackward();
  void deleteWordForward();
  void transformWordForward(int mode);  // 0 lower, 1 upper, 2 capitalize
  std::string promptFor(int row) const;

  std::vector<std::u32string> lines_;
  int row_ = 0;
  int col_ = 0;
  std::optional<int> remembered_;  // cells from the row's start, for vertical moves
  int width_ = 40;
  int height_ = 6;
  int maxHeight_ = 0;
  int scroll_ = 0;
  bool focus_ = false;
  std::string prompt_;
  std::function<std::string(int)> promptFunc_;
  int promptFuncWidth_ = 0;
};

}  // namespace lumect::ui
