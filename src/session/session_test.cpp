/*
 * Checks how sessions are encoded, stored, locked, listed, forked and cleaned up, working on real
 * files and real processes. Store tests that touch the disk build a temporary state folder, make a
 * store over it, change sessions through the store, and then look both at the record in memory and
 * at what landed on disk. Tests of locking, renaming from elsewhere and interrupted saves fork a
 * child that opens its own store on the same folders, so the two sides share nothing but files.
 * Where two readers or writers must agree, one serves as the reference for the other, and no
 * expected value is spelled out.
 */
#include "session/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "session/session_testing.h"
#include "session/trace.h"
#include "session/trajectory.h"

namespace lumect::session {
namespace {

using namespace std::chrono_literals;
using testing::Msg;
using testing::TempState;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time; the
// callers here pass literals.
base::Time TimeAt(std::string_view text) {
  return *base::ParseRFC3339(text);
}

// Builds the record behind the full golden file and the streamed-form test. Changing a value here
// changes the bytes expected in session_full.json, and some values are also checked by literal
// text in the golden test.
Session FullSession() {
  Session s;
  s.ID = "0a1b2c3d";
  s.CreatedAt = TimeAt("2026-12-15T10:00:00Z");
  // The offset and the fraction are deliberate: the golden test expects this exact text after
  // decoding, so a time must keep its own offset and not be turned into UTC.
  s.UpdatedAt = TimeAt("2026-12-15T10:05:30.25+01:00");
  s.Provider = "Acme <AI> & Co";
  s.Model = "m-1";
  s.Directory = "/work/proj";
  // The content mixes characters that JSON writers may escape (angle brackets, ampersand, the
  // U+2028 line separator) with a byte that is not valid UTF-8, so the golden file pins how each
  // is written.
  s.Messages = {Msg("system", "be brief"), Msg("user", "fix a<b && c>d \u2028 and bad \xff byte")};
  provider::Message a = Msg("assistant", "calling");
  a.ToolCalls = std::vector<provider::ToolCallResult>{{"c1", "read_file", "{\"path\":\"x\"}"}};
  s.Messages.push_back(a);
  s.Summary = "fix a<b";
  s.Title = "My title";
  s.ArchivedAt = TimeAt("2026-12-16T08:00:00.123456789Z");
  s.MetadataUpdatedAt = TimeAt("2026-12-16T08:00:01Z");
  s.Worktree = WorktreeRef{"/w/tree", "feature", ""};
  s.Sandbox = SandboxRef{"/s/box", "2G"};
  s.OriginalDir = "/work/orig";
  s.RawItems = base::RawJson(
      R"([{"kind":"user","text":"a\u003cb","n":1.5},{"kind":"tool_call","done":true}])");
  s.TotalInputTokens = 1200;
  s.TotalOutputTokens = 300;
  s.TotalReasoningTokens = 5;
  s.TotalCacheReadTokens = 7;
  s.TotalCacheWriteTokens = 9;
  s.TotalCostUSD = 0.0125;
  s.TotalTurns = 3;
  s.CompactionCount = 1;
  s.ToolLog = {{TimeAt("2026-12-15T10:01:00.5Z"), "read_file", 42, false},
               {TimeAt("2026-12-15T10:02:00Z"), "shell", 1500, true}};
  s.ForkedFrom = "ffeeddcc";
  s.ForkedThroughTurn = 2;
  return s;
}

TEST(SessionFile, GoldenBytes) {
  auto full = EncodeSession(FullSession());
  ASSERT_TRUE(full);
  testing::ExpectGolden("session_full.json", *full);

  // Only the identifier and the two times are set, so this golden file fixes which unset fields
  // are written at all and in what form.
  Session minimal;
  minimal.ID = "00000001";
  minimal.CreatedAt = TimeAt("2026-01-02T03:04:05Z");
  minimal.UpdatedAt = minimal.CreatedAt;
  auto small = EncodeSession(minimal);
  ASSERT_TRUE(small);
  testing::ExpectGolden("session_minimal.json", *small);

  // Reading back and writing again gives the same bytes, once the invalid byte has become U+FFFD.
  Session back;
  ASSERT_TRUE(DecodeSession(*full, back));
  Session again;
  ASSERT_TRUE(DecodeSession(*EncodeSession(back), again));
  // The comparison is between two encodings of decoded records, not with the first text, because
  // that one came from a record that still held the invalid byte.
  EXPECT_EQ(*EncodeSession(again), *EncodeSession(back));
  EXPECT_EQ(back.RawItems.Text(),
            R"([{"kind":"user","text":"a\u003cb","n":1.5},{"kind":"tool_call","done":true}])");
  EXPECT_EQ(back.Title, "My title");
  EXPECT_EQ(base::FormatRFC3339Nano(back.UpdatedAt), "2026-12-15T10:05:30.25+01:00");
}

// The file is written one message at a time and read the same way; both must give exactly what
// the whole document gives, and any file the streamed reader does not take as it stands reads
// as the whole-text reader reads it.
TEST(SessionFile, StreamedFormIsTheWholeDocument) {
  Session s = FullSession();
  // The line break in the content and the nested object in the reasoning would show up any
  // difference in escaping or indentation between a message written by itself and one written
  // inside the whole document.
  provider::Message r = Msg("assistant", "line one\nline two");
  r.CodexReasoning = {base::RawJson(R"({"type":"reasoning","summary":[{"text":"a\nb"}]})")};
  r.Parts = std::vector<provider::ContentPart>{provider::ContentPart{.Type = "text", .Text = "p"}};
  s.Messages.push_back(r);
  // This marshals the session as a single JSON value and is the reference for the streamed
  // encoder: the two must match byte for byte, indentation included.
  auto whole = base::TryMarshalIndent(base::ToJson(s));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*EncodeSession(s), *whole);

  TempState st;
  ASSERT_TRUE(base::MkdirAll(st.Sessions()));
  const std::string path = st.Sessions() + "/0a1b2c3d.json";
  struct Case {
    const char* name;
    std::string text;
  };
  // No case states its expected outcome. DecodeSession on the same text supplies it, so a case
  // such as the list given twice demands only that both readers treat it alike, whichever list
  // wins.
  const Case cases[] = {
      {"as written", *whole},
      {"invalid UTF-8 in a message", R"({"id":"x","messages":[{"Role":"user","Content":"a)"
                                     "\xff"
                                     R"("}]})"},
      {"the list under a key of another case", R"({"id":"x","Messages":[{"Role":"user"}]})"},
      {"the list twice", R"({"messages":[{"Role":"user"}],"messages":[{"Role":"tool"}]})"},
      {"a message that is no object", R"({"id":"x","messages":[{"Role":"user"},5]})"},
      {"a message of the wrong type", R"({"id":"x","messages":[{"Role":7}]})"},
      {"the content under two spellings",
       R"({"id":"x","messages":[{"content":"low","Role":"user","Content":"exact"}]})"},
      {"the content in lower case", R"({"id":"x","messages":[{"Role":"user","content":"low"}]})"},
      {"the content of the wrong type", R"({"id":"x","messages":[{"Role":"user","Content":5}]})"},
      {"the content beside a wrong field", R"({"id":"x","messages":[{"Content":"c","Role":7}]})"},
      {"not JSON", R"({"id":"x","messages":[{"Role":"user"})"},
      {"no list", R"({"id":"x","messages":null,"title":"t"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(path, c.text));
    Session want;
    auto decoded = DecodeSession(c.text, want);
    bool parseError = false;
    auto got = detail::LoadPath(path, &parseError);
    // Both readers must first agree on success or failure. On success the records are compared; on
    // failure the path reader must also set parseError and give the same error text, without
    // adding anything about the file.
    ASSERT_EQ(got.has_value(), decoded.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, want) << c.name;
    } else {
      EXPECT_TRUE(parseError) << c.name;
      EXPECT_EQ(got.error().Text(), decoded.error().Text()) << c.name;
    }
  }
}

// A session is written by one process at a time: a second holder is refused at once and told who
// holds it, and the lock goes with its holder, whether released or killed.
TEST(SessionStore, LockIsExclusiveAndEndsWithItsHolder) {
  TempState st;
  Store store = st.MakeStore();
  // The message is completed with the holder's process id and a closing bracket, so each check
  // below also proves which process was reported.
  const std::string inUse = "session 0a1b2c3d is in use by another lumect (pid ";
  {
    auto first = store.Lock("0a1b2c3d", "");
    ASSERT_TRUE(first) << first.error().Text();
    // The lock excludes a second holder in the same process too, and the process id reported is
    // then the caller's own.
    auto second = store.Lock("0a1b2c3d", "");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), inUse + std::to_string(::getpid()) + ")");
    EXPECT_TRUE(store.Lock("0a1b2c3d", kSuffixOffice)) << "another file, another lock";
    first->Release();
    // A released lock takes its file with it, whereas a killed holder leaves the file behind, so
    // the presence of a lock file does not by itself mean that the session is in use.
    EXPECT_FALSE(base::FileExists(store.LockPathWithSuffix("0a1b2c3d", "")));
    // The lock obtained here is a temporary that ends with this statement. It has to be gone
    // before the fork, since the child takes the same lock.
    EXPECT_TRUE(store.Lock("0a1b2c3d", ""));
  }

  // The pipe orders the two processes: the child writes one byte after its attempt to lock, and
  // the parent tries only once it has read that byte. Without it the parent could get the lock
  // first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The result stays in scope during the endless pause below, so the lock is held until the
    // kill. The child never returns, and so runs neither the remaining checks nor the destructors
    // of objects it inherited from the parent.
    auto held = Store(st.Sessions(), st.Forks()).Lock("0a1b2c3d", "");
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so if the child died before writing, this read would
  // return 0 and fail the check instead of blocking for good.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  auto refused = store.Lock("0a1b2c3d", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), inUse + std::to_string(pid) + ")");
  ::kill(pid, SIGKILL);
  // The kill only sends the signal. Waiting makes sure the child has ended, and its lock with it,
  // before the lock is tried again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The killed holder left its lock file; the lock itself died with it.
  EXPECT_TRUE(store.Lock("0a1b2c3d", ""));
}

// The raw items are a JSON array cut short. Save has to notice this while encoding, report it with
// its own prefix, and leave no file under the session's name.
TEST(SessionFile, InvalidItemsFailTheSave) {
  TempState st;
  Store store = st.MakeStore();
  Session s = store.New("p", "m", "/d");
  s.RawItems = base::RawJson("[1,");
  auto r = store.Save(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("marshaling session: ")) << r.error().Text();
  EXPECT_FALSE(base::FileExists(store.FilePathWithSuffix(s.ID, "")));
}

// An unknown key is skipped, so a record with additional fields still loads, but a known key with
// a value of the wrong type or an unreadable time fails the whole decode.
TEST(SessionFile, DecodingIgnoresUnknownAndWrongTypesFail) {
  Session s;
  EXPECT_TRUE(DecodeSession(R"({"id":"abc","future":{"x":1}})", s));
  EXPECT_EQ(s.ID, "abc");
  EXPECT_FALSE(DecodeSession(R"({"id":5})", s));
  EXPECT_FALSE(DecodeSession(R"({"updated_at":"yesterday"})", s));
}

// The text is cut at the first line break, then held to the limit in bytes with the three dots
// counted in. With a limit of 80, 100 letters become 77 and the dots, while exactly 80 stay as
// they are. In the case with the three-byte characters the cut at 77 would split the first one, so
// it moves back to 76 and the result is 79 bytes long.
TEST(SessionHelpers, Truncate) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"short", 80, "short"},
      {"first line\nsecond", 80, "first line"},
      {std::string(100, 'a'), 80, std::string(77, 'a') + "..."},
      {std::string(80, 'b'), 80, std::string(80, 'b')},
      // 76 bytes then a three-byte character across the cut: the character goes whole.
      {std::string(76, 'c') + "\u20ac\u20ac", 80, std::string(76, 'c') + "..."},
      {"", 80, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Truncate(c.in, c.limit), c.want) << c.in;
}

// Outer spaces are trimmed before the length and emptiness are judged, and the limit counts
// characters, not bytes: 119 letters and an é take 121 bytes but are 120 characters and pass,
// while 120 letters and an é are one too many. U+0085 is refused as a control character although
// it takes two bytes in UTF-8.
TEST(SessionHelpers, NormalizeTitle) {
  struct Case {
    std::string in;
    std::string want;  // the title, or the error text
    bool ok;
  } cases[] = {
      {"  Hello  ", "Hello", true},
      {std::string(120, 'x'), std::string(120, 'x'), true},
      {std::string(120, 'x') + "\u00e9", "title cannot exceed 120 characters", false},
      {std::string(119, 'x') + "\u00e9", std::string(119, 'x') + "\u00e9", true},
      {"     ", "title cannot be empty", false},
      {"", "title cannot be empty", false},
      {"a\tb", "title cannot contain control characters", false},
      {"a\u0085b", "title cannot contain control characters", false},
      {"bad \xff", "title must be valid UTF-8", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeTitle(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    // The same column holds the title or the error text, and the flag says which one applies.
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.want);
  }
}

// The empty suffix is not a wildcard: abcd1234-office.json yields no identifier under it, which
// keeps the kinds of session apart although they share one folder. A name that is only the
// extension yields none either.
TEST(SessionHelpers, FileNamesAndSuffixes) {
  struct Case {
    std::string name, suffix;
    std::optional<std::string> id;
  } cases[] = {
      {"abcd1234.json", "", "abcd1234"},          {"abcd1234-office.json", "", std::nullopt},
      {"abcd1234-claw.json", "", std::nullopt},   {"abcd1234-office.json", "-office", "abcd1234"},
      {"abcd1234.json", "-office", std::nullopt}, {".json", "", std::nullopt},
      {"abcd1234.txt", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::SessionIDFromFilename(c.name, c.suffix), c.id) << c.name << c.suffix;
  }
  // An identifier is reduced to its last path component, ignoring a trailing slash. Where nothing
  // usable remains, as with an empty text or "..", a fixed placeholder stands in, so a file name
  // can still be formed.
  EXPECT_EQ(detail::SanitizeID(".."), "_invalid");
  EXPECT_EQ(detail::SanitizeID(""), "_invalid");
  EXPECT_EQ(detail::SanitizeID("../../etc/passwd"), "passwd");
  EXPECT_EQ(detail::SanitizeID("a/b/"), "b");
  // A looked-up identifier never leaves the sessions folder.
  Store store("/s/sessions", "/s/forks");
  EXPECT_EQ(store.FilePathWithSuffix("../../x", ""), "/s/sessions/x.json");
}

// Only assistant messages are stripped, and only where the summary tag is closed. The line breaks
// around the removed block shrink to one, giving "first\nlast"; the user's own text and the
// unclosed tag come through unchanged.
TEST(SessionRecord, SetMessagesStripsSummaryAndCopies) {
  Session s;
  std::vector<provider::Message> in = {
      Msg("assistant", "first\n\n<session_summary>sum</session_summary>\nlast"),
      Msg("user", "keep <session_summary>x</session_summary>"),
      Msg("assistant", "no close <session_summary> here")};
  s.SetMessages(in);
  EXPECT_EQ(s.Messages[0].Content, "first\nlast");
  EXPECT_EQ(s.Messages[1].Content, in[1].Content);
  EXPECT_EQ(s.Messages[2].Content, in[2].Content);
  EXPECT_EQ(Session{}.DisplayName(), "(empty session)");
  EXPECT_TRUE(s.IsEmpty() == false);
}

TEST(SessionStore, SaveDerivesSummaryAndWritesEmptyList) {
  TempState st;
  Store store = st.MakeStore();
  Session s = store.New("prov", "model", "/d");
  // New chooses the identifier but Save writes the file; the tests that need a file on disk save
  // first.
  EXPECT_EQ(s.ID.size(), 8u);
  ASSERT_TRUE(store.Save(s));
  EXPECT_EQ(s.Summary, "");
  const std::string path = store.FilePathWithSuffix(s.ID, "");
  EXPECT_NE(testing::ReadAll(path).find("\"messages\": []"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The summary comes from the first user message, not from the assistant message before it. Its
  // first line is 100 letters long, so it is shortened to 77 and the dots.
  s.Messages = {Msg("assistant", "hi"), Msg("user", std::string(100, 'q') + "\nmore"),
                Msg("user", "second")};
  ASSERT_TRUE(store.Save(s));
  EXPECT_EQ(s.Summary, std::string(77, 'q') + "...");
  auto loaded = store.Load(s.ID);
  ASSERT_TRUE(loaded);
  // Save takes the record by reference and writes derived values back into it, so the caller's
  // copy must equal what a fresh load gives.
  EXPECT_EQ(*loaded, s);
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(st.Sessions())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The first write of a record gives the same file as Save, synced or not, and fails the same
// way, leaving no temporary file behind.
TEST(SessionStore, SaveFirstWritesWhatSaveWrites) {
  TempState st;
  Store store = st.MakeStore();
  // Counts regular files only, so the folder placed in the way of the blocked session below does
  // not alter the number.
  auto regularFiles = [&] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(st.Sessions())) n += e.is_regular_file();
    return n;
  };
  // One round has no messages and one has some, since the summary is derived only in the second.
  // Each round leaves one file, hence the two counted afterwards.
  for (bool withMessages : {false, true}) {
    Session s = store.New("prov", "model", "/d");
    if (withMessages) s.Messages = {Msg("user", "first"), Msg("assistant", "answer")};
    ASSERT_TRUE(store.SaveFirst(s)) << withMessages;
    EXPECT_EQ(s.Summary, withMessages ? "first" : "");
    const std::string path = store.FilePathWithSuffix(s.ID, "");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto loaded = store.Load(s.ID);
    ASSERT_TRUE(loaded) << withMessages;
    EXPECT_EQ(*loaded, s);
  }
  EXPECT_EQ(regularFiles(), 2u);

  // A folder where the file goes: the write fails and nothing is left of it.
  Session blocked = store.New("prov", "model", "/d");
  std::filesystem::create_directories(store.FilePathWithSuffix(blocked.ID, ""));
  EXPECT_FALSE(store.SaveFirst(blocked));
  EXPECT_EQ(regularFiles(), 2u);
}

TEST(SessionStore, NewDrawsAgainOnAClash) {
  TempState st;
  Store store = st.MakeStore();
  ASSERT_TRUE(base::MkdirAll(st.Sessions()));
  // Occupy a large share of the 65536 four-digit prefixes is impossible; instead check that a
  // drawn identifier is never one that is taken, over many draws with many taken names.
  std::set<std::string> taken;
  for (int i = 0; i < 200; ++i) {
    Session s = store.New("p", "m", "/d");
    ASSERT_FALSE(taken.contains(s.ID));
    // The taken names alternate between the office suffix and the plain form, because a new
    // identifier must be free under both. The content does not matter here, only that the name
    // exists.
    ASSERT_TRUE(base::WriteFile(store.FilePathWithSuffix(s.ID, i % 2 ? "-office" : ""), "{}"));
    taken.insert(s.ID);
  }
}

TEST(SessionStore, MetadataEditsAndReconciliation) {
  TempState st;
  Store store = st.MakeStore();
  Session held = store.New("p", "m", "/d");
  held.Messages = {Msg("user", "hello")};
  ASSERT_TRUE(store.Save(held));

  // The rename goes to disk only; the held record keeps its old title until its next save, and the
  // steps below depend on that.
  auto renamed = store.Rename(held.ID, "  New name ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Title, "New name");
  EXPECT_EQ(renamed->UpdatedAt, held.UpdatedAt);  // the edit does not move it in the listing
  EXPECT_FALSE(store.Rename(held.ID, "\t"));

  // The holder saves its old copy: the newer title from disk survives.
  held.Messages.push_back(Msg("assistant", "hi"));
  // Save merges by the metadata time: disk holds a later edit than this copy, so the title is
  // taken from there and also written back into the held record, while the messages come from the
  // holder.
  ASSERT_TRUE(store.Save(held));
  EXPECT_EQ(held.Title, "New name");
  EXPECT_EQ(store.Load(held.ID)->Messages.size(), 2u);

  // A holder whose own metadata edit is later keeps its title.
  held.Title = "Mine";
  // This stamp is what makes the holder's title win. Without it the record would still carry the
  // time of the rename, and the change would not count as a later edit.
  held.MetadataUpdatedAt = store.Now();
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(store.Save(held));
  EXPECT_EQ(store.Load(held.ID)->Title, "Mine");

  auto a1 = store.Archive(held.ID);
  ASSERT_TRUE(a1 && a1->ArchivedAt);
  // The pause lets the clock move on, so that the second archiving gets a strictly later metadata
  // time.
  std::this_thread::sleep_for(2ms);
  auto a2 = store.Archive(held.ID);
  ASSERT_TRUE(a2);
  // Archiving again keeps the first archive time and moves only the metadata time.
  EXPECT_EQ(*a2->ArchivedAt, *a1->ArchivedAt);
  EXPECT_GT(*a2->MetadataUpdatedAt, *a1->MetadataUpdatedAt);
  EXPECT_FALSE(store.Unarchive(held.ID)->ArchivedAt);

  auto missing = store.Rename("deadbeef", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("reading session deadbeef: "))
      << missing.error().Text();
  // An error from the edit callback reaches the caller unchanged, without the prefix that a failed
  // read gets.
  auto refused = store.UpdateMetadata(
      held.ID, [](Session&) -> base::Status { return base::Fail(base::Error("no thanks")); });
  EXPECT_EQ(refused.error().Text(), "no thanks");
}

TEST(SessionStore, SecondProcessRenameSurvivesHoldersSave) {
  TempState st;
  Store store = st.MakeStore();
  Session held = store.New("p", "m", "/d");
  held.Messages = {Msg("user", "hello")};
  ASSERT_TRUE(store.Save(held));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through its exit status and leaves with _exit, which skips the destructors
    // and exit handlers it inherited from the parent.
    auto r = Store(st.Sessions(), st.Forks()).Rename(held.ID, "Renamed elsewhere");
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The parent's copy knows nothing of the rename made in the child; only the file can tell Save
  // about it.
  held.Messages.push_back(Msg("assistant", "answer"));
  ASSERT_TRUE(store.Save(held));
  auto disk = store.Load(held.ID);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Title, "Renamed elsewhere");
  EXPECT_EQ(disk->Messages.size(), 2u);
}

TEST(SessionStore, KillDuringSaveLeavesLoadableSession) {
  TempState st;
  Store store = st.MakeStore();
  Session s = store.New("p", "m", "/d");
  s.Messages = {Msg("user", "start")};
  ASSERT_TRUE(store.Save(s));
  // The delay grows from 20 to 80 milliseconds in steps of 15, so the kills fall at different
  // points of the child's saves.
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store child(st.Sessions(), st.Forks());
      Session c = s;
      for (int i = 0;; ++i) {
        // Each save carries 200 messages of 4000 bytes, about 800 KB, which makes it long enough
        // to be cut short. The loop has no end of its own; the kill stops it.
        c.Messages.assign(200,
                          Msg("assistant", std::string(4000, static_cast<char>('a' + i % 26))));
        (void)child.Save(c);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(pid, SIGKILL);
    // The child must be reaped before the sweep below. Until then its process id still exists, and
    // the sweep spares files whose writer is alive.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Either the old or a newer record may be found, depending on when the kill came, but it must
    // be complete.
    auto loaded = store.Load(s.ID);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->ID, s.ID);
    // The temporary file of the save the kill cut short goes at the next start.
    store.RemoveAbandonedTempFiles();
    for (const auto& e : std::filesystem::directory_iterator(st.Sessions())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
}

// Every folder the store writes in is swept; a live writer's file stays.
TEST(SessionStore, RemoveAbandonedTempFilesInEveryFolder) {
  TempState st;
  Store store = st.MakeStore();
  // A temporary name is a dot, the target's file name, ".tmp", the writer's process id and a
  // random part. The sweep judges by the process id, so the two names differ only there.
  const std::string dead = "-4194305-0123456789abcdef";  // above any process id
  const std::string live = "-" + std::to_string(::getpid()) + "-0123456789abcdef";
  const std::string companion = store.SubAgentDir("0a1b2c3d");
  ASSERT_TRUE(base::MkdirAll(companion + "/compactions"));
  ASSERT_TRUE(base::MkdirAll(st.Forks()));
  const std::vector<std::string> gone = {
      st.Sessions() + "/.0a1b2c3d.json.tmp" + dead,
      companion + "/.t1.json.tmp" + dead,
      companion + "/compactions/.r1.json.tmp" + dead,
      st.Forks() + "/.0a1b2c3d.json.tmp" + dead,
  };
  const std::string kept = st.Sessions() + "/.0a1b2c3d.json.tmp" + live;
  for (const auto& p : gone) ASSERT_TRUE(base::WriteFile(p, "{"));
  ASSERT_TRUE(base::WriteFile(kept, "{"));
  // The return value counts the files removed, so the live writer's file must not be included.
  EXPECT_EQ(store.RemoveAbandonedTempFiles(), gone.size());
  for (const auto& p : gone) EXPECT_FALSE(base::FileExists(p)) << p;
  EXPECT_TRUE(base::FileExists(kept));
}

TEST(SessionStore, ListAndPrefixLookup) {
  TempState st;
  Store store = st.MakeStore();
  auto none = store.FindByPrefix("ab");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no session matching \"ab\"");
  EXPECT_TRUE(store.List()->empty());

  // The drawn identifier is replaced to control the prefixes. The pause gives each save its own
  // time, without which the newest-first order checked below would not be settled.
  auto make = [&](std::string id, std::string_view suffix) {
    Session s = store.New("p", "m", "/d");
    s.ID = std::move(id);
    EXPECT_TRUE(store.SaveWithSuffix(s, suffix));
    std::this_thread::sleep_for(2ms);
    return s;
  };
  make("ab000001", "");
  make("ab000002", "");
  make("cd000003", "");
  make("ab000009", "-office");
  // An unreadable file and a folder with a session-like name must be passed over by the listing,
  // not make it fail. Both begin with "ab", so the prefix lookup must leave them out as well.
  ASSERT_TRUE(base::WriteFile(st.Sessions() + "/ab00000x.json", "{broken"));
  ASSERT_TRUE(base::MkdirAll(st.Sessions() + "/ab00000y.json"));

  auto all = store.List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "cd000003");  // newest first
  auto office = store.ListWithSuffix("-office");
  ASSERT_EQ(office->size(), 1u);
  EXPECT_EQ((*office)[0].ID, "ab000009");
  // The skimming lister picks the same files for a suffix as the store does.
  for (const std::string suffix : {"", "-office"}) {
    // The rows are compared as ordered lists, so this lister must agree with the store on the
    // order as well as on the choice of files.
    FolderLoader lister(store.Dir(), false, false);
    lister.Suffix = suffix;
    auto rows = lister.List();
    auto sessions = store.ListWithSuffix(suffix);
    ASSERT_TRUE(rows && sessions);
    std::vector<std::string> skimmed, decoded;
    for (const auto& r : *rows) skimmed.push_back(r.ID);
    for (const auto& d : *sessions) decoded.push_back(d.ID);
    EXPECT_EQ(skimmed, decoded) << "suffix \"" << suffix << "\"";
  }

  auto amb = store.FindByPrefix("ab");
  ASSERT_FALSE(amb);
  // The candidates are named newest first. The office session ab000009 has the same prefix but
  // belongs to another suffix, so it does not add to the ambiguity.
  EXPECT_EQ(amb.error().Text(), "ambiguous prefix \"ab\" matches: ab000002, ab000001");
  EXPECT_EQ(store.FindByPrefix("cd")->ID, "cd000003");
  EXPECT_EQ(store.FindByPrefixWithSuffix("ab", "-office")->ID, "ab000009");
  // An empty prefix matches every plain session, so with three of them it is ambiguous and fails.
  EXPECT_FALSE(store.FindByPrefix(""));  // three sessions
}

TEST(SessionStore, DeleteRemovesCompanionAndCleanup) {
  TempState st;
  Store store = st.MakeStore();
  Session s = store.New("p", "m", "/d");
  s.Messages = {Msg("user", "keep me")};
  ASSERT_TRUE(store.Save(s));
  // The trace and the compaction live in the session's companion folder, which Delete must remove
  // together with the session file.
  SubAgentTrace t;
  t.ID = "sub1";
  ASSERT_TRUE(SaveSubAgentTrace(store, s.ID, t));
  auto ref = SaveCompaction(store, s.ID, {Msg("user", "old")});
  ASSERT_TRUE(ref);
  ASSERT_TRUE(base::FileExists(store.SubAgentDir(s.ID) + "/compactions/" + *ref + ".json"));

  ASSERT_TRUE(store.Delete(s.ID));
  EXPECT_FALSE(base::FileExists(store.FilePathWithSuffix(s.ID, "")));
  EXPECT_FALSE(base::FileExists(store.SubAgentDir(s.ID)));
  EXPECT_FALSE(store.Delete(s.ID));

  // These four sessions cover the clean-up rule: a user message or a title keeps a session, while
  // an empty one goes. The last one goes in spite of its user message, because its provider and
  // directory mark it as left by a test run.
  Session keep = store.New("p", "m", "/d");
  keep.Messages = {Msg("user", "real")};
  Session empty = store.New("p", "m", "/d");
  Session titled = store.New("p", "m", "/d");
  titled.Title = "named";
  Session artefact = store.New("stub", "m", "/tmp/TestSomething/x");
  artefact.Messages = {Msg("user", "x")};
  for (Session* x : {&keep, &empty, &titled, &artefact}) ASSERT_TRUE(store.Save(*x));
  store.CleanupEmpty();
  std::set<std::string> left;
  auto listed = store.List();
  ASSERT_TRUE(listed);
  for (const auto& x : *listed) left.insert(x.ID);
  EXPECT_EQ(left, (std::set<std::string>{keep.ID, titled.ID}));
}

// The clean-up tells most files apart from their first lines; whatever it cannot be sure of is
// decoded whole, so only the decoder's answer ever deletes a file.
TEST(SessionStore, CleanupPeekIsSureOnlyOfKeptFiles) {
  TempState st;
  const std::string path = st.Root() + "/peek.json";
  struct Case {
    const char* name;
    std::string text;
    // True means the peek alone can decide to keep the file; false means only that it cannot tell,
    // not that the file should go.
    bool sure;
  };
  // Being sure takes both a provider other than the stub and a user role directly inside an entry
  // of the messages, in exact spelling. The provider may come after the messages, but once both
  // are known the rest is not read, so broken text there goes unnoticed.
  const std::vector<Case> cases = {
      {"a user message", R"({"provider":"p","messages":[{"Role":"user","Content":"hi"}]})", true},
      {"read no further than the first user message",
       R"({"provider":"p","messages":[{"Role":"user","Content":"hi"}, this is not JSON)", true},
      {"only answers", R"({"provider":"p","messages":[{"Role":"assistant","Content":"a"}]})",
       false},
      {"the test stub", R"({"provider":"stub","messages":[{"Role":"user"}]})", false},
      {"the provider after the messages", R"({"messages":[{"Role":"user"}],"provider":"p"})", true},
      {"no provider", R"({"messages":[{"Role":"user"}]})", false},
      {"a key in another case", R"({"provider":"p","messages":[{"role":"user"}]})", false},
      {"a role deeper down", R"({"provider":"p","messages":[{"Meta":{"Role":"user"}}]})", false},
      {"a role outside the messages", R"({"provider":"p","other":[{"Role":"user"}]})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(path, c.text));
    EXPECT_EQ(detail::SurelyKeptByCleanup(path), c.sure) << c.name;
  }
  EXPECT_FALSE(detail::SurelyKeptByCleanup(st.Root() + "/missing.json"));

  // A file the peek is unsure of is still judged by the decoder: a user message under a key in
  // another case keeps it, and one with only answers goes.
  Store store = st.MakeStore();
  Session lower = store.New("p", "m", "/d");
  Session answers = store.New("p", "m", "/d");
  answers.Messages = {Msg("assistant", "a")};
  for (Session* x : {&lower, &answers}) ASSERT_TRUE(store.Save(*x));
  // The file is overwritten by hand because Save would write the keys in their usual case. It must
  // come after the save above, which would otherwise replace it.
  ASSERT_TRUE(base::WriteFile(
      store.FilePathWithSuffix(lower.ID, ""),
      R"({"id":")" + lower.ID + R"(","provider":"p","messages":[{"role":"user","content":"x"}]})"));
  store.CleanupEmpty();
  EXPECT_TRUE(base::FileExists(store.FilePathWithSuffix(lower.ID, "")));
  EXPECT_FALSE(base::FileExists(store.FilePathWithSuffix(answers.ID, "")));
}

TEST(SessionForks, ConversationForkAndForkFiles) {
  TempState st;
  Store store = st.MakeStore();
  Session parent = store.New("p", "m", "/d");
  parent.Title = "parent title";
  parent.Worktree = WorktreeRef{"/wt", "br", "main"};
  parent.OriginalDir = "/orig";
  parent.TotalTurns = 5;
  base::RawJson items(R"([{"kind":"user"}])");
  // The fork gets a new identifier and a link to its parent and turn, and it takes over the
  // worktree. Title and turn count start afresh, and summaries are stripped from the messages as
  // SetMessages does.
  Session fork = NewConversationFork(
      store, parent, {Msg("user", "q"), Msg("assistant", "a<session_summary>s</session_summary>")},
      items, 3);
  EXPECT_NE(fork.ID, parent.ID);
  EXPECT_EQ(fork.ID.size(), 8u);
  EXPECT_EQ(fork.ForkedFrom, parent.ID);
  EXPECT_EQ(fork.ForkedThroughTurn, 3);
  EXPECT_EQ(fork.Worktree, parent.Worktree);
  EXPECT_EQ(fork.RawItems, items);
  EXPECT_EQ(fork.Title, "");
  EXPECT_EQ(fork.TotalTurns, 0);
  EXPECT_EQ(fork.Messages[1].Content, "a");
  ASSERT_TRUE(store.Save(fork));
  std::string text = testing::ReadAll(store.FilePathWithSuffix(fork.ID, ""));
  EXPECT_NE(text.find("\"forked_through_turn\": 3"), std::string::npos);

  // This must come before the first SaveFork: the forks folder does not exist yet, and that is
  // reported as a read error and not as a missing match.
  auto noDir = store.LoadFork("x");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().Text().starts_with("reading forks dir: ")) << noDir.error().Text();

  Session f1 = parent;
  f1.ID = "aa110000";
  ASSERT_TRUE(store.SaveFork(f1));
  f1.Model = "m2";
  ASSERT_TRUE(store.SaveFork(f1));  // replaces
  EXPECT_EQ(store.LoadFork("aa11")->Model, "m2");
  struct stat info {};
  ASSERT_EQ(::stat((st.Forks() + "/aa110000.json").c_str(), &info), 0);
  // Fork files are readable by group and others, unlike session files, which are written with mode
  // 0600.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Found by its file name, whatever identifier it holds.
  Session other = parent;
  // The file is named aa120000 but holds zz000000. The lookup matches on the file name, while the
  // ambiguity message lists the identifiers found inside, so a name that does not begin with the
  // prefix can appear there.
  other.ID = "zz000000";
  ASSERT_TRUE(base::WriteFile(st.Forks() + "/aa120000.json", *EncodeSession(other)));
  auto amb = store.LoadFork("aa1");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().Text(), "ambiguous fork prefix \"aa1\" matches: aa110000, zz000000");
  EXPECT_EQ(store.LoadFork("aa12")->ID, "zz000000");
  EXPECT_EQ(store.LoadFork("b").error().Text(), "no fork matching \"b\"");
}

}  // namespace
}  // namespace lumect::session
