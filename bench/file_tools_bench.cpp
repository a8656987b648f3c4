// The grep and glob tools over a generated tree of 50,000 files, side by side with the plain
// programs doing the same search (rg and find), so the tools' own overhead shows as a ratio.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "tools/environment.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace lumect;

// 50 folders of 10 folders of 100 files; a quarter are .go files, one in 25 holds the needle.
class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "file-tools-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    static const char* kExt[] = {".go", ".ts", ".md", ".txt"};
    // Runs on across all folders, from 0 to 49,999, so each file's text is different.
    int n = 0;
    for (int a = 0; a < 50; ++a) {
      for (int b = 0; b < 10; ++b) {
        const fs::path dir = fs::path(root_) / fmt::format("pkg{:02}", a) / fmt::format("mod{}", b);
        fs::create_directories(dir);
        for (int c = 0; c < 100; ++c, ++n) {
          // The extension follows the position in the folder, which gives 25 files of each kind
          // per folder and 12,500 .go files in all.
          std::ofstream out(dir / fmt::format("file{:03}{}", c, kExt[c % 4]));
          out << "package sample\n\nfunc Value" << n << "() int { return " << n << " }\n";
          // As n is 1000a + 100b + c, the needle falls on files 0, 25, 50 and 75 of each folder,
          // one of each extension, and on 2,000 files in total.
          if (n % 25 == 0) out << "// NEEDLE marks this file\n";
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// Built on first use and shared by all the benchmarks, then removed at process exit. Callers ask
// for it before their timed loop, so building it is not measured.
const Tree& TheTree() {
  static Tree tree;
  return tree;
}

tools::Args ArgsOf(std::string_view json) {
  return tools::ParseArgs(json).value();
}

// Each iteration starts a new process, so its start and exit are part of the time. The arguments
// are copied every time because the command is moved away.
void RunPlain(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) {
    base::Command cmd;
    cmd.argv = argv;
    auto out = base::Output(base::Context::Background(), std::move(cmd));
    // Empty output counts as a failure too, so a search that found nothing cannot pass for a fast
    // one.
    if (!out || out->stdOut.empty()) state.SkipWithError("plain command failed");
    benchmark::DoNotOptimize(out);
  }
}

// The environment and the parsed arguments are made once, so the loop times only Run.
void RunTool(benchmark::State& state, tools::Tool& tool, const std::string& json) {
  tools::LocalEnvironment env;
  env.Dir = TheTree().Root();
  const tools::Args args = ArgsOf(json);
  for (auto _ : state) {
    auto result = tool.Run(base::Context::Background(), env, args);
    if (!result) state.SkipWithError(result.error().Text().c_str());
    benchmark::DoNotOptimize(result);
  }
}

void BM_GrepTool(benchmark::State& state) {
  tools::GrepTool tool;
  RunTool(state, tool, R"({"pattern": "NEEDLE", "head_limit": 0})");
}
void BM_PlainRg(benchmark::State& state) {
  RunPlain(state, {"rg", "-l", "-e", "NEEDLE", TheTree().Root()});
}

void BM_GrepToolContent(benchmark::State& state) {
  tools::GrepTool tool;
  RunTool(state, tool, R"({"pattern": "func", "output_mode": "content", "head_limit": 0})");
}
void BM_PlainRgContent(benchmark::State& state) {
  // Each file has "func" on exactly one line, so this prints 50,000 matches; --no-heading puts the
  // path on every line.
  RunPlain(state, {"rg", "-n", "--no-heading", "-e", "func", TheTree().Root()});
}

void BM_GlobToolByName(benchmark::State& state) {
  tools::GlobTool tool;
  RunTool(state, tool, R"({"pattern": "**/*.go", "sort": "name"})");
}
void BM_PlainFind(benchmark::State& state) {
  RunPlain(state, {"find", TheTree().Root(), "-name", "*.go"});
}

void BM_GlobToolByMtime(benchmark::State& state) {
  tools::GlobTool tool;
  RunTool(state, tool, R"({"pattern": "**/*.go"})");
}
void BM_PlainFindMtime(benchmark::State& state) {
  // Printing the modification time makes find read each match's metadata, but it does not sort the
  // result.
  RunPlain(state, {"find", TheTree().Root(), "-name", "*.go", "-printf", "%T@ %p\n"});
}

BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepToolContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRgContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobToolByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobToolByMtime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFindMtime)->Unit(benchmark::kMillisecond);

}  // namespace
