// The history browser: the saved sessions of the session folder, newest first, filtered as the
// user types, renamed, archived and unarchived in place. Enter on a session ends the interface
// with a resume request, which the command line carries out by starting the program again on
// that session. Listing and the metadata edits read and write the files on the loop.
#include "tui/pickers/history_browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "config/paths.h"
#include "session/session.h"
#include "session/trajectory.h"
#include "tui/model/model.h"
#include "tui/pickers/history_browser.h"
#include "tui/pickers/list_window.h"
#include "tui/pickers/subagent_switcher.h"
#include "tui/screen/layout.h"
#include "tui/transcript/transcript_text.h"
#include "ui/key.h"
#include "ui/style.h"

namespace lumect::tui {

namespace {

// The pointer leads into h.Filtered, so it dies when the list is refiltered, reloaded or reset;
// callers copy the id before doing any of these. The clamp makes a cursor outside the list mean
// its nearest row.
const session::Trajectory* historyEntryUnderCursor(const historyBrowserState& h) {
  if (h.Filtered.empty()) return nullptr;
  const int i = std::clamp(h.Cursor, 0, static_cast<int>(h.Filtered.size()) - 1);
  return &h.Filtered[static_cast<size_t>(i)];
}

// The text a key press types: a space, or its name when that is the text itself (a printable
// character, or a longer text such as a non-ASCII character); never another named key or a
// combination. Empty when it types nothing.
std::string historyTypedText(const ui::KeyPressMsg& key, const std::string& name) {
  if (name == "space") return " ";
  if (name.empty() || name != key.text) return {};
  if (name.size() == 1) return name[0] >= ' ' && name[0] <= '~' ? name : std::string();
  // Key combinations are named with a plus, as in "ctrl+r", so a longer text that contains one is
  // not taken as typing.
  return name.find('+') == std::string::npos ? name : std::string();
}

void historyDropLastRune(std::string& s) {
  if (s.empty()) return;
  // At least one byte goes, so an invalid tail can still be deleted; for a final "é" both of its
  // bytes go.
  const int n = std::max(1, base::DecodeLastRune(s).size);
  // Erased rather than resized: GCC 12 reads a resize as a possible growth by any amount.
  s.erase(s.size() - std::min(s.size(), static_cast<size_t>(n)));
}

std::string historyPrefixRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    // Moves at least one byte each time, so undecodable input cannot hold the loop in place.
    i += static_cast<size_t>(std::max(1, base::DecodeRune(s.substr(i)).size));
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

// Five lines are fixed: three above the list and two below. A session takes two lines, so a height
// of 24 gives 19 / 2 = 9 sessions, and a tiny screen still gives one.
int historyMaxVisible(int height) {
  return std::max(2, height - 5) / 2;
}

// The age picks the form: 90 seconds is "1m ago", 30 hours "yesterday", 50 hours "2d ago", and
// from 168 hours on the month and day are shown. A time ahead of the clock gives a negative age
// and so reads "just now".
std::string formatRelativeDate(const base::Time& t, const base::Clock& clock) {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The zero time has no instant to subtract; it is shown as its date, as old times are.
  if (t.IsZero()) return "Jan 1";
  const auto d = clock.WallNow() - t.Point();
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) {
    const auto n = duration_cast<minutes>(d).count();
    return n == 1 ? "1m ago" : fmt::format("{}m ago", n);
  }
  if (d < hours(24)) {
    const auto n = duration_cast<hours>(d).count();
    return n == 1 ? "1h ago" : fmt::format("{}h ago", n);
  }
  if (d < hours(48)) return "yesterday";
  if (d >= hours(168)) {
    // The date in the time's own zone.
    const auto local = floor<days>(t.Point() + seconds(t.Offset()));
    const year_month_day ymd{local};
    return fmt::format("{} {}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<unsigned>(ymd.day()));
  }
  return fmt::format("{}d ago", duration_cast<hours>(d).count() / 24);
}

void model::openHistoryBrowser() {
  // The last argument is the one reloadHistoryBrowser fills from IncludeArchived, so the browser
  // opens without archived sessions.
  openTrajectoryBrowser(session::FolderLoader(config::SessionDir(), true, false));
}

void model::openTrajectoryBrowser(const session::Loader& loader) {
  auto listed = loader.List();
  // A failed listing is reported in the transcript and leaves the picker state untouched, so no
  // empty browser opens.
  if (!listed) {
    items.push_back(
        finishedItem(itemError, "Failed to load trajectories: " + listed.error().Text()));
    updateViewport();
    return;
  }
  // Assigning a fresh state clears the search, cursor and rename input of an earlier visit.
  pickers.historyBrowser = {};
  pickers.historyBrowser.Active = true;
  pickers.historyBrowser.Items = std::move(*listed);
  // Items keeps the full list while Filtered holds the rows shown, so a shortened search can bring
  // rows back without reading the files again.
  pickers.historyBrowser.Filtered = pickers.historyBrowser.Items;
}

void clampHistoryCursor(historyBrowserState& h, int height) {
  clampListWindow(h.Cursor, h.ScrollOffset, static_cast<int>(h.Filtered.size()),
                  historyMaxVisible(height));
}

// Reads the sessions again after an edit and applies the current search. The row is found again by
// id, because its position may have changed; if the id is empty or no longer listed, the cursor
// goes to the top.
void reloadHistoryBrowser(historyBrowserState& h, int height, const std::string& selectID) {
  auto listed = session::FolderLoader(config::SessionDir(), true, h.IncludeArchived).List();
  if (!listed) {
    // The old rows stay on screen. Callers set their success text before the reload, so this error
    // replaces it.
    h.Status = listed.error().Text();
    return;
  }
  h.Items = std::move(*listed);
  h.Filtered = session::Filter(h.Items, h.Search);
  h.Cursor = 0;
  h.ScrollOffset = 0;
  if (!selectID.empty()) {
    for (size_t i = 0; i < h.Filtered.size(); ++i) {
      if (h.Filtered[i].ID == selectID) {
        h.Cursor = static_cast<int>(i);
        break;
      }
    }
  }
  clampHistoryCursor(h, height);
}

// A value is returned just when a session is to be resumed, and it is that session's id. Closing
// the browser gives an empty result like any other key.
std::optional<std::string> handleHistoryKey(historyBrowserState& h, int height,
                                            const ui::Msg& msg) {
  const auto* key = msg.As<ui::KeyPressMsg>();
  if (!key) return {};
  const std::string k = key->String();

  // While renaming, this branch takes the keys and returns, so "j" and "k" become part of the
  // title instead of moving the cursor.
  if (h.Renaming) {
    if (k == "esc") {
      h.Renaming = false;
      h.RenameInput.clear();
    } else if (k == "enter") {
      const session::Trajectory* e = historyEntryUnderCursor(h);
      if (!e) return {};
      // Copied because the reload below replaces the list that e points into.
      const std::string id = e->ID;
      auto renamed = session::Store::Default().Rename(id, h.RenameInput);
      // Rename mode ends whether or not the store accepted the title; otherwise the error would
      // stay hidden, as the status is not drawn while renaming.
      h.Renaming = false;
      if (!renamed) {
        h.Status = renamed.error().Text();
        return {};
      }
      h.Status = "Renamed " + id;
      reloadHistoryBrowser(h, height, id);
    } else if (k == "backspace") {
      historyDropLastRune(h.RenameInput);
    } else if (const std::string typed = historyTypedText(*key, k); !typed.empty()) {
      h.RenameInput += typed;
    }
    return {};
  }

  const int count = static_cast<int>(h.Filtered.size());
  const int window = historyMaxVisible(height);
  // Filters the full list rather than the rows shown, so deleting a character widens the result.
  // The old cursor means nothing in the new list and returns to the top.
  auto refilter = [&] {
    h.Filtered = session::Filter(h.Items, h.Search);
    h.Cursor = 0;
    h.ScrollOffset = 0;
  };
  // Named keys are tested before typed text, so "j" and "k" move the cursor and do not reach the
  // search.
  if (k == "up" || k == "k") {
    if (h.Cursor > 0) --h.Cursor;
    clampHistoryCursor(h, height);
  } else if (k == "down" || k == "j") {
    if (h.Cursor < count - 1) ++h.Cursor;
    clampHistoryCursor(h, height);
  } else if (k == "pgup") {
    h.Cursor = std::max(0, h.Cursor - window);
    clampHistoryCursor(h, height);
  } else if (k == "pgdown") {
    // The inner max keeps the cursor at 0 for an empty list, where count - 1 would be -1.
    h.Cursor = std::min(h.Cursor + window, std::max(count - 1, 0));
    clampHistoryCursor(h, height);
  } else if (k == "enter") {
    const session::Trajectory* e = historyEntryUnderCursor(h);
    // On a view-only session Enter does nothing and the browser stays open.
    if (!e || !e->Resumable) return {};
    // The id is copied out first, since the reset on the next line destroys the entry it belongs
    // to.
    std::string id = e->ID;
    h = {};
    return id;
  } else if (k == "esc" || k == "ctrl+c") {
    h = {};
  } else if (k == "ctrl+r") {
    const session::Trajectory* e = historyEntryUnderCursor(h);
    if (!e || !e->Resumable) return {};
    h.Renaming = true;
    // Starts from the stored title, which may be empty even though the row shows a summary or
    // first message in its place.
    h.RenameInput = e->Title;
    h.Status.clear();
  } else if (k == "ctrl+x") {
    const session::Trajectory* e = historyEntryUnderCursor(h);
    if (!e || !e->Resumable) return {};
    const std::string id = e->ID;
    const session::Store store = session::Store::Default();
    // The same key works both ways, decided by whether the entry carries an archive time.
    auto updated = e->ArchivedAt ? store.Unarchive(id) : store.Archive(id);
    if (!updated) {
      h.Status = updated.error().Text();
      return {};
    }
    h.Status = "Updated " + id;
    // With archives hidden, a session just archived is missing from the new list, so the cursor
    // goes to the top; with archives shown it stays on the session.
    reloadHistoryBrowser(h, height, id);
  } else if (k == "ctrl+l") {
    h.IncludeArchived = !h.IncludeArchived;
    reloadHistoryBrowser(h, height, "");
  } else if (k == "backspace") {
    // With nothing to delete the list is not refiltered, which would throw the cursor back to the
    // top.
    if (h.Search.empty()) return {};
    historyDropLastRune(h.Search);
    refilter();
  } else if (const std::string typed = historyTypedText(*key, k); !typed.empty()) {
    h.Search += typed;
    refilter();
  }
  return {};
}

std::string renderHistoryView(const historyBrowserState& h, int width, int height,
                              const theme::Theme& theme, const base::Clock& clock) {
  if (width <= 0 || height <= 0) return {};
  const bool dark = theme.Dark;
  const auto& dim = theme.Dim;
  ui::Style selected;
  selected.Foreground(dark ? "75" : "27");
  ui::Style idStyle;
  idStyle.Foreground(dark ? "245" : "240");

  std::vector<std::string> lines;
  lines.emplace_back();
  if (h.Renaming) {
    lines.push_back(dim.Render("  rename: ") + oneLineLabel(h.RenameInput) + "█");
  } else {
    lines.push_back(dim.Render("  search: ") +
                    (h.Search.empty() ? dim.Render("█") : oneLineLabel(h.Search) + "█"));
  }
  // This line is kept even when blank, so the list does not jump when a status appears or goes.
  if (!h.Renaming && !h.Status.empty()) {
    lines.push_back(dim.Render("  " + oneLineLabel(h.Status)));
  } else {
    lines.emplace_back();
  }

  const int count = static_cast<int>(h.Filtered.size());
  const session::Trajectory* current = historyEntryUnderCursor(h);
  if (count == 0) {
    lines.push_back(dim.Render("  No trajectories found."));
  } else {
    const int window = historyMaxVisible(height);
    const int first = std::clamp(h.ScrollOffset, 0, count);
    const int end = std::min(count, first + window);
    if (first > 0) lines.push_back(dim.Render(fmt::format("  ↑ {} more", first)));
    // For a width of 80, max is 74: titles up to 70 characters stay whole, and longer ones keep 69
    // and gain "…". On narrow screens max stays at 40, which also keeps the subtractions below
    // from wrapping.
    const size_t max = static_cast<size_t>(std::max(40, width - 6));
    for (int i = first; i < end; ++i) {
      const session::Trajectory& e = h.Filtered[static_cast<size_t>(i)];
      // The first text that is not empty names the row: title, summary, first user message, then a
      // fixed placeholder.
      std::string title = !e.Title.empty()              ? e.Title
                          : !e.Summary.empty()          ? e.Summary
                          : !e.FirstUserMessage.empty() ? e.FirstUserMessage
                                                        : std::string("(empty session)");
      title = oneLineLabel(title);
      if (base::RuneCount(title) > max - 4) title = historyPrefixRunes(title, max - 5) + "…";
      if (i == h.Cursor) {
        lines.push_back(selected.Render("❯ " + title));
      } else {
        lines.push_back(dim.Render("  ") + title);
      }
      std::string meta = fmt::format("{} msgs", e.MessageCount);
      if (e.ArchivedAt) meta = "archived  " + meta;
      // Smaller amounts would be printed as $0.00, so they are left out.
      if (e.TotalCostUSD >= 0.005) meta += fmt::format("  ${:.2f}", e.TotalCostUSD);
      if (e.CompactionCount > 0) meta += fmt::format("  {}x compacted", e.CompactionCount);
      const std::string& modelName = e.Model.empty() ? e.Provider : e.Model;
      lines.push_back("    " + dim.Render(formatRelativeDate(e.UpdatedAt, clock)) + "  " +
                      idStyle.Render(oneLineLabel(e.ID)) + "  " + dim.Render(meta) + "  " +
                      dim.Render(oneLineLabel(modelName)));
    }
    if (end < count) lines.push_back(dim.Render(fmt::format("  ↓ {} more", count - end)));
  }
  // Pads a short list and cuts a long one, so the rule and the help land on the last two lines: 22
  // lines and 2 for a height of 24.
  lines.resize(static_cast<size_t>(std::max(0, height - 2)));

  std::string sep;
  for (int i = 0; i < width; ++i) sep += "─";
  lines.push_back(theme.Border.Render(sep));
  std::string help;
  // An empty list has no current entry and gets the general help, with "archive" as the Ctrl+X
  // action.
  if (current && !current->Resumable) {
    help = "Esc to exit · view-only";
  } else {
    help = fmt::format("Esc exit · Enter resume · Ctrl+R rename · Ctrl+X {} · Ctrl+L archives:{}",
                       current && current->ArchivedAt ? "unarchive" : "archive",
                       h.IncludeArchived ? "on" : "off");
  }
  // The count is that of the rows matching the search, not of all the sessions loaded.
  lines.push_back(dim.Render(fmt::format(" {} trajectories · {}", count, help)));
  return transcript::joinLines(lines);
}

}  // namespace lumect::tui
