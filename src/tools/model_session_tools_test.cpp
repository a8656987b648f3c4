/*
 * Checks how saved sessions are listed, read in windows and rendered as text. The tests build
 * sessions through the real store in a temporary home, save them, and then ask the tools for them
 * by ID. Offsets count from zero and the system message is not counted, whereas the range shown in
 * an answer counts from one. Further tests cover the limit on the size of an answer, the reading
 * of compacted messages from an archive, and the form of a single rendered message.
 */
#include "tools/session_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "session/session.h"
#include "session/trace.h"
#include "tools/environment.h"

namespace lumect::tools {
namespace {

using provider::Message;

// Points the home and XDG variables at a new temporary folder for the lifetime of the object, so
// that the default session store starts out empty in each test.
class SessionTempHome {
 public:
  SessionTempHome() {
    // Writable on purpose: mkdtemp replaces the X characters with the generated name.
    char tmpl[] = "/tmp/lumect-stools-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      const char* old = ::getenv(name);
      // Keeps "not set" apart from "set to nothing", so the destructor can restore either one.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  }
  ~SessionTempHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

class SessionToolsTest : public ::testing::Test {
 protected:
  // Saves a session with the system message first and n numbered user messages.
  session::Session SaveNumbered(int n) {
    // Opens the default store on its own, as the tools do, so the session passes between them only
    // through the saved files.
    session::Store store = session::Store::Default();
    session::Session s = store.New("openai", "gpt-x", "/work/p");
    s.Messages.push_back(Msg("system", "be brief"));
    // The contents m0, m1 and so on equal the zero-based offsets, so a rendered body shows
    // directly which window was taken.
    for (int i = 0; i < n; ++i) s.Messages.push_back(Msg("user", "m" + std::to_string(i)));
    EXPECT_TRUE(store.Save(s));
    return s;
  }
  base::Result<ResultPtr> Read(const Args& args) {
    return read_.Run(base::Context::Background(), env_, args);
  }
  // For calls that should succeed; a test that expects an error uses Read and looks at the result
  // itself.
  std::string ReadText(const Args& args) {
    auto r = Read(args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? (*r)->String() : "";
  }
  // Cuts off the header. The separator is 6 characters long, three dashes and three line breaks,
  // hence the 6 below. A text without it, such as a short notice, comes back whole.
  std::string Body(const std::string& text) {
    auto at = text.find("\n---\n\n");
    return at == std::string::npos ? text : text.substr(at + 6);
  }

  // The first member, so it is built before the tools and destroyed after them.
  SessionTempHome home_;
  LocalEnvironment env_;
  ReadSessionTool read_;
  ListSessionsTool list_;
};

TEST_F(SessionToolsTest, DateKeepsStoredOffset) {
  auto point = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{23} +
               std::chrono::minutes{5} + std::chrono::seconds{9};
  // With an offset of 3600 seconds, 23:05:09 UTC becomes 00:05:09 on the next day, so the date
  // must be taken after the offset is applied.
  EXPECT_EQ(SessionDate(base::Time::InOffset(point, 3600)), "2026-03-05 00:05:09");
  EXPECT_EQ(SessionDate(base::Time::InUTC(point)), "2026-03-04 23:05:09");
}

TEST_F(SessionToolsTest, ListEmptyAndFields) {
  auto empty = list_.Run(base::Context::Background(), env_, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->String(), "No saved sessions.");

  session::Store store = session::Store::Default();
  session::Session cheap = store.New("openai", "gpt-x", "/a");
  cheap.Messages = {Msg("system", "s"), Msg("user", "hi")};
  // Too small to show with two decimals, as 0.004 would round to $0.00; the cost line is expected
  // to be missing.
  cheap.TotalCostUSD = 0.004;
  ASSERT_TRUE(store.Save(cheap));
  // Saved second, so it has to come first in the listing.
  session::Session rich = store.New("anthropic", "claude", "/b");
  rich.Messages = {Msg("user", "a"), Msg("assistant", "b")};
  rich.TotalCostUSD = 1.234;
  rich.TotalInputTokens = 10;
  rich.CompactionCount = 2;
  ASSERT_TRUE(store.Save(rich));

  auto r = list_.Run(base::Context::Background(), env_, {});
  ASSERT_TRUE(r);
  const std::string text = (*r)->String();
  EXPECT_TRUE(text.starts_with("Found 2 sessions (most recent first):\n\nID: " + rich.ID + "\n"))
      << text;
  // 1.234 is shown as $1.23, and the token line appears although only the input count is set.
  EXPECT_NE(text.find("  Provider:  anthropic (claude)\n  Directory: /b\n  Messages:  2\n"
                      "  Cost:      $1.23\n  Tokens:    10 in / 0 out\n  Compacted: 2x\n"),
            std::string::npos)
      << text;
  // The cheap session: one conversation message and no cost line.
  auto at = text.find("ID: " + cheap.ID);
  ASSERT_NE(at, std::string::npos);
  // Takes the text from this ID to the end. That holds just the cheap session because it is the
  // older one and so the last entry.
  const std::string cheapPart = text.substr(at);
  EXPECT_NE(cheapPart.find("  Messages:  1\n"), std::string::npos);
  EXPECT_EQ(cheapPart.find("Cost:"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\n"));
}

TEST_F(SessionToolsTest, ReadErrorsAndEmpty) {
  auto missing = Read({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "id is required");
  auto none = Read({{"id", "ffffffff"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no session matching \"ffffffff\"");

  // Only the system message is saved. The session is found but has nothing to show, which is an
  // answer and not an error.
  session::Session s = SaveNumbered(0);
  EXPECT_EQ(ReadText({{"id", s.ID}}),
            "Session " + s.ID + " exists but has no conversation messages.");
}

TEST_F(SessionToolsTest, ReadWindow) {
  session::Session s = SaveNumbered(8);
  // Four characters are enough to find the session here because it is the only one in the store.
  const std::string prefix = s.ID.substr(0, 4);

  // Offset 3 skips m0 to m2. The limit of 10 exceeds the 5 messages left, so the window ends at
  // the last one and is shown as 4-8.
  std::string text = ReadText({{"id", prefix}, {"offset", 3.0}, {"limit", 10.0}});
  EXPECT_TRUE(text.starts_with("Session: " + s.ID + "\nCreated: ")) << text;
  EXPECT_NE(text.find("\nProvider: openai (gpt-x)\nDirectory: /work/p\n"
                      "Messages: 8 (showing 4-8)\n\n---\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Body(text), "[user] m3\n[user] m4\n[user] m5\n[user] m6\n[user] m7\n");

  struct Case {
    Args args;
    std::string showing;
    std::string body;
  };
  // A limit of 0 or -1 does not cut the window, a negative offset starts at the beginning, and
  // 1e300 must not overflow when it is turned into an integer. An empty body means that only the
  // range is checked.
  std::vector<Case> cases = {
      // A text offset counts as missing; 2.7 is taken as 2.
      {{{"offset", "2"}, {"limit", 2.7}}, "showing 1-2", "[user] m0\n[user] m1\n"},
      {{{"offset", 6.0}, {"limit", 0.0}}, "showing 7-8", "[user] m6\n[user] m7\n"},
      {{{"offset", -4.0}, {"limit", -1.0}}, "showing 1-8", ""},
      {{{"offset", 7.0}, {"limit", 1e300}}, "showing 8-8", "[user] m7\n"},
  };
  for (auto& c : cases) {
    c.args["id"] = s.ID;
    std::string got = ReadText(c.args);
    EXPECT_NE(got.find(c.showing), std::string::npos) << got;
    if (!c.body.empty()) EXPECT_EQ(Body(got), c.body);
  }

  // The last valid offset for 8 messages is 7, so 8 is the first one beyond the end. The answer is
  // a notice without a header.
  EXPECT_EQ(ReadText({{"id", s.ID}, {"offset", 8.0}}),
            "(offset 8 beyond end of conversation — 8 messages total)");
}

TEST_F(SessionToolsTest, ReadSizeLimit) {
  session::Store store = session::Store::Default();
  session::Session s = store.New("openai", "gpt-x", "/work/p");
  // Either long message fits alone, but 60000 + 60000 exceeds the limit of about 100000. The third
  // message is then left out whole, and the short one after it is not shown either, which gives
  // the range 1-2.
  s.Messages = {Msg("user", "small"), Msg("assistant", std::string(60000, 'a')),
                Msg("assistant", std::string(60000, 'b')), Msg("user", "after")};
  ASSERT_TRUE(store.Save(s));

  std::string text = ReadText({{"id", s.ID}});
  EXPECT_TRUE(text.ends_with(
      "\n(4 messages total, showing 1-2 — hit size limit. Use offset and limit to read more.)\n"))
      << text.substr(text.size() - 200);
  EXPECT_EQ(text.find(std::string(10, 'b')), std::string::npos);
  // The extra 200 characters leave room for the header and the closing notice on top of the
  // messages.
  EXPECT_LT(text.size(), 100000u + 200u);

  // When the first message of the window alone does not fit, none is shown.
  session::Session big = store.New("openai", "gpt-x", "/work/p");
  // The offset of 1 makes the long second message the first of the window. Its 100001 characters
  // are too many by themselves.
  big.Messages = {Msg("user", "x"), Msg("user", std::string(100001, 'z'))};
  ASSERT_TRUE(store.Save(big));
  std::string bigText = ReadText({{"id", big.ID}, {"offset", 1.0}});
  // The range reads 2-1 because it starts at message 2 while the last one shown is still message
  // 1: an empty window.
  EXPECT_EQ(Body(bigText),
            "\n(2 messages total, showing 2-1 — hit size limit. Use offset and limit to read "
            "more.)\n");
}

TEST_F(SessionToolsTest, ReadArchive) {
  session::Session s = SaveNumbered(1);
  session::Store store = session::Store::Default();
  // The reference returned here is what the archive argument takes. The archived messages are kept
  // apart from the session, which still holds just m0.
  auto ref = session::SaveCompaction(
      store, s.ID,
      {Msg("system", "old sys"), Msg("user", "old question"), Msg("assistant", "old answer")});
  ASSERT_TRUE(ref) << ref.error().Text();

  std::string text = ReadText({{"id", s.ID}, {"archive", *ref}});
  // Three messages were archived, but the system message is left out of the count and the body
  // here as well.
  EXPECT_NE(text.find("Messages: 2 (showing 1-2)"), std::string::npos) << text;
  EXPECT_EQ(Body(text), "[user] old question\n[assistant] old answer\n");

  // Looks like a reference but belongs to no archive of this session, so the call must fail
  // instead of showing the session's own messages.
  auto bad = Read({{"id", s.ID}, {"archive", "0123456789abcdef0123456789abcdef"}});
  EXPECT_FALSE(bad);
  // An archive of the wrong type counts as missing: the session itself.
  EXPECT_EQ(Body(ReadText({{"id", s.ID}, {"archive", 1.0}})), "[user] m0\n");
}

TEST(SessionRenderTest, Roles) {
  // 500 characters is the longest tool output shown whole. At 501 the text is cut to 497
  // characters plus three dots, which makes 500 again.
  Message tool500 = Msg("tool", std::string(500, 'x'));
  tool500.ToolCallID = "call_1";
  EXPECT_EQ(RenderSessionMessage(tool500), "[tool:call_1] " + std::string(500, 'x') + "\n");
  Message tool501 = Msg("tool", std::string(501, 'y'));
  EXPECT_EQ(RenderSessionMessage(tool501), "[tool] " + std::string(497, 'y') + "...\n");

  // When parts are present they replace the content. Both image kinds become [image], while the
  // text part without text and the part of an unknown type leave no line.
  Message user = Msg("user", "ignored");
  user.Parts = std::vector<provider::ContentPart>{{.Type = "text", .Text = "look"},
                                                  {.Type = "image_base64"},
                                                  {.Type = "text"},
                                                  {.Type = "image_url"},
                                                  {.Type = "other", .Text = "no"}};
  EXPECT_EQ(RenderSessionMessage(user), "[user] look\n[image]\n[image]\n");
  // An empty list of parts still counts as present, so the content is not used as a fallback and
  // only the label remains.
  Message emptyParts = Msg("user", "ignored");
  emptyParts.Parts = std::vector<provider::ContentPart>{};
  EXPECT_EQ(RenderSessionMessage(emptyParts), "[user] \n");

  // With empty content the [assistant] line is dropped and only the calls are printed, with their
  // arguments as the raw JSON text.
  Message calls = Msg("assistant", "");
  calls.ToolCalls =
      std::vector<provider::ToolCallResult>{{"1", "read_file", "{\"p\":1}"}, {"2", "shell", "{}"}};
  EXPECT_EQ(RenderSessionMessage(calls),
            "  tool_call: read_file({\"p\":1})\n  tool_call: shell({})\n");
  // A role without a rule of its own is printed under its own name, so no message is lost.
  EXPECT_EQ(RenderSessionMessage(Msg("developer", "hey")), "[developer] hey\n");
}

}  // namespace
}  // namespace lumect::tools
