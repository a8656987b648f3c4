// Delegating five sub-agents in the parent's folder with two MCP servers configured, against the
// scripted model server on 127.0.0.1: the parent's model asks for one `delegate` call per answer
// five times, every child answers at once, and the turn ends when all five children have ended.
// Goal: under 1 s from the prompt to the end of the turn, and no MCP server process started beyond
// the two the parent runs (counted through /proc while the turn runs).
//
// The agent is assembled and its servers connected before the clock starts; the run ledger lives
// in the working folder on disk, as in a real run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/agent_session.h"
#include "agent/events.h"
#include "agent/session/session.h"
#include "app/agent.h"
#include "base/file.h"
#include "base/process.h"
#include "config/paths.h"
#include "provider/openai/openai.h"
#include "runlog/runlog.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"

namespace {

using namespace lumect;
namespace chat = testsupport::chat;

// The pids of the processes whose command line holds the word.
std::set<int> ProcessesWith(const std::string& word) {
  std::set<int> out;
  // The error code covers a failure to open /proc: the loop then runs zero times and the set comes
  // back empty.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process folders are named by their pid, so a leading digit picks them out and keeps entries
    // such as "self" away from the stoi below.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may exit between the listing and this read; the empty text it then leaves does not
    // hold the word.
    std::string cmdline = base::ReadFile(e.path().string() + "/cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(word) != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

// A throw-away HOME (and XDG folders) for this process, so the real one is never touched.
struct TempHome {
  std::string root, home, work;
  TempHome() {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumect-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = std::filesystem::canonical(tmpl).string();
    home = root + "/home";
    work = root + "/work";
    std::filesystem::create_directories(work);
    // The variables below must be set before anything looks up a config path, and before the
    // benchmark starts its threads, since setenv may not run beside another thread's getenv.
    std::filesystem::create_directories(home + "/.config/lumect");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  }
  // The error-code form of remove_all reports a failure without throwing, which a destructor must
  // not do.
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_FiveDelegationsWithTwoMCPServers(benchmark::State& state) {
  const std::string script = std::string(LUMECT_SOURCE_DIR) + "/tests/npm/mcp_scripted_server.mjs";
  // Checked first, so a machine without node or the packages skips at once and does not wait out
  // the 30 s connection limit.
  if (!base::LookPath("node") ||
      !std::filesystem::exists(std::string(LUMECT_SOURCE_DIR) +
                               "/tests/npm/node_modules/@modelcontextprotocol/sdk")) {
    state.SkipWithError("node or the npm test packages missing (scripts/setup installs them)");
    return;
  }
  // Declared before the server and the agent, so the folders outlive both.
  TempHome home;
  provider::openai::Register();

  // Counts the parent's requests only; atomic because the request handler raises it and the loop
  // below resets it.
  std::atomic<int> delegated{0};
  testsupport::HttpServer server;
  server.On("POST", chat::kChatPath, [&](const testsupport::RecordedRequest& req) {
    // Children use the same endpoint as the parent and are told apart by this phrase in the
    // request body. They are answered before the counter is touched, so they cannot use up one of
    // the five delegations.
    if (req.body.find("You are a sub-agent") != std::string::npos) {
      return chat::TextAnswer({"child done"});
    }
    // Parent requests 0 to 4 each get one delegate call, with ids d0 to d4 and tasks "part 0" to
    // "part 4"; request 5 and later ones get the closing text.
    const int n = delegated++;
    if (n >= 5) return chat::TextAnswer({"all launched"});
    // The arguments are a JSON document inside a string, as the Chat Completions format has them,
    // hence the inner Marshal.
    base::Json call{{"index", 0},
                    {"id", "d" + std::to_string(n)},
                    {"type", "function"},
                    {"function",
                     {{"name", "delegate"},
                      {"arguments", base::Marshal(base::Json{{"task", "part " + std::to_string(n)},
                                                             {"type", "general"}})}}}};
    return chat::Sse({chat::Chunk(base::Json{{"tool_calls", base::Json::array({call})}}),
                      chat::Chunk(base::Json::object(), "tool_calls"), chat::Usage(10, 2)});
  });
  server.Start();

  // The pid sets this run's servers apart from those of another run on the same machine.
  const std::string tag = "bench-five-" + std::to_string(::getpid());
  // Nobody is there to answer an approval question, so the tool calls are approved by the config.
  std::string config = "tools:\n  dangerous_auto_approve_all: true\nmcp_servers:\n";
  for (const char* name : {"s1", "s2"}) {
    // The tag goes on each server's command line, where ProcessesWith looks for it. With pid 1234
    // the words are bench-five-1234s1 and bench-five-1234s2, so one search for the shared prefix
    // finds both.
    config += fmt::format("  {}:\n    command: node\n    args: [\"{}\", tools, {}{}]\n", name,
                          script, tag, name);
  }
  const std::string cfgPath = config::ConfigFilePath();
  std::filesystem::create_directories(std::filesystem::path(cfgPath).parent_path());
  if (!base::WriteFile(cfgPath, config)) {
    state.SkipWithError("cannot write the config file");
    return;
  }

  int64_t extraServers = 0;
  int64_t run = 0;
  for (auto _ : state) {
    // A new folder for each iteration, so its run ledger starts empty.
    const std::string folder = home.work + "/run" + std::to_string(run++);
    std::filesystem::create_directories(folder);
    app::Options o;
    o.Provider = {.Model = "m", .Type = "openai", .APIKey = "k", .BaseURL = server.Url()};
    o.WorkingDir = folder;
    o.WebTools = false;
    o.RunLedger = std::make_shared<runlog::Store>(folder + "/.runs");
    o.Delegate = true;
    auto a = app::Assemble(o);
    if (!a) {
      state.SkipWithError(a.error().Text().c_str());
      return;
    }
    auto registry = (*a)->Session().Registry();
    // A server counts as connected once its whoami tool is in the registry. The wait polls every 5
    // ms for up to 30 s and lies outside the measured time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(registry->Get("mcp_s1_whoami") && registry->Get("mcp_s2_whoami")) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!(registry->Get("mcp_s1_whoami") && registry->Get("mcp_s2_whoami"))) {
      state.SkipWithError("the MCP servers did not connect in 30 s");
      return;
    }
    // The baseline, taken once both servers are up and before the prompt: a tagged pid seen later
    // that is not in this set counts as an extra server.
    const std::set<int> running = ProcessesWith(tag);
    // Without the reset the second iteration would start at 5 or more and get the closing text at
    // once, with no delegation.
    delegated = 0;

    std::atomic<bool> sampling{true};
    // The union of all samples, so a server that a sample caught still counts after it has exited.
    std::set<int> seen;
    std::mutex seenMu;
    std::thread sampler([&] {
      while (sampling) {
        auto now = ProcessesWith(tag);
        std::lock_guard lock(seenMu);
        seen.insert(now.begin(), now.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    const auto began = std::chrono::steady_clock::now();
    (*a)->Front().Prompt(base::Context::Background(), "split the work");
    int ends = 0;
    bool turnDone = false;
    // One 60 s limit for the whole turn, not for each event; when it passes, Recv returns nothing
    // and the loop ends.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    // Waits for both conditions, so the last child's end and the end of the parent's turn may come
    // in either order.
    while (ends < 5 || !turnDone) {
      auto ev = (*a)->Front().Events().Recv(ctx);
      if (!ev) break;
      // Skipped before the type checks, so a turn ending inside a child is not taken for the end
      // of the parent's turn.
      if (ev->IsSubAgent()) continue;
      ends += ev->Type == agent::EventSubAgentEnd;
      turnDone = turnDone || ev->Type == agent::EventTurnDone;
    }
    cancel();
    // Taken before the sampler is stopped, since the join may wait for a scan of /proc and a 2 ms
    // sleep.
    const auto took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    sampling = false;
    sampler.join();
    // After the join nothing adds to the set any more. If only the parent's two servers were seen,
    // both are in the baseline and this adds 0.
    for (int pid : seen) extraServers += running.contains(pid) ? 0 : 1;
    // Checked only after the join, because leaving the scope with a joinable thread would
    // terminate the process.
    if (ends != 5 || !turnDone) {
      state.SkipWithError("the turn did not end with five sub-agents done");
      return;
    }
    (void)(*a)->Close();
  }
  std::filesystem::remove(cfgPath);
  // A total over all iterations, not an average, so a single extra process in one of them still
  // shows.
  state.counters["extra_mcp_servers"] = static_cast<double>(extraServers);
}
// Manual time makes the reported figure the one passed to SetIterationTime, leaving out assembly,
// connection and closing.
BENCHMARK(BM_FiveDelegationsWithTwoMCPServers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
