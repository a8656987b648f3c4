// How a tool call is presented in the transcript: its title and subject, the argument text the
// controller stores and the title rules read back, what is left of a result once its metadata is
// dropped and whether it reports a failure, how each output line is coloured to its kind
// (numbered file lines, diff lines, shell output), words turned into terminal hyperlinks, and the
// number formats the transcript, the bottom section and the footer share. None of it keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tui/model/item.h"

namespace lumect::ui {
class Style;
}

namespace lumect::tui {

class model;

// Titles and arguments.

// The title and subject of a call of the tool with the argument text.
std::pair<std::string, std::string> splitToolTitle(std::string_view tool, std::string_view args);
// The value of the first of the names found in the argument text, running to its end (so it
// holds any pairs written after it); the whole text when none is found.
std::string extractArgValue(std::string_view text, std::initializer_list<std::string_view> names);
// The arguments as "name=value" pairs joined by one space, in the order the model sent them;
// empty for a missing or empty object.
std::string formatToolArgs(const base::Json& args);
// One line for the bottom section, such as "read_file(z.py)".
std::string compactToolLabel(std::string_view tool, const base::Json& args);
// The heading only repeats the title.
bool isRedundantTaskHeading(std::string_view heading, std::string_view title);
// A finished, blank thinking block just before tool activity is left out.
bool shouldSkipThinking(int position, const std::vector<int>& order,
                        const std::vector<conversationItem>& items, const conversationItem& item);

// Tool results.

// Some line that is not numbered starts with "Error:" or reports a non-zero exit code.
bool detectToolError(std::string_view text);
// The body of a result: what lies between its outer code fences, else what follows its leading
// metadata lines.
std::string stripToolMetadata(std::string_view text);
// The text without leading white space and CSI sequences; an OSC sequence stops the stripping.
std::string stripLeadingAnsiWhitespace(std::string_view text);

// Output lines. They read the model's theme and width; the line itself comes from outside and
// is made safe to print before it is coloured.

std::string renderToolOutputLine(const model& m, std::string_view line, std::string_view tool,
                                 std::string_view lang, bool isError);
std::string renderToolOutputLineContinuation(const model& m, std::string_view line,
                                             std::string_view tool, std::string_view lang,
                                             bool isError);
// Line numbers right-aligned to numWidth; shell output always coloured as "bash".
std::string renderToolOutputLineAligned(const model& m, std::string_view line,
                                        std::string_view tool, std::string_view lang, bool isError,
                                        int numWidth);
// A numbered line of the kind (0 file line, 1 added, 2 removed, 3 context); added and removed
// lines are banded up to width.
std::string renderDiffLine(const model& m, int kind, std::string_view number, std::string_view code,
                           std::string_view lang, std::string_view numColor, int width);

struct numberedLine {
  int kind = 0;  // 0 file line, 1 added, 2 removed, 3 context
  std::string_view number;
  std::string_view code;
  bool ok = false;  // the line is numbered
};
numberedLine splitNumberedLineDiff(std::string_view line);
// The same without the kind.
struct numberedParts {
  std::string_view number;
  std::string_view code;
  bool ok = false;
};
numberedParts splitNumberedLine(std::string_view line);

// The language of the file the arguments name, by the extension of its base name; "bash" when
// none is known.
std::string detectLangFromArgs(std::string_view args);
// The line cut into pieces of at most width cells (a character wider than width alone).
std::vector<std::string> wrapPlainLine(std::string_view line, int width);

// Words and paths.

// The word in the style; a web address or an existing file also as a terminal hyperlink.
std::string renderWordAsLink(const model& m, std::string_view word, const ui::Style& style);
// Every word of the text through renderWordAsLink, joined by one styled space.
std::string renderWordsWithLinks(const model& m, std::string_view text, const ui::Style& style);
bool looksLikePath(std::string_view word);
std::string shortenHome(std::string_view path);
// Cut to width cells with "…" in the middle.
std::string truncateMiddle(std::string_view text, int width);
// Middle folders replaced by "…" until the path fits limit bytes.
std::string collapsePath(std::string_view path, int limit);

// Numbers.

std::string formatDuration(std::chrono::nanoseconds d);
// A token estimate of a count of characters.
std::string formatTokens(int64_t characters);
std::string formatTokenCount(uint32_t n);
std::string formatCacheSuffix(uint32_t read, uint32_t written);
std::string costSuffix(double usd);
int nestedMdWidth(int width, int depth);

// At most n bytes of s, never ending inside a character: byte limits on text from outside must
// not leave half a character on screen.
std::string truncateBytes(std::string_view s, size_t n);

}  // namespace lumect::tui
