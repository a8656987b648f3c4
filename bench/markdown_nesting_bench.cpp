// Drawing pathological model answers: a quote nested 10,000 levels deep, lists nested as deep,
// and a long line of prices ("$5 … $6 …") where every "$" could open inline math. Each reports
// the peak of the heap bytes live during one drawing (goal for the quote: under 50 ms and
// under 20 MB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tui/markdown/markdown.h"

namespace {

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAlloc(void* p) {
  if (p == nullptr) return;
  const int64_t now = liveBytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

void drawAndMeasure(benchmark::State& state, const std::string& text) {
  lumect::tui::theme::ColorPalette palette;
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = liveBytes.load();
    peakBytes = base;
    benchmark::DoNotOptimize(lumect::tui::markdown::renderMarkdown(text, 100, true, palette));
    peak = std::max(peak, peakBytes.load() - base);
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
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
