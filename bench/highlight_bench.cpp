// Syntax colouring: loading the lexer module and warming it up (once per process, so one
// iteration), and colouring a 1,000-line C++ file line by line (as the tool-call renderer does)
// and as one block (as a markdown code block is).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "tui/highlight/highlight.h"

namespace {

using namespace lumect::tui::highlight;

std::vector<std::string> cppLines() {
  static const char* const kTemplate[] = {
      "#include <vector>",
      "// Sums the values of item {} that pass the filter.",
      "template <typename T>",
      "static int sum{}(const std::vector<T>& values, bool (*keep)(const T&)) {{",
      "  int total = 0x{:X};  /* start */",
      "  for (size_t i = 0; i < values.size(); ++i) {{",
      "    if (!keep(values[i])) continue;",
      "    total += static_cast<int>(values[i]) * 3.5f;",
      "  }}",
      "  const char* label = \"sum of {}\\n\";",
      "  return total > {} ? total : -1;",
      "}}",
      "",
      "class Widget{} : public Base {{",
      " public:",
      "  explicit Widget{}(int n) : n_(n) {{}}",
      "  [[nodiscard]] int size() const noexcept {{ return n_; }}",
      " private:",
      "  int n_ = {};",
      "}};",
  };
  std::vector<std::string> lines;
  for (int block = 0; lines.size() < 1000; ++block) {
    for (const char* t : kTemplate) {
      if (lines.size() == 1000) break;
      lines.push_back(fmt::format(fmt::runtime(t), block));
    }
  }
  return lines;
}

void BM_ModuleLoadAndWarmUp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WarmUpLexer());
}
// Registered first, so it is the process's first use of the module.
BENCHMARK(BM_ModuleLoadAndWarmUp)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HighlightLineByLine(benchmark::State& state) {
  const auto lines = cppLines();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto out = highlightCode(l, "cpp", true);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["lines"] = benchmark::Counter(
      static_cast<double>(lines.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_HighlightLineByLine)->Unit(benchmark::kMillisecond);

void BM_HighlightBlock(benchmark::State& state) {
  std::string block;
  for (const auto& l : cppLines()) block += l + "\n";
  for (auto _ : state) {
    auto out = highlightCode(block, "cpp", true);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(block.size()) * state.iterations());
}
BENCHMARK(BM_HighlightBlock)->Unit(benchmark::kMillisecond);

// One diff line on its background: the renderer's commonest call.
void BM_HighlightDiffLine(benchmark::State& state) {
  const std::string line = "    total += static_cast<int>(values[i]) * 3.5f;  // add";
  for (auto _ : state) {
    auto out = highlightCodeWithBG(line, "cpp", true, "48;2;20;60;20");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HighlightDiffLine)->Unit(benchmark::kMicrosecond);

}  // namespace
