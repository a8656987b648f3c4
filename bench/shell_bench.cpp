// One persistent shell session running `true` over and over: the cost of the tool's framing
// (temporary files, script, marker, reads) per command. Goal: a median under 5 ms.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "tools/shell_tool.h"

namespace {

void BM_PersistentShellTrue(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "shell-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  lumect::tools::ShellTool tool;
  lumect::tools::LocalEnvironment env;
  env.Dir = dir;
  const lumect::tools::ShellRequest request{.command = "true"};
  // Start the session outside the measurement.
  if (!tool.RunCommand(lumect::base::Context::Background(), env, request)) {
    state.SkipWithError("shell did not start");
    return;
  }
  for (auto _ : state) {
    auto r = tool.RunCommand(lumect::base::Context::Background(), env, request);
    if (!r || r->exitCode != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  (void)tool.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_PersistentShellTrue)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
