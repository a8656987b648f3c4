// Drawing a long model answer (code blocks, a table, links, math) at width 100, with the lexer
// module loaded first.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/highlight/lexer.h"
#include "tui/markdown/markdown.h"

namespace {

std::string answer() {
  std::string s;
  // The size is checked between steps, so the text ends with a whole step just past 50 KiB and no
  // block is cut. The step number makes each heading and link different.
  for (int i = 0; s.size() < 50 * 1024; ++i) {
    s += "## Step " + std::to_string(i) +
         "\n\nThe cost is $O(n \\log n)$ and $\\sum_{i=1}^{n} i^2$; see "
         "[the notes](https://example.com/notes/" +
         std::to_string(i) +
         ") or https://example.org/x.\n\n"
         "```go\nfunc f(x int) int {\n\treturn x * 2 // twice\n}\n```\n\n"
         "| Name | Value | Notes |\n|---|---|---|\n| alpha | 1.5 | the first one |\n"
         "| beta | 2.5 | the **second** one |\n\n"
         "- a list item that is long enough to be wrapped at the width of one hundred cells, "
         "because it goes on and on\n\n";
  }
  return s;
}

void BM_RenderMarkdown(benchmark::State& state) {
  // Done before the loop, so loading the lexer does not fall on the first drawing.
  lumect::tui::highlight::WarmUpLexer();
  std::string text = answer();
  lumect::tui::theme::ColorPalette palette;
  for (auto _ : state)
    benchmark::DoNotOptimize(lumect::tui::markdown::renderMarkdown(text, 100, true, palette));
  // Gives the throughput in bytes of markdown read, not of output drawn.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RenderMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace
