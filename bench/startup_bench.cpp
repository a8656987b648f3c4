// The terminal program's own cost, measured on the real binary against a scripted
// OpenAI-compatible server on 127.0.0.1:
// - start-up: from spawning `lumect exec --prompt hi ...` to the first request reaching the
//   server (goal under 30 ms), and to the first chat request;
// - memory: the peak resident set of a whole run with three tool calls (read_file, glob, think)
//   and a final answer, from wait4 (goal under 40 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"

extern char** environ;

namespace {

using namespace lumect;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

using namespace testsupport::chat;

ScriptedResponse ThreeCalls() {
  return ToolAnswer({{"read_file", {{"path", "notes.txt"}}},
                     {"glob", {{"pattern", "*.txt"}}},
                     {"think", {{"thought", "all read"}}}});
}

bool HasToolResult(const RecordedRequest& r) {
  return r.body.find(R"("role":"tool")") != std::string::npos;
}

// A temporary HOME with its XDG folders and a working folder, removed at the end.
struct Sandbox {
  std::string root, home, work;
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "lumect-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    home = root + "/home";
    work = root + "/work";
    fs::create_directories(work);
    fs::create_directories(home + "/.config/lumect");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_CONFIG_HOME=" + home + "/.config",
                                    "XDG_STATE_HOME=" + home + "/.local/state",
                                    "XDG_DATA_HOME=" + home + "/.local/share",
                                    "XDG_CACHE_HOME=" + home + "/.cache",
                                    "LANG=C.UTF-8"};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    return env;
  }
};

// Spawns the binary in the working folder with stdin, stdout and stderr on /dev/null.
pid_t Spawn(const Sandbox& box, const std::string& url, const std::string& prompt) {
  std::vector<std::string> args = {LUMECT_BINARY, "exec",
                                   "--provider",  "openai",
                                   "--base-url",  url,
                                   "--model",     "m",
                                   "--api-key",   "test",
                                   "--no-web",    "--prompt",
                                   prompt,        "--dangerously-auto-approve"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = box.Env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&fa, box.work.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Arrival times at the server, set by its handlers.
struct Arrivals {
  std::mutex mu;
  std::optional<Clock::time_point> first, firstChat;
  void Note(bool chat) {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    if (!first) first = now;
    if (chat && !firstChat) firstChat = now;
  }
  void Reset() {
    std::lock_guard lock(mu);
    first.reset();
    firstChat.reset();
  }
};

void BM_StartupToFirstRequest(benchmark::State& state) {
  Sandbox box;
  testsupport::HttpServer server;
  server.Start();
  Arrivals arrivals;
  server.On("POST", kChatPath, [&](const RecordedRequest&) {
    arrivals.Note(true);
    return TextAnswer({"hello"});
  });
  server.Fallback([&](const RecordedRequest&) {
    arrivals.Note(false);
    return ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})");
  });

  double sumFirst = 0, sumChat = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    arrivals.Reset();
    std::size_t before = server.RequestCount();
    auto start = Clock::now();
    pid_t pid = Spawn(box, server.Url(), "hi");
    if (pid < 0) {
      state.SkipWithError("cannot start the binary");
      break;
    }
    server.WaitForRequests(before + 1, std::chrono::seconds(30));
    int status = 0;
    waitpid(pid, &status, 0);
    std::lock_guard lock(arrivals.mu);
    if (!arrivals.first || !arrivals.firstChat) {
      state.SkipWithError("the run sent no chat request");
      break;
    }
    double first = std::chrono::duration<double>(*arrivals.first - start).count();
    sumFirst += first;
    sumChat += std::chrono::duration<double>(*arrivals.firstChat - start).count();
    ++runs;
    state.SetIterationTime(first);
  }
  if (runs > 0) {
    state.counters["first_request_ms"] = 1000 * sumFirst / runs;
    state.counters["first_chat_request_ms"] = 1000 * sumChat / runs;
    state.counters["goal_ms"] = 30;
  }
}
BENCHMARK(BM_StartupToFirstRequest)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_PeakMemoryThreeToolCalls(benchmark::State& state) {
  Sandbox box;
  for (int i = 0; i < 20; ++i) {
    std::string line = "line " + std::to_string(i) + " of the notes\n";
    std::FILE* f = std::fopen((box.work + "/notes.txt").c_str(), i == 0 ? "w" : "a");
    if (f) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  testsupport::HttpServer server;
  server.Start();
  std::atomic<int> answered{0};  // final answers sent: the tools ran and their results came back
  server.On("POST", kChatPath, [&](const RecordedRequest& r) {
    if (!HasToolResult(r)) return ThreeCalls();
    ++answered;
    return TextAnswer({"read, globbed and thought; done"});
  });
  server.Fallback([](const RecordedRequest&) {
    return ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})");
  });

  long peakKB = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    int answeredBefore = answered.load();
    pid_t pid = Spawn(box, server.Url(), "look at the notes");
    if (pid < 0) {
      state.SkipWithError("cannot start the binary");
      break;
    }
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the run failed");
      break;
    }
    if (answered.load() == answeredBefore) {
      state.SkipWithError("the tool results never reached the server");
      break;
    }
    peakKB = std::max(peakKB, ru.ru_maxrss);
    ++runs;
  }
  if (runs > 0) {
    state.counters["peak_rss_mb"] = static_cast<double>(peakKB) / 1024.0;
    state.counters["goal_mb"] = 40;
  }
}
BENCHMARK(BM_PeakMemoryThreeToolCalls)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
