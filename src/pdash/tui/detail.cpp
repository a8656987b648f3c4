/*
 * Turns keys and resizes into a scroll position over a task's log, and draws the window of lines
 * which that position picks. Update takes a new size itself and passes keys to handleKey, which
 * moves the offset or returns a message that the page was closed. View only reads this state, and
 * draws nothing until a width is set.
 */
#include "pdash/tui/detail.h"

#include <fmt/format.h>

#include "pdash/tui/messages.h"
#include "ui/key.h"
#include "ui/text.h"

namespace lumect::pdash::tui {

ui::Cmd DetailModel::Update(const ui::Msg& msg) {
  if (const auto* w = msg.As<ui::WindowSizeMsg>()) {
    SetSize(w->width, w->height);
    return {};
  }
  if (const auto* k = msg.As<ui::KeyPressMsg>()) return handleKey(k->String());
  return {};
}

ui::Cmd DetailModel::handleKey(const std::string& key) {
  const int page = height_ - 4;
  if (key == "q" || key == "esc") return ui::Cmd::Message(DetailClosedMsg{});
  if (key == "j" || key == "down") {
    scrollDown(1);
  } else if (key == "k" || key == "up") {
    scrollUp(1);
  } else if (key == "g" || key == "home") {
    scrollOffset_ = 0;
  } else if (key == "G" || key == "end") {
    // A log that fits on the page gives 0 or less here, and the offset stays as it was.
    if (int last = static_cast<int>(lines_.size()) - page; last > 0) scrollOffset_ = last;
  } else if (key == "d" || key == "ctrl+d" || key == "pgdown") {
    scrollDown(page / 2);
  } else if (key == "u" || key == "ctrl+u" || key == "pgup") {
    scrollUp(page / 2);
  }
  return {};
}

std::string DetailModel::View() const {
  if (width_ == 0) return "";
  const ui::Style gray = ui::Style().Foreground("241");
  std::string out =
      ui::Style().Bold().Render(ui::Sanitize(fmt::format("Task {}: {}", taskID_, taskTitle_))) +
      gray.Render(fmt::format(" ({}/{} lines)", scrollOffset_ + 1, lines_.size()));
  out += "\n";
  for (int i = 0; i < width_; ++i) out += "\u2500";
  const int bodyHeight = std::max(1, height_ - 4);
  // An offset at or past the end, as with an empty log, falls back to the first line.
  size_t from =
      scrollOffset_ < static_cast<int>(lines_.size()) ? static_cast<size_t>(scrollOffset_) : 0;
  int shown = 0;
  for (size_t i = from; i < lines_.size() && shown < bodyHeight; ++i, ++shown) {
    out += "\n";
    // Model and tool text must not drive the terminal.
    out += ui::Sanitize(lines_[i]);
  }
  // Blank rows fill up a short log so that the help line keeps its place.
  for (; shown < bodyHeight; ++shown) out += "\n";
  out += "\n" + gray.Render("j/k scroll  g/G top/bottom  esc back");
  return out;
}

}  // namespace lumect::pdash::tui
