/*
 * Checks both directions of compaction on a temporary store: expanding markers into their
 * snapshots for display, and archiving the older part of a history under a fork. Small builders
 * make marker messages, and a printer turns a message list into text, so that order, roles and
 * references are compared in one string. Snapshots are saved first, because the expected text
 * contains the references that saving returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "session/session_testing.h"
#include "session/trace.h"

namespace lumect::session {
namespace {

using provider::Message;
using testing::Msg;
using testing::TempState;

// The length says how much of the content was there when the message was marked. Cases pass -1 or
// a number beyond the content to check that such a message is not split.
Message Marker(std::string content, std::string ref, int64_t length) {
  Message m = Msg("user", std::move(content));
  m.Compaction = provider::Compaction{std::move(ref), "sum", length};
  return m;
}

Message Marked(std::string content, std::string ref) {
  // Taken before the content is moved: the order in which call arguments are evaluated is not
  // fixed, so measuring inside the call could see an emptied string.
  const auto length = static_cast<int64_t>(content.size());
  return Marker(std::move(content), std::move(ref), length);
}

std::string ArchivePath(const Store& store, std::string_view id, std::string_view ref) {
  return store.SubAgentDir(id) + "/compactions/" + std::string(ref) + ".json";
}

// Role and content of each message, one per line, with a "*" after a marker's content and the
// reference it names (when any) after that.
std::string Show(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += m.Role + ":" + m.Content;
    if (m.Compaction) out += "*" + m.Compaction->ID;
    out += "\n";
  }
  return out;
}

class CompactionHistory : public ::testing::Test {
 protected:
  // Reset before and after, so that snapshots cached by one test cannot answer reads in another.
  CompactionHistory() { detail::ResetCompactionCache(); }
  ~CompactionHistory() override { detail::ResetCompactionCache(); }

  std::string Save(const std::vector<Message>& messages) {
    auto ref = SaveCompaction(store_, "conv", messages);
    // A non-fatal check, since the fatal ASSERT macros need a function that returns void. After a
    // failure the caller gets an empty reference.
    EXPECT_TRUE(ref) << ref.error().Text();
    return ref.value_or("");
  }

  TempState state_;
  // Declared after state_ because members are initialised in that order and this one is made from
  // it.
  Store store_ = state_.MakeStore();
};

TEST_F(CompactionHistory, DisplayPutsSnapshotsBackInPlace) {
  const std::string missing(32, 'a');
  const std::string oldest = Save({Msg("user", "u1"), Msg("assistant", "a1")});
  // This snapshot begins with a marker for the one before it, so showing it has to bring out u1
  // and a1 ahead of "old summary".
  const std::string older = Save({Marked("old summary", oldest), Msg("user", "u2")});
  // A snapshot that names itself: written by hand, since its reference is known only afterwards.
  const std::string selfRef = Save({});
  // Saving an empty list above gave a reference; the file stored under it is now replaced by one
  // whose marker names that same reference.
  ASSERT_TRUE(base::WriteFile(ArchivePath(store_, "conv", selfRef),
                              base::Marshal(base::ToJson(std::vector<Message>{
                                  Msg("user", "looped"), Marked("self", selfRef)}))));

  struct Case {
    std::string name;
    std::vector<Message> in;
    std::string want;
  } cases[] = {
      {"no markers", {Msg("system", "sys"), Msg("user", "hi")}, "system:sys\nuser:hi\n"},
      {"whole content when the length is unknown",
       {Marker("summary\n\nlater prompt", "", -1)},
       "user:summary\n\nlater prompt*\n"},
      {"appended prompt split off",
       {Marker("summary\n\n  later prompt \n", "", 7)},
       "user:summary*\nuser:later prompt\n"},
      {"only blanks appended", {Marker("summary \n", "", 7)}, "user:summary*\n"},
      {"length beyond the content keeps it whole", {Marker("short", "", 99)}, "user:short*\n"},
      {"nested snapshots, oldest first",
       {Msg("system", "sys"), Marked("new summary", older), Msg("user", "u3")},
       "system:sys\nuser:u1\nassistant:a1\nuser:old summary*" + oldest + "\nuser:u2\n" +
           "user:new summary*" + older + "\nuser:u3\n"},
      {"missing snapshot",
       {Marked("s", missing), Msg("user", "after")},
       "system:Earlier transcript segment is unavailable.\nuser:s*" + missing + "\nuser:after\n"},
      {"invalid reference",
       {Marked("s", "../../etc/passwd")},
       "system:Earlier transcript segment is unavailable.\nuser:s*../../etc/passwd\n"},
      {"one reference expands once",
       {Marked("first", oldest), Marked("second", oldest)},
       "user:u1\nassistant:a1\nuser:first*" + oldest + "\nuser:second*" + oldest + "\n"},
      {"a snapshot naming itself ends",
       {Marked("top", selfRef)},
       "user:looped\nuser:self*" + selfRef + "\nuser:top*" + selfRef + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(DisplayMessages(store_, "conv", c.in)), c.want) << c.name;
  }
  EXPECT_TRUE(DisplayMessages(store_, "conv", {}).empty());
  // Another conversation's snapshots are not this one's.
  EXPECT_EQ(Show(DisplayMessages(store_, "other", {Marked("s", oldest)})),
            "system:Earlier transcript segment is unavailable.\nuser:s*" + oldest + "\n");
}

TEST_F(CompactionHistory, ForkArchivesTheOlderPartUnderItsOwnId) {
  Session fork = store_.New("p", "m", "/w");
  // The last marker is at index 6. Of the six messages before it, two are system messages, so four
  // go to the archive; the fork keeps sys1, the marker and u3.
  const std::vector<Message> history = {
      Msg("system", "sys1"),
      Msg("user", "u1"),
      Marked("old", std::string(32, 'b')),
      Msg("system", "sys2"),
      Msg("user", "u2"),
      Msg("assistant", "a2"),
      Marked("new", std::string(32, 'c')),
      Msg("user", "u3"),
  };
  ASSERT_TRUE(PreserveForkCompactions(store_, fork, history));
  ASSERT_EQ(fork.Messages.size(), 3u);
  const std::string ref = fork.Messages[1].Compaction->ID;
  EXPECT_EQ(ref.size(), 32u);
  // The marker must now name the snapshot saved under the fork, not the one it named in the source
  // history.
  EXPECT_NE(ref, std::string(32, 'c'));
  EXPECT_EQ(Show(fork.Messages), "system:sys1\nuser:new*" + ref + "\nuser:u3\n");
  EXPECT_EQ(fork.Messages[1].Compaction->Summary, "sum");
  // Only the reference is replaced: the length is still that of "new", three bytes.
  EXPECT_EQ(fork.Messages[1].Compaction->ContentLength, 3);

  auto archive = ReadCompaction(store_, fork.ID, ref);
  ASSERT_TRUE(archive) << archive.error().Text();
  // Nothing follows the star after "old" because archived markers lose their reference. That is
  // why the display below shows no placeholder for it.
  EXPECT_EQ(Show(*archive), "user:u1\nuser:old*\nuser:u2\nassistant:a2\n");
  // Shown again, the fork reads as the history it came from, less the later system messages.
  EXPECT_EQ(
      Show(DisplayMessages(store_, fork.ID, fork.Messages)),
      "system:sys1\nuser:u1\nuser:old*\nuser:u2\nassistant:a2\nuser:new*" + ref + "\nuser:u3\n");
}

TEST_F(CompactionHistory, ForkWithoutMarkersOrWithAFailedWriteIsLeftAlone) {
  Session fork = store_.New("p", "m", "/w");
  fork.Messages = {Msg("user", "before")};
  ASSERT_TRUE(PreserveForkCompactions(store_, fork, {Msg("system", "s"), Msg("user", "u")}));
  EXPECT_EQ(Show(fork.Messages), "user:before\n");
  // Without a marker the call returns before it saves anything, so not even the folder appears.
  EXPECT_FALSE(std::filesystem::exists(store_.SubAgentDir(fork.ID)));

  // The companion folder is a file: the snapshot cannot be written.
  ASSERT_TRUE(base::MkdirAll(store_.Dir(), 0755));
  ASSERT_TRUE(base::WriteFile(store_.SubAgentDir(fork.ID), "not a folder"));
  // The marker is first, so the list to archive is empty, but saving it is still tried and fails.
  // The error returns before the session's messages are replaced.
  EXPECT_FALSE(PreserveForkCompactions(store_, fork, {Marked("s", ""), Msg("user", "u")}));
  EXPECT_EQ(Show(fork.Messages), "user:before\n");
}

}  // namespace
}  // namespace lumect::session
