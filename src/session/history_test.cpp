/*
 * Checks the listing functions on sessions built in memory, with no store involved. Sample makes
 * records that share one provider and one update time, so the expected rows differ only by what a
 * test sets. The table is compared as a whole, which pins widths and blanks too.
 */
#include "session/history.h"

#include <gtest/gtest.h>

namespace lumect::session {
namespace {

Session Sample(std::string id, std::string model, bool archived, std::string title = "",
               std::string summary = "") {
  Session s;
  s.ID = std::move(id);
  // The +02:00 offset matters: the table must show 14:05:09 as stored, whatever zone the test runs
  // in.
  s.UpdatedAt = *base::ParseRFC3339("2025-03-01T14:05:09+02:00");
  s.Provider = "openai";
  s.Model = std::move(model);
  s.Title = std::move(title);
  s.Summary = std::move(summary);
  if (archived) s.ArchivedAt = s.UpdatedAt;
  return s;
}

TEST(HistoryTest, FilterAndTable) {
  const std::vector<Session> all = {Sample("aaaa1111", "gpt-4o-mini-long", false, "Fix the build"),
                                    Sample("bbbb2222", "m", true, "", "a summary"),
                                    Sample("cccc3333", "m", false)};
  auto ids = [](const std::vector<Session>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.ID);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(FilterByArchive(all, ArchiveFilter::Active)), (V{"aaaa1111", "cccc3333"}));
  EXPECT_EQ(ids(FilterByArchive(all, ArchiveFilter::All)), (V{"aaaa1111", "bbbb2222", "cccc3333"}));
  EXPECT_EQ(ids(FilterByArchive(all, ArchiveFilter::Archived)), (V{"bbbb2222"}));

  // "gpt-4o-mini-long" is cut to ten bytes, "gpt-4o-min". The last column shows the title, then
  // the summary, then "(empty session)".
  EXPECT_EQ(
      FormatHistoryTable(all),
      "ID          UPDATED              PROVIDER      MODEL       STATE     TITLE / SUMMARY\n"
      "aaaa1111    2025-03-01 14:05:09  openai        gpt-4o-min  active    Fix the build\n"
      "bbbb2222    2025-03-01 14:05:09  openai        m           archived  a summary\n"
      "cccc3333    2025-03-01 14:05:09  openai        m           active    (empty session)\n");
}

TEST(HistoryTest, CompletionCandidatesCutLongSummaries) {
  const std::string fifty(50, 's');
  // Exactly 50 bytes stay whole; one more and 47 are kept before the dots. Line feed and tab turn
  // into blanks, as a tab separates ID from summary.
  EXPECT_EQ(CompletionCandidates({Sample("a", "m", false, "", fifty),
                                  Sample("b", "m", false, "", fifty + "x"),
                                  Sample("c", "m", false, "", "two\nlines\ttab")}),
            (std::vector<std::string>{"a\t" + fifty, "b\t" + std::string(47, 's') + "...",
                                      "c\ttwo lines tab"}));
}

}  // namespace
}  // namespace lumect::session
