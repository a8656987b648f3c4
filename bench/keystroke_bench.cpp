// From a keystroke to its frame in the full-screen interface over a 1,000-item transcript: the
// typed character's bytes go through the terminal input decoder, the key dispatch puts it into
// the composer, and the composed screen goes through the line-diff renderer, whose bytes are
// what the terminal receives. Iterations alternate a letter and a backspace, so the composer
// stays short and every keystroke changes the frame.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_agent_session.h"
#include "transcript_items.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "tui/view.h"
#include "ui/input.h"
#include "ui/renderer.h"

namespace {

using namespace lumect::tui;
using namespace lumect::tui::bench;
namespace ui = lumect::ui;

// Ten items a turn: prompt, thinking, two tool calls with their output, a sub-agent group with
// two members, and a markdown answer.
void keystrokeTurn(model& m, int turn) {
  const auto add = [&](conversationItem it) { return addItem(m, std::move(it)); };
  const std::string id = std::to_string(turn);
  add(benchItem(itemUser, fmt::format("Please look at module {} and fix the test", turn)));
  add(benchItem(itemThinking, "The parser drops the last token.\nRead it, then run the tests."));
  conversationItem sh = benchItem(itemToolCall, "command=go test ./parser/...");
  sh.ToolName = "shell";
  sh.ToolID = "s" + id;
  add(sh);
  conversationItem shOut =
      benchItem(itemToolResult, "--- FAIL: TestParse (0.00s)\nFAIL\nexit status 1");
  shOut.ToolID = "s" + id;
  add(shOut);
  conversationItem rd = benchItem(itemToolCall, fmt::format("path=parser/parse{}.go", turn));
  rd.ToolName = "read_file";
  rd.ToolID = "r" + id;
  add(rd);
  conversationItem rdOut =
      benchItem(itemToolResult, "1\tpackage parser\n2\t\n3\tfunc Parse(s string) []Token {");
  rdOut.ToolID = "r" + id;
  add(rdOut);
  conversationItem g = benchItem(itemTaskGroup, "Check the callers");
  g.ToolID = "sub" + id;
  g.DisplayLevel = 1;
  const int gi = add(g);
  add(benchItem(itemThinking, "Searching for callers of Parse", gi));
  conversationItem gr = benchItem(itemToolCall, "pattern=Parse(", gi);
  gr.ToolName = "grep";
  gr.ToolID = "g" + id;
  add(gr);
  add(benchItem(itemAssistant,
                "The parser dropped the **last token**:\n\n- `Parse` returns every token\n"
                "- the test passes\n\n```go\nreturn append(split(s), last(s))\n```"));
}

void BM_KeystrokeToFrame(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  model m;
  m.agentSession = std::make_shared<lumect::testsupport::FakeAgentSession>();
  benchScreen(m);
  m.composer.input.SetWidth(110);
  m.composer.input.SetHeight(1);
  m.composer.input.SetPrompt("❯  ");
  m.composer.input.Focus();
  for (int t = 0; t < items / 10; ++t) keystrokeTurn(m, t);
  recalcViewportHeight(m);
  m.updateViewport();
  m.updateViewport();  // the finished items settle

  ui::Renderer renderer(m.width, m.height);
  (void)renderer.Render(View(m));
  ui::Decoder decoder;
  std::vector<ui::Msg> msgs;
  const std::string keys[] = {"a", "\x7f"};
  size_t n = 0;
  size_t frameBytes = 0;
  size_t pressed = 0;
  for (auto _ : state) {
    msgs.clear();
    decoder.Feed(keys[n++ % 2], msgs);
    for (const ui::Msg& msg : msgs) {
      if (const auto* k = msg.As<ui::KeyPressMsg>()) {
        (void)m.handleKey(*k);
        ++pressed;
      }
    }
    const std::string bytes = renderer.Render(View(m));
    frameBytes += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["keys"] =
      benchmark::Counter(static_cast<double>(pressed), benchmark::Counter::kAvgIterations);
  state.counters["items"] = static_cast<double>(m.items.size());
  state.counters["frame_bytes"] =
      benchmark::Counter(static_cast<double>(frameBytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_KeystrokeToFrame)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
