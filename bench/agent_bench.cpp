// The turn engine's own cost: per streamed text delta and per tool round trip (inference with one
// tool call, the no-op tool, its result in the history), with an instant in-memory provider.
// Goals: under 5 us per delta, under 200 us per round trip. The run ledger is written as in a
// real turn (to a folder in memory where there is one); per item = (turn - fixed turn) / items.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/session/session.h"
#include "runlog/runlog.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace {

using namespace lumect;

// Answers with `deltas` text deltas; or, while fewer than `rounds` tool results are in the
// request, with one call of the no-op tool.
class InstantProvider : public provider::Provider {
 public:
  InstantProvider(int deltas, int rounds) : deltas_(deltas), rounds_(rounds) {}
  int64_t MaxContextTokens() const override { return 200000; }
  std::string Name() const override { return "instant"; }
  provider::EventStream StreamInference(const base::Context&, std::vector<provider::Message> msgs,
                                        std::vector<provider::ToolDef>) override {
    int results = 0;
    for (const auto& m : msgs) results += m.Role == "tool" ? 1 : 0;
    int deltas = deltas_;
    bool call = results < rounds_;
    return provider::EventStream([deltas, call, results](const provider::StreamYield& yield) {
      using namespace provider;
      if (!yield(StreamEvent{.Type = KindInferenceStart})) return;
      if (call) {
        base::Json args = base::Json::object();
        args["text"] = "x";
        if (!yield(StreamEvent{
                .Type = KindToolCall,
                .Tool = ToolCallEvent{
                    .ID = "call_" + std::to_string(results), .Name = "noop", .Args = args}}))
          return;
      } else {
        std::string text;
        for (int i = 0; i < deltas; ++i) {
          text += "word ";
          if (!yield(StreamEvent{.Type = KindMessageDelta, .Message = MessageEvent{text, "word "}}))
            return;
        }
        if (!yield(StreamEvent{.Type = KindMessageEnd, .Message = MessageEvent{text, {}}})) return;
      }
      StreamEvent end{.Type = KindInferenceEnd};
      end.Inference = InferenceEvent{.InputTokens = 100, .OutputTokens = 10, .ModelID = "m"};
      yield(end);
    });
  }
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string();
  }

 private:
  int deltas_;
  int rounds_;
};

class NoopTool : public tools::Tool {
 public:
  std::string Description() const override { return "does nothing"; }
  std::string Name() const override { return "noop"; }
  std::vector<tools::Param> Params() const override { return {}; }
  base::Result<tools::ResultPtr> Run(const base::Context&, tools::Environment&,
                                     const tools::Args&) override {
    return tools::TextOf("ok");
  }
};

struct Folder {
  std::string dir;
  Folder() {
    // The ledger goes to memory when it can, so disk latency does not hide the engine's cost.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/lumect-agent-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
  }
  ~Folder() { std::filesystem::remove_all(dir); }
};

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void RunTurns(benchmark::State& state, int deltas, int rounds, int64_t itemsPerTurn) {
  Folder folder;
  double readerCpu = 0;  // the front end's side of the hand-over, beside the engine's time
  auto store = std::make_shared<runlog::Store>(folder.dir);
  auto registry = tools::NewRegistry({std::make_shared<NoopTool>()});
  auto env = std::make_shared<tools::LocalEnvironment>();
  env->Dir = folder.dir;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = agent::NewSession(std::make_shared<InstantProvider>(deltas, rounds), registry,
                                     env, "system");
    session->SetRunStore(store);
    session->InjectContext("go");
    // A front end reads while the turn runs.
    std::thread reader([&] {
      const double start = ThreadCpuMicros();
      for (;;) {
        auto ev = session->Events().Recv(base::Context::Background());
        if (!ev || ev->Type == agent::EventTurnDone) break;
      }
      readerCpu += ThreadCpuMicros() - start;
    });
    state.ResumeTiming();
    session->runEngine(base::Context::Background(), nullptr);
    reader.join();
  }
  state.SetItemsProcessed(state.iterations() * itemsPerTurn);
  state.counters["reader_cpu_us"] =
      benchmark::Counter(readerCpu, benchmark::Counter::kAvgIterations);
}

// A turn of one delta: the fixed cost of a turn (run ledger opened and closed, one inference),
// to subtract from the two below.
void BM_TurnFixedCost(benchmark::State& state) {
  RunTurns(state, 1, 0, 1);
}
BENCHMARK(BM_TurnFixedCost)->Unit(benchmark::kMicrosecond);

// One turn streaming 3000 deltas (the queue holds them all, so nothing waits); the per-item
// time is the cost of one delta with the turn's fixed cost spread over them.
void BM_StreamedTextDelta(benchmark::State& state) {
  RunTurns(state, 3000, 0, 3000);
}
BENCHMARK(BM_StreamedTextDelta)->Unit(benchmark::kMicrosecond);

// One turn of 20 tool round trips and a one-delta answer.
void BM_ToolRoundTrip(benchmark::State& state) {
  RunTurns(state, 1, 20, 20);
}
BENCHMARK(BM_ToolRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
