// The dashboard's main screen: a header with totals, tabs that filter by state, per-state counts,
// a sort bar, the rows of tasks and runs with a cursor, and a help line.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "pdash/orchestrator.h"
#include "pdash/tui/theme.h"
#include "ui/program.h"

namespace lumect::pdash::tui {

struct taskRow {
  Task task;
  std::optional<RunSlot> slot;
  std::chrono::nanoseconds duration{0};
};

// "59s", "59m59s", "1h1m": whole parts, truncated.
std::string formatDuration(std::chrono::nanoseconds d);

class PipelineModel {
 public:
  static constexpr int kTabCount = 5;
  static constexpr int kSortCount = 4;

  PipelineModel(std::shared_ptr<const VantrelTheme> theme, const base::Clock* clock);

  void UpdateSlots(std::map<std::string, RunSlot> slots);
  void UpdateTasks(std::vector<Task> tasks);
  void UpdateMetrics(Metrics m) { metrics_ = std::move(m); }
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  ui::Cmd Update(const ui::Msg& msg);
  std::string View() const;
  void rebuildFiltered();

  const std::vector<taskRow>& Filtered() const { return filtered_; }
  int Cursor() const { return cursor_; }
  int ScrollOffset() const { return scrollOffset_; }
  int ActiveTab() const { return activeTab_; }
  int SortMode() const { return sortMode_; }
  int tabCount(int tab) const;
  std::string renderRow(int index, const taskRow& row) const;

 private:
  ui::Cmd handleKey(const std::string& key);
  void adjustScroll();
  int bodyHeight() const { return std::max(1, height_ - 8); }

  std::map<std::string, RunSlot> slots_;
  std::vector<Task> tasks_;
  std::vector<taskRow> filtered_;
  int cursor_ = 0;
  int scrollOffset_ = 0;
  int activeTab_ = 0;
  int sortMode_ = 0;
  int width_ = 0, height_ = 0;
  Metrics metrics_;
  std::shared_ptr<const VantrelTheme> theme_;
  const base::Clock* clock_;
};

}  // namespace lumect::pdash::tui
