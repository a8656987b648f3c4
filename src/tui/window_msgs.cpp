// Window size, focus and the timer messages of the screen.
#include <algorithm>
#include <memory>

#include "tui/model/messages.h"
#include "tui/screen/footer.h"
#include "tui/screen/layout.h"
#include "tui/update.h"
#include "tui/view.h"

namespace lumect::tui {

// Takes in a new terminal size. The bottom check comes first, while the viewport still has its old
// size; afterwards the answer could differ. Each call raises resizeSeq and its timer carries that
// number, so of three quick resizes numbered 1, 2 and 3 the first renders at once, timers 1 and 2
// are dropped and timer 3 renders the final width.
ui::Cmd handleWindowSize(model& m, const ui::WindowSizeMsg& msg) {
  if (m.viewport.AtBottom()) m.needsScroll = true;
  m.width = msg.width;
  m.height = msg.height;
  m.viewport.SetWidth(msg.width);
  m.viewport.MouseWheelDelta = 1;
  m.composer.input.SetWidth(msg.width - 2);
  m.autoResizeInput();
  recalcViewportHeight(m);
  updatePRLinkBounds(m);
  const int seq = ++m.resizeSeq;
  // The first resize of a burst re-wraps at once; the rest wait for the timer of the last one.
  if (!m.resizePending) m.applyResizeRender();
  m.resizePending = true;
  return ui::Tick(
      kResizeRenderDelay, [seq](base::TimePoint) { return ui::Msg(resizeRenderMsg{seq}); },
      m.clock);
}

void handleResizeRender(model& m, const resizeRenderMsg& msg) {
  // A newer resize has its own timer running, so this one leaves resizePending set.
  if (msg.seq != m.resizeSeq) return;
  m.resizePending = false;
  m.applyResizeRender();
}

void handleFocus(model& m) {
  m.setTerminalFocused(true);
  m.composer.input.Focus();
}

void handleBlur(model& m) {
  m.setTerminalFocused(false);
}

void handleRenderTick(model& m, const renderTickMsg& msg) {
  m.onRenderTick(msg);
}

bool spinnerWanted(const model& m) {
  if (m.busy || m.compacting || m.pickers.updateChecking) return true;
  return std::any_of(m.subagentStreamState.begin(), m.subagentStreamState.end(),
                     [](const auto& e) { return e.second && e.second->Busy; });
}

ui::Cmd handleSpinnerTick(model& m, const ui::SpinnerTickMsg& msg) {
  // Returning no command ends the tick chain, so the spinner stops by itself once nothing is busy.
  if (!spinnerWanted(m)) return {};
  ui::Cmd next = m.spinner.Update(msg);
  m.updateViewport();
  return next;
}

void handleScrollbarHide(model& m) {
  // A default time means no scroll has been recorded, so there is nothing to hide.
  if (m.screen.lastScrollTime == WallTime{}) return;
  if (m.clock->WallNow() - m.screen.lastScrollTime >= kScrollbarHideDelay)
    m.screen.scrollbarVisible = false;
}

}  // namespace lumect::tui
