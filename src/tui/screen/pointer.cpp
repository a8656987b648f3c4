#include "tui/screen/pointer.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/clipboard.h"
#include "tui/screen/clipboard.h"
#include "tui/screen/frame.h"
#include "tui/screen/layout.h"
#include "tui/screen/selection.h"

namespace lumect::tui {
namespace {

bool pointerLinkMods(uint16_t mod) {
  return (mod & (ui::ModCtrl | ui::ModSuper)) != 0;
}

bool pointerHasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// Runs xdg-open on the URL and waits for it on the command's own worker: a process left behind
// would be killed with the worker's handle.
void xdgOpen(const std::string& url) {
  auto path = base::LookPath("xdg-open");
  if (!path) return;
  base::Command cmd;
  cmd.argv = {*path, url};
  // Its own group, so a terminal signal meant for us does not reach the browser.
  cmd.newProcessGroup = true;
  auto proc = base::Process::Start(std::move(cmd));
  if (!proc) return;
  (void)proc->Wait();
}

// The footer's characters between two columns (either order), clamped to the text and trimmed.
std::string footerSpan(std::string_view plain, int from, int to) {
  std::vector<std::pair<size_t, size_t>> chars;  // byte offset and length of each character
  for (size_t i = 0; i < plain.size();) {
    const size_t n = static_cast<size_t>(std::max(1, base::DecodeRune(plain.substr(i)).size));
    chars.emplace_back(i, n);
    i += n;
  }
  const int count = static_cast<int>(chars.size());
  int a = std::clamp(from, 0, count);
  int b = std::clamp(to, 0, count);
  if (a > b) std::swap(a, b);
  if (a == b) return {};
  const size_t start = chars[static_cast<size_t>(a)].first;
  const size_t end = b == count ? plain.size() : chars[static_cast<size_t>(b)].first;
  return std::string(base::TrimSpace(plain.substr(start, end - start)));
}

// A click on a user item's toggle: its pasted texts shown in full or folded again.
void toggleUserItem(model& m, int index) {
  conversationItem& it = m.items[static_cast<size_t>(index)];
  const auto [level, apply] = nextDisplayLevel(itemUser, it.DisplayLevel, displayClickToggle);
  if (!apply) return;
  it.DisplayLevel = level;
  it.cachedRender.clear();
  it.cachedRenderPiece.reset();
  it.deferExempt = true;
  m.invalidateSettled();
  m.updateViewport();
}

}  // namespace

bool isWebURL(std::string_view url) {
  return (pointerHasScheme(url, "http://") || pointerHasScheme(url, "https://")) &&
         platform::OpenableTarget(url);
}

ui::Cmd openWebURLCmd(const screenState& s, std::string url) {
  if (!isWebURL(url)) return {};
  return [op = s.opener, url = std::move(url)]() -> ui::Msg {
    if (op) {
      (void)op->Open(url, false);  // an opener failure is not reported
    } else {
      xdgOpen(url);
    }
    return {};
  };
}

int composerScreenRow(const model& m) {
  // The same layout as View: row 0 blank, the transcript, then as much of the bottom section as
  // fits below it (it slides away while the transcript is scrolled up).
  const bottomSection b = renderBottomSection(m);
  if (b.inputRow < 0) return -1;
  std::string_view bt = b.text;
  while (!bt.empty() && bt.back() == '\n') bt.remove_suffix(1);
  const int n = static_cast<int>(std::count(bt.begin(), bt.end(), '\n')) + 1;
  const screenSplit split = splitScreen(m, n);
  if (b.inputRow >= split.bottomShown) return -1;
  return split.transcriptRows + 1 + b.inputRow;
}

ui::Cmd handleLinkModeKeyPress(model& m, const ui::KeyPressMsg&) {
  m.screen.linkMode = true;
  if (m.screen.lastHoverX >= 0 && m.screen.lastHoverY >= 0) {
    const int row = m.viewport.LineToVisual(m.screen.lastHoverY) - shownYOffset(m) + 1;
    m.screen.hoveredURL = std::get<0>(linkMatchAtPosition(m, m.screen.lastHoverX, row));
  }
  updatePointerCursor(m);
  m.updateViewport();
  return {};
}

void handleLinkModeKeyRelease(model& m, const ui::KeyReleaseMsg&) {
  m.screen.linkMode = false;
  m.screen.hoveredURL.clear();
  updatePointerCursor(m);
  m.updateViewport();
}

ui::Cmd handleMouseMotion(model& m, const ui::MouseMotionMsg& msg) {
  const bool was = m.screen.linkMode;
  m.screen.linkMode = pointerLinkMods(msg.mod);
  if (m.screen.footerDragActive) {
    m.screen.footerDragCurrentX = msg.x;
    return {};
  }
  // A modifier pressed or let go without moving still changes what the pointer is on.
  if (m.screen.linkMode != was) {
    m.screen.lastHoverX = -1;
    m.screen.lastHoverY = -1;
  }
  handleMouseMotion(m, msg.x, msg.y, static_cast<int>(msg.button), msg.mod);
  return {};
}

ui::Cmd handleMouseClick(model& m, const ui::MouseClickMsg& msg) {
  m.screen.linkMode = pointerLinkMods(msg.mod);
  const bool left = msg.button == ui::MouseButton::Left;
  const int x = msg.x, y = msg.y;
  const int button = static_cast<int>(msg.button);

  if (left) {
    const auto [action, hit] = DispatchPointer(m, {x, y});
    if (hit) {
      switch (action.Kind) {
        case UIActionItem: {
          const auto [line, wrap] = m.viewport.VisualToLine(action.VisualLine);
          selectionState& s = m.screen.selection;
          s.startY = s.currentY = line;
          s.startX = s.currentX = wrap * m.width + x;
          s.startScreen = s.currentScreen = y;
          return handleClick(m);
        }
        case UIActionToggle: {
          const int item = action.Target.Item;
          if (item < 0) {
            m.expandComposerPaste(action.Target.Value);
          } else if (item < static_cast<int>(m.items.size())) {
            toggleUserItem(m, item);
          }
          return {};
        }
        case UIActionLink:
          // A marked path names an existing file (the frame checked it): it opens through the
          // same safe opener as a click on it in link mode.
          if (!isWebURL(action.Target.Value) && m.isValidPath(action.Target.Value)) {
            return openCmd(m.screen, m.workingDir, action.Target.Value, false);
          }
          return openWebURLCmd(m.screen, action.Target.Value);
        default:
          break;
      }
    }
  }

  // The last two rows: the footer line and the blank row under it.
  if (y >= m.height - 2 && left) {
    m.screen.footerDragActive = true;
    m.screen.footerDragX = m.screen.footerDragCurrentX = x;
    if (!m.screen.prLinkURL.empty() && m.screen.prLinkX0 <= x && x < m.screen.prLinkX1) {
      m.screen.footerDragActive = false;
      return openWebURLCmd(m.screen, m.screen.prLinkURL);
    }
    return {};
  }
  m.screen.footerDragActive = false;

  if (m.screen.linkMode && !m.screen.hoveredURL.empty() && left) {
    // A marked path opens too, through the same opener, when it names an existing file.
    if (!isWebURL(m.screen.hoveredURL) && m.isValidPath(m.screen.hoveredURL)) {
      return openCmd(m.screen, m.workingDir, m.screen.hoveredURL, false);
    }
    return openWebURLCmd(m.screen, m.screen.hoveredURL);
  }

  if (y > 0 && y < m.height - 2 && y >= m.viewport.Height() + 1 && left) {
    // Only a press on the composer's own rows moves its cursor: the separator and the last
    // transcript row lie inside these bounds too.
    if (const int top = composerScreenRow(m);
        top >= 0 && y >= top && y < top + m.composer.input.Height()) {
      m.composer.input.ClickAt(x, y - top);
      if (m.expandComposerPasteAtCursor()) return {};
    }
    handleMouseDown(m, x, y, button, msg.mod);
    return {};
  }

  handleMouseDown(m, x, y, button, msg.mod);
  return {};
}

ui::Cmd handleMouseRelease(model& m, const ui::MouseReleaseMsg& msg) {
  if (m.screen.footerDragActive) {
    m.screen.footerDragActive = false;
    if (m.screen.footerPlain.empty() || msg.x == m.screen.footerDragX) return {};
    std::string text = footerSpan(m.screen.footerPlain, m.screen.footerDragX, msg.x);
    if (text.empty()) return {};
    return copyCmd(m.screen, std::move(text));
  }
  return handleMouseUp(m, msg.mod);
}

ui::Cmd handleMouseWheel(model& m, const ui::MouseWheelMsg& msg) {
  // The picker's list has the wheel while it shows matches.
  if (const skillSelectorState& picker = m.composer.skillSelector;
      picker.Active && !picker.Matches.empty()) {
    return {};
  }
  (void)m.viewport.Update(msg);
  m.userScrolled = m.viewport.YOffset() < m.viewport.maxYOffset();
  m.screen.clickPinActive = false;
  m.screen.scrollbarVisible = true;
  m.screen.lastScrollTime = m.clock->WallNow();
  return ui::Tick(
      kScrollbarHideDelay, [](base::TimePoint) { return ui::Msg(scrollbarHideMsg{}); }, m.clock);
}

}  // namespace lumect::tui
