// The terminal program's own cost, measured on the real binary against a scripted
// OpenAI-compatible server on 127.0.0.1:
// - start-up: from spawning `lumect exec --prompt hi ...` to the first request reaching the
//   server, and to the first chat request, beside a bash one-liner that only sends one request
//   (goal: the first request within 15 ms of the one-liner's);
// - a three-step task (read a file, run `ls`, answer) against a server that answers at once: the
//   whole run (goal under 0.12 s) and its first shell command, from the answer that asks for it
//   to the request that brings its result back (goal under 15 ms);
// - the shell tool's first and tenth command on a fresh tool whose session was started the way
//   the agent starts it;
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
#include "bench_home.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"
#include "tools/environment.h"
#include "tools/shell_tool.h"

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

using Sandbox = bench::BenchHome;
using bench::Binary;

// Spawns the binary in the working folder with stdin, stdout and stderr on /dev/null.
pid_t Spawn(const Sandbox& box, const std::string& url, const std::string& prompt) {
  std::vector<std::string> args = {Binary(),     "exec",
                                   "--provider", "openai",
                                   "--base-url", url,
                                   "--model",    "m",
                                   "--api-key",  "test",
                                   "--no-web",   "--prompt",
                                   prompt,       "--dangerously-auto-approve"};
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

// Spawns argv with stdin, stdout and stderr on /dev/null, in folder when given.
pid_t SpawnArgv(std::vector<std::string> args, const std::vector<std::string>& env,
                const std::string& folder) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The floor: a bash one-liner that sends one request and reads the answer.
void BM_OneRequestBaseline(benchmark::State& state) {
  Sandbox box;
  testsupport::HttpServer server;
  server.Start();
  Arrivals arrivals;
  server.Fallback([&](const RecordedRequest&) {
    arrivals.Note(false);
    return ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})");
  });
  std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.Port()) +
                       " && printf 'GET /v1/models/m HTTP/1.1\\r\\nHost: x\\r\\n"
                       "Connection: close\\r\\n\\r\\n' >&3 && cat <&3";
  double sum = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    arrivals.Reset();
    auto start = Clock::now();
    pid_t pid = SpawnArgv({"bash", "-c", script}, box.Env(), "");
    if (pid < 0) {
      state.SkipWithError("cannot start bash");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::lock_guard lock(arrivals.mu);
    if (!arrivals.first) {
      state.SkipWithError("the one-liner sent no request");
      break;
    }
    double first = std::chrono::duration<double>(*arrivals.first - start).count();
    sum += first;
    ++runs;
    state.SetIterationTime(first);
  }
  if (runs > 0) state.counters["first_request_ms"] = 1000 * sum / runs;
}
BENCHMARK(BM_OneRequestBaseline)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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
    state.counters["goal_ms"] = 15;  // over the one-liner's figure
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

// The three-step task: read a file, run `ls`, answer, with every answer sent at once.
void BM_ThreeStepTask(benchmark::State& state) {
  Sandbox box;
  {
    std::FILE* f = std::fopen((box.work + "/notes.txt").c_str(), "w");
    if (f) {
      std::fputs("some notes\n", f);
      std::fclose(f);
    }
  }
  testsupport::HttpServer server;
  server.Start();
  std::mutex mu;
  std::optional<Clock::time_point> shellAsked, shellAnswered;
  server.On("POST", kChatPath, [&](const RecordedRequest& r) {
    std::size_t results = 0;
    for (auto at = r.body.find(R"("role":"tool")"); at != std::string::npos;
         at = r.body.find(R"("role":"tool")", at + 1)) {
      ++results;
    }
    std::lock_guard lock(mu);
    if (results == 0) return ToolAnswer({{"read_file", {{"path", "notes.txt"}}}});
    if (results == 1) {
      shellAsked = Clock::now();
      return ToolAnswer({{"shell", {{"command", "ls"}}}});
    }
    shellAnswered = Clock::now();
    return TextAnswer({"notes.txt is there"});
  });
  server.Fallback([](const RecordedRequest&) {
    return ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})");
  });

  double sumWhole = 0, sumShell = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      shellAsked.reset();
      shellAnswered.reset();
    }
    auto start = Clock::now();
    pid_t pid = Spawn(box, server.Url(), "read notes.txt, list the folder, answer");
    if (pid < 0) {
      state.SkipWithError("cannot start the binary");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = Clock::now();
    std::lock_guard lock(mu);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !shellAsked || !shellAnswered) {
      state.SkipWithError("the run did not go through the three steps");
      break;
    }
    double whole = std::chrono::duration<double>(end - start).count();
    sumWhole += whole;
    sumShell += std::chrono::duration<double>(*shellAnswered - *shellAsked).count();
    ++runs;
    state.SetIterationTime(whole);
  }
  if (runs > 0) {
    state.counters["whole_ms"] = 1000 * sumWhole / runs;
    state.counters["first_shell_ms"] = 1000 * sumShell / runs;
    state.counters["goal_whole_ms"] = 120;
    state.counters["goal_shell_ms"] = 15;
  }
}
BENCHMARK(BM_ThreeStepTask)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The shell tool on its own: the first command of a fresh tool whose session the agent started
// beforehand (the bash start not yet over), and the tenth.
void BM_ShellFirstAndTenthCommand(benchmark::State& state) {
  Sandbox box;
  const lumect::tools::ShellRequest request{.command = "ls"};
  double sumFirst = 0, sumTenth = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    lumect::tools::ShellTool tool;
    lumect::tools::LocalEnvironment env;
    env.Dir = box.work;
    auto start = Clock::now();
    tool.StartDefaultSession(env);
    double first = 0, tenth = 0;
    bool ok = true;
    for (int i = 1; i <= 10 && ok; ++i) {
      auto t0 = Clock::now();
      auto r = tool.RunCommand(lumect::base::Context::Background(), env, request);
      double took = std::chrono::duration<double>(Clock::now() - (i == 1 ? start : t0)).count();
      ok = r && r->exitCode == 0;
      if (i == 1) first = took;
      if (i == 10) tenth = took;
    }
    (void)tool.Close();
    if (!ok) {
      state.SkipWithError("command failed");
      break;
    }
    sumFirst += first;
    sumTenth += tenth;
    ++runs;
    state.SetIterationTime(first);
  }
  if (runs > 0) {
    state.counters["first_ms"] = 1000 * sumFirst / runs;
    state.counters["tenth_ms"] = 1000 * sumTenth / runs;
    state.counters["goal_first_ms"] = 15;
  }
}
BENCHMARK(BM_ShellFirstAndTenthCommand)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
