/*
 * Turns loaded sessions into what the command line shows: a filtered list, a table, and candidates
 * for shell completion. The functions keep the order of their input and neither read nor change
 * stored files. Sorting is left to the caller.
 */
#include "session/history.h"

#include <fmt/format.h>

#include "base/timefmt.h"
#include "base/utf8.h"

namespace lumect::session {
namespace {

// The widths are minimums: a longer provider name pushes the rest of its row to the right.
constexpr std::string_view kRowFormat = "{:<10}  {:<19}  {:<12}  {:<10}  {:<8}  {}\n";
constexpr size_t kModelColumnBytes = 10;
constexpr size_t kCompletionSummaryMax = 50;
constexpr size_t kCompletionSummaryCut = 47;

// "2025-03-01 14:05:09" in the time's own zone.
std::string updatedColumn(const base::Time& t) {
  std::string text = base::FormatRFC3339(t);
  if (text.size() < 19) return text;
  // The first 19 bytes run up to the seconds, which drops fraction and offset without converting
  // the time.
  text.resize(19);
  text[10] = ' ';
  return text;
}

}  // namespace

std::vector<Session> FilterByArchive(const std::vector<Session>& sessions, ArchiveFilter filter) {
  std::vector<Session> kept;
  for (const auto& s : sessions) {
    const bool archived = s.ArchivedAt.has_value();
    // For Active the inner comparison is false, so it equals archived only for a session without
    // the mark.
    if (filter == ArchiveFilter::All || (filter == ArchiveFilter::Archived) == archived) {
      kept.push_back(s);
    }
  }
  return kept;
}

std::string FormatHistoryTable(const std::vector<Session>& sessions) {
  std::string out =
      fmt::format(kRowFormat, "ID", "UPDATED", "PROVIDER", "MODEL", "STATE", "TITLE / SUMMARY");
  for (const auto& s : sessions) {
    out += fmt::format(kRowFormat, s.ID, updatedColumn(s.UpdatedAt), s.Provider,
                       std::string_view(s.Model).substr(0, kModelColumnBytes),
                       s.ArchivedAt ? "archived" : "active", s.DisplayName());
  }
  return out;
}

std::vector<std::string> CompletionCandidates(const std::vector<Session>& sessions) {
  std::vector<std::string> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    std::string summary = s.Summary;
    for (char& c : summary) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    // 51 bytes become at most 47 plus three dots, which is 50 again.
    if (summary.size() > kCompletionSummaryMax) {
      summary = std::string(base::TruncateUTF8(summary, kCompletionSummaryCut)) + "...";
    }
    out.push_back(s.ID + "\t" + summary);
  }
  return out;
}

}  // namespace lumect::session
