/*
 * Builds the rows below the transcript and decides how many rows each part gets.
 * renderBottomSection draws one dialog or the plain composer, chosen by a fixed order of
 * precedence; recalcViewportHeight walks the same order to estimate the height without drawing it
 * all, so a change to one branch needs its counterpart there. splitScreen then works from a line
 * count passed in and from the scroll position, and overlayScrollbar draws on finished transcript
 * text. Text from a model or a service passes through ui::Sanitize before it is styled here.
 */
#include "tui/screen/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "tui/markdown/markdown.h"
#include "tui/screen/footer.h"
#include "tui/screen/frame.h"
#include "tui/screen/selection.h"
#include "tui/transcript/toolfmt.h"
#include "tui/transcript/transcript_text.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using namespace std::chrono_literals;

// Has the same length as kScrollbarHideDelay in layout.h; change both together, or the bar's
// drawing and the advertised delay drift apart.
constexpr auto kScrollbarShown = 1500ms;

// The ghost sits after the composer's prompt and the cursor's column of visible characters,
// behind any escape sequences there, so the typed text keeps its colours.
std::string viewInsertGhost(const model& m, std::string composer) {
  // A command suggestion takes precedence over a mention's; without either the composer is
  // returned untouched.
  std::string suggestion = m.composer.slashSuggestion;
  if (suggestion.empty()) suggestion = m.composer.mention.GhostText;
  if (suggestion.empty()) return composer;
  std::vector<std::string> lines = transcript::splitLines(composer);
  const int row = m.composer.input.Line();
  if (row < 0 || row >= static_cast<int>(lines.size())) return composer;
  std::string& line = lines[static_cast<size_t>(row)];
  // Counted in characters from the start of the drawn line. With a prompt two wide and the cursor
  // at column 3 the target is 5, so five characters are passed before the ghost goes in.
  const int target = m.composer.input.Column() + m.composer.input.PromptWidth();
  int seen = 0;
  size_t i = 0;
  while (i < line.size()) {
    // A sequence runs from ESC [ to its first letter and adds nothing to seen. This test comes
    // before the target check, so sequences right at the cursor are passed too.
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() &&
             !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z')))
        ++j;
      // A sequence cut off by the end of the line leaves j at line.size(); the limit keeps i a
      // valid insert position.
      i = std::min(j + 1, line.size());
      continue;
    }
    if (seen == target) break;
    const auto r = base::DecodeRune(std::string_view(line).substr(i));
    // Advancing by at least one byte keeps the loop going even if a rune is reported with size
    // zero.
    i += static_cast<size_t>(std::max(1, r.size));
    ++seen;
  }
  // If the line is shorter than the target, i is its end and the ghost is appended there. The
  // reset keeps its colour from running into what follows.
  line.insert(i, "\x1b[38;5;243m" + suggestion + "\x1b[0m");
  return transcript::joinLines(lines);
}

// Both prefixes take four cells, so an option does not shift when the cursor moves onto it.
void viewOptions(std::string& out, const model& m, const std::vector<std::string>& options,
                 int cursor) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (static_cast<int>(i) == cursor) {
      out += m.theme.ApprovalYes.Render("  ❯ " + options[i]) + "\n";
    } else {
      out += m.theme.Dim.Render("    " + options[i]) + "\n";
    }
  }
}

std::string viewProviderLabel(const provider::Config& c) {
  return c.DisplayName.empty() ? c.Type : c.DisplayName;
}

}  // namespace

// Drawing and height estimate both call this, so the dialog's question takes as many rows as were
// reserved for it.
std::vector<std::string> questionLines(const model& m) {
  std::vector<std::string> out;
  if (!m.pendingQuestion) return out;
  // The model's text: shown, never obeyed, and wrapped to the screen.
  const int width = std::max(m.width - 2, 10);
  const std::string wrapped =
      markdown::ansiWordWrap(ui::Sanitize(m.pendingQuestion->Question), width);
  for (std::string line : transcript::splitLines(wrapped)) out.push_back("  " + line);
  // An empty question still gets one row, which also means out.back() below has a line to work on.
  if (out.empty()) out.push_back("  ");
  // At most half the screen, so the transcript and the composer stay in view.
  const size_t most = static_cast<size_t>(std::max(m.height / 2, 1));
  if (out.size() > most) {
    out.resize(most);
    // Leaves one cell for the ellipsis. On 80 columns width is 78 and a line with its indent may
    // fill 80: it is cut to 79 and "…" takes the last.
    out.back() = ui::Truncate(out.back(), width + 1) + "…";
  }
  return out;
}

int viewNewlines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

std::string renderQueuedPrompt(const model& m) {
  if (m.composer.queuedPrompt.empty()) return {};
  std::string out =
      m.theme.Dim.Render(fmt::format("  queued ({}, ↑ to edit):",
                                     m.composer.queuedCount > 1 ? m.composer.queuedCount : 1)) +
      "\n";
  // Four columns go to the indent; the floor of 20 keeps pieces readable on a very narrow screen.
  const int W = std::max(m.width - 4, 20);
  auto emit = [&](std::string_view piece) {
    out += m.theme.Dim.Render("    " + std::string(piece)) + "\n";
  };
  for (std::string line : transcript::splitLines(m.composer.queuedPrompt)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) {
      emit("");
      continue;
    }
    // start is the first byte of the piece being built, lastSpace the latest place to break it and
    // width its cells so far.
    size_t start = 0;
    size_t lastSpace = std::string::npos;
    int width = 0;
    for (size_t i = 0; i < line.size();) {
      const auto r = base::DecodeRune(std::string_view(line).substr(i));
      const size_t n = static_cast<size_t>(std::max(1, r.size));
      if (r.rune == ' ') lastSpace = i;
      width += ui::RuneWidth(r.rune);
      if (width > W) {
        // Breaks after the last space, or before the current character if the piece has none. With
        // W = 20, ten a's, a space and ten b's overflow at the last b: the cut is at byte 11 and
        // the b's move down.
        size_t cut = lastSpace != std::string::npos && lastSpace > start ? lastSpace + 1 : i;
        if (cut <= start) cut = i + n;  // a single character wider than the width
        emit(std::string_view(line).substr(start, cut - start));
        start = cut;
        while (start < line.size() && line[start] == ' ') ++start;
        lastSpace = std::string::npos;
        // The characters already scanned past the cut belong to the next piece, so their width is
        // counted again: ten cells in that example. The inner max gives an empty range when
        // skipped spaces moved start beyond the current character.
        width = ui::Width(std::string_view(line).substr(start, std::max(i + n, start) - start));
      }
      i += n;
    }
    if (start < line.size()) emit(std::string_view(line).substr(start));
  }
  return out;
}

bottomSection renderBottomSection(const model& m) {
  bottomSection b;
  // Without a screen size nothing is drawn and inputRow stays -1.
  if (m.width == 0 || m.height == 0) return b;
  std::string& out = b.text;
  if (m.pickers.updateChecking) {
    const auto& frames = m.spinner.Frames();
    const int fi = m.spinner.FrameIndex();
    const std::string frame = fi >= 0 && fi < static_cast<int>(frames.size())
                                  ? m.spinner.GetStyle().Render(frames[static_cast<size_t>(fi)])
                                  : "(error)";
    out += frame + " Checking for updates…\n";
  }
  std::string sep;
  for (int i = 0; i < m.width; ++i) sep += "─";
  sep = m.theme.Border.Render(sep) + "\n";
  out += sep;
  out += renderQueuedPrompt(m);
  // The row is the number of line ends already in out, so everything above the composer must be
  // appended first. After the rule and a two-line question, inputRow is 3.
  auto composer = [&](std::string text) {
    b.inputRow = viewNewlines(out);
    out += text + "\n";
  };
  auto hint = [&](std::string_view t) { out += m.theme.Dim.Render(std::string(t)) + "\n"; };
  if (m.composer.secWizard.step != 0) {
    // The value being typed is a secret: never drawn.
    composer(shownComposerView(m));
    hint("  enter to submit · esc to cancel");
  } else if (m.pendingQuestion) {
    for (const std::string& line : questionLines(m)) hint(line);
    composer(m.composer.input.View());
    hint("  enter to submit · esc to dismiss");
  } else if (m.pendingApproval) {
    const agent::ToolCallData& call = m.pendingApproval->ToolCall;
    if (!call.SubAgentID.empty()) out += "  [sub-agent] \n";
    out += m.theme.Dim.Render(fmt::format(
               "  Allow {}?", m.theme.ToolName.Render(compactToolLabel(call.Name, call.Args)))) +
           "\n";
    viewOptions(out, m, {"Yes, allow", "Always allow", "No, deny"}, m.approvalCursor);
    // The composer shows only while a reason is typed; otherwise inputRow stays -1 for this
    // dialog.
    if (m.approvalExplaining) {
      composer(m.composer.input.View());
      hint("  enter to submit · esc to cancel");
    } else {
      hint("  esc to cancel · tab to explain");
    }
  } else if (m.pickers.pendingDefaultModel) {
    // Model ids and levels may come from a service's listing: shown, never obeyed.
    const provider::Config& cfg = m.pickers.pendingDefaultModel->cfg;
    hint(ui::Sanitize(
        fmt::format("  Make {} · {} your default model?", viewProviderLabel(cfg), cfg.ModelID)));
    viewOptions(out, m, {"Yes, save as default", "No, just this session"},
                m.pickers.defaultModelCursor);
    hint("  y/n · enter to select · esc for session-only");
  } else if (m.pickers.pendingReasoning) {
    hint(ui::Sanitize(fmt::format("  Reasoning effort for {} · {}",
                                  viewProviderLabel(m.providerConfig), m.providerConfig.ModelID)));
    std::vector<std::string> levels;
    for (const auto& l : m.pickers.pendingReasoning->levels) levels.push_back(ui::Sanitize(l));
    viewOptions(out, m, levels, m.pickers.pendingReasoning->cursor);
    hint("  ↑/↓ navigate · enter to select · esc to keep current");
  } else {
    composer(viewInsertGhost(m, m.composer.input.View()));
    // One list at a time: mentions are tried only when the command and skill picker draws nothing.
    std::string list = renderSkillSelector(m);
    if (list.empty()) list = renderMentionDropdown(m);
    out += list;
  }
  out += sep;
  out += renderInfoLine(m) + "\n";
  out += " \n";
  return b;
}

// Has to run again when the dialog, the input's height, the queue or the screen size changes,
// since the result is stored and not derived on each use.
void recalcViewportHeight(model& m) {
  const int h = std::max(m.composer.input.Height(), 1);
  if (m.composer.secWizard.step != 0) {
    m.screen.bottomHeight = h + 3;
  } else if (m.pendingQuestion) {
    m.screen.bottomHeight = h + 3 + static_cast<int>(questionLines(m).size());
  } else if (m.pendingApproval || m.pickers.pendingDefaultModel) {
    // For an approval: two rules, the request, three options, the hint, the info line and the
    // blank line make nine.
    m.screen.bottomHeight = 9;
  } else if (m.pickers.pendingReasoning) {
    // The six fixed rows are two rules, the heading, the hint, the info line and the blank line;
    // four levels give ten.
    m.screen.bottomHeight = 6 + static_cast<int>(m.pickers.pendingReasoning->levels.size());
  } else {
    m.screen.bottomHeight = h + 5;
    m.screen.bottomHeight += viewNewlines(renderSkillSelector(m));
  }
  if (!m.composer.queuedPrompt.empty())
    m.screen.bottomHeight += queuedPromptLineCount(m.composer.queuedPrompt, m.width);
  // One more row is kept free between the parts, as in splitScreen. On 24 rows with a one-row
  // input and no list, the bottom is 6 and the viewport 17.
  m.viewport.SetHeight(std::max(m.height - m.screen.bottomHeight - 1, 3));
}

// H is the number of visible rows, T the number of lines in all and Y the first visible line. H
// must be at least 1 when a bar is drawn, since the clamp's bounds would otherwise cross.
std::string overlayScrollbar(const model& m, std::string text, int H, int T, int Y) {
  if (H >= T || m.width < 20 || !m.screen.scrollbarVisible) return text;
  // A default WallTime means no scroll has been recorded; the age check is then skipped and
  // scrollbarVisible alone decides.
  if (m.screen.lastScrollTime != WallTime{} &&
      m.clock->WallNow() - m.screen.lastScrollTime > kScrollbarShown) {
    return text;
  }
  // The thumb is to H as H is to T. With H = 20, T = 100 and Y = 40 it is 4 rows long and starts
  // at 40 * 16 / 80 = 8; at Y = 80 it starts at 16 and ends on the last row.
  const int thumb = std::clamp(H * H / T, 1, H);
  int pos = std::max(Y * (H - thumb) / std::max(T - H, 1), 0);
  if (pos + thumb > H) pos = H - thumb;
  const std::string glyph = fmt::format("\x1b[38;5;{}m█\x1b[0m", m.theme.Dark ? 241 : 250);
  std::vector<std::string> lines = transcript::splitLines(text);
  for (int i = pos; i < pos + thumb && i < H && i < static_cast<int>(lines.size()); ++i) {
    std::string& line = lines[static_cast<size_t>(i)];
    if (const int w = ui::Width(line); w >= m.width) {
      // A full row: its last cell makes room, and a wide character there is not cut in half.
      std::string cut = ui::Cut(line, 0, m.width - 1);
      line = cut +
             std::string(static_cast<size_t>(std::max(0, m.width - 1 - ui::Width(cut))), ' ') +
             glyph;
    } else if (!line.empty() && line.back() == ' ') {
      line.pop_back();
      line += glyph;
    } else {
      // A short row is not padded: the escape sequence moves straight to the last column, counted
      // from 1.
      line += fmt::format("\x1b[{}G", m.width) + glyph;
    }
  }
  return transcript::joinLines(lines);
}

// Each line scrolled up from the end hides one bottom row and gives it to the transcript. With 40
// rows, n = 6 and 100 lines, V0 is 33 and the end is offset 67; at offset 64 dist is 3, so 3
// bottom rows show and the transcript gets 36.
screenSplit splitScreen(const model& m, int n) {
  const int T = std::max(m.vpLineCount, 1);
  const int V0 = std::max(m.height - n - 1, 1);
  const int dist = std::max(std::max(T - V0, 0) - m.viewport.YOffset(), 0);
  const int S = std::min(n, std::max(n - dist, 0));
  return {.bottomShown = S, .transcriptRows = std::max(m.height - S - 1, 3)};
}

}  // namespace lumect::tui
