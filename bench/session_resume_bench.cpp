// Resuming a large saved session and running one turn on it. A session of about 50 MB is resumed
// the way `lumect exec --resume` does it (found by its id, loaded, handed to a new agent), then one
// turn of three tool rounds runs against a model that takes 100 ms per answer.
// Goals: the resume takes under 1 s and under 150 MB at its peak; the turn writes the session file
// at most twice.
//
// The CPU time of the resume is given beside its wall time, which a busy machine stretches.
// Every run happens in a child process forked for it, so that its peak memory is its own: the
// peak resident size (VmHWM, reset when the child starts) and the peak of live heap bytes (counted
// by the replaced operator new). Writes are the renames onto the session file that inotify sees.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "agent/agent_session.h"
#include "agent/events.h"
#include "app/agent.h"
#include "app/saver.h"
#include "provider/registry.h"
#include "session/session.h"

// ---- live heap bytes ----

namespace {
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void NoteAlloc(void* p) {
  if (p == nullptr) return;
  long long now = gLive.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  NoteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace lumect;
namespace fs = std::filesystem;

constexpr size_t kTargetBytes = 50u << 20;
constexpr auto kAnswerDelay = std::chrono::milliseconds(100);

// Answers with a read_file call until the last user message has three tool results after it,
// then with a short text; each answer after a pause, as a model would.
class SlowModel : public provider::Provider {
 public:
  int64_t MaxContextTokens() const override { return 10'000'000; }
  std::string Name() const override { return "bench-slow"; }
  provider::EventStream StreamInference(const base::Context&, std::vector<provider::Message> msgs,
                                        std::vector<provider::ToolDef>) override {
    int results = 0;
    for (auto it = msgs.rbegin(); it != msgs.rend() && it->Role != "user"; ++it) {
      results += it->Role == "tool" ? 1 : 0;
    }
    return provider::EventStream([results](const provider::StreamYield& yield) {
      using namespace provider;
      std::this_thread::sleep_for(kAnswerDelay);
      if (!yield(StreamEvent{.Type = KindInferenceStart})) return;
      if (results < 3) {
        base::Json args = base::Json::object();
        args["path"] = "notes.txt";
        if (!yield(StreamEvent{.Type = KindToolCall,
                               .Tool = ToolCallEvent{.ID = "call_r" + std::to_string(results),
                                                     .Name = "read_file",
                                                     .Args = args}})) {
          return;
        }
      } else {
        if (!yield(StreamEvent{.Type = KindMessageDelta, .Message = MessageEvent{"done", "done"}}))
          return;
        if (!yield(StreamEvent{.Type = KindMessageEnd, .Message = MessageEvent{"done", {}}}))
          return;
      }
      StreamEvent end{.Type = KindInferenceEnd};
      end.Inference = InferenceEvent{.InputTokens = 100, .OutputTokens = 10, .ModelID = "m"};
      yield(end);
    });
  }
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string();
  }
};

// A home with its XDG folders and one saved session of about 50 MB, written by a child process
// so that this one never holds it.
struct Home {
  std::string root, work, sessions, id;
  size_t bytes = 0;

  Home() {
    char tmpl[] = "/tmp/lumect-resume-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    work = root + "/work";
    fs::create_directories(work);
    fs::create_directories(root + "/config/lumect");
    std::ofstream(work + "/notes.txt") << "a short file\n";
    for (const char* var :
         {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(var, root.c_str(), 1);
    }
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    sessions = session::Store::Default().Dir();
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      session::Store store = session::Store::Default();
      session::Session s = store.New("bench-slow", "m", work);
      size_t total = 0;
      for (int m = 0; total < kTargetBytes; ++m) {
        provider::Message u{.Role = "user",
                            .Content = "Please look at file_" + std::to_string(m) +
                                       ".cpp and fix the <bug> & its tests"};
        provider::Message a{
            .Role = "assistant",
            .Content = std::string(1500, 'a') + "\n```cpp\nint main() { return \"x\"[0]; }\n```\n"};
        a.ToolCalls = std::vector<provider::ToolCallResult>{
            {"call_" + std::to_string(m), "read_file", R"({"path":"src/file.cpp"})"}};
        provider::Message t{
            .Role = "tool",
            .Content = std::string(20000, 't') + "\n\tline with \"quotes\" and \\ slashes\n",
            .ToolCallID = "call_" + std::to_string(m)};
        total += u.Content.size() + a.Content.size() + t.Content.size() + 200;
        s.Messages.push_back(std::move(u));
        s.Messages.push_back(std::move(a));
        s.Messages.push_back(std::move(t));
      }
      if (!store.Save(s)) _exit(1);
      (void)!::write(fds[1], s.ID.data(), s.ID.size());
      _exit(0);
    }
    ::close(fds[1]);
    char buf[64] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    id.assign(buf, static_cast<size_t>(n));
    bytes = fs::file_size(sessions + "/" + id + ".json");
    provider::Register(
        "bench-slow",
        [](const provider::Config&) -> base::Result<std::shared_ptr<provider::Provider>> {
          return std::shared_ptr<provider::Provider>(std::make_shared<SlowModel>());
        });
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Home& TheHome() {
  static Home h;
  return h;
}

// From /proc/self/status, in kB.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, len, key) == 0 && line.size() > len && line[len] == ':') {
      return std::atol(line.c_str() + len + 1);
    }
  }
  return 0;
}

void ResetPeaks() {
  std::ofstream("/proc/self/clear_refs") << "5";
  gPeak.store(gLive.load());
}

// CPU time of the whole process (all threads), in seconds.
double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double resumeSec = 0, resumeCpuSec = 0, resumeRssMb = 0, resumeHeapMb = 0;
  double turnSec = 0, turnRssMb = 0, turnHeapMb = 0;
  int writes = 0;
  int ok = 0;
};

// Waits for the turn's end; false when the events stop first.
bool ReadTurn(agent::AgentSession& s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  for (;;) {
    auto ev = s.Events().Recv(ctx);
    if (!ev) return false;
    if (ev->Type == agent::EventTurnDone) return true;
  }
}

Figures RunOnce(const Home& h) {
  Figures f;
  ResetPeaks();
  const double cpuStart = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  app::Options opts;
  opts.Provider.Type = "bench-slow";
  opts.Provider.Model = "m";
  opts.WorkingDir = h.work;
  opts.Resume = h.id;
  opts.WebTools = false;
  opts.AutoApprove = true;
  auto agent = app::Assemble(opts);
  if (!agent) return f;
  f.resumeSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.resumeCpuSec = CpuSeconds() - cpuStart;
  f.resumeRssMb = static_cast<double>(StatusKb("VmHWM")) / 1024.0;
  f.resumeHeapMb = static_cast<double>(gPeak.load()) / (1 << 20);

  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, h.sessions.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return f;
  }
  ResetPeaks();
  start = std::chrono::steady_clock::now();
  (*agent)->Front().Prompt(base::Context::Background(), "read notes.txt three times");
  bool done = ReadTurn((*agent)->Front());
  bool saved = (*agent)->Saver().Flush().has_value();
  f.turnSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.turnRssMb = static_cast<double>(StatusKb("VmHWM")) / 1024.0;
  f.turnHeapMb = static_cast<double>(gPeak.load()) / (1 << 20);

  const std::string name = h.id + ".json";
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name == ev->name) ++f.writes;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  f.ok = done && saved && (*agent)->Close().has_value() ? 1 : 0;
  return f;
}

void BM_ResumeLargeSessionAndRunATurn(benchmark::State& state) {
  Home& h = TheHome();
  malloc_trim(0);
  Figures sum;
  int runs = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Figures f = RunOnce(h);
      (void)!::write(fds[1], &f, sizeof f);
      _exit(0);
    }
    ::close(fds[1]);
    Figures f;
    ssize_t n = ::read(fds[0], &f, sizeof f);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof f) || !f.ok) {
      state.SkipWithError("the resumed run failed");
      return;
    }
    state.SetIterationTime(f.resumeSec);
    sum.resumeSec += f.resumeSec;
    sum.resumeCpuSec += f.resumeCpuSec;
    sum.resumeRssMb = std::max(sum.resumeRssMb, f.resumeRssMb);
    sum.resumeHeapMb = std::max(sum.resumeHeapMb, f.resumeHeapMb);
    sum.turnSec += f.turnSec;
    sum.turnRssMb = std::max(sum.turnRssMb, f.turnRssMb);
    sum.turnHeapMb = std::max(sum.turnHeapMb, f.turnHeapMb);
    sum.writes = std::max(sum.writes, f.writes);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["file_mb"] = static_cast<double>(h.bytes) / (1 << 20);
  state.counters["resume_s"] = sum.resumeSec / runs;
  state.counters["resume_cpu_s"] = sum.resumeCpuSec / runs;
  state.counters["resume_peak_rss_mb"] = sum.resumeRssMb;
  state.counters["resume_peak_heap_mb"] = sum.resumeHeapMb;
  state.counters["turn_s"] = sum.turnSec / runs;
  state.counters["turn_peak_rss_mb"] = sum.turnRssMb;
  state.counters["turn_peak_heap_mb"] = sum.turnHeapMb;
  state.counters["turn_writes"] = sum.writes;
}
BENCHMARK(BM_ResumeLargeSessionAndRunATurn)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
