// The transcript viewport on every re-render and every frame: new content of a long transcript
// with soft wrap, the first row query after it (a rebuild of the row index), later queries (one
// binary search each) and the view of one screen.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "tui/viewport/viewport.h"

namespace {

using namespace lumect;

std::vector<std::string> transcript(int n) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i % 7 == 0) {
      lines.push_back(fmt::format("\x1b[38;5;245m{}\x1b[0m {}", i, std::string(230, 'w')));
    } else {
      lines.push_back(fmt::format("\x1b[1mline {}\x1b[0m short text 日本語", i));
    }
  }
  return lines;
}

tui::viewport::Model window() {
  auto m = tui::viewport::New({tui::viewport::WithWidth(100), tui::viewport::WithHeight(50)});
  m.SoftWrap = true;
  return m;
}

// New content, the offset kept at the bottom, and one frame: what a streamed re-render costs.
void BM_ReplaceContentAndView(benchmark::State& state) {
  const auto lines = transcript(static_cast<int>(state.range(0)));
  auto m = window();
  for (auto _ : state) {
    m.SetContentLines(lines);
    m.GotoBottom();
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_ReplaceContentAndView)->Arg(1000)->Arg(20000);

// Row queries on unchanged content reuse the index.
void BM_RowQueries(benchmark::State& state) {
  auto m = window();
  m.SetContentLines(transcript(static_cast<int>(state.range(0))));
  const int total = m.TotalLineCount();
  int row = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.VisualToLine(row));
    row = (row + 7919) % total;
  }
}
BENCHMARK(BM_RowQueries)->Arg(20000);

}  // namespace
