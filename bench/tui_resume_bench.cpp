// The full-screen interface resuming a long session, measured on the real binary on a
// pseudo-terminal: from spawning `lumect --resume <id>` for a saved session of 1,000 transcript
// items to the first frame on the terminal (the composer's prompt drawn), and on to the last
// item of the transcript on screen. Goals: the first frame under 60 ms; the peak resident set of
// the whole run (start, frame, stop by SIGTERM; from wait4) under 40 MB. The terminal answers
// the interface's background-colour query at once, as terminals do.
//
// The third case starts with a run ledger of 5,000 finished runs of the resumed session (a year
// of daily use) against one with none: the ledger is read off the way to the first frame, so the
// two first frames should differ by no more than the noise (goal: within 5 ms).
//
// The syntax-colouring module is loaded on the first code block. The second case resumes the same
// transcript without code blocks, so the two figures show what the module costs.
//
// The model service is the scripted OpenAI-compatible server on 127.0.0.1; nothing is asked of it
// until the user submits, so it only answers what the start-up fetches.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "bench_home.h"
#include "runlog/runlog.h"
#include "session/session.h"
#include "tests/support/http_server.h"
#include "tui/model/item.h"
#include "tui/transcript/items_store.h"

extern char** environ;

namespace {

using namespace lumect;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kItems = 1000;
constexpr std::string_view kLastMarker = "closing-remark-of-the-session";

using bench::Binary;

// The benchmark HOME, its XDG folders set in this process too so the session store writes there,
// and a terminal type for the interface.
struct Home : bench::BenchHome {
  Home() {
    for (const auto& e : Env()) {
      auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = BenchHome::Env();
    env.push_back("TERM=xterm-256color");
    return env;
  }
};

// A saved session of alternating prompts and answers, with the stored transcript of the same
// 1,000 items; returns its id. The answers hold a Go code block unless `plain`.
std::string SaveLongSession(const Home& h, bool plain) {
  auto store = session::Store::Default();
  session::Session s = store.New("openai", "m", h.work);
  std::vector<tui::conversationItem> items;
  std::vector<provider::Message> messages;
  for (int i = 0; i < kItems; ++i) {
    const bool user = i % 2 == 0;
    // The same answer with or without its code block, so only the colouring differs.
    const std::string code =
        plain ? std::string()
              : "```go\nfor scanner.Scan() {\n\tlines = append(lines, scanner.Text())\n}\n```\n";
    std::string text =
        user ? fmt::format("Question {}: why does the parser drop the last line of the input?", i)
             : fmt::format(
                   "Answer {}: the loop stops one line early.\n\n- read until the end\n- keep "
                   "the last partial line\n\n{}",
                   i, code);
    if (i == kItems - 1) text += std::string(kLastMarker);
    messages.push_back({.Role = user ? "user" : "assistant", .Content = text});
    items.push_back(
        {.Kind = user ? tui::itemUser : tui::itemAssistant, .Text = std::move(text), .Done = true});
  }
  s.SetMessages(messages);
  s.RawItems = base::RawJson(tui::marshalItems(items));
  if (!store.Save(s)) std::abort();
  return s.ID;
}

struct Run {
  double firstFrameMs = -1;
  double lastItemMs = -1;
  long peakKB = 0;
  bool ok = false;
};

// Starts the binary on a new pseudo-terminal of 120x40 as its controlling terminal, reads until
// the first frame and the last item are on screen (10 s at most), then stops it with SIGTERM.
Run RunOnce(const Home& h, const std::string& url, const std::string& id) {
  Run r;
  int master = -1;
  int slave = -1;
  winsize ws{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return r;
  std::string slaveName = ::ttyname(slave);
  std::vector<std::string> args = {Binary(), "--resume",   id,  "--provider",
                                   "openai", "--model",    "m", "--api-key",
                                   "test",   "--base-url", url, "--no-web"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = h.Env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opened after the new session starts, the terminal becomes the child's controlling terminal.
  posix_spawn_file_actions_addopen(&fa, 0, slaveName.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  posix_spawn_file_actions_addclose(&fa, master);
  posix_spawn_file_actions_addchdir_np(&fa, h.work.c_str());
  pid_t pid = -1;
  const auto start = Clock::now();
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(slave);
  if (rc != 0) {
    ::close(master);
    return r;
  }

  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  std::string out;
  bool answered = false;
  char buf[65536];
  const auto deadline = start + std::chrono::seconds(10);
  while (Clock::now() < deadline && (r.firstFrameMs < 0 || r.lastItemMs < 0)) {
    pollfd p{.fd = master, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    // Only the new bytes (and a little before them) can complete a marker.
    size_t from = out.size() > 64 ? out.size() - 64 : 0;
    out.append(buf, static_cast<size_t>(n));
    std::string_view fresh = std::string_view(out).substr(from);
    // Answered as a terminal does: the background colour, then the device attributes.
    if (!answered && fresh.find("\x1b]11;?") != std::string_view::npos) {
      constexpr std::string_view reply = "\x1b]11;rgb:0000/0000/0000\x07\x1b[?62;22c";
      answered = ::write(master, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    }
    if (r.firstFrameMs < 0 && fresh.find("\xe2\x9d\xaf") != std::string_view::npos) {
      r.firstFrameMs = ms();
    }
    if (r.lastItemMs < 0 && fresh.find(kLastMarker) != std::string_view::npos) r.lastItemMs = ms();
  }
  ::kill(pid, SIGTERM);
  // Drained while it ends, so it never blocks on a full terminal.
  int status = 0;
  struct rusage ru {};
  for (;;) {
    pid_t got = ::wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) break;
    pollfd p{.fd = master, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) > 0 && ::read(master, buf, sizeof buf) <= 0) {
      ::wait4(pid, &status, 0, &ru);
      break;
    }
  }
  ::close(master);
  r.peakKB = ru.ru_maxrss;
  r.ok = r.firstFrameMs >= 0 && WIFEXITED(status);
  return r;
}

void resumeToFirstFrame(benchmark::State& state, bool plain) {
  Home home;
  testsupport::HttpServer server;
  server.Fallback([](const testsupport::RecordedRequest&) {
    return testsupport::ScriptedResponse::Json(200, R"({"data":[{"id":"m"}]})");
  });
  server.Start();
  const std::string id = SaveLongSession(home, plain);

  std::vector<double> frames, lastItems;
  long peakKB = 0;
  // The measured starts are a returning user's: one unmeasured start first fills the caches a
  // day of use keeps (the day's update check, the model's card), as they are on most starts.
  // That first start also checks for an update over HTTPS, which maps the TLS libraries.
  const Run first = RunOnce(home, server.Url() + "/v1", id);
  state.counters["first_start_peak_rss_mb"] = static_cast<double>(first.peakKB) / 1024.0;
  for (auto _ : state) {
    Run r = RunOnce(home, server.Url() + "/v1", id);
    if (!r.ok) {
      state.SkipWithError("the interface never drew its first frame, or did not end");
      break;
    }
    state.SetIterationTime(r.firstFrameMs / 1000.0);
    frames.push_back(r.firstFrameMs);
    if (r.lastItemMs >= 0) lastItems.push_back(r.lastItemMs);
    peakKB = std::max(peakKB, r.peakKB);
  }
  if (frames.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["first_frame_ms"] = median(frames);
  state.counters["goal_ms"] = 60;
  if (!lastItems.empty()) state.counters["last_item_ms"] = median(lastItems);
  state.counters["peak_rss_mb"] = static_cast<double>(peakKB) / 1024.0;
  state.counters["goal_mb"] = 40;
}
void BM_ResumeToFirstFrame(benchmark::State& state) {
  resumeToFirstFrame(state, false);
}
BENCHMARK(BM_ResumeToFirstFrame)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// The same transcript without code blocks: the colouring module is never loaded.
void BM_ResumeToFirstFrameNoCode(benchmark::State& state) {
  resumeToFirstFrame(state, true);
}
BENCHMARK(BM_ResumeToFirstFrameNoCode)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

// A ledger of `runs` finished runs of the session, written through the ledger itself (its disk
// flushes skipped: only the files matter here).
void SeedLedger(const std::string& sessionId, int runs) {
  runlog::Store store(runlog::Store().Root(), [](const std::string&) { return base::Ok(); });
  for (int i = 0; i < runs; ++i) {
    runlog::Run run = runlog::NewRun(sessionId, "turn", "openai", "m", "/w");
    if (!store.Create(run) || !store.Append(run, "inference.started") ||
        !store.Terminal(run, runlog::kStatusCompleted, "", "")) {
      std::abort();
    }
  }
}

void BM_FirstFrameWithStoredRuns(benchmark::State& state) {
  Home home;
  testsupport::HttpServer server;
  server.Fallback([](const testsupport::RecordedRequest&) {
    return testsupport::ScriptedResponse::Json(200, R"({"data":[{"id":"m"}]})");
  });
  server.Start();
  const std::string id = SaveLongSession(home, true);
  SeedLedger(id, static_cast<int>(state.range(0)));
  (void)RunOnce(home, server.Url() + "/v1", id);  // fills the day's caches, as above
  std::vector<double> frames;
  for (auto _ : state) {
    Run r = RunOnce(home, server.Url() + "/v1", id);
    if (!r.ok) {
      state.SkipWithError("the interface never drew its first frame, or did not end");
      break;
    }
    state.SetIterationTime(r.firstFrameMs / 1000.0);
    frames.push_back(r.firstFrameMs);
  }
  if (frames.empty()) return;
  std::sort(frames.begin(), frames.end());
  state.counters["first_frame_ms"] = frames[frames.size() / 2];
  state.counters["runs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstFrameWithStoredRuns)
    ->Arg(0)
    ->Arg(5000)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
