// The time the shell tool's compression hook adds to a command with a megabyte of output (the
// condensing, the raw-output cache and the savings record), and the share of bytes it saves; and
// the time it adds to an everyday command when the savings history already holds 20,000 records
// (the goal: under 5 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "savetokens/hook.h"
#include "vexil/core/tracking.h"

namespace {

constexpr size_t kSize = 1 << 20;

// git's default log layout, commits with a two-line body and a sign-off.
std::string GitLog() {
  std::string out;
  for (int i = 0; out.size() < kSize; ++i) {
    out += fmt::format(
        "commit {:040x}\nAuthor: Ann Example <ann@example.com>\n"
        "Date:   Mon Dec 14 10:{:02}:00 2026 +0000\n\n"
        "    parser: handle nested blocks in section {}\n\n"
        "    The reader kept the outer block open after a nested one closed, so\n"
        "    the rest of the file landed in the wrong section.\n\n"
        "    Signed-off-by: Ann Example <ann@example.com>\n\n",
        i * 7919 + 1, i % 60, i);
  }
  return out;
}

// A passing cargo test run of several suites.
std::string CargoTest() {
  std::string out = "    Finished `test` profile [unoptimized + debuginfo] target(s) in 0.41s\n";
  for (int suite = 0; out.size() < kSize; ++suite) {
    out += fmt::format(
        "     Running unittests src/lib.rs (target/debug/deps/demo_{}-1a2b3c)\n\n"
        "running 400 tests\n",
        suite);
    for (int t = 0; t < 400; ++t) {
      out += fmt::format("test module_{}::tests::case_number_{} ... ok\n", suite, t);
    }
    out +=
        "\ntest result: ok. 400 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
        "finished in 0.02s\n\n";
  }
  return out;
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hookbench.XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
}

void RunHook(benchmark::State& state, const char* command, const std::string& output) {
  const std::string dir = TempDir();
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const std::string db = dir + "/history.json";
  ::setenv("PLOV_DB_PATH", db.c_str(), 1);
  size_t condensed = 0;
  for (auto _ : state) {
    auto result = lumect::savetokens::FilterOutput(command, output, "");
    condensed = result.text.size();
    benchmark::DoNotOptimize(result);
    // A fresh history each round: the record's cost must not grow with the rounds.
    state.PauseTiming();
    std::filesystem::remove(db);
    state.ResumeTiming();
  }
  state.counters["raw_bytes"] = static_cast<double>(output.size());
  state.counters["condensed_bytes"] = static_cast<double>(condensed);
  state.counters["saved_pct"] =
      100.0 * (1.0 - static_cast<double>(condensed) / static_cast<double>(output.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
  std::filesystem::remove_all(dir);
}

void BM_HookGitLog(benchmark::State& state) {
  static const std::string log = GitLog();
  RunHook(state, "git log", log);
}
BENCHMARK(BM_HookGitLog)->Unit(benchmark::kMillisecond);

void BM_HookCargoTest(benchmark::State& state) {
  static const std::string out = CargoTest();
  RunHook(state, "cargo test", out);
}
BENCHMARK(BM_HookCargoTest)->Unit(benchmark::kMillisecond);

// A 40 kB `git diff` of 20 files, about what an agent reads after a change.
std::string GitDiff() {
  std::string out;
  for (int f = 0; f < 20; ++f) {
    out += fmt::format(
        "diff --git a/src/mod{0}/part.cpp b/src/mod{0}/part.cpp\nindex 1a2b3c4..5d6e7f8 100644\n"
        "--- a/src/mod{0}/part.cpp\n+++ b/src/mod{0}/part.cpp\n",
        f);
    for (int h = 0; h < 4; ++h) {
      out += fmt::format("@@ -{0},9 +{0},9 @@ void Part{1}::Run() {{\n", h * 40 + 10, f);
      for (int c = 0; c < 3; ++c) out += "   const auto& item = items_[index];\n";
      out += fmt::format("-  total += item.weight * {};\n+  total += item.weight * factor_;\n", h);
      for (int c = 0; c < 3; ++c) out += "   if (total > limit_) return Stop(total);\n";
    }
  }
  return out;
}

void BM_HookWithLongHistory(benchmark::State& state) {
  const std::string dir = TempDir();
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const std::string db = dir + "/history.json";
  ::setenv("PLOV_DB_PATH", db.c_str(), 1);
  vexil::core::trackingDB history;
  for (int i = 0; i < 20000; ++i) {
    vexil::core::trackingRecord r;
    r.Timestamp = "2099-01-01T10:00:00Z";  // inside the retention for as long as this runs
    r.OriginalCmd = fmt::format("git diff src/mod{}", i % 50);
    r.PLOVCmd = "git diff";
    r.ProjectPath = "/home/dev/project";
    r.InputTokens = 10000;
    r.OutputTokens = 4000;
    r.SavedTokens = 6000;
    r.SavingsPct = 60;
    r.ExecTimeMs = 1;
    history.Commands.push_back(std::move(r));
  }
  (void)lumect::base::WriteFile(db, lumect::base::Marshal(lumect::base::ToJson(history)));
  static const std::string diff = GitDiff();
  // Each round records one more run, and now and then the journal is folded into the file, as in
  // daily use: the mean covers both.
  for (auto _ : state) {
    auto result = lumect::savetokens::FilterOutput("git diff", diff, "", 0);
    benchmark::DoNotOptimize(result);
  }
  state.counters["history_records"] = 20000;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HookWithLongHistory)->Unit(benchmark::kMillisecond)->Iterations(3000);

}  // namespace
