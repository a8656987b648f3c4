/*
 * Turns the composed screen text into clickable regions and resolves a pointer cell to the action
 * drawn there. buildRenderedFrame maps each transcript row back to its item through itemLines and
 * the clamped offset, then collects regions for items, placeholders, paths and links, sorted by
 * descending Z. publishFrame puts that frame and a per-row index into the state the model shares,
 * and DispatchPointer reads the index, drawing the screen first when nothing has been published.
 * Screen row 0 lies above the transcript, so window row i shows model line y0 + i - 1.
 */
#include "tui/screen/frame.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/utf8.h"
#include "tui/screen/layout.h"
#include "tui/transcript/links.h"
#include "tui/transcript/toolfmt.h"
#include "tui/transcript/transcript_text.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

// Collects the whole match (group 0) each time. The full text is passed with a start offset
// instead of a substring, so anchors and word boundaries still see what precedes pos.
std::vector<std::string> frameMatches(const re2::RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece sm;
  size_t pos = 0;
  while (pos < text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &sm, 1)) {
    const size_t end = static_cast<size_t>(sm.data() - text.data()) + sm.size();
    // An empty match would leave pos where it is, so step one byte past it to keep the loop
    // moving.
    if (sm.empty()) {
      pos = end + 1;
      continue;
    }
    out.emplace_back(sm.data(), sm.size());
    pos = end;
  }
  return out;
}

// The first content row a transcript window of the given height shows, clamped as it draws.
int frameYOffsetAt(const viewport::Model& v, int rows) {
  viewport::Model vp = v;  // shares the lines
  // The height has to be set before the offset, because the offset is clamped against it. Both
  // setters act on the copy, so the model's own scroll position stays put.
  vp.SetHeight(rows);
  vp.SetYOffset(v.YOffset());
  return vp.YOffset();
}

}  // namespace

// Prefers the height the last frame was drawn at; the model's stored height serves until one is
// known.
int shownViewportRows(const model& m) {
  if (m.screen.frameState && m.screen.frameState->viewportRows > 0)
    return m.screen.frameState->viewportRows;
  return m.viewport.Height();
}

int shownYOffset(const model& m) {
  return frameYOffsetAt(m.viewport, shownViewportRows(m));
}

std::vector<HitRegion> regionsForText(int row, std::string_view line, std::string_view needle,
                                      int z, UIActionKind kind, const TargetID& target,
                                      int visualLine, int contentX) {
  std::vector<HitRegion> out;
  // An empty needle would be found at the same position forever.
  if (needle.empty()) return out;
  const int w = ui::Width(needle);
  for (size_t p = line.find(needle); p != std::string_view::npos;
       p = line.find(needle, p + needle.size())) {
    const int x0 = ui::Width(line.substr(0, p));
    out.push_back({.Rect = {x0, row, x0 + w, row + 1},
                   .Z = z,
                   .Target = target,
                   .Action = {kind, target, visualLine, contentX}});
  }
  return out;
}

// Finds a needle that wrapping has split over several rows. The rows are flattened into one run of
// code points that remember their cells, the needle is compared against that run, and each match
// is cut back into one rectangle per row.
std::vector<HitRegion> regionsForTextAcrossLines(const std::vector<int>& rows,
                                                 const std::vector<std::string>& lines,
                                                 std::string_view needle, int z, UIActionKind kind,
                                                 const TargetID& target, int visualLine,
                                                 int contentX) {
  // One code point with its row and half-open column span; x0 equals x1 when it takes no cells of
  // its own.
  struct runeCell {
    char32_t r;
    int y, x0, x1;
  };
  std::vector<runeCell> cells;
  for (size_t k = 0; k < rows.size(); ++k) {
    const int row = rows[k];
    if (row < 0 || row >= static_cast<int>(lines.size())) continue;
    // Trailing padding is dropped so that it does not come between the last word and the joining
    // space added below.
    std::string_view t = lines[static_cast<size_t>(row)];
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    int x = 0;
    while (!t.empty()) {
      // The cells of a grapheme cluster go to its first character; the rest of it takes none.
      std::string_view cluster = t.substr(0, std::max<size_t>(1, ui::ClusterLength(t)));
      t.remove_prefix(cluster.size());
      const int w = ui::Width(cluster);
      bool first = true;
      while (!cluster.empty()) {
        const auto d = base::DecodeRune(cluster);
        // Advancing at least one byte guarantees progress whatever size the decoder reports.
        cluster.remove_prefix(static_cast<size_t>(std::max(1, d.size)));
        cells.push_back({d.rune, row, first ? x : x + w, x + w});
        first = false;
      }
      x += w;
    }
    // The row break stands for one space of the needle. It has zero width, so matching it does not
    // widen a region.
    if (k + 1 < rows.size()) cells.push_back({U' ', row, x, x});
  }
  std::u32string want;
  for (std::string_view n = needle; !n.empty();) {
    const auto d = base::DecodeRune(n);
    n.remove_prefix(static_cast<size_t>(std::max(1, d.size)));
    want.push_back(d.rune);
  }
  std::vector<HitRegion> out;
  if (want.empty()) return out;
  // Adding on the left avoids unsigned wraparound when the needle is longer than the text.
  for (size_t k = 0; k + want.size() <= cells.size(); ++k) {
    bool ok = true;
    for (size_t j = 0; j < want.size() && ok; ++j) ok = cells[k + j].r == want[j];
    if (!ok) continue;
    for (size_t j = k; j < k + want.size();) {
      size_t e = j;
      while (e + 1 < k + want.size() && cells[e + 1].y == cells[j].y) ++e;
      const CellRect rc{cells[j].x0, cells[j].y, cells[e].x1, cells[j].y + 1};
      // A run holding nothing but a joining space covers no cells and gets no region.
      if (rc.X0 < rc.X1) {
        out.push_back(
            {.Rect = rc, .Z = z, .Target = target, .Action = {kind, target, visualLine, contentX}});
      }
      j = e + 1;
    }
  }
  return out;
}

// The two file tools count as multi-line whatever their arguments. Otherwise a newline or a byte
// length above width - 20 decides: at width 60, 40 bytes is still single-line and 41 is not.
bool toolCallHasMultiLineInput(int width, const conversationItem& it) {
  if (it.ToolName == "edit_file" || it.ToolName == "write_file") return true;
  const std::string args = splitToolTitle(it.ToolName, it.Text).second;
  return args.find('\n') != std::string::npos || static_cast<int>(args.size()) > width - 20;
}

bool itemLineIsActionable(const model& m, int item, int line, int first, int last) {
  if (item < 0 || item >= static_cast<int>(m.items.size())) return false;
  const conversationItem& it = m.items[static_cast<size_t>(item)];
  const bool edges = line == first || line >= last - 1;
  switch (it.Kind) {
    case itemThinking:
    case itemToolResult:
      return it.DisplayLevel < 4 || edges;
    case itemToolCall:
      if (it.DisplayLevel < 4) return true;
      return toolCallHasMultiLineInput(m.width, it) ? edges : true;
    case itemTaskGroup:
      return true;
    default:
      return false;
  }
}

RenderedFrame buildRenderedFrame(const model& m, const std::string& text, int viewportRows,
                                 int bottomStart) {
  RenderedFrame f;
  f.Text = text;
  // The raw rows are kept beside the stripped ones because hyperlink targets exist only inside the
  // escape sequences.
  const std::vector<std::string> raw = transcript::splitLines(text);
  for (const auto& r : raw) f.Lines.push_back(stripAnsi(r));
  const int rows = static_cast<int>(raw.size());
  const int nLines = static_cast<int>(m.itemLines.size());
  std::map<int, std::pair<int, int>> span;
  // Remembers each path check for this frame, so a name repeated on many rows is looked up once.
  std::map<std::string, bool> pathOK;
  const int y0 = frameYOffsetAt(m.viewport, viewportRows);
  auto& regs = f.Regions;
  auto append = [&](std::vector<HitRegion> more) {
    regs.insert(regs.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  };
  for (int i = 1; i <= viewportRows && i < rows; ++i) {
    const int mline = y0 + i - 1;
    if (mline < 0 || mline >= nLines) continue;
    const int it = m.itemLines[static_cast<size_t>(mline)];
    const std::string& plain = f.Lines[static_cast<size_t>(i)];
    if (it == -2) {
      const TargetID t{-2, ""};
      regs.push_back({{0, i, ui::Width(plain), i + 1}, 10, t, {UIActionItem, t, mline, 0}});
      continue;
    }
    if (it < 0 || it >= static_cast<int>(m.items.size())) continue;
    auto sp = span.find(it);
    // The span is walked over all model lines, not just the visible ones, so an item cut by the
    // window edge keeps its true first and last lines.
    if (sp == span.end()) {
      int a = mline, b = mline;
      while (a > 0 && m.itemLines[static_cast<size_t>(a - 1)] == it) --a;
      while (b + 1 < nLines && m.itemLines[static_cast<size_t>(b + 1)] == it) ++b;
      sp = span.emplace(it, std::make_pair(a, b)).first;
    }
    const bool firstShown = mline == 0 || m.itemLines[static_cast<size_t>(mline - 1)] != it;
    const conversationItem& item = m.items[static_cast<size_t>(it)];
    // Handling the item only at its first line builds its placeholder regions once instead of
    // again on every row below.
    if (item.Kind == itemUser && item.DisplayLevel < 4 && firstShown) {
      std::vector<int> vis;
      for (int r = i; r <= viewportRows && r < rows; ++r) {
        const int cl = y0 + r - 1;
        if (cl < 0 || cl >= nLines || m.itemLines[static_cast<size_t>(cl)] != it) break;
        vis.push_back(r);
      }
      for (const auto& [key, body] : item.PastedTexts) {
        append(
            regionsForTextAcrossLines(vis, f.Lines, key, 100, UIActionToggle, {it, key}, mline, 0));
      }
    }
    // An expanded user item no longer offers its placeholders; up to two cells at the start of its
    // first line toggle it, with an empty Value naming the item itself.
    if (item.Kind == itemUser && item.DisplayLevel >= 4 && !item.PastedTexts.empty() &&
        firstShown) {
      const TargetID t{it, ""};
      regs.push_back(
          {{0, i, std::min(2, ui::Width(plain)), i + 1}, 100, t, {UIActionToggle, t, mline, 0}});
    }
    if (itemLineIsActionable(m, it, mline, sp->second.first, sp->second.second)) {
      const TargetID t{it, ""};
      regs.push_back({{0, i, ui::Width(plain), i + 1}, 10, t, {UIActionItem, t, mline, 0}});
    }
    for (const auto& u : frameMatches(urlPattern(), plain)) {
      append(regionsForText(i, plain, u, 200, UIActionLink, {it, u}, mline, 0));
    }
    // Both patterns may match overlapping text, such as a path with a line number and the bare
    // name in it. The path pattern goes first, and equal Z keeps that order, so its match wins
    // where they overlap.
    for (const re2::RE2* re : {&pathPattern(), &bareNamePattern()}) {
      for (const auto& p : frameMatches(*re, plain)) {
        auto ok = pathOK.find(p);
        if (ok == pathOK.end()) ok = pathOK.emplace(p, m.isValidPath(p)).first;
        if (ok->second) append(regionsForText(i, plain, p, 200, UIActionLink, {it, p}, mline, 0));
      }
    }
    // Z 210 puts an explicit hyperlink above a plain URL match, so text that itself looks like a
    // URL still opens the link's target.
    re2::StringPiece in(raw[static_cast<size_t>(i)]);
    std::string target, visible;
    while (RE2::FindAndConsume(&in, osc8Pattern(), &target, &visible)) {
      if (target.empty() || visible.empty()) continue;
      append(
          regionsForText(i, plain, stripAnsi(visible), 210, UIActionLink, {it, target}, mline, 0));
    }
  }
  for (int j = std::max(bottomStart, 0); j < rows; ++j) {
    for (const auto& [key, body] : m.composer.pastedTexts) {
      append(regionsForText(j, f.Lines[static_cast<size_t>(j)], key, 100, UIActionToggle, {-1, key},
                            0, 0));
    }
  }
  // The row is clamped to the rows that exist, while the columns come from bounds stored earlier
  // in the model.
  if (!m.screen.prLinkURL.empty() && rows > 0) {
    const int row = std::min(std::max(m.height - 2, 0), rows - 1);
    const TargetID t{-1, m.screen.prLinkURL};
    regs.push_back(
        {{m.screen.prLinkX0, row, m.screen.prLinkX1, row + 1}, 200, t, {UIActionLink, t, 0, 0}});
  }
  // The sort must be stable: DispatchPointer takes the first region that fits, so build order
  // settles ties.
  std::stable_sort(regs.begin(), regs.end(),
                   [](const HitRegion& a, const HitRegion& b) { return a.Z > b.Z; });
  return f;
}

// Needs a non-null frameState. The model is const, but the state behind its pointer is not, so
// every holder of that pointer sees the new frame. Regions are copied into the row index in sorted
// order before the frame is moved.
void publishFrame(const model& m, const std::string& text, int viewportRows, int bottomStart) {
  RenderedFrame f = buildRenderedFrame(m, text, viewportRows, bottomStart);
  std::map<int, std::vector<HitRegion>> byRow;
  for (const auto& r : f.Regions) {
    for (int y = r.Rect.Y0; y < r.Rect.Y1; ++y) byRow[y].push_back(r);
  }
  RenderedFrameState& st = *m.screen.frameState;
  st.frame = std::move(f);
  st.byRow = std::move(byRow);
  ++st.version;
}

// With no frame yet, a copy of the model is drawn and asked again, which relies on View publishing
// non-empty text. An existing but empty state is shared with the copy and gets filled for later
// presses; a missing one is created for the copy alone.
std::pair<UIAction, bool> DispatchPointer(const model& m, Cell c) {
  if (!m.screen.frameState || m.screen.frameState->frame.Text.empty()) {
    model copy = m;
    if (!copy.screen.frameState) copy.screen.frameState = std::make_shared<RenderedFrameState>();
    // The loop's own view step (the root's composition) leaves the frame behind.
    (void)copy.View();
    return DispatchPointer(copy, c);
  }
  auto row = m.screen.frameState->byRow.find(c.Y);
  if (row == m.screen.frameState->byRow.end()) return {{}, false};
  for (const auto& r : row->second) {
    if (!r.Rect.contains(c)) continue;
    // Outside link mode a transcript link is passed over, not treated as a miss, so the item
    // region beneath it can answer. Links with Item -1, like the pull request's, always work.
    if (r.Action.Kind == UIActionLink && r.Target.Item >= 0 && !m.screen.linkMode) continue;
    return {r.Action, true};
  }
  return {{}, false};
}

}  // namespace lumect::tui
