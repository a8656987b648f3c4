/*
 * Merges the task list with the run slots into one filtered, sorted list of rows, and draws it
 * with a cursor under tabs and totals. New tasks, new slots, a tab change and a sort change each
 * go through rebuildFiltered, which replaces the rows; the cursor and the scroll offset are
 * indexes into that result. Keys move the cursor or return messages that ask for a detail page, a
 * retry or a cancel, so no task is changed here. View draws from the stored rows and metrics
 * without altering them.
 */
#include "pdash/tui/pipeline.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pdash/tui/messages.h"
#include "ui/key.h"
#include "ui/text.h"

namespace lumect::pdash::tui {
namespace {

struct Tab {
  const char* name;
  std::vector<std::string_view> states;  // empty: every row
};
// Indexed by activeTab_. A cancelled task appears only under the first tab, as no other tab lists
// its state.
const Tab kTabs[PipelineModel::kTabCount] = {
    {"ALL", {}},
    {"TODO", {kStateTodo}},
    {"IN PROGRESS", {kStateClaimed, kStateInProgress}},
    {"DONE", {kStateDone}},
    {"FAILED", {kStateFailed}},
};
// Indexed by sortMode_, so the order must match the cases of the switch in rebuildFiltered; mode 0
// is its default branch.
const char* const kSortNames[PipelineModel::kSortCount] = {"state", "duration", "title",
                                                           "priority"};

bool TabShows(int tab, const TaskState& state) {
  const auto& states = kTabs[tab].states;
  if (states.empty()) return true;
  return std::find(states.begin(), states.end(), std::string_view(state.Text())) != states.end();
}

// The run's state wins over the task list's, since a slot follows the task while it runs.
const TaskState& RowState(const taskRow& r) {
  return r.slot ? r.slot->Task.State : r.task.State;
}

// Pads to width cells on the right (a display width, not a count of bytes).
std::string PadRight(std::string s, int width) {
  // Text already at or over the width comes back whole; cutting is left to the caller.
  int w = ui::Width(s);
  if (w < width) s.append(static_cast<size_t>(width - w), ' ');
  return s;
}
std::string PadLeft(std::string s, int width) {
  int w = ui::Width(s);
  if (w < width) s.insert(0, static_cast<size_t>(width - w), ' ');
  return s;
}

ui::Style Gray() {
  return ui::Style().Foreground("241");
}

}  // namespace

// Keeps the two largest units: 3725 seconds is 1 hour with 125 seconds left, which gives "1h2m"
// and drops the last 5 seconds.
std::string formatDuration(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{}s", secs / 60, secs % 60);
  return fmt::format("{}h{}m", secs / 3600, (secs % 3600) / 60);
}

// A null clock selects the real one. The pointer is not owned, so a clock passed in must outlive
// the model.
PipelineModel::PipelineModel(std::shared_ptr<const VantrelTheme> theme, const base::Clock* clock)
    : theme_(std::move(theme)), clock_(clock ? clock : &base::RealClock()) {}

void PipelineModel::UpdateSlots(std::map<std::string, RunSlot> slots) {
  slots_ = std::move(slots);
  rebuildFiltered();
}

void PipelineModel::UpdateTasks(std::vector<Task> tasks) {
  tasks_ = std::move(tasks);
  rebuildFiltered();
}

// Starts over from tasks_ and slots_ each time. Durations are read from the clock here, so a row
// shows its run time as of the latest rebuild, not as of the latest draw.
void PipelineModel::rebuildFiltered() {
  std::vector<taskRow> rows;
  std::set<std::string> seen;
  for (const auto& t : tasks_) {
    taskRow row{.task = t};
    if (auto it = slots_.find(t.ID); it != slots_.end()) {
      row.slot = it->second;
      // The row's own copy of the task takes the run's state as well, so both places agree.
      row.task.State = it->second.Task.State;
      row.duration = it->second.Duration(*clock_);
    }
    seen.insert(t.ID);
    rows.push_back(std::move(row));
  }
  // Runs whose task is not in the list still get a row, built from the slot's copy of the task.
  // The seen set keeps a task with a run from appearing twice.
  for (const auto& [id, slot] : slots_) {
    if (seen.contains(id)) continue;
    rows.push_back(taskRow{.task = slot.Task, .slot = slot, .duration = slot.Duration(*clock_)});
  }
  std::erase_if(rows, [&](const taskRow& r) { return !TabShows(activeTab_, RowState(r)); });
  // State priority is compared first in every mode, so the chosen sort only orders rows of equal
  // state priority. Longer runs come first under "duration". Rows that tie keep the order in which
  // they were gathered, because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [&](const taskRow& a, const taskRow& b) {
    int pa = RowState(a).Priority(), pb = RowState(b).Priority();
    if (pa != pb) return pa < pb;
    switch (sortMode_) {
      case 1:
        return a.duration > b.duration;
      case 2:
        return a.task.Title < b.task.Title;
      case 3:
        return a.task.Priority < b.task.Priority;
      default:
        return a.task.ID < b.task.ID;
    }
  });
  filtered_ = std::move(rows);
  // The cursor is a position, not a task: if 10 rows shrink to 4, a cursor at 9 moves to 3. An
  // empty list gives -1 at first, which the next check raises to 0.
  if (cursor_ >= static_cast<int>(filtered_.size()))
    cursor_ = static_cast<int>(filtered_.size()) - 1;
  if (cursor_ < 0) cursor_ = 0;
}

int PipelineModel::tabCount(int tab) const {
  int n = 0;
  std::set<std::string> ids;
  for (const auto& t : tasks_) {
    ids.insert(t.ID);
    if (TabShows(tab, t.State)) ++n;
  }
  // Only runs missing from the task list are added, so a task with a run counts once.
  for (const auto& [id, slot] : slots_)
    if (!ids.contains(id) && TabShows(tab, slot.Task.State)) ++n;
  return n;
}

ui::Cmd PipelineModel::Update(const ui::Msg& msg) {
  if (const auto* w = msg.As<ui::WindowSizeMsg>()) {
    SetSize(w->width, w->height);
    return {};
  }
  if (const auto* k = msg.As<ui::KeyPressMsg>()) return handleKey(k->String());
  return {};
}

// Moves the window just far enough to hold the cursor. With 10 body rows and offset 0, a cursor at
// 12 sets the offset to 12 - 10 + 1 = 3, which puts it on the bottom row.
void PipelineModel::adjustScroll() {
  if (cursor_ < scrollOffset_) scrollOffset_ = cursor_;
  if (cursor_ >= scrollOffset_ + bodyHeight()) scrollOffset_ = cursor_ - bodyHeight() + 1;
}

ui::Cmd PipelineModel::handleKey(const std::string& key) {
  const int last = static_cast<int>(filtered_.size()) - 1;
  const int page = (height_ - 8) / 2;
  // Gives the row under the cursor, or null when the list is empty. The pointer leads into
  // filtered_, so it must not be kept across a rebuild.
  auto under = [&]() -> const taskRow* {
    if (cursor_ < 0 || cursor_ > last) return nullptr;
    return &filtered_[static_cast<size_t>(cursor_)];
  };
  if (key == "up" || key == "k") {
    if (cursor_ > 0) --cursor_;
    adjustScroll();
  } else if (key == "down" || key == "j") {
    if (cursor_ < last) ++cursor_;
    adjustScroll();
  } else if (key == "pgup") {
    cursor_ = std::max(0, cursor_ - page);
    adjustScroll();
  } else if (key == "pgdown") {
    cursor_ += page;
    // The order of the two checks matters: on an empty list last is -1, and the second check
    // brings the cursor back to 0.
    if (cursor_ > last) cursor_ = last;
    if (cursor_ < 0) cursor_ = 0;
    adjustScroll();
  } else if (key == "right" || key == "l" || key == "tab") {
    activeTab_ = (activeTab_ + 1) % kTabCount;
    cursor_ = scrollOffset_ = 0;
    rebuildFiltered();
  } else if (key == "left" || key == "h" || key == "shift+tab") {
    // Adding kTabCount - 1 steps back without a negative remainder: from tab 0, (0 + 4) % 5 gives
    // tab 4.
    activeTab_ = (activeTab_ + kTabCount - 1) % kTabCount;
    cursor_ = scrollOffset_ = 0;
    rebuildFiltered();
  } else if (key == "s") {
    sortMode_ = (sortMode_ + 1) % kSortCount;
    rebuildFiltered();
  } else if (key == "enter") {
    if (const auto* r = under()) {
      return ui::Cmd::Message(PipelineOpenDetailMsg{
          r->task.ID, r->task.Title, r->slot ? r->slot->Log : std::vector<std::string>{}});
    }
  } else if (key == "r") {
    // Retry is offered only for a failed row and cancel only for an active one; on other rows
    // these keys do nothing.
    if (const auto* r = under(); r && RowState(*r) == kStateFailed)
      return ui::Cmd::Message(PipelineRetryMsg{r->task.ID});
  } else if (key == "c") {
    if (const auto* r = under(); r && RowState(*r).IsActive())
      return ui::Cmd::Message(PipelineCancelMsg{r->task.ID});
  }
  return {};
}

std::string PipelineModel::renderRow(int index, const taskRow& row) const {
  const TaskState& state = RowState(row);
  // The text is padded before it is styled, so the padding is counted on plain text and carries
  // the style too.
  std::string stateText =
      theme_->StateStyle(state).Render(PadRight(ui::Sanitize(state.Text()), 12));
  // The 40 columns held back cover the state, the duration and the gaps. A width of 100 leaves 60
  // for the title, and a narrow screen still gets 10.
  int titleWidth = std::max(10, width_ - 40);
  // Cut by display width at a character boundary; task files are written by people and may hold
  // wide characters.
  std::string title = ui::Sanitize(row.task.Title);
  if (ui::Width(title) > titleWidth) title = ui::Truncate(title, titleWidth, "\u2026");
  std::string duration =
      row.duration > std::chrono::nanoseconds::zero() ? formatDuration(row.duration) : "";
  std::string line =
      fmt::format("  {}  {}  {}", stateText, PadRight(title, titleWidth), PadLeft(duration, 8));
  if (index == cursor_) {
    // Reverse video over the whole line, renewed after each styled piece's reset.
    std::string out = "\x1b[7m";
    for (size_t i = 0; i < line.size();) {
      // A plain reset would also end the reverse video, leaving the rest of the row unmarked after
      // the state text.
      if (line.compare(i, 4, "\x1b[0m") == 0) {
        out += "\x1b[0m\x1b[7m";
        i += 4;
      } else {
        out += line[i++];
      }
    }
    out += "\x1b[0m";
    return out;
  }
  return line;
}

std::string PipelineModel::View() const {
  if (width_ == 0) return "";
  std::vector<std::string> parts;
  std::string header = ui::Style().Bold().Render("VANTREL PIPELINE") +
                       Gray().Render(fmt::format(" | {} tasks | slots {}/{}", metrics_.TotalTasks,
                                                 metrics_.ActiveSlots, metrics_.MaxSlots));
  if (metrics_.TotalCostUSD > 0)
    header += Gray().Render(fmt::format(" | ${:.2f}", metrics_.TotalCostUSD));
  parts.push_back(header);

  std::string tabs;
  for (int i = 0; i < kTabCount; ++i) {
    if (i > 0) tabs += "  ";
    std::string text = fmt::format(" {} ({}) ", kTabs[i].name, tabCount(i));
    tabs += (i == activeTab_ ? theme_->TabActive : theme_->TabInactive).Render(text);
  }
  std::string rule;
  for (int i = 0; i < width_; ++i) rule += "\u2500";
  parts.push_back(tabs + "\n" + rule);

  std::string counts;
  // The list fixes the order of the counts on screen; states with no tasks are left out.
  for (auto s :
       {kStateInProgress, kStateClaimed, kStateTodo, kStateDone, kStateFailed, kStateCancelled}) {
    auto it = metrics_.ByState.find(TaskState(s));
    if (it == metrics_.ByState.end() || it->second <= 0) continue;
    if (!counts.empty()) counts += "  ";
    counts += theme_->StateStyle(TaskState(s)).Render(fmt::format("{}:{}", s, it->second));
  }
  parts.push_back(counts);
  parts.push_back(
      Gray().Render(fmt::format("[Sort: {}]  {} shown", kSortNames[sortMode_], filtered_.size())));

  std::vector<std::string> body;
  if (filtered_.empty()) {
    body.push_back(Gray().Render("  No tasks"));
  } else {
    // Blank rows fill the body after the last task, so the help line stays put while the list
    // changes length.
    for (int i = scrollOffset_;
         i < static_cast<int>(filtered_.size()) && static_cast<int>(body.size()) < bodyHeight();
         ++i)
      body.push_back(renderRow(i, filtered_[static_cast<size_t>(i)]));
    while (static_cast<int>(body.size()) < bodyHeight()) body.emplace_back();
  }
  std::string bodyText;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) bodyText += "\n";
    bodyText += body[i];
  }
  parts.push_back(bodyText);
  parts.push_back(Gray().Render(
      "\u2191\u2193 nav  \u2190\u2192 tabs  s sort  enter detail  r retry  c cancel  q quit"));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n";
    out += parts[i];
  }
  return out;
}

}  // namespace lumect::pdash::tui
