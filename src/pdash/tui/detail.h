// The log lines of one task's run in a scrollable page, with a title line, a rule and help.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pdash/tui/theme.h"
#include "ui/program.h"

namespace lumect::pdash::tui {

// Keeps a task's log together with the index of the first line shown. That index changes only
// through keys: adding a line or resizing leaves it alone, so a reader keeps their place while the
// log grows.
class DetailModel {
 public:
  DetailModel(std::string taskID, std::string taskTitle, std::vector<std::string> lines,
              std::shared_ptr<const VantrelTheme> theme)
      : taskID_(std::move(taskID)),
        taskTitle_(std::move(taskTitle)),
        lines_(std::move(lines)),
        theme_(std::move(theme)) {}

  void AppendLine(std::string line) { lines_.push_back(std::move(line)); }
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  ui::Cmd Update(const ui::Msg& msg);
  std::string View() const;

  const std::string& TaskID() const { return taskID_; }
  int ScrollOffset() const { return scrollOffset_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  ui::Cmd handleKey(const std::string& key);
  // The offset that puts the final line on the bottom row: 50 lines at height 24 give 50 - 20 =
  // 30. A log shorter than the page gives 0.
  int lastOffset() const { return std::max(0, static_cast<int>(lines_.size()) - (height_ - 4)); }
  void scrollDown(int n) { scrollOffset_ = std::min(scrollOffset_ + n, lastOffset()); }
  void scrollUp(int n) { scrollOffset_ = std::max(scrollOffset_ - n, 0); }

  std::string taskID_;
  std::string taskTitle_;
  std::vector<std::string> lines_;
  int scrollOffset_ = 0;
  int width_ = 0, height_ = 0;
  std::shared_ptr<const VantrelTheme> theme_;
};

}  // namespace lumect::pdash::tui
