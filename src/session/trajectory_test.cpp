/*
 * Checks the session listing on real files in a temporary state folder and the search filter on
 * rows built in memory. Expected rows mostly come from a second route, FromSession over a session
 * or the full decoder, or a listing without a cache, so a test fails when the quick route and the
 * plain one drift apart. The cache tests write, replace, break and delete files between listings,
 * and pass a settle time of zero where a fresh file's row has to be kept at once.
 */
#include "session/trajectory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "session/session_testing.h"

namespace lumect::session {

// Readable failures for rows.
void PrintTo(const Trajectory& t, std::ostream* os) {
  *os << t.ID << " \"" << t.Title << "\" " << base::FormatRFC3339(t.UpdatedAt)
      << (t.ArchivedAt ? " archived" : "");
}

namespace {

using testing::Msg;
using testing::TempState;

// Only the id and the update time vary, so the caller decides the order of the rows through the
// time. Both times are dereferenced unchecked: updated must be valid RFC 3339. An empty id is
// allowed and makes a session the listing has to skip.
Session Sample(std::string id, std::string_view updated) {
  Session s;
  s.ID = std::move(id);
  s.CreatedAt = *base::ParseRFC3339("2026-12-01T00:00:00Z");
  s.UpdatedAt = *base::ParseRFC3339(updated);
  s.Provider = "Acme";
  s.Model = "gpt-large";
  s.Directory = "/src/app";
  s.Summary = "sum";
  s.TotalCostUSD = 1.25;
  s.CompactionCount = 2;
  return s;
}

// The file name is independent of the session's id, so a file without an id can still have an
// ordinary name. A failed ASSERT leaves only this helper; the calling test goes on.
void Write(const std::string& dir, const std::string& name, const Session& s) {
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(dir + "/" + name, *EncodeSession(s)));
}

TEST(FolderLoader, ListsOnlyValidSessionsNewestFirst) {
  TempState st;
  const std::string dir = st.Sessions();
  EXPECT_TRUE(FolderLoader(dir, true, false).List()->empty());  // no folder yet

  Session a = Sample("aaaa0001", "2026-12-02T00:00:00Z");
  // The second message is all white space and must be passed over. The third starts with a line
  // break and blanks, so its first line with text, trimmed, is "second line one". All three count
  // in MessageCount, the system message too.
  a.Messages = {Msg("system", "sys"), Msg("user", "  \n "),
                Msg("user", "\n  second line one\nline two")};
  // The items hold a user text of their own, "x", which must not become the row's first user
  // message.
  a.RawItems = base::RawJson(R"([{"kind":"user","text":"x"}])");
  Write(dir, "aaaa0001.json", a);
  Session b = Sample("bbbb0002", "2026-12-03T00:00:00Z");
  b.ArchivedAt = *base::ParseRFC3339("2026-12-04T00:00:00Z");
  Write(dir, "bbbb0002-office.json", b);
  // From here on come four entries to skip, each for its own reason: no id, JSON cut short, a name
  // that does not end in .json, and a directory whose name does.
  Write(dir, "noid.json", Sample("", "2026-12-05T00:00:00Z"));
  ASSERT_TRUE(base::WriteFile(dir + "/broken.json", "{\"id\":\"zz\","));
  ASSERT_TRUE(
      base::WriteFile(dir + "/notes.txt", *EncodeSession(Sample("cccc", "2026-12-06T00:00:00Z"))));
  ASSERT_TRUE(base::MkdirAll(dir + "/folder.json"));

  auto rows = FolderLoader(dir, true, false).List();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  Trajectory want = FromSession(a, true);
  EXPECT_EQ((*rows)[0], want);
  EXPECT_EQ(want.FirstUserMessage, "second line one");
  EXPECT_EQ(want.MessageCount, 3);

  auto withArchived = FolderLoader(dir, false, true).List();
  // The archived session now appears, and comes first because it was updated on the 3rd and the
  // other on the 2nd.
  ASSERT_EQ(withArchived->size(), 2u);
  EXPECT_EQ((*withArchived)[0].ID, "bbbb0002");
  EXPECT_FALSE((*withArchived)[0].Resumable);
}

// The listing reads only part of each file; it must agree with the full decoder.
TEST(FolderLoader, SkimAgreesWithFullDecode) {
  // No case states its expected row or whether its text is valid: the full decoder settles both in
  // the loop below.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"escapes",
       R"({"id":"e1","updated_at":"2026-12-01T00:00:00Z","messages":[{"Role":"us\u0065r","Content":"  h\u00e9llo \"q\"\nrest"}],"title":"T\u003c"})"},
      {"case-insensitive keys",
       R"({"ID":"e2","Messages":[null,{"role":"user","content":"lower"}],"Model":"M"})"},
      {"null messages", R"({"id":"e3","messages":null})"},
      {"trailing garbage", R"({"id":"e4"} x)"},
      {"truncated", R"({"id":"e5","messages":[{"Role":"user","Content":"abc)"},
      {"role of wrong type", R"({"id":"e6","messages":[{"Role":5}]})"},
      {"parts of wrong type", R"({"id":"e7","messages":[{"Role":"user","Parts":"x"}]})"},
      {"bad time", R"({"id":"e8","updated_at":"soon"})"},
      {"bad number", R"({"id":"e9","total_turns":01})"},
      {"raw control character", "{\"id\":\"e10\",\"messages\":[{\"Content\":\"a\x01\"}]}"},
      {"items kept opaque",
       R"({"id":"e11","items":[{"deep":[1,2,{"x":"y"}]}],"compaction_count":4})"},
      {"bad items", R"({"id":"e12","items":[1,]})"},
      {"not an object", R"([1,2])"},
      {"invalid utf-8 in content",
       "{\"id\":\"e13\",\"messages\":[{\"Role\":\"user\",\"Content\":\"a\xff\"}]}"},
  };
  for (const auto& c : cases) {
    Session s;
    std::optional<Trajectory> want;
    // An unset want stands for both a text the decoder refuses and a session without an id, so one
    // comparison covers acceptance and content.
    if (DecodeSession(c.text, s) && !s.ID.empty()) want = FromSession(s, true);
    EXPECT_EQ(detail::SkimSessionFile(c.text, true), want) << c.name;
  }
}

// A cached listing must give what a fresh read gives after every kind of change to the folder.
TEST(ListingCache, FollowsChangesToTheFolder) {
  TempState st;
  const std::string dir = st.Sessions();
  Write(dir, "aaaa0001.json", Sample("aaaa0001", "2026-12-02T00:00:00Z"));
  Write(dir, "bbbb0002.json", Sample("bbbb0002", "2026-12-03T00:00:00Z"));
  Write(dir, "cccc0003-office.json", Sample("cccc0003", "2026-12-04T00:00:00Z"));
  Write(dir, "dddd0004.json", Sample("dddd0004", "2026-12-05T00:00:00Z"));

  // With no settle time the files written a moment ago are kept at once; with the default wait
  // they would be read again each time and reuse would go untested.
  ListingCache cache(std::chrono::nanoseconds(0));
  // Lists the folder with and without the cache, for plain files, for "-office" files and for any
  // suffix. All three share one cache, so rows kept for one suffix must not leak into another.
  // wantRows counts the plain, unarchived files only.
  auto check = [&](const std::string& step, size_t wantRows) {
    for (const std::optional<std::string>& suffix :
         {std::optional<std::string>(""), std::optional<std::string>("-office"),
          std::optional<std::string>()}) {
      FolderLoader plain(dir, true, false);
      plain.Suffix = suffix;
      // A copy of the plain loader, so the two differ in nothing but the cache.
      FolderLoader cached = plain;
      cached.Cache = &cache;
      auto want = plain.List();
      auto got = cached.List();
      ASSERT_TRUE(want && got) << step;
      EXPECT_EQ(*got, *want) << step << " suffix " << suffix.value_or("(any)");
      // An unset optional is not equal to "", so the any-suffix round skips this count.
      if (suffix == "") EXPECT_EQ(got->size(), wantRows) << step;
    }
  };
  check("first listing", 3);
  EXPECT_EQ(cache.Size(), 4u);  // settled files are kept, whatever their suffix

  Session renamed = Sample("aaaa0001", "2026-12-06T00:00:00Z");
  renamed.Title = "A longer title than before";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/aaaa0001.json", *EncodeSession(renamed)));
  check("replaced file", 3);

  Session archived = Sample("bbbb0002", "2026-12-03T00:00:00Z");
  archived.ArchivedAt = *base::ParseRFC3339("2026-12-07T00:00:00Z");
  ASSERT_TRUE(base::WriteFile(dir + "/bbbb0002.json", *EncodeSession(archived)));
  // The cached rows must reflect the new archive time: bbbb0002 drops out and 3 rows become 2.
  check("archived in place", 2);

  ASSERT_TRUE(base::WriteFile(dir + "/dddd0004.json", "{\"id\":\"dddd0004\","));
  // A kept row must not outlive its file's valid content: dddd0004 goes too, which leaves
  // aaaa0001.
  check("broken", 1);

  ASSERT_TRUE(base::WriteFile(dir + "/dddd0004.json",
                              *EncodeSession(Sample("dddd0004", "2026-12-08T00:00:00Z"))));
  Write(dir, "eeee0005.json", Sample("eeee0005", "2026-12-01T00:00:00Z"));
  ASSERT_EQ(::unlink((dir + "/aaaa0001.json").c_str()), 0);
  // dddd0004 is back, eeee0005 is new, aaaa0001 is gone and bbbb0002 is still archived: 2 rows.
  check("mended, added and removed", 2);

  std::filesystem::remove_all(dir);
  check("folder gone", 0);
  // Entries of files that have disappeared are dropped, so the cache does not grow with deleted
  // sessions.
  EXPECT_EQ(cache.Size(), 0u);
}

// A file changed just now may change again without its times moving: it is read every time.
TEST(ListingCache, KeepsOnlySettledFiles) {
  TempState st;
  const std::string dir = st.Sessions();
  Write(dir, "aaaa0001.json", Sample("aaaa0001", "2026-12-02T00:00:00Z"));
  ListingCache cache;  // the default wait
  FolderLoader loader(dir, false, false);
  loader.Cache = &cache;
  // The row is listed as usual; only keeping it is refused, as the file is younger than two
  // seconds.
  ASSERT_EQ(loader.List()->size(), 1u);
  EXPECT_EQ(cache.Size(), 0u);
}

// Listings that overlap share runs; each must still see what was there when it was asked for.
TEST(ListingCache, OverlappingListingsAgree) {
  TempState st;
  const std::string dir = st.Sessions();
  // All 200 sessions share one update time, so comparing whole vectors also requires ties to come
  // out in the same order every time.
  for (int i = 0; i < 200; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", i);
    Write(dir, std::string(id) + ".json", Sample(id, "2026-12-02T00:00:00Z"));
  }
  const auto want = FolderLoader(dir, false, false).List();
  ASSERT_TRUE(want);
  ListingCache cache(std::chrono::nanoseconds(0));
  std::vector<std::vector<Trajectory>> got(6);
  {
    // The threads join when this inner scope ends, before got is read. Each writes only its own
    // element, and got is never resized meanwhile.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&] {
        for (int round = 0; round < 3; ++round) {
          FolderLoader loader(dir, false, false);
          loader.Cache = &cache;
          g = *loader.List();
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, *want);

  // A listing asked for after a change sees it, even when a listing from before still runs.
  std::jthread early([&] {
    FolderLoader loader(dir, false, false);
    loader.Cache = &cache;
    (void)loader.List();
  });
  // The early listing may run before, during or after this removal, so its result is ignored. The
  // late one is asked for afterwards and must give 199 rows. The early thread is declared after
  // the cache and so joins before the cache is destroyed.
  ASSERT_EQ(::unlink((dir + "/00000000.json").c_str()), 0);
  FolderLoader late(dir, false, false);
  late.Cache = &cache;
  EXPECT_EQ(late.List()->size(), want->size() - 1);
}

// Both sides are lower-cased: "login" finds "Fix Login" in a title and "LOGIN-svc" in a directory.
// "needle" stands only in the first user message, which is not searched, so it finds nothing.
TEST(FolderLoader, Filter) {
  std::vector<Trajectory> rows(3);
  rows[0].ID = "aaa1";
  rows[0].Model = "gpt-large";
  rows[0].FirstUserMessage = "needle";
  rows[1].ID = "bbb2";
  rows[1].Title = "Fix Login";
  rows[2].ID = "ccc3";
  rows[2].Directory = "/home/x/LOGIN-svc";
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"aaa1", "bbb2", "ccc3"}},
      {"GPT", {"aaa1"}},
      {"login", {"bbb2", "ccc3"}},
      {"needle", {}},
      {"BBB", {"bbb2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : Filter(rows, c.query)) got.push_back(r.ID);
    EXPECT_EQ(got, c.ids) << c.query;
  }
}

}  // namespace
}  // namespace lumect::session
