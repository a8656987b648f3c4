/*
 * Builds the dashboard's set of styles from a base theme and picks one for a task state. The
 * palette's primary colour marks claimed and running tasks and the active tab, while the other
 * colours are fixed.
 */
#include "pdash/tui/theme.h"

namespace lumect::pdash::tui {

VantrelTheme NewVantrelThemeFrom(lumect::tui::theme::Theme base) {
  // Copied out before base is moved into the result below; reading the palette from base after
  // that move would not be reliable.
  std::string primary = base.Palette.Colors.Primary;
  if (primary.empty()) primary = "#B0B0B0";
  VantrelTheme t;
  t.Base = std::move(base);
  t.Todo = ui::Style().Bold().Foreground("#f9e2af");
  t.Claimed = ui::Style().Foreground(primary);
  t.InProgress = ui::Style().Bold().Foreground(primary);
  t.Done = ui::Style().Bold().Foreground("#a6e3a1");
  t.Failed = ui::Style().Bold().Foreground("#f38ba8");
  t.Cancelled = ui::Style().Foreground("241");
  t.TabActive = ui::Style().Bold().Underline().Foreground(primary);
  t.TabInactive = ui::Style().Foreground("241");
  t.MetricLabel = ui::Style().Foreground("241");
  t.MetricValue = ui::Style().Bold();
  t.ToolCall = ui::Style().Foreground("#a6e3a1");
  t.LogLine = ui::Style().Foreground("241");
  return t;
}

VantrelTheme NewVantrelTheme() {
  return NewVantrelThemeFrom(lumect::tui::theme::DetectTheme());
}

ui::Style VantrelTheme::StateStyle(const TaskState& state) const {
  // Compared one by one, so a new state needs a branch here or it is drawn plain.
  if (state == kStateTodo) return Todo;
  if (state == kStateClaimed) return Claimed;
  if (state == kStateInProgress) return InProgress;
  if (state == kStateDone) return Done;
  if (state == kStateFailed) return Failed;
  if (state == kStateCancelled) return Cancelled;
  return ui::Style();
}

}  // namespace lumect::pdash::tui
