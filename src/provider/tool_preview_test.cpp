/*
 * Checks that ToolPathPreview finds the file path in a tool call's JSON arguments while the text
 * is still arriving, and hands it out once. FeedBytes drives the parser one byte at a time, so a
 * piece ends at every position, and reports on which byte the result came. Two tests call Feed
 * themselves, one to choose the pieces and one to try the length limit. Together they fix when a
 * path is reported, how escapes are decoded and which values are passed over.
 */
#include "provider/tool_preview.h"

#include <gtest/gtest.h>

namespace lumect::provider {
namespace {

// Feeds the text one byte at a time; returns the byte index at which a result came, and the
// result. Fails the test when a second result comes.
std::pair<long, std::optional<base::Json>> FeedBytes(std::string_view text) {
  ToolPathPreview p;
  long at = -1;
  std::optional<base::Json> got;
  for (size_t i = 0; i < text.size(); ++i) {
    auto r = p.Feed(text.substr(i, 1));
    if (r) {
      // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
      EXPECT_FALSE(got.has_value()) << "a second result at byte " << i;
      if (!got) {
        got = std::move(r);
        at = static_cast<long>(i);
      }
    }
  }
  return {at, got};
}

TEST(ToolPathPreview, ReportsThePathWhenItsClosingQuoteArrives) {
  std::string text = R"({"file_path": "src/main.go", "content": "package main\n"})";
  auto [at, got] = FeedBytes(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (base::Json{{"file_path", "src/main.go"}}));
  // The text searched for starts with the path's closing quote, at index 26 here, so the result
  // must come on that very byte, before the content key is seen.
  EXPECT_EQ(at, static_cast<long>(text.find("\", \"content")));
}

TEST(ToolPathPreview, DecodesEscapesInsideThePath) {
  auto [at, got] = FeedBytes(R"({"content":"x","path":"dir/a \"b\"\\c\u00e9.txt"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["path"], "dir/a \"b\"\\c\xc3\xa9.txt");
}

TEST(ToolPathPreview, IgnoresNestedEmptyAndNonPathValues) {
  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c : {
           Case{"nested", R"({"edits":{"path":"a.txt"},"x":1})"},
           Case{"in an array", R"({"list":[{"path":"a.txt"}]})"},
           Case{"empty", R"({"path":"","content":"path"})"},
           Case{"other key", R"({"name":"a.txt","paths":"b.txt"})"},
           Case{"path as value", R"({"mode":"path","x":"y"})"},
           Case{"not a string", R"({"path":12})"},
       }) {
    auto [at, got] = FeedBytes(c.text);
    EXPECT_FALSE(got.has_value()) << c.name;
  }
}

TEST(ToolPathPreview, FindsThePathAfterOtherKeysAndInWholePieces) {
  ToolPathPreview p;
  // The value holds a comma, a colon and braces, which must not count as structure, and the piece
  // ends in the middle of the key new_string.
  EXPECT_FALSE(p.Feed(R"({"old_string":"a,b:{c}","new)").has_value());
  EXPECT_FALSE(p.Feed(R"(_string":"[x]",)").has_value());
  auto got = p.Feed(R"("path":"x.txt","more":"y.txt"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (base::Json{{"path", "x.txt"}}));
  EXPECT_FALSE(p.Feed(R"({"path":"z.txt"})").has_value());  // done stays done
}

TEST(ToolPathPreview, CapturesAtMost32766BytesBetweenTheQuotes) {
  for (size_t len : {size_t{32766}, size_t{32767}}) {
    std::string path(len, 'a');
    ToolPathPreview p;
    std::optional<base::Json> got;
    std::string text = R"({"path":")" + path + R"("})";
    for (char c : text) {
      if (auto r = p.Feed(std::string_view(&c, 1))) got = std::move(r);
    }
    if (len == 32766) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ((*got)["path"].get<std::string>().size(), len);
    } else {
      EXPECT_FALSE(got.has_value()) << "a value of 32,767 bytes is too long";
    }
  }
}

TEST(ToolPathPreview, SkipsUndecodableStringsAndKeepsScanning) {
  // "\q" is no JSON escape: the first value is dropped, the next top-level path still counts.
  auto [at, got] = FeedBytes(R"({"path":"bad\q","file_path":"ok.txt"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (base::Json{{"file_path", "ok.txt"}}));
}

}  // namespace
}  // namespace lumect::provider
