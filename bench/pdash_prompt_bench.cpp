// Rendering a typical workflow prompt 10,000 times: the task's fields, its labels and meta in
// loops, a conditional and printf, as the orchestrator does for every claimed task.
#include <benchmark/benchmark.h>

#include <string>

#include "pdash/workflow.h"

namespace {

// The workflow is parsed once, before timing starts, and its prompt is then rendered repeatedly
// against one fixed task, so the measured time is that of rendering alone. In the label loop the
// first index is 0, which counts as false, so the comma comes only before later labels: "bug,
// importer, good first issue".
constexpr const char* kWorkflow = R"(---
tracker:
  kind: local
orchestrator:
  max_concurrent: 3
---
You are working on task {{.Issue.ID}}: {{.Issue.Title}}.
{{if .Issue.URL}}It is tracked at {{.Issue.URL}}.{{end}}

## Description

{{.Issue.Body}}

{{- if .Issue.Labels}}

Labels: {{range $i, $l := .Issue.Labels}}{{if $i}}, {{end}}{{$l}}{{end}}
{{- end}}
{{with .Issue.Assignee}}Assigned to {{.}}.{{else}}Nobody is assigned.{{end}}
{{range $k, $v := .Issue.Meta}}- {{$k}}: {{$v}}
{{end}}
{{- printf "Priority %d, attempt %d." .Issue.Priority .Attempt}}

Work in small commits, run the tests and commit when they pass.
)";

void BM_RenderPrompt(benchmark::State& state) {
  auto wf = lumect::pdash::ParseConfig(kWorkflow);
  // Returning here keeps the loop from reading a prompt that was never parsed.
  if (!wf) {
    state.SkipWithError(wf.error().Text().c_str());
    return;
  }
  // URL, labels and assignee are all filled, so the optional parts are rendered.
  lumect::pdash::Task task{
      .ID = "T42",
      .Title = "Make the importer skip empty rows",
      .Body =
          "The CSV importer stops at the first empty row. It should skip empty rows and "
          "report how many it skipped.\n\nSee the sample file in the ticket.",
      .State = "claimed",
      .Assignee = "pipeline",
      .URL = "https://tracker.example/T42",
      .Labels = {"bug", "importer", "good first issue"},
      .Priority = 2,
      .Meta = {{"team", "data"}, {"estimate", "2h"}, {"component", "csv"}},
  };
  size_t bytes = 0;
  for (auto _ : state) {
    // One iteration is 10,000 renders: 1 ms reported means 100 ns per prompt.
    for (int i = 0; i < 10'000; ++i) {
      auto out = lumect::pdash::RenderPrompt(*wf->prompt, task, 0);
      bytes += out->size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderPrompt)->Unit(benchmark::kMillisecond);

}  // namespace
