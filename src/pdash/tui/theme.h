// The dashboard's styles, derived from the full-screen interface's detected theme.
#pragma once

#include <string>

#include "pdash/task.h"
#include "tui/theme/theme.h"
#include "ui/style.h"

namespace lumect::pdash::tui {

struct VantrelTheme {
  lumect::tui::theme::Theme Base;
  ui::Style Todo;
  ui::Style Claimed;
  ui::Style InProgress;
  ui::Style Done;
  ui::Style Failed;
  ui::Style Cancelled;
  ui::Style TabActive;
  ui::Style TabInactive;
  ui::Style MetricLabel;
  ui::Style MetricValue;
  ui::Style ToolCall;
  ui::Style LogLine;

  // The style of a state's text; a plain one for a state outside the six known.
  ui::Style StateStyle(const TaskState& state) const;
};

// The styles over a given base theme; the primary colour is the palette's, or "#B0B0B0".
VantrelTheme NewVantrelThemeFrom(lumect::tui::theme::Theme base);
VantrelTheme NewVantrelTheme();

}  // namespace lumect::pdash::tui
