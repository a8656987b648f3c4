// Start-up work of the run ledger over a long history: the recovery pass (`Recover`) and the
// lookup of the run that the recovered-run notice names (`NewestRecovered`), on a ledger of
// finished runs of 40 events each (5,000 is a year of daily use). Both run at every start of
// the program, beside the first frame, so they should cost what is unfinished, not what is
// stored: a pass over 5,000 closed runs that an earlier start has seen is goal under 5 ms, and
// so is the lookup.
//
// The first pass after the runs ended (the third case) reads each one's projection and the end
// of its log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "runlog/runlog.h"

namespace {

using namespace lumect;
namespace fs = std::filesystem;

constexpr int kEventsPerRun = 40;

// A temporary ledger of `runs` finished runs of session "s", written through the ledger itself
// (its disk flushes skipped: only the files matter here).
struct Ledger {
  std::string dir;
  std::string root;
  explicit Ledger(int runs) {
    char tmpl[] = "/tmp/lumect-runlog-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    root = dir + "/runs";
    runlog::Store store(root, [](const std::string&) { return base::Ok(); });
    const base::Json payload = {
        {"name", "shell"}, {"call_id", "call_0123456789"}, {"tokens", 1234}};
    for (int i = 0; i < runs; ++i) {
      runlog::Run run = runlog::NewRun("s", "turn", "openai", "m", "/w");
      bool ok = store.Create(run).has_value();
      for (int e = 3; e < kEventsPerRun && ok; ++e) {
        ok = store.AppendGrouped(run, "tool.started", payload).has_value();
      }
      if (!ok || !store.Terminal(run, runlog::kStatusCompleted, "", "")) std::abort();
    }
  }
  ~Ledger() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A pass of a later start: the runs were there at the last one.
void BM_RecoverClosedRuns(benchmark::State& state) {
  Ledger ledger(static_cast<int>(state.range(0)));
  runlog::Store store(ledger.root);
  if (store.Recover().err) std::abort();
  for (auto _ : state) {
    auto result = store.Recover();
    if (result.err || !result.recoveries.empty()) std::abort();
  }
  state.counters["runs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RecoverClosedRuns)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_NewestRecovered(benchmark::State& state) {
  Ledger ledger(static_cast<int>(state.range(0)));
  runlog::Store store(ledger.root);
  if (store.Recover().err) std::abort();
  for (auto _ : state) {
    auto found = store.NewestRecovered("s");
    if (!found || *found) std::abort();
  }
  state.counters["runs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NewestRecovered)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);

// The first pass after the runs ended: none of them was seen before.
void BM_RecoverFirstPass(benchmark::State& state) {
  Ledger ledger(static_cast<int>(state.range(0)));
  runlog::Store store(ledger.root);
  const std::string settled = ledger.root + "/.settled";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(settled, ec);
    state.ResumeTiming();
    auto result = store.Recover();
    if (result.err || !result.recoveries.empty()) std::abort();
  }
  state.counters["runs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RecoverFirstPass)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
