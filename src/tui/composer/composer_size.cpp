/*
 * Computes how tall the composer must be for its text, and swaps long pastes for short
 * placeholders and back. autoResizeInput() takes an estimate of the wrapped rows, caps it by the
 * room the window leaves, sets the input's height and then has the viewport recalculated. The
 * pastedTexts map links the paste functions: insertPastePlaceholder() adds an entry but does not
 * resize, expandComposerPaste() uses up an entry and resizes, and expandPastePlaceholders() only
 * reads the map it is given.
 */
#include "tui/composer/composer_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/composer/composer_size.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

// The queued-prompt panel indents each line by four cells and wraps no narrower than 20.
constexpr int kQueueIndent = 4;
constexpr int kQueueMinWrap = 20;

// Only these two separate words; other white space counts as part of a word.
bool composerBlank(char32_t r) {
  return r == U' ' || r == U'\t';
}

int composerTextWidth(const composerState& c) {
  const int w = c.input.Width() - c.input.PromptWidth();
  return w > 0 ? w : 1;
}

}  // namespace

// Each pass takes a run of blanks and the word after it and places them together. For "ab cd ef"
// at width 6, "ab" ends at 2, " cd" reaches 5 and fits, and " ef" would reach 8, so "ef" opens row
// 2.
int countWrappedLines(std::string_view line, int width) {
  if (line.empty()) return 1;
  std::vector<char32_t> runes;
  std::vector<size_t> offsets;  // byte offset of each character, and the end
  for (size_t i = 0; i < line.size();) {
    const auto r = base::DecodeRune(line.substr(i));
    runes.push_back(r.rune);
    offsets.push_back(i);
    // Steps at least one byte, so the loop ends even if a decode reports size 0.
    i += static_cast<size_t>(std::max(1, r.size));
  }
  // This extra entry keeps offsets[i] valid when a word runs to the end of the line.
  offsets.push_back(line.size());

  int rows = 1;
  int col = 0;
  bool firstWord = true;
  for (size_t i = 0; i < runes.size();) {
    const size_t spaceStart = i;
    while (i < runes.size() && composerBlank(runes[i])) ++i;
    const int n = static_cast<int>(i - spaceStart);
    const size_t wordStart = i;
    while (i < runes.size() && !composerBlank(runes[i])) ++i;
    const int w = ui::Width(line.substr(offsets[wordStart], offsets[i] - offsets[wordStart]));
    if (w == 0 && n >= 1) {
      // Trailing white space wraps one cell at a time.
      for (int k = 0; k < n; ++k) {
        // The blank that would reach the width opens a new row at column 0. Four blanks at width 3
        // leave col at 1, 2, 0, 1, which makes 2 rows.
        if (col + 1 >= width) {
          ++rows;
          col = 0;
        } else {
          ++col;
        }
      }
    } else if (firstWord && n == 0) {
      col = w;  // the first word never wraps
      firstWord = false;
    } else {
      firstWord = false;
      // Strictly less, so a row never fills its last cell: 5 + 1 + 5 breaks at width 11 and fits
      // at 12.
      if (col + n + w < width) {
        col += n + w;
      } else {
        ++rows;
        col = w;  // the white space before the break is dropped
      }
    }
  }
  return rows;
}

// Wraps character by character, unlike countWrappedLines(), and counts the heading too: "a\nb\nc"
// takes 4 rows. An empty prompt has no panel and takes none.
int queuedPromptLineCount(std::string_view prompt, int width) {
  if (prompt.empty()) return 0;
  // Width 80 wraps at 76; width 22 would leave 18 and is raised to 20.
  const int wrap = std::max(width - kQueueIndent, kQueueMinWrap);
  int rows = 1;  // the panel's heading
  for (std::string_view line : base::SplitLines(prompt)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) {
      ++rows;
      continue;
    }
    int lineRows = 1, col = 0;
    while (!line.empty()) {
      const auto r = base::DecodeRune(line);
      line.remove_prefix(static_cast<size_t>(std::max(1, r.size)));
      const int c = ui::RuneWidth(r.rune);
      // A row may be filled exactly here: at wrap 20, 20 narrow characters take one row and 21
      // take two.
      if (col + c <= wrap) {
        col += c;
      } else {
        ++lineRows;
        col = c;
      }
    }
    rows += lineRows;
  }
  return rows;
}

int composerRowsNeeded(const composerState& c, std::string_view text) {
  const int width = composerTextWidth(c);
  int rows = 0;
  for (std::string_view line : base::SplitLines(text)) rows += countWrappedLines(line, width);
  return std::max(rows, 1);
}

// With height 40 and a queued "a\nb\nc", 40 - 9 - 4 leaves 27 rows.
int maxInputHeight(const composerState& c, int width, int height) {
  int reserved = kRowsOutsideComposer;
  if (!c.queuedPrompt.empty()) reserved += queuedPromptLineCount(c.queuedPrompt, width);
  return std::max(height - reserved, 1);
}

void fitComposerHeight(composerState& c, int width, int height) {
  ui::TextArea& input = c.input;
  const std::string text = input.Value();
  if (text.empty()) {
    input.SetHeight(1);
    return;
  }
  // Read before SetHeight(), since the cursor walk below is needed only when the height really
  // changes.
  const int previous = input.Height();
  const int next = std::min(composerRowsNeeded(c, text), maxInputHeight(c, width, height));
  input.SetHeight(next);
  if (next > 1 && next != previous) {
    // Walk the cursor back from the end so the rows shown end at the text's last row, as they
    // would while typing, with the cursor where it was.
    const int line = input.Line();
    const int col = input.Column();
    input.MoveToBegin();
    input.MoveToEnd();
    while (input.Line() > line) input.CursorUp();
    const int len = static_cast<int>(base::RuneCount(input.LineText(input.Line())));
    input.SetCursorColumn(std::clamp(col, 0, len));
    input.ResetRememberedColumn();
  }
}

void model::autoResizeInput() {
  fitComposerHeight(composer, width, height);
  recalcViewportHeight(*this);
}

std::string pastePlaceholder(int n, std::string_view text) {
  // Counts line feeds and not lines, so "a\nb" gives "+1 lines".
  const auto lines = std::count(text.begin(), text.end(), '\n');
  if (lines > 0) return fmt::format("[Pasted #{} +{} lines]", n, lines);
  return fmt::format("[Pasted #{}]", n);
}

std::string expandPastePlaceholders(std::string text,
                                    const std::map<std::string, std::string>& pasted) {
  for (const auto& [placeholder, content] : pasted) {
    // An empty search string matches at every position, so the loop below would never end.
    if (placeholder.empty()) continue;
    for (size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos)) {
      text.replace(pos, placeholder.size(), content);
      // Moves past the inserted text, so content that contains its own placeholder is not expanded
      // again without end.
      pos += content.size();
    }
  }
  return text;
}

void insertPastePlaceholder(composerState& c, std::string_view text) {
  // Raised before use, so numbering starts at #1 and two pastes of the same shape get different
  // keys.
  ++c.pasteCount;
  std::string placeholder = pastePlaceholder(c.pasteCount, text);
  c.pastedTexts[placeholder] = std::string(text);
  c.input.InsertString(placeholder);
}

bool model::expandComposerPasteAtCursor() {
  if (composer.pastedTexts.empty()) return false;
  const int row = composer.input.Line();
  if (row < 0 || row >= composer.input.LineCount()) return false;
  const std::string line = composer.input.LineText(row);
  const int col = composer.input.Column();
  for (const auto& [placeholder, content] : composer.pastedTexts) {
    if (placeholder.empty()) continue;
    const int chars = static_cast<int>(base::RuneCount(placeholder));
    for (size_t pos = line.find(placeholder); pos != std::string::npos;
         pos = line.find(placeholder, pos + placeholder.size())) {
      // find() gives a byte offset while the cursor column counts characters. In "é [Pasted #1] z"
      // the placeholder starts at byte 3 but column 2, so columns 2 to 12 hit it and 13 does not.
      const int start = static_cast<int>(base::RuneCount(std::string_view(line).substr(0, pos)));
      if (col >= start && col < start + chars) {
        const std::string hit = placeholder;  // the entry goes away with the expansion
        expandComposerPaste(hit);
        return true;
      }
    }
  }
  return false;
}

void model::expandComposerPaste(const std::string& placeholder) {
  auto it = composer.pastedTexts.find(placeholder);
  if (it == composer.pastedTexts.end()) return;
  std::string text = composer.input.Value();
  if (const size_t pos = text.find(placeholder); pos != std::string::npos) {
    text.replace(pos, placeholder.size(), it->second);
    composer.input.SetValue(text);
  }
  // Erased only after it->second has been copied into the text. The entry goes even when the input
  // no longer contains the placeholder.
  composer.pastedTexts.erase(it);
  autoResizeInput();
}

}  // namespace lumect::tui
