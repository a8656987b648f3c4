/*
 * Compares messages with golden files in both directions, then checks the neighbouring pieces one
 * by one: inference events, the token estimate, the editing-tool test, the cache key carried in a
 * context, and two Config helpers. Small factory functions build the messages, and each one is
 * paired with the file that holds its stored form.
 */
#include "provider/message.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "provider/provider.h"
#include "provider/stream.h"

namespace lumect::provider {
namespace {

std::string ReadGolden(const std::string& name) {
  // Binary mode prevents newline translation, which would spoil a byte comparison on some
  // platforms.
  std::ifstream in(std::string(LUMECT_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.ends_with("\n")) text.pop_back();  // the writer ends without a newline
  return text;
}

Message Minimal() {
  Message m;
  m.Role = "user";
  m.Content = "hello";
  return m;
}

// Calling emplace() makes both lists present but empty, which must be written as [] and not as
// null.
Message EmptyLists() {
  Message m;
  m.Role = "tool";
  m.Parts.emplace();
  m.ToolCalls.emplace();
  m.ToolCallID = "call_1";
  return m;
}

Message Full() {
  Message m;
  m.ResponseMetrics = ResponseMetrics{42, 1500};
  m.Compaction = Compaction{"snap-1", "earlier work", 12};
  m.CodexReasoning = {
      base::RawJson(R"({"type":"reasoning","id":"rs_1","encrypted_content":"gAAA"})")};
  m.Role = "assistant";
  // Angle brackets, the ampersand and quotes are characters whose escaping can differ between JSON
  // writers, so the golden file pins it.
  m.Content = "see <file> & \"more\"";
  m.Parts = std::vector<ContentPart>{
      {"text", "look", "", ""},
      {"image_base64", "", "iVBORw0KGgo=", "image/png"},
      {"image_url", "", "https://example.com/a.png", ""},
  };
  m.ToolCalls = std::vector<ToolCallResult>{{"call_1", "read_file", R"({"path":"a.go"})"}};
  return m;
}

Message Compacted() {
  Message m;
  // The marker is present although its ID is empty and its length 0: having the optional set
  // decides whether the key is written, not the values inside.
  m.Compaction = Compaction{"", "context recovered from the archive", 0};
  m.Role = "user";
  return m;
}

struct GoldenCase {
  const char* file;
  Message (*make)();
};

// Each of the four cases runs through both tests below, so a new stored form needs only a factory,
// a file and one more entry in the list.
class MessageGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MessageGolden, WritesTheStoredFormByteForByte) {
  EXPECT_EQ(base::MarshalIndent(base::ToJson(GetParam().make())), ReadGolden(GetParam().file));
}

TEST_P(MessageGolden, ReadsTheStoredFormBack) {
  Message decoded;
  ASSERT_TRUE(base::Unmarshal(ReadGolden(GetParam().file), decoded));
  Message want = GetParam().make();
  // Raw reasoning items come back as their compact text.
  EXPECT_EQ(decoded, want);
  // Encoding the decoded message again catches a loss that equality alone could miss, such as a
  // change in key order.
  EXPECT_EQ(base::MarshalIndent(base::ToJson(decoded)), ReadGolden(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Files, MessageGolden,
                         ::testing::Values(GoldenCase{"message_minimal.json", Minimal},
                                           GoldenCase{"message_empty_lists.json", EmptyLists},
                                           GoldenCase{"message_full.json", Full},
                                           GoldenCase{"message_compacted.json", Compacted}));

TEST(MessageJson, AbsentAndEmptyListsStayApartAfterDecoding) {
  Message absent, empty;
  // Parts is null and ToolCalls has no key at all; both must decode to an unset optional.
  ASSERT_TRUE(base::Unmarshal(R"({"Role":"user","Parts":null})", absent));
  ASSERT_TRUE(base::Unmarshal(R"({"Role":"user","Parts":[],"ToolCalls":[]})", empty));
  EXPECT_FALSE(absent.Parts.has_value());
  EXPECT_FALSE(absent.ToolCalls.has_value());
  ASSERT_TRUE(empty.Parts.has_value());
  EXPECT_TRUE(empty.Parts->empty());
  ASSERT_TRUE(empty.ToolCalls.has_value());
}

TEST(MessageJson, DecodingIgnoresUnknownKeysAndReportsWrongTypes) {
  Message m;
  ASSERT_TRUE(base::Unmarshal(R"({"Role":"assistant","Future":1,"content":"x"})", m));
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.Content, "x");  // keys match ignoring case, as stored files expect

  Message bad;
  // The wrong type sits in a nested record, and the error must still name the outer key that leads
  // to it.
  auto st = base::Unmarshal(R"({"Role":"user","ToolCalls":[{"ID":1}]})", bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("ToolCalls"), std::string::npos) << st.error().Text();
}

TEST(InferenceEventJson, FieldNamesInOrderWithReasoningOnlyWhenPresent) {
  InferenceEvent e;
  e.Latency = std::chrono::milliseconds(1500);
  e.InputTokens = 100;
  e.OutputTokens = 20;
  e.CacheReadTokens = 80;
  e.ServerCostUSD = 0.25;
  e.ModelID = "gpt-4o";
  e.ProviderBaseURL = "https://api.example.com/v1";
  // Latency is stored in nanoseconds, so 1500 ms becomes 1500000000. Zero counts are written,
  // while the empty reasoning list leaves no key.
  EXPECT_EQ(base::Marshal(base::ToJson(e)),
            R"({"Latency":1500000000,"InputTokens":100,"OutputTokens":20,"CacheReadTokens":80,)"
            R"("CacheWriteTokens":0,"ReasoningTokens":0,"ServerCostUSD":0.25,"ModelID":"gpt-4o",)"
            R"("ProviderBaseURL":"https://api.example.com/v1","IsStart":false})");

  e.CodexReasoning = {base::RawJson(R"({"id":"rs_2"})")};
  std::string withReasoning = base::Marshal(base::ToJson(e));
  EXPECT_TRUE(withReasoning.starts_with(R"({"CodexReasoning":[{"id":"rs_2"}],"Latency":)"))
      << withReasoning;
  InferenceEvent back;
  ASSERT_TRUE(base::Unmarshal(withReasoning, back));
  EXPECT_EQ(back.Latency, e.Latency);
  EXPECT_EQ(back.CacheReadTokens, 80u);
  ASSERT_EQ(back.CodexReasoning.size(), 1u);
}

TEST(EstimateTokens, CountsContentToolCallsAndParts) {
  Message m;
  m.Role = "user";
  m.Content = "123456789";
  m.Parts = std::vector<ContentPart>{{"image_base64", "", "AAAA", "image/png"}};
  // 9 / 3 + 4 = 7 for the content plus 1000 for the image; the four bytes of base64 data do not
  // count.
  EXPECT_EQ(EstimateTokens({m}), 1007);

  Message a;
  a.Role = "assistant";
  a.Content = "ab";                                                     // 0 + 4
  a.ToolCalls = std::vector<ToolCallResult>{{"c", "shell", "123456"}};  // 5 + 2 + 10
  a.Parts = std::vector<ContentPart>{{"text", "abcdef", "", ""},
                                     {"image_url", "", "u", ""},
                                     {"other", "ignored text", "", ""}};  // 2 + 1000
  // The second message adds 4 for content, 17 for the tool call and 1002 for parts, where the
  // unknown type adds nothing; the total is 2030.
  EXPECT_EQ(EstimateTokens({m, a}), 1007 + 4 + 17 + 1002);
  EXPECT_EQ(EstimateTokens({}), 0);
}

TEST(IsFileMutation, ExactlyTheTwoEditingTools) {
  EXPECT_TRUE(IsFileMutation("write_file"));
  EXPECT_TRUE(IsFileMutation("edit_file"));
  // Near misses: other case, a letter too many or too few, a trailing space. They rule out
  // matching by prefix, by suffix or without regard to case.
  for (const char* name : {"Write_file", "EDIT_FILE", "write_files", "edit_fil", "rite_file",
                           "read_file", "", "write_file "}) {
    EXPECT_FALSE(IsFileMutation(name)) << name;
  }
}

TEST(PromptCacheKey, TravelsInTheContextAndDefaultsToEmpty) {
  auto base = base::Context::Background();
  EXPECT_EQ(PromptCacheKey(base), "");
  auto withKey = WithPromptCacheKey(base, "session-abc");
  EXPECT_EQ(PromptCacheKey(withKey), "session-abc");
  // A context derived for cancellation inherits the key from its parent.
  auto [child, cancel] = base::WithCancel(withKey);
  EXPECT_EQ(PromptCacheKey(child), "session-abc");
  // The innermost key wins, and the line after shows that adding keys leaves the original context
  // unchanged.
  EXPECT_EQ(PromptCacheKey(WithPromptCacheKey(child, "other")), "other");
  EXPECT_EQ(PromptCacheKey(base), "");
  cancel();
}

TEST(ConfigNames, EffectiveNameAndGzipSwitch) {
  Config c;
  c.Type = "openai";
  EXPECT_EQ(c.EffectiveName(), "openai");
  c.DisplayName = "deepseek";
  EXPECT_EQ(c.EffectiveName(), "deepseek");
  // Unset and false both mean no compression; only an explicit true turns it on.
  EXPECT_FALSE(c.IsGzipEnabled());
  c.GzipRequests = false;
  EXPECT_FALSE(c.IsGzipEnabled());
  c.GzipRequests = true;
  EXPECT_TRUE(c.IsGzipEnabled());
}

}  // namespace
}  // namespace lumect::provider
