// Markdown tables drawn our own way: pipe tables are cut out before the markdown renderer sees
// them and drawn as a box of box-drawing characters or, when a box would be cramped, as cards
// (one line per column: bold header, colon, value). Tables the renderer drew itself get borders
// and have the footnote links listed under them folded into their cells. Also the small text
// tools this needs: the escape-free view of styled text, positions between the two, plain word
// wrap and inline markup.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumect::tui::markdown {

using tableRows = std::vector<std::vector<std::string>>;

// The text with each table block replaced by the line "TABLE_PLACEHOLDER_<i>", and the blocks.
// *fenceOpen (when given) tells whether a code fence is still open at the end.
std::pair<std::string, std::vector<std::string>> extractTables(std::string_view text,
                                                               bool* fenceOpen = nullptr);
bool isTableRow(std::string_view line);
tableRows parseTableRows(std::string_view block);
// The table as a box or as cards, every line ending with "\n"; width 0 or less means no limit.
std::string renderPlainTableRows(const tableRows& rows, int width);
std::string renderCardLayout(const std::vector<std::string>& labels, const tableRows& data,
                             int width);

struct footnote {
  std::string number, label, url;
};
// Renderer-drawn tables bordered, their footnotes folded in.
std::string addTableRowSeparators(std::string_view text);
footnote parseFootnote(std::string_view line);
std::string injectTableHyperlink(std::string_view row, std::string_view label, std::string_view url,
                                 std::string_view number);

std::vector<std::string> wrapWordLine(std::string_view text, int width);
std::string stripMarkdownInline(std::string_view text);
std::string renderMarkdownInline(std::string_view line);

// The styled text without its escape sequences.
std::string plainText(std::string_view styled);
// The byte position in the styled text just after its n-th plain character.
size_t plainToAnsiPos(std::string_view styled, size_t n);
// A hyperlink target without control characters, so it cannot end its sequence.
std::string safeLinkTarget(std::string_view url);
// "\x1b]8;;" + target + BEL.
std::string linkOpen(std::string_view url);
inline constexpr std::string_view kLinkClose = "\x1b]8;;\x07";

}  // namespace lumect::tui::markdown
