// The agent server's relay: events per second from the agent session to 1 and 10 connected
// clients, and the latency the server adds between an agent event and a client's socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/remote_test_support.h"
#include "remote/server.h"

namespace {

using namespace lumect;
using Clock = std::chrono::steady_clock;

// Runs a relay server on its own thread over a scripted session, for both benchmarks below. They
// connect clients, emit deltas into the session and spin until the client callbacks have seen
// them, sharing atomics with those callbacks. Clients are declared after this object, so they are
// destroyed before the server stops.
struct Bench {
  std::shared_ptr<remote::testing::ScriptedSession> session =
      std::make_shared<remote::testing::ScriptedSession>();
  std::unique_ptr<remote::Server> server;
  base::CancelFunc cancel;
  std::future<base::Status> done;
  unsigned short port = 0;

  Bench() {
    server = std::move(*remote::NewServer(session, 0));
    std::promise<std::string> ready;
    auto addr = ready.get_future();
    // Set before the server starts, so the ready call finds it. It refers to a local promise,
    // which the wait on the address below keeps alive until then.
    server->SetOnReady([&](const remote::ReadyInfo& info) { ready.set_value(info.Addr); });
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    // A deferred launch would not start the server, and the wait for its address would never end.
    done =
        std::async(std::launch::async, [this, ctx = ctx] { return server->ListenAndServe(ctx); });
    std::string a = addr.get();
    // The port follows the last colon: "host:8080" gives 8080.
    port = static_cast<unsigned short>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  ~Bench() {
    // Cancel comes first, since the wait for the server's thread relies on it.
    cancel();
    (void)done.get();
  }
};

agent::Event Delta(const std::string& text) {
  return agent::MakeEvent(agent::EventMessageDelta, agent::MessageData{text, text, {}});
}

// Throughput: a burst of events, done when every client has received all of them.
void BM_RelayEvents(benchmark::State& state) {
  const int nClients = static_cast<int>(state.range(0));
  const int perBurst = 2000;
  Bench b;
  std::atomic<int64_t> received{0};
  std::vector<std::unique_ptr<remote::testing::WsClient>> clients;
  for (int i = 0; i < nClients; ++i) {
    clients.push_back(std::make_unique<remote::testing::WsClient>(
        b.port, b.server->Token(), true, [&](const std::string& text) {
          // Other messages, such as the hello reply, must not count towards the burst.
          if (text.find("\"event_type\":4") != std::string::npos) received.fetch_add(1);
        }));
    clients.back()->SendHello();
    // Waiting for the reply has each client connected before the first burst.
    clients.back()->NextOfType("hello");
  }
  const std::string text(200, 'x');  // a typical streamed delta
  int64_t total = 0;
  for (auto _ : state) {
    received = 0;
    for (int i = 0; i < perBurst; ++i) b.session->Emit(Delta(text));
    const int64_t want = int64_t{perBurst} * nClients;
    while (received.load() < want) std::this_thread::yield();
    // Counts emitted events, not deliveries: with 10 clients a burst adds 2000, though 20,000
    // arrive.
    total += perBurst;
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayEvents)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Latency: one event at a time, from the agent's send to the client's read.
void BM_RelayLatency(benchmark::State& state) {
  Bench b;
  std::mutex mu;
  Clock::time_point arrived;
  std::atomic<bool> got{false};
  remote::testing::WsClient client(b.port, b.server->Token(), true, [&](const std::string& text) {
    if (text.find("\"event_type\":4") == std::string::npos) return;
    std::lock_guard lock(mu);
    arrived = Clock::now();
    got = true;
  });
  client.SendHello();
  client.NextOfType("hello");
  std::vector<double> micros;
  for (auto _ : state) {
    // Cleared before the send, or the previous arrival would end the wait at once.
    got = false;
    auto sent = Clock::now();
    b.session->Emit(Delta("delta"));
    while (!got.load()) std::this_thread::yield();
    std::lock_guard lock(mu);
    micros.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 2000 samples this reads index 1980 of the sorted times.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_RelayLatency)->Iterations(2000)->UseRealTime();

}  // namespace
