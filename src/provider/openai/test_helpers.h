// Shared pieces of the adapter's tests: a scripted service on 127.0.0.1 and compact texts for
// stream events, so that expected sequences read as tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "provider/openai/openai.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"

namespace lumect::provider::openai::testing {

using testsupport::chat::kChatPath;

// "data: <chunk>\n\n" for each chunk, then the end marker.
inline testsupport::ScriptedResponse SseChunks(const std::vector<std::string>& chunks) {
  // The chunk texts are passed on as they are, so a test can script a malformed chunk as easily as
  // a good one.
  return testsupport::chat::Sse(chunks);
}

// A chunk whose first choice has this delta (a JSON object text) and finish reason.
inline std::string DeltaChunk(const std::string& delta, const std::string& finish = "null") {
  // Both arguments are pasted in as raw JSON without escaping, so a finish reason that is a string
  // must bring its own quotes: the five characters null work bare, stop needs "stop" with the
  // quotes inside the text.
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}

// Renders one event as one line. The kind decides which payload is dereferenced, so an event must
// carry the payload its kind names; the start kinds of thoughts and messages read none. Deltas
// show the new piece and then the text so far: a Delta of "lo" with a Text of "Hello" gives
// "msg:lo|Hello".
inline std::string Describe(const StreamEvent& e) {
  auto json = [](const base::Json& j) { return base::Marshal(j); };
  switch (e.Type) {
    case KindInferenceStart:
      return "start";
    case KindThoughtStart:
      return "thought+";
    case KindThoughtDelta:
      // An absent delta prints as "?", which keeps it distinct from a delta that is present but
      // empty.
      return "thought:" + e.Thought->Delta.value_or("?") + "|" + e.Thought->Text;
    case KindThoughtEnd:
      return "thought-:" + e.Thought->Text;
    case KindMessageStart:
      return "msg+";
    case KindMessageDelta:
      return "msg:" + e.Message->Delta.value_or("?") + "|" + e.Message->Text;
    case KindMessageEnd:
      return "msg-:" + e.Message->Text;
    case KindToolStreamStart:
      return "stream:" + e.ToolStream->ID + ":" + e.ToolStream->Name;
    case KindToolStreamArgs:
      // Absent Args are marshalled as a JSON null, so a preview without arguments still yields a
      // line.
      return "preview:" + e.ToolStream->ID + ":" + json(e.ToolStream->Args.value_or(nullptr));
    case KindToolCall: {
      std::string s = "call:" + e.Tool->ID + ":" + e.Tool->Name + ":" + json(e.Tool->Args);
      // The suffixes appear just when there is something to report, so tables for ordinary calls
      // stay short. With two ignored calls and no error the line ends in ":extra=2".
      if (!e.Tool->Error.empty()) s += ":err=" + e.Tool->Error;
      if (e.ExtraToolCallsIgnored != 0) s += ":extra=" + std::to_string(e.ExtraToolCallsIgnored);
      return s;
    }
    case KindInferenceEnd: {
      const auto& i = *e.Inference;
      // Fixed order: input, output, cached reads, cost. Counts of 10, 5 and 3 start the line as
      // "end:10/5/3/".
      return fmt::format("end:{}/{}/{}/{}", i.InputTokens, i.OutputTokens, i.CacheReadTokens,
                         i.ServerCostUSD);
    }
  }
  // A kind without a case above still takes a place in the sequence, so a comparison with the
  // expected table fails instead of passing over it.
  return "?";
}

// One line per event in order, with the error last, matching the contract that a failure is the
// final pair of a stream.
inline std::vector<std::string> Describe(const CollectedStream& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events) out.push_back(Describe(e));
  if (s.error) out.push_back("error:" + s.error->Text());
  return out;
}

inline Message UserMessage(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

// Requests the server saw for a path.
inline std::vector<testsupport::RecordedRequest> RequestsTo(const testsupport::HttpServer& s,
                                                            std::string_view path) {
  std::vector<testsupport::RecordedRequest> out;
  for (auto& r : s.Requests()) {
    // The match is on the exact path, and the result keeps the order in which Requests() lists
    // them.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one has its own server. SetUp starts it
// before the test body runs, which is where BaseConfig should be called because it reads the
// server's URL.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  Config BaseConfig() const {
    Config cfg;
    cfg.Type = "openai";
    cfg.BaseURL = server_.Url();
    cfg.APIKey = "sk-test-secret";
    cfg.ModelID = "test-model";
    return cfg;
  }

  std::shared_ptr<OpenAI> Adapter(const Config& cfg, base::Clock* clock = nullptr) {
    // Built straight through OpenAI::New, not the registry, so no preset fills gaps in cfg.
    auto a = OpenAI::New(cfg, Options{.clock = clock, .discoverContext = false});
    EXPECT_TRUE(a.has_value());
    return *a;
  }

  testsupport::HttpServer server_;
};

}  // namespace lumect::provider::openai::testing
