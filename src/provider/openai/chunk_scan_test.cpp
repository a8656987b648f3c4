// The chunk scanner: what it pulls out of a chunk, and what it refuses.
#include <gtest/gtest.h>

#include "provider/openai/internal.h"

namespace lumect::provider::openai {
namespace {

// Feeds hand-written chunks to ScanChunk and compares the ChunkFields it fills. One test covers a
// full chunk with unknown members, escapes and values of the wrong kind; the other covers
// malformed text, broken encodings and error objects. Both keep one ChunkFields across calls, so
// they also show that a scan does not leak into the next.
TEST(ChunkScanTest, PullsOutTheFieldsItReads) {
  ChunkFields f;
  ASSERT_TRUE(ScanChunk(R"({"id":"x","extra":{"deep":[1,{"a":[true,false,null,-1.5e3]}]},
    "choices":[{"index":0,"delta":{"role":"assistant","content":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n",
      "reasoning_content":7,"reasoning":"why",
      "tool_calls":[{"index":1,"id":"t","function":{"name":"bash","arguments":"{\"a\":1}"}},
                    {"function":{"arguments":"x"}}, 5]},
      "finish_reason":"length","logprobs":null},
      {"index":1,"delta":{"content":"second choice is ignored"}}],
    "usage":{"prompt_tokens":12,"completion_tokens":3.0,"prompt_tokens_details":{"cached_tokens":4},"cost":1.25e-3}})",
                        f));
  EXPECT_TRUE(f.hasChoice);
  EXPECT_EQ(f.content, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ / \n");
  EXPECT_EQ(f.reasoningContent, "") << "a number is no text";
  EXPECT_EQ(f.reasoning, "why");
  // The array has three entries, but the bare 5 is not an object and takes no slot.
  ASSERT_EQ(f.toolCallCount, 2u);
  EXPECT_EQ(f.toolCalls[0].index, 1);
  EXPECT_EQ(f.toolCalls[0].id, "t");
  EXPECT_EQ(f.toolCalls[0].name, "bash");
  EXPECT_EQ(f.toolCalls[0].arguments, R"({"a":1})");
  EXPECT_EQ(f.toolCalls[1].index, 0) << "an absent index is 0";
  EXPECT_EQ(f.toolCalls[1].id, "");
  EXPECT_EQ(f.finishReason, "length");
  EXPECT_TRUE(f.hasUsage);
  EXPECT_EQ(f.promptTokens, 12);
  EXPECT_EQ(f.completionTokens, 0) << "a fraction is no count";
  EXPECT_EQ(f.cachedTokens, 4);
  EXPECT_DOUBLE_EQ(f.cost, 0.00125);

  // The same buffers serve the next chunk with nothing carried over.
  ASSERT_TRUE(ScanChunk(R"({"choices":[],"usage":null,"error":null})", f));
  EXPECT_FALSE(f.hasChoice);
  EXPECT_FALSE(f.hasUsage);
  EXPECT_FALSE(f.hasError);
  EXPECT_EQ(f.content, "");
  EXPECT_EQ(f.toolCallCount, 0u);
}

TEST(ChunkScanTest, BadTextAndOddStrings) {
  ChunkFields f;
  for (std::string_view bad :
       {"", "[]", "{", R"({"a":1,})", R"({"a":tru})", R"({"a":"x)", "{\"a\":\"line\nbreak\"}",
        R"({"a":"\q"})", R"({} {})", R"({"a":01})", R"({"a":1.})", R"({"a":"\u12"})"}) {
    EXPECT_FALSE(ScanChunk(bad, f)) << bad;
  }
  // Invalid UTF-8 and unpaired surrogates become U+FFFD instead of failing the stream.
  ASSERT_TRUE(ScanChunk("{\"choices\":[{\"delta\":{\"content\":\"a\xFF\\ud800b\"}}]}", f));
  EXPECT_EQ(f.content,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");

  ASSERT_TRUE(ScanChunk(R"({"error":{"message":"overloaded","code":529}})", f));
  EXPECT_TRUE(f.hasError);
  EXPECT_EQ(f.errorText, "overloaded");
  ASSERT_TRUE(ScanChunk(R"({"error":{"code":529}})", f));
  // Without a message, the error object's own JSON text stands in for it.
  EXPECT_EQ(f.errorText, R"({"code":529})");
}

}  // namespace
}  // namespace lumect::provider::openai
