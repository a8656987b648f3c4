// Throughput of the server-sent-events reader over a chat-completion-like stream held in memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/sse.h"

namespace {

using lumect::base::Result;
using lumect::base::SseEvent;
using lumect::base::SseReader;

// About 64 MiB of streamed completion chunks: mostly short content deltas, some tool-call
// argument pieces, a few comments and a usage chunk at the end, CRLF and LF line ends mixed.
const std::string& Stream() {
  static const std::string stream = [] {
    const std::string words[] = {"The ", "quick ", "brown ", "fox ", "jumps ",   "over ",
                                 "the ", "lazy ",  "dog",    ".\\n", "Here is ", "some `code`"};
    std::string s;
    s.reserve((64u << 20) + 4096);
    std::size_t i = 0;
    while (s.size() < (64u << 20)) {
      if (i % 97 == 0) s += ": keep-alive\n\n";
      if (i % 5 == 4) {
        s += "data: {\"id\":\"chatcmpl-9xYz12345\",\"object\":\"chat.completion.chunk\","
             "\"created\":1765792800,\"model\":\"gpt-4.1-mini\",\"choices\":[{\"index\":0,"
             "\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
             "\"{\\\"path\\\": \\\"src/main.cpp\\\", \\\"content\\\": \\\"int main\"}}]},"
             "\"finish_reason\":null}]}\r\n\r\n";
      } else {
        s += "data: {\"id\":\"chatcmpl-9xYz12345\",\"object\":\"chat.completion.chunk\","
             "\"created\":1765792800,\"model\":\"gpt-4.1-mini\",\"choices\":[{\"index\":0,"
             "\"delta\":{\"content\":\"";
        s += words[i % std::size(words)];
        s += "\"},\"finish_reason\":null}]}\n\n";
      }
      ++i;
    }
    s += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":800}}\n\n";
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

void BM_SseParse(benchmark::State& state) {
  const std::string& s = Stream();
  std::size_t events = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    // Reads of at most 16 KiB, the size in which curl hands over a body.
    SseReader reader([&](std::span<char> buf) -> Result<std::size_t> {
      std::size_t n = std::min({buf.size(), s.size() - pos, std::size_t{16384}});
      std::memcpy(buf.data(), s.data() + pos, n);
      pos += n;
      return n;
    });
    SseEvent ev;
    for (;;) {
      auto more = reader.Next(ev);
      if (!more || !*more) break;
      benchmark::DoNotOptimize(ev.data.data());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseParse)->Unit(benchmark::kMillisecond);

}  // namespace
