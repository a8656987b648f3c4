// Cost of the Chat Completions adapter's chunk handling: a recorded 10,000-chunk answer held in
// memory (no network) read through the server-sent-events reader and the adapter's chunk handler,
// events handed to a consumer that keeps nothing. BM_HandleChunks leaves the reader out.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/sse.h"
#include "provider/openai/internal.h"

namespace {

using lumect::base::Result;
using lumect::provider::StreamItem;
using lumect::provider::openai::ChunkHandler;

// Counts 9,999 delta chunks and the usage chunk; the [DONE] marker comes on top.
constexpr int kChunks = 10000;

// Reasoning first, then answer text, a write_file call streamed in pieces, and usage.
std::vector<std::string> Chunks() {
  // The words are pasted into JSON strings unescaped, so they must already be valid there: the
  // doubled backslash leaves a \n escape in the chunk, not a raw line break.
  const std::string words[] = {"The ", "quick ", "brown ", "fox ", "jumps ",   "over ",
                               "the ", "lazy ",  "dog",    ".\\n", "Here is ", "some `code`"};
  // Ends inside the open choice object, right where the delta value belongs; the tail added at the
  // end of the loop closes it.
  const std::string head =
      R"({"id":"chatcmpl-9xYz12345","object":"chat.completion.chunk","created":1765792800,)"
      R"("model":"gpt-4.1-mini","choices":[{"index":0,"delta":)";
  std::vector<std::string> out;
  for (int i = 0; i < kChunks - 1; ++i) {
    std::string delta;
    // By index: 0 to 999 reasoning, 1000 to 7999 answer text, 8000 the start of the tool call,
    // 8001 to 9997 pieces of its arguments, 9998 their end.
    if (i < 1000) {
      delta = R"({"reasoning_content":")" + words[i % 12] + R"("})";
    } else if (i < 8000) {
      delta = R"({"content":")" + words[i % 12] + R"("})";
    } else if (i == 8000) {
      // Only this chunk carries the call's id and name. Its arguments stop inside the open
      // "content" string, which the later pieces with the same index continue.
      delta =
          R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":)"
          R"({"name":"write_file","arguments":"{\"path\": \"src/main.cpp\", \"content\": \""}}]})";
    } else if (i == kChunks - 2) {
      // Closes the "content" string and the arguments object, so the joined pieces form complete
      // JSON.
      delta = R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})";
    } else {
      // Takes only the first nine words: the tenth would decode to a raw line break inside the
      // arguments, which JSON does not allow in a string.
      delta = R"({"tool_calls":[{"index":0,"function":{"arguments":")" + words[i % 9] + R"("}}]})";
    }
    out.push_back(head + delta + R"(,"finish_reason":null}]})");
  }
  // The usage comes last and with an empty choices list, so it has no delta.
  out.push_back(R"({"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":9000,)"
                R"("prompt_tokens_details":{"cached_tokens":800},"cost":0.0042}})");
  return out;
}

const std::string& Stream() {
  static const std::string s = [] {
    std::string text;
    // A blank line ends each server-sent event, hence the two line breaks.
    for (const auto& c : Chunks()) text += "data: " + c + "\n\n";
    text += "data: [DONE]\n\n";
    return text;
  }();
  return s;
}

// Called once per pass, so no handler state carries over from one answer to the next.
ChunkHandler NewHandler() {
  return ChunkHandler({.reasoningDisabled = false,
                       .modelID = "gpt-4.1-mini",
                       .baseURL = "https://api.openai.com/v1"});
}

void BM_StreamThroughAdapter(benchmark::State& state) {
  const std::string& s = Stream();
  std::size_t events = 0;
  // Returning true asks for more events; the consumer never stops the stream early.
  lumect::provider::StreamYield yield = [&](StreamItem item) {
    benchmark::DoNotOptimize(item);
    ++events;
    return true;
  };
  for (auto _ : state) {
    std::size_t pos = 0;
    lumect::base::SseReader reader([&](std::span<char> buf) -> Result<std::size_t> {
      // Hands out at most 16 KiB per read, less if the buffer or the remaining text is smaller.
      // Once all is read this gives 0, which stands for the end of the stream.
      std::size_t n = std::min({buf.size(), s.size() - pos, std::size_t{16384}});
      std::memcpy(buf.data(), s.data() + pos, n);
      pos += n;
      return n;
    });
    ChunkHandler handler = NewHandler();
    lumect::base::SseEvent ev;
    for (;;) {
      auto more = reader.Next(ev);
      // Ends on a read error, at the end of the stream or at the marker, which is not JSON and
      // must not reach the handler.
      if (!more || !*more || ev.data == "[DONE]") break;
      auto ok = handler.HandleData(ev.data, yield);
      // Both an error and a false result count as a rejection, so a pass cut short does not go
      // unnoticed.
      if (!ok || !*ok) state.SkipWithError("chunk rejected");
    }
    handler.Finish(std::chrono::nanoseconds(0), yield);
  }
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChunks,
                                                benchmark::Counter::kIsRate);
  // Inverting the rate gives seconds per chunk, which the console prints with a suffix, such as
  // 850n for 850 ns.
  state.counters["ns_per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kChunks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Events per pass, a check that the handler really produced output.
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamThroughAdapter)->Unit(benchmark::kMillisecond);

void BM_HandleChunks(benchmark::State& state) {
  // Bare JSON without the "data: " framing. Static, because the library may call this function
  // several times while it settles the iteration count.
  static const std::vector<std::string> chunks = Chunks();
  lumect::provider::StreamYield yield = [&](StreamItem item) {
    benchmark::DoNotOptimize(item);
    return true;
  };
  for (auto _ : state) {
    ChunkHandler handler = NewHandler();
    for (const auto& c : chunks) {
      auto ok = handler.HandleData(c, yield);
      if (!ok || !*ok) state.SkipWithError("chunk rejected");
    }
    handler.Finish(std::chrono::nanoseconds(0), yield);
  }
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChunks,
                                                benchmark::Counter::kIsRate);
  state.counters["ns_per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kChunks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandleChunks)->Unit(benchmark::kMillisecond);

}  // namespace
