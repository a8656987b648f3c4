// The transcript pipeline over a long session: 10,000 items of answers, thinking, tool calls
// with their results and sub-agent groups. The first render (every item drawn) is measured apart
// from the frames that follow while an answer streams: a delta appended to the last answer, one
// pass of updateViewport, and the viewport's View.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "transcript_items.h"
#include "tui/model/model.h"

namespace {

using namespace lumect::tui;
using namespace lumect::tui::bench;

// Ten items a turn: a prompt, thinking, a shell call and its output, a file read and its output,
// a sub-agent group with two members, and an answer in markdown.
void addTurn(model& m, int turn) {
  const auto add = [&](conversationItem it) { return addItem(m, std::move(it)); };
  const std::string id = std::to_string(turn);
  add(benchItem(itemUser, fmt::format("Please look at module {} and fix the failing test", turn)));
  add(benchItem(itemThinking,
                "The test fails because the parser drops the last token.\n"
                "I should read the parser first, then run the tests."));
  conversationItem sh = benchItem(itemToolCall, "command=go test ./parser/...");
  sh.ToolName = "shell";
  sh.ToolID = "s" + id;
  add(sh);
  conversationItem shOut = benchItem(itemToolResult,
                                     "--- FAIL: TestParse (0.00s)\n    parse_test.go:42: want 3 "
                                     "tokens, got 2\nFAIL\nexit status 1");
  shOut.ToolID = "s" + id;
  add(shOut);
  conversationItem rd = benchItem(itemToolCall, fmt::format("path=parser/parse{}.go", turn));
  rd.ToolName = "read_file";
  rd.ToolID = "r" + id;
  add(rd);
  conversationItem rdOut = benchItem(itemToolResult,
                                     "1\tpackage parser\n2\t\n3\tfunc Parse(s string) []Token {\n"
                                     "4\t\treturn split(s)\n5\t}");
  rdOut.ToolID = "r" + id;
  add(rdOut);
  conversationItem g = benchItem(itemTaskGroup, "Check the callers");
  g.ToolID = "sub" + id;
  g.DisplayLevel = 1;
  g.GroupChars = 4000;
  const int gi = add(g);
  add(benchItem(itemThinking, "Searching for callers of Parse", gi));
  conversationItem gr = benchItem(itemToolCall, "pattern=Parse(", gi);
  gr.ToolName = "grep";
  gr.ToolID = "g" + id;
  add(gr);
  add(benchItem(itemAssistant,
                "The parser dropped the **last token**. I changed `split` so that it keeps it:\n\n"
                "- `Parse` now returns every token\n- the test passes\n\n"
                "```go\nreturn append(split(s), last(s))\n```"));
}

model longTranscript(int turns) {
  model m;
  benchScreen(m);
  for (int t = 0; t < turns; ++t) addTurn(m, t);
  return m;
}

// Every item drawn for the first time.
void BM_FirstRender(benchmark::State& state) {
  const model base = longTranscript(static_cast<int>(state.range(0)) / 10);
  for (auto _ : state) {
    state.PauseTiming();
    model m = base;
    state.ResumeTiming();
    m.updateViewport();
    benchmark::DoNotOptimize(m.vpLineCount);
  }
  state.counters["items"] = static_cast<double>(base.items.size());
}
BENCHMARK(BM_FirstRender)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One frame while the last answer streams: a delta, a pass and the view.
void BM_StreamingFrame(benchmark::State& state) {
  model m = longTranscript(static_cast<int>(state.range(0)) / 10);
  conversationItem answer = benchItem(itemAssistant, "Working on it:");
  answer.Done = false;
  m.items.push_back(answer);
  m.busy = true;
  m.turnStart = std::chrono::system_clock::now();
  m.updateViewport();
  m.updateViewport();  // the finished items settle
  for (auto _ : state) {
    m.items.back().Text += " more words";
    m.turnChars += 11;
    m.updateViewport();
    benchmark::DoNotOptimize(m.viewport.View());
  }
  state.counters["lines"] = m.vpLineCount;
}
BENCHMARK(BM_StreamingFrame)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
