// The desktop platform layer:
// - first paint: from spawning the desktop program `Lumect` under an Xvfb display of our own to
//   the "page painted" record in its log (the page reports its first frame), with a fresh
//   website-data folder each run;
// - one bound call: the round trip of a call from a page client to a bound method and back, over
//   the loopback bridge (the same dispatch as the window's), as p50 and p99.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process_threads.h"
#include "bench_home.h"
#include "webview/bridge.h"

// Times two paths of the desktop layer from the outside, one through a child process and one
// through a loopback WebSocket. BM_FirstPaint needs a running X server, which Display starts
// through Spawn and stops at program exit; each iteration then spawns the program on that display
// and polls its log. BM_BoundCallRoundTrip runs the bridge inside this process, connects a
// blocking client and gathers one sample per call for its percentiles. A failed setup step that
// either benchmark checks for ends it with an error instead of a figure.
extern char** environ;

namespace {

using namespace lumect;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions = nullptr) {
  // The arrays borrow the strings' buffers, so argv and env must stay alive until posix_spawnp
  // returns; each array ends in a null pointer, as exec requires.
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, a[0], actions, nullptr, a.data(), e.data()) != 0) return -1;
  return pid;
}

// An X server on a free display, for the life of the benchmark program.
struct Display {
  pid_t pid = -1;
  std::string name;
  // On failure the name stays empty, which BM_FirstPaint checks before using the display.
  Display() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    pid = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, env,
                &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end once the child has its copy; otherwise the read below would
    // never see end of file if Xvfb exits without reporting a display.
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    // Xvfb writes the number and a newline: "99\n" gives n = 3, the newline is dropped, and the
    // name becomes ":99".
    if (n > 0) name = ":" + std::string(buf, static_cast<size_t>(n - (buf[n - 1] == '\n')));
  }
  ~Display() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_FirstPaint(benchmark::State& state) {
  // Static, so repeated runs of the benchmark share one server and its startup is in no sample.
  static Display display;
  if (display.name.empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  for (auto _ : state) {
    bench::BenchHome home;
    auto env = home.Env();
    env.push_back("DISPLAY=" + display.name);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("XDG_RUNTIME_DIR=" + home.root);
    std::string log = home.home + "/.local/state/lumect/logs/Lumect.log";
    auto start = Clock::now();
    pid_t pid = Spawn({bench::Binary()}, env);
    bool painted = false;
    while (!painted && Clock::now() - start < std::chrono::seconds(30)) {
      // A log that doesn't exist yet reads as empty text, so the loop simply tries again; the 2 ms
      // sleep bounds how finely a paint is timed.
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      painted = text.str().find("page painted") != std::string::npos;
      if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Taken before the program is stopped, so shutdown isn't counted; waitpid then keeps this run
    // from overlapping the next.
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!painted) {
      state.SkipWithError("the page did not paint within 30 s");
      return;
    }
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_FirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BoundCallRoundTrip(benchmark::State& state) {
  auto binding = std::make_shared<webview::Binding>();
  binding->Register("Echo",
                    [](const base::Json& args) -> base::Result<base::Json> { return args[0]; });
  webview::AppOptions options;
  options.binding = binding;
  auto bridge = webview::Bridge::Start(std::move(options));
  if (!bridge) {
    state.SkipWithError(bridge.error().Text().c_str());
    return;
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*bridge)->Port()));
  // Without this, small writes could be held back waiting for acknowledgements, which would
  // distort the latency.
  ws.next_layer().set_option(tcp::no_delay(true));
  std::string origin = fmt::format("http://127.0.0.1:{}", (*bridge)->Port());
  // Must be set before the handshake, because the decorator edits the upgrade request.
  ws.set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake(fmt::format("127.0.0.1:{}", (*bridge)->Port()), "/ws?token=" + (*bridge)->Token());
  beast::flat_buffer buf;
  // Left unread, this event would be taken for the first call's reply, and every later sample
  // would be matched to the wrong call.
  ws.read(buf);  // the connection event
  buf.clear();
  std::vector<double> samples;
  std::int64_t id = 0;
  for (auto _ : state) {
    ++id;
    // Doubled braces are literal ones to fmt; the message is built before t0, so formatting stays
    // out of the sample.
    std::string msg = fmt::format(R"({{"id":{},"method":"Echo","args":["hello"]}})", id);
    auto t0 = Clock::now();
    ws.write(asio::buffer(msg));
    ws.read(buf);
    auto t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // Each read appends to the buffer, so it is emptied between replies.
    buf.clear();
    samples.push_back(t);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // With 2000 sorted samples, p50 is index 1000 and p99 is index 1980.
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  bridge->reset();
  base::StopProcessThreads();
}
BENCHMARK(BM_BoundCallRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
