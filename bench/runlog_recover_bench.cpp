// Start-up work of the run ledger over a long history: the recovery pass (`Recover`) and the
// lookup of the run that the recovered-run notice names (`NewestRecovered`), on a ledger of
// finished runs of 40 events each (5,000 is a year of daily use). Both run at every start of
// the program, beside the first frame, so they should cost what is unfinished, not what is
// stored. Goal: a pass over 5,000 closed runs that an earlier start has seen under 5 ms, and the
// lookup under 5 ms.
//
// The first pass after the runs ended (the third case) reads each one's projection and the end
// of its log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "runlog/runlog.h"

namespace {

using namespace lumect;
namespace fs = std::filesystem;

constexpr int kEventsPerRun = 40;

// A temporary ledger of `runs` finished runs of session "s", each with the files the ledger
// writes (made directly: through the ledger, the disk waits of 5,000 runs would be most of the
// benchmark's time).
struct Ledger {
  std::string dir;
  std::string root;
  explicit Ledger(int runs) {
    char tmpl[] = "/tmp/lumect-runlog-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    root = dir + "/runs";
    const base::RawJson payload(R"({"call_id":"call_0123456789","name":"shell","tokens":1234})");
    for (int i = 0; i < runs; ++i) {
      runlog::Run run = runlog::NewRun("s", "turn", "openai", "m", "/w");
      std::string log;
      for (int e = 1; e <= kEventsPerRun; ++e) {
        runlog::Event ev{1,      run.ID, static_cast<uint64_t>(e), run.CreatedAt, "tool.started",
                         payload};
        if (e == 1) ev.Type = runlog::kEventRunCreated;
        if (e == 2) ev.Type = runlog::kEventRunStarted;
        if (e == kEventsPerRun) {
          ev.Type = runlog::kEventRunCompleted;
          ev.Payload = base::RawJson(R"({"error_class":"","reason":""})");
        }
        log += base::Marshal(base::ToJson(ev)) + "\n";
      }
      run.Status = runlog::kStatusCompleted;
      run.FinishedAt = run.CreatedAt;
      run.LastSequence = kEventsPerRun;
      const std::string runDir = root + "/" + run.ID;
      if (!base::MkdirAll(runDir, 0700) || !base::WriteFile(runDir + "/events.jsonl", log, 0600) ||
          !base::WriteFile(runDir + "/run.json", base::MarshalIndent(base::ToJson(run)), 0600)) {
        std::abort();
      }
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
