/*
 * Chooses one screen by fixed precedence: the update dialogs, the empty view of a quitting
 * program, the pickers, and otherwise the transcript over the bottom section. For the last, the
 * bottom section is rendered first, because its line count decides how the rows are split. The
 * viewport text then gets its link underline and scrollbar, the bottom lines are appended, and the
 * selection is applied to the joined frame before it is published for later mouse lookups.
 */
#include "tui/view.h"

#include <string>
#include <string_view>
#include <vector>

#include "tui/pickers/fork_turns.h"
#include "tui/pickers/history_browser.h"
#include "tui/pickers/model_picker.h"
#include "tui/pickers/subagent_switcher.h"
#include "tui/pickers/update_dialogs.h"
#include "tui/screen/frame.h"
#include "tui/screen/layout.h"
#include "tui/screen/selection.h"
#include "tui/transcript/transcript_text.h"

namespace lumect::tui {

ui::View View(const model& m) {
  // Focus reporting stays on in every screen, so the notifier's focus flag never goes stale.
  const bool focus = !m.notificationsOff();
  if (m.pickers.updateSettings) {
    return {.content = renderUpdateSettings(m.pickers.updateSettings.get()),
            .altScreen = true,
            .reportFocus = focus};
  }
  if (m.pickers.updateDialog) {
    return {.content = renderUpdateChoice(m.pickers, m.version),
            .altScreen = true,
            .reportFocus = focus};
  }
  // Comes after the update dialogs, so an open one is still drawn while quitting. The default view
  // leaves the alternate screen.
  if (m.quitting) return {};
  auto picker = [focus](std::string text) {
    return ui::View{.content = std::move(text),
                    .altScreen = true,
                    .mouse = ui::MouseMode::AllMotion,
                    .reportFocus = focus};
  };
  const pickerState& p = m.pickers;
  if (p.historyBrowser.Active) {
    return picker(renderHistoryView(p.historyBrowser, m.width, m.height, m.theme, *m.clock));
  }
  if (p.forkTurn.Active) return picker(renderForkTurn(p.forkTurn, m.width, m.height, m.theme));
  if (p.subagentMenu.Active) {
    return picker(
        renderSubagentMenu(p.subagentMenu, m.activeConversation, m.width, m.height, m.theme));
  }
  if (p.modelSelector.Active) {
    return picker(renderModelSelector(p.modelSelector, m.width, m.height, m.theme));
  }

  const bottomSection bottom = renderBottomSection(m);
  // Trailing newlines are dropped first, so n counts no blank rows after the last line.
  std::string_view bt = bottom.text;
  while (!bt.empty() && bt.back() == '\n') bt.remove_suffix(1);
  const std::vector<std::string> lines = transcript::splitLines(bt);
  const int n = static_cast<int>(lines.size());
  const int T = std::max(m.vpLineCount, 1);
  const int Y = m.viewport.YOffset();
  // With 20 rows and 5 bottom lines, the transcript's end gives S = 5 and H = 14, and 1 + 14 + 5 =
  // 20. Scrolled up by two lines it gives S = 3 and H = 16.
  const screenSplit split = splitScreen(m, n);
  const int S = split.bottomShown;
  const int H = split.transcriptRows;

  // The model is const, so the height for this frame is set on a copy.
  viewport::Model vp = m.viewport;
  vp.SetHeight(H);
  vp.SetYOffset(Y);
  std::string vpText = vp.View();
  if (m.screen.frameState)
    m.screen.frameState->viewportRows = H;  // the overlays below map rows through it
  if (m.screen.linkMode && !m.screen.hoveredURL.empty()) vpText = underlineLink(m, vpText);
  vpText = overlayScrollbar(m, std::move(vpText), H, T, Y);

  std::string frame;
  frame.reserve(vpText.size() + bt.size() + 16);
  frame += '\n';
  frame += vpText;
  const int bottomStart = viewNewlines(frame) + 1;
  // Takes lines from the top of the section, so scrolling up cuts it from its last line.
  for (int i = 0; i < S; ++i) {
    frame += '\n';
    frame += lines[static_cast<size_t>(i)];
  }
  if (m.screen.selection.hasRange) frame = highlightScreen(m, frame);
  if (m.screen.frameState) publishFrame(m, frame, H, bottomStart);

  ui::View v{.content = std::move(frame),
             .altScreen = true,
             .mouse = ui::MouseMode::AllMotion,
             .reportFocus = focus,
             .keyboard = ui::KeyboardDisambiguate | ui::KeyboardEventTypes};
  if (bottom.inputRow >= 0) {
    if (auto c = m.composer.secWizard.step == 2 ? maskSecretInput(m.composer.input).CursorPosition()
                                                : m.composer.input.CursorPosition()) {
      // A row outside the shown part gets no cursor. Otherwise the empty top row and H viewport
      // rows come first: H = 14 and r = 1 give screen row 16.
      const int r = bottom.inputRow + c->y;
      if (r >= 0 && r < S) {
        v.cursor = *c;
        v.cursor->y = H + 1 + r;
      }
    }
  }
  return v;
}

}  // namespace lumect::tui
