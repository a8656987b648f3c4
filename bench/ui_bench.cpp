// The terminal UI layer's hot paths: drawing a frame that differs from the last one in a single
// line, and decoding terminal input.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "ui/input.h"
#include "ui/renderer.h"

namespace {

using namespace lumect;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A full 200x60 screen of styled lines, as a transcript view looks; two frames that differ in one
// line, drawn alternately.
void BM_FrameDiff200x60OneLine(benchmark::State& state) {
  constexpr int kWidth = 200, kHeight = 60;
  std::vector<std::string> lines;
  for (int i = 0; i < kHeight; ++i) {
    std::string line = fmt::format("\x1b[38;5;245m{:>4}\x1b[0m ", i);
    while (static_cast<int>(line.size()) < 240) {
      line += "\x1b[1;38;2;176;176;176mword\x1b[0m text 日本語 ";
    }
    lines.push_back(line);
  }
  const std::string a = join(lines);
  lines[30] = "\x1b[38;5;196m" + std::string(150, 'x') + "\x1b[0m";
  const std::string b = join(lines);
  ui::Renderer r(kWidth, kHeight);
  ui::View v{.content = a, .altScreen = true};
  (void)r.Render(v);
  size_t written = 0;
  bool flip = false;
  for (auto _ : state) {
    v.content = flip ? a : b;
    flip = !flip;
    const std::string bytes = r.Render(v);
    written += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(written) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FrameDiff200x60OneLine);

// 1 MB of input: typing, UTF-8 text, keyboard-protocol keys, arrows, mouse motion and a paste,
// fed in reads of 4 KiB.
void BM_Decode1MB(benchmark::State& state) {
  std::string input;
  int i = 0;
  while (input.size() < (1u << 20)) {
    input += "hello world, typing along ";
    input += "日本語 é ";
    input += fmt::format("\x1b[{};5u\x1b[97;1:3u", 97 + i % 26);
    input += "\x1b[A\x1b[1;3D";
    input += fmt::format("\x1b[<35;{};{}M", 1 + i % 200, 1 + i % 60);
    if (i % 64 == 0) input += "\x1b[200~pasted text\nwith lines\x1b[201~";
    ++i;
  }
  input.resize(1u << 20);
  size_t messages = 0;
  for (auto _ : state) {
    ui::Decoder d;
    std::vector<ui::Msg> out;
    out.reserve(1 << 12);
    for (size_t pos = 0; pos < input.size(); pos += 4096) {
      d.Feed(std::string_view(input).substr(pos, 4096), out);
      messages += out.size();
      out.clear();
    }
    d.Flush(out);
    messages += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
  state.counters["msgs/MB"] =
      benchmark::Counter(static_cast<double>(messages) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Decode1MB)->Unit(benchmark::kMillisecond);

}  // namespace
