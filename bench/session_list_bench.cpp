// Listing 1000 saved sessions of about 200 KB each for a history picker, which must open at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "session/session.h"
#include "session/trajectory.h"

namespace {

using namespace lumect;

struct Folder {
  std::string dir;
  size_t bytes = 0;

  Folder() {
    char tmpl[] = "/tmp/lumect-list-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    session::Store store(dir, dir + "/forks");
    for (int i = 0; i < 1000; ++i) {
      session::Session s = store.New("Acme", "model-x", "/work/project");
      // A realistic conversation: user prompts, answers with code and escapes, tool results.
      for (int m = 0; s.Messages.size() < 180; ++m) {
        provider::Message u;
        u.Role = "user";
        u.Content = "Please look at file_" + std::to_string(m) + ".cpp and fix the <bug> & tests";
        s.Messages.push_back(u);
        provider::Message a;
        a.Role = "assistant";
        a.Content = std::string(1200, 'a') + "\n```cpp\nint main() { return \"x\"[0]; }\n```\n";
        a.ToolCalls = std::vector<provider::ToolCallResult>{
            {"call_" + std::to_string(m), "read_file", R"({"path":"src/file.cpp"})"}};
        s.Messages.push_back(a);
        provider::Message t;
        t.Role = "tool";
        t.ToolCallID = "call_" + std::to_string(m);
        t.Content = std::string(1500, 't') + "\n\tline with \"quotes\" and \\ slashes\n";
        s.Messages.push_back(t);
      }
      s.RawItems =
          base::RawJson(R"([{"kind":"user","text":"hello"},{"kind":"assistant","text":"hi"}])");
      if (!store.Save(s)) std::abort();
      bytes += std::filesystem::file_size(store.FilePathWithSuffix(s.ID, ""));
    }
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Folder& TheFolder() {
  static Folder f;
  return f;
}

void BM_FolderLoaderList1000(benchmark::State& state) {
  Folder& f = TheFolder();
  session::FolderLoader loader(f.dir, true, false);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = loader.List();
    if (!r) std::abort();
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["avg_file_kb"] = static_cast<double>(f.bytes) / 1000.0 / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_FolderLoaderList1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
