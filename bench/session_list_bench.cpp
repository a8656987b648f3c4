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

struct SmallFolder {
  std::string dir;

  SmallFolder() {
    char tmpl[] = "/tmp/lumect-list-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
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
  ~SmallFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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
  size_t rows = 0;
  for (auto _ : state) {
    auto r = loader.List();
    if (!r) std::abort();
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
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
  size_t rows = 0;
  for (auto _ : state) {
    auto r = loader.List();
    if (!r) std::abort();
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["cached"] = static_cast<double>(cache.Size());
}
BENCHMARK(BM_FolderLoaderList10000SmallCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
