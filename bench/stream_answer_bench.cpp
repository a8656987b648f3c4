// A 200 KB markdown answer (code blocks in several languages, lists, tables, quotes, links)
// streamed in 4 KB deltas through the full-screen pipeline, as the program sees it from a fast
// model: a delta every 100 ms of a fake clock, then the frame scheduler's pass, a spinner tick
// and the composed frame after each. One iteration is the whole answer, from the first delta to
// the finished reply. The final frame is checked against a one-shot render of the same answer;
// "peak_rss_MB" is the process's peak resident memory after the runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "transcript_items.h"
#include "tui/highlight/lexer.h"
#include "tui/model/model.h"
#include "tui/update.h"
#include "tui/view.h"

namespace {

using namespace lumect::tui;
using namespace lumect::tui::bench;
using namespace std::chrono_literals;

std::string answer() {
  std::string s = "Here is the plan, step by step.\n\n";
  for (int i = 0; s.size() < 200 * 1024; ++i) {
    const std::string n = std::to_string(i);
    s += "## Step " + n + ": the parser\n\n";
    s += "The parser drops the **last token** when the input ends without a newline; see "
         "[the notes](https://example.com/notes/" +
         n +
         ") and `split`. This paragraph is long enough to be wrapped at the width of the "
         "screen, because it goes on about the cost of $O(n \\log n)$ and what follows.\n\n";
    switch (i % 4) {
      case 0:
        s += "```go\nfunc Parse" + n +
             "(s string) []Token {\n\ttoks := split(s)\n\tif len(toks) == 0 {\n\t\treturn nil // "
             "empty\n\t}\n\treturn append(toks, last(s))\n}\n```\n\n";
        break;
      case 1:
        s += "```python\ndef parse_" + n +
             "(s: str) -> list[str]:\n    \"\"\"Split and keep the tail.\"\"\"\n    out = "
             "s.split()\n"
             "    return out + [s[-1]] if s else []\n```\n\n";
        break;
      case 2:
        s +=
            "```cpp\nstd::vector<Token> parse" + n +
            "(std::string_view s) {\n  auto t = split(s);  // the tokens\n  t.push_back(last(s));\n"
            "  return t;\n}\n```\n\n";
        break;
      default:
        s += "```bash\nfor f in parser/*.go; do\n  go test \"./$f\" || echo \"fail $f\" >&2\ndone\n"
             "```\n\n";
        break;
    }
    s += "- the first item, which is long enough to be wrapped at the width of one hundred "
         "cells, because it goes on and on\n- the second item\n  - a nested one with `code`\n"
         "- the third item\n\n";
    s += "1. build\n2. test\n3. ship\n\n";
    s += "| Name | Value | Notes |\n|---|---|---|\n| alpha" + n +
         " | 1.5 | the first one |\n| beta | 2.5 | the **second** one |\n\n";
    s += "> A quoted remark about step " + n + ",\n> on two lines.\n\n";
  }
  s += "That is all.";
  return s;
}

// The end of a delta of about 4 KB from `from`, on a character boundary.
size_t deltaEnd(const std::string& s, size_t from) {
  size_t e = std::min(s.size(), from + 4096);
  while (e < s.size() && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ++e;
  return e;
}

struct streamRun {
  lumect::base::FakeClock clock;
  model m;
  int spinnerTag = 0;

  streamRun() {
    m.clock = &clock;
    benchScreen(m);
    addItem(m, benchItem(itemUser, "Please fix the parser"));
  }

  void frame() { benchmark::DoNotOptimize(View(m)); }

  // Streams the text and finishes the reply; returns the final frame.
  std::string stream(const std::string& text) {
    conversationItem a = benchItem(itemAssistant, "");
    a.Done = false;
    addItem(m, a);
    m.busy = true;
    m.turnStart = clock.WallNow();
    m.updateViewport();
    for (size_t pos = 0; pos < text.size();) {
      const size_t e = deltaEnd(text, pos);
      clock.Advance(100ms);
      m.items.back().Text.append(text, pos, e - pos);
      m.turnChars += static_cast<int64_t>(e - pos);
      pos = e;
      (void)m.requestRender();
      frame();
      (void)handleSpinnerTick(m, lumect::ui::SpinnerTickMsg{m.spinner.ID(), spinnerTag++, {}});
      frame();
    }
    m.items.back().Done = true;
    m.busy = false;
    m.invalidateSettled();
    m.updateViewport();
    return View(m).content + "\n" + m.vpContent;
  }

  // The same answer drawn once, finished.
  std::string oneShot(const std::string& text) {
    addItem(m, benchItem(itemAssistant, text));
    m.updateViewport();
    return View(m).content + "\n" + m.vpContent;
  }
};

void BM_StreamAnswer(benchmark::State& state) {
  lumect::tui::highlight::WarmUpLexer();
  const std::string text = answer();
  const std::string want = streamRun().oneShot(text);
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<streamRun>();
    state.ResumeTiming();
    const std::string got = run->stream(text);
    if (got != want) {
      state.SkipWithError("the streamed frame differs from the one-shot render");
      break;
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["answer_KB"] = static_cast<double>(text.size()) / 1024;
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_StreamAnswer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
