// Listing 1000 saved sessions of about 200 KB each for a history picker, which must open at once;
// and the desktop sidebar's case: 10,000 small ones, read once and then listed again through the
// listing cache, which only looks at the folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file.h"
#include "session/session.h"
#include "session/trajectory.h"

namespace {

using namespace lumect;

// A folder of its own for the process's run, removed at its end.
struct TempFolder {
  std::string dir;
  TempFolder() {
    char tmpl[] = "/tmp/lumect-list-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Lists the folder once per iteration; the number of rows of the last listing.
size_t ListEachIteration(benchmark::State& state, const session::FolderLoader& loader) {
  size_t rows = 0;
  for (auto _ : state) {
    auto r = loader.List();
    if (!r) std::abort();
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  return rows;
}

struct Folder : TempFolder {
  size_t bytes = 0;

  Folder() {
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
};

Folder& TheFolder() {
  static Folder f;
  return f;
}

void BM_FolderLoaderList1000(benchmark::State& state) {
  Folder& f = TheFolder();
  session::FolderLoader loader(f.dir, true, false);
  state.counters["rows"] = static_cast<double>(ListEachIteration(state, loader));
  state.counters["avg_file_kb"] = static_cast<double>(f.bytes) / 1000.0 / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_FolderLoaderList1000)->Unit(benchmark::kMillisecond)->UseRealTime();

struct SmallFolder : TempFolder {
  SmallFolder() {
    session::Store store(dir, dir + "/forks");
    for (int i = 0; i < 10000; ++i) {
      session::Session s = store.New("openai", "m", "/work/project");
      s.Title = "Conversation " + std::to_string(i);
      provider::Message u;
      u.Role = "user";
      u.Content = "question " + std::to_string(i);
      provider::Message a;
      a.Role = "assistant";
      a.Content = "answer " + std::to_string(i);
      s.Messages = {u, a};
      if (!store.Save(s)) std::abort();
    }
  }
};

SmallFolder& TheSmallFolder() {
  static SmallFolder f;
  return f;
}

// Every file read and decoded, as on the first listing after start.
void BM_FolderLoaderList10000Small(benchmark::State& state) {
  session::FolderLoader loader(TheSmallFolder().dir, false, false);
  loader.Suffix = "";
  state.counters["rows"] = static_cast<double>(ListEachIteration(state, loader));
}
BENCHMARK(BM_FolderLoaderList10000Small)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nothing changed since the last listing.
void BM_FolderLoaderList10000SmallCached(benchmark::State& state) {
  session::ListingCache cache;
  session::FolderLoader loader(TheSmallFolder().dir, false, false);
  loader.Suffix = "";
  loader.Cache = &cache;
  // The files were just written: their times must settle before the cache keeps their rows.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  if (!loader.List()) std::abort();
  state.counters["rows"] = static_cast<double>(ListEachIteration(state, loader));
  state.counters["cached"] = static_cast<double>(cache.Size());
}
BENCHMARK(BM_FolderLoaderList10000SmallCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
