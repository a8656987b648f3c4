/*
 * Tests the prompt history from three sides: the file it is stored in, the in-memory browsing, and
 * the composer keys that load entries. Tests that touch the disk create a TempHome first, because
 * the history path is derived from the state folder. The others use a history without a path,
 * which is never read or written. The last test covers old entries whose paste placeholders are
 * filled in from transcript items.
 */
#include "tui/composer/prompt_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "tests/support/fake_agent_session.h"
#include "tests/support/temp_home.h"
#include "tui/screen/test_keys.h"
#include "tui/transcript/transcript_fixture.h"

namespace lumect::tui {
namespace {

std::vector<std::string> historyTexts(const promptHistory& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries) out.push_back(e.Text);
  return out;
}

// Reads the file back through readEntries, so an empty result can also mean a missing or malformed
// file.
std::vector<std::string> historyFileTexts(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : readEntries(path)) out.push_back(e.Text);
  return out;
}

// The permission bits with setuid, setgid and sticky included, so a comparison is exact; 0 when
// the file cannot be examined.
mode_t historyModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PromptHistoryTest, FileNameComesFromTheFolderPath) {
  testsupport::TempHome home;
  const std::string dir = base::Join(home.Root(), "state", "lumect", "history");
  const struct {
    std::string folder;
    std::string file;
  } cases[] = {
      {"/home/dev/app", "-home-dev-app.json"},
      {"C:\\Users\\dev\\app", "C:-Users-dev-app.json"},
      {"/mixed\\sep/x", "-mixed-sep-x.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(promptHistoryPath(c.folder), dir + "/" + c.file);
}

TEST(PromptHistoryTest, AddDropsRepeatsKeepsTheNewestThousandAndSaves) {
  testsupport::TempHome home;
  auto h = newPromptHistory(home.WorkDir());
  const base::FakeClock clock;
  // Only the newest entry counts as a repeat: the second "first" is dropped, the one after
  // "second" is kept, and the empty text is ignored, which leaves three.
  for (const char* t : {"first", "first", "second", "first", ""}) h->add(t, clock.WallNow());
  const std::vector<std::string> want = {"first", "second", "first"};
  EXPECT_EQ(historyTexts(*h), want);
  EXPECT_EQ(historyFileTexts(h->path), want);
  // Compact, oldest first, every entry with its time.
  const std::string raw = base::ReadFile(h->path).value_or("");
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  EXPECT_TRUE(raw.starts_with(R"([{"text":"first","timestamp":")")) << raw;

  h->entries.clear();
  // Filled directly, since add would rewrite the file on every round. The next add makes 1001
  // entries, so exactly one, "p0", is erased from the front.
  for (int i = 0; i < 1000; ++i) h->entries.push_back({"p" + std::to_string(i), {}});
  h->add("newest", clock.WallNow());
  ASSERT_EQ(h->entries.size(), 1000u);
  EXPECT_EQ(h->entries.front().Text, "p1");
  EXPECT_EQ(h->entries.back().Text, "newest");
  EXPECT_EQ(readEntries(h->path).size(), 1000u);
}

// Every submitted text lands in the history, a prompt refused as a likely credential too, so the
// file and its folder are the user's alone.
TEST(PromptHistoryTest, BlockedPromptIsNotKeptAndTheFileIsPrivate) {
  testsupport::TempHome home;
  testing::Transcript t;
  model& m = t.m;
  m.agentSession = std::make_shared<testsupport::FakeAgentSession>();
  m.composer.input.SetWidth(40);
  m.composer.input.Focus();
  m.composer.promptHist = newPromptHistory(home.WorkDir());
  const std::string secret = "use sk-Ab3dEf7hIj1lMn0pQr5tUv9x";
  m.composer.input.SetValue(secret);
  m.handleKey(testkeys::key("enter"));
  ASSERT_TRUE(looksLikeSecret(secret));
  // Refused as a likely credential: the prompt is not written down either.
  EXPECT_TRUE(historyFileTexts(m.composer.promptHist->path).empty());
  m.composer.input.SetValue("an ordinary prompt");
  m.handleKey(testkeys::key("enter"));
  EXPECT_EQ(historyFileTexts(m.composer.promptHist->path),
            std::vector<std::string>{"an ordinary prompt"});
  EXPECT_EQ(historyModeOf(m.composer.promptHist->path), 0600);
  EXPECT_EQ(historyModeOf(base::Dir(m.composer.promptHist->path)), 0700);

  // A file and folder left open by an earlier version are closed at the next save.
  ASSERT_EQ(::chmod(m.composer.promptHist->path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(base::Dir(m.composer.promptHist->path).c_str(), 0755), 0);
  // The text must differ from the newest entry: a repeat appends nothing, so nothing would be
  // saved and the modes would stay open.
  addToPromptHistory(m.composer, m.clock->WallNow(), "next");
  EXPECT_EQ(historyModeOf(m.composer.promptHist->path), 0600);
  EXPECT_EQ(historyModeOf(base::Dir(m.composer.promptHist->path)), 0700);
}

TEST(PromptHistoryTest, UnusableFilesStartEmptyAndTimesSurviveARewrite) {
  testsupport::TempHome home;
  const std::string path = promptHistoryPath("/w");
  // One bad entry discards its whole file, so the rows that start with a valid "ok" still expect
  // 0.
  const struct {
    const char* content;
    size_t entries;
  } cases[] = {
      {R"({"text":"an object, not a list"})", 0},
      {"[", 0},
      {R"([{"text":"ok"},{"text":5}])", 0},
      {R"([{"text":"ok"},7])", 0},
      {R"([{"text":"a","timestamp":"2026-12-15T10:00:00.5+05:30"},{"text":"b"}])", 2},
  };
  // Each row overwrites the same file. The last one stays on disk and is what the rewrite below
  // loads, so it has to remain last.
  for (const auto& c : cases) {
    testsupport::TempHome::Write(path, c.content);
    EXPECT_EQ(readEntries(path).size(), c.entries) << c.content;
  }
  EXPECT_TRUE(readEntries("").empty());
  EXPECT_TRUE(readEntries(path + ".missing").empty());

  auto h = newPromptHistory("/w");
  // Saving without a change must keep the half second and the +05:30 offset; the entry that had no
  // timestamp is written with the zero time.
  h->save();
  EXPECT_EQ(base::ReadFile(path).value_or(""),
            R"([{"text":"a","timestamp":"2026-12-15T10:00:00.5+05:30"},)"
            R"({"text":"b","timestamp":"0001-01-01T00:00:00Z"}])");
}

TEST(PromptHistoryTest, BrowsingWalksBackAndReturnsToTheDraft) {
  // Has no path, so the add calls below save nothing.
  promptHistory h;
  EXPECT_FALSE(h.up("draft"));
  EXPECT_FALSE(h.down());
  h.entries = {{"older", {}}, {"newer", {}}};
  EXPECT_FALSE(h.down());  // not browsing: nothing newer
  EXPECT_EQ(h.up("draft"), "newer");
  // The draft is taken only on the step from offset 0, so this text is not kept. Offset 2 of two
  // entries is index 0, the oldest.
  EXPECT_EQ(h.up("ignored"), "older");
  EXPECT_FALSE(h.up("ignored"));  // the oldest is shown
  EXPECT_EQ(h.browseOffset, 2);
  EXPECT_EQ(h.down(), "newer");
  EXPECT_EQ(h.down(), "draft");
  EXPECT_EQ(h.browseOffset, 0);
  EXPECT_FALSE(h.down());

  // A submit ends browsing; an empty one changes nothing.
  EXPECT_EQ(h.up("d2"), "newer");
  // An empty text returns before browsing is reset, so the offset stays at 1.
  h.add("", {});
  EXPECT_EQ(h.browseOffset, 1);
  // Repeats the newest entry: nothing is appended, but browsing ends and the draft is cleared all
  // the same.
  h.add("newer", {});
  EXPECT_EQ(h.browseOffset, 0);
  EXPECT_EQ(h.draft, "");
  EXPECT_EQ(h.entries.size(), 2u);
}

// Up at the composer's top edge and Down at its end walk the history through the key rules.
TEST(PromptHistoryTest, ComposerKeysLoadEntriesAndTheDraft) {
  testing::Transcript t;
  model& m = t.m;
  // The input's height is capped by a limit worked out from the screen height, which must leave
  // room for the three-row entry.
  m.height = 30;
  m.composer.input.SetWidth(40);
  m.composer.input.Focus();
  m.composer.promptHist = std::make_shared<promptHistory>();
  m.composer.promptHist->entries = {{"one\ntwo\nthree", {}}, {"newest", {}}};
  m.composer.input.SetValue("my draft");
  m.handleKey(testkeys::key("up"));  // to the start of the line first
  EXPECT_EQ(m.composer.input.Value(), "my draft");
  // The cursor is now at the start of the text, so this Up steps into the history and saves "my
  // draft" as the draft.
  m.handleKey(testkeys::key("up"));
  EXPECT_EQ(m.composer.input.Value(), "newest");
  EXPECT_EQ(m.composer.input.Column(), 0);
  m.handleKey(testkeys::key("up"));
  EXPECT_EQ(m.composer.input.Value(), "one\ntwo\nthree");
  EXPECT_EQ(m.composer.input.Height(), 3);  // sized to the entry's rows
  EXPECT_EQ(m.composer.input.Line(), 0);
  // Up leaves the cursor at the beginning of the entry, and Down steps through the history only
  // from the end of the text.
  m.composer.input.MoveToEnd();
  m.handleKey(testkeys::key("down"));
  EXPECT_EQ(m.composer.input.Value(), "newest");
  EXPECT_EQ(m.composer.input.Height(), 1);
  // Down loaded the last entry with the cursor at its end, so this one steps again at once and
  // returns the draft.
  m.handleKey(testkeys::key("down"));
  EXPECT_EQ(m.composer.input.Value(), "my draft");
  EXPECT_EQ(m.composer.input.Column(), 8);  // at the end after Down
}

TEST(PromptHistoryTest, LegacyPlaceholdersAreFilledFromTheTranscript) {
  testing::Transcript t;
  model& m = t.m;
  m.height = 30;
  m.composer.input.SetWidth(40);
  const std::string entry = "see [Pasted #1] and [Pasted #2 +1 lines]";
  conversationItem plain = testing::item(itemUser, entry);
  conversationItem withPastes = testing::item(itemUser, entry);
  withPastes.PastedTexts = {{"[Pasted #1]", "ONE"}, {"[Pasted #2 +1 lines]", "TWO\nLINES"}};
  const std::string filled = "see ONE and TWO\nLINES";

  m.loadHistoryEntry(entry, true);
  EXPECT_EQ(m.composer.input.Value(), entry);  // no such item: unchanged

  // The search runs from the newest item back: plain has the same text but no pastes, "other" does
  // not match, and withPastes supplies the texts.
  m.items = {withPastes, testing::item(itemUser, "other"), plain};
  m.loadHistoryEntry(entry, true);
  EXPECT_EQ(m.composer.input.Value(), filled);  // the newer item without pastes is passed over
  // The line break inside the second paste makes two rows, so the height follows the expanded
  // text, not the stored entry.
  EXPECT_EQ(m.composer.input.Height(), 2);

  // While a sub-agent's conversation is shown, the main one's stashed items are searched too.
  m.mainItems = std::move(m.items);
  m.items = {plain};
  m.activeConversation = "sub-1";
  EXPECT_EQ(m.expandLegacyHistoryPastes(entry), filled);
  // With no sub-agent conversation active, mainItems is not searched although it still holds the
  // pastes, so the placeholders stay.
  m.activeConversation.clear();
  EXPECT_EQ(m.expandLegacyHistoryPastes(entry), entry);
}

}  // namespace
}  // namespace lumect::tui
