// Drawing pathological model answers: a quote nested 10,000 levels deep, lists nested a thousand
// deep, and a long line of prices ("$5 … $6 …") where every "$" could open inline math. Each
// reports the peak of resident memory one drawing added (goal for the quote: under 50 ms and
// under 20 MB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "tui/markdown/markdown.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
int64_t statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stoll(line.substr(want.size()));
  }
  return 0;
}

// Each drawing's peak of resident memory above what the process held before it (the peak is
// reset through clear_refs, so the C library's allocations of the parser count too).
void drawAndMeasure(benchmark::State& state, const std::string& text) {
  lumect::tui::theme::ColorPalette palette;
  int64_t peakKB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const int64_t before = statusKB("VmRSS");
    state.ResumeTiming();
    benchmark::DoNotOptimize(lumect::tui::markdown::renderMarkdown(text, 100, true, palette));
    state.PauseTiming();
    peakKB = std::max(peakKB, statusKB("VmHWM") - before);
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = static_cast<double>(peakKB) / 1024.0;
}

void BM_DeepQuote(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  drawAndMeasure(state, std::string(static_cast<size_t>(levels), '>') + " deep\n");
}
BENCHMARK(BM_DeepQuote)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DeepList(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i)
    text += std::string(static_cast<size_t>(i) * 2, ' ') + "- item\n";
  drawAndMeasure(state, text);
}
BENCHMARK(BM_DeepList)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PricesLine(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += "$" + std::to_string(i % 10) + " or ";
  drawAndMeasure(state, text + "\n");
}
BENCHMARK(BM_PricesLine)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
