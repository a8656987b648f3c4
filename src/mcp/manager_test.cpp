/*
 * Runs the MCP manager and its client against real peer processes: the reference servers, a
 * scripted Node server whose first argument picks its behaviour, and the protocol's conformance
 * runner. A typical manager test reconciles to a map of configurations, checks the status and
 * revision, calls tools directly or through a registry filled by the bridge, and closes the
 * manager. Marker files in a temporary folder order the steps: a peer creates one when it reaches
 * a point, and the test polls for it before going on. Expected revisions are running totals, so a
 * step inserted into a test shifts every later number.
 */
#include "mcp/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/channel.h"
#include "base/file.h"
#include "base/process.h"
#include "mcp/bridge.h"
#include "tests/support/log_sink.h"
#include "tests/support/scoped_env.h"
#include "tests/support/thread_count.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;

// These strings are built during static initialisation, which runs top to bottom within one source
// file, so kNpm has to stay above the paths made from it.
const std::string kNpm = std::string(LUMECT_SOURCE_DIR) + "/tests/npm";
const std::string kEverything =
    kNpm + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kFilesystem =
    kNpm + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
const std::string kScripted = kNpm + "/mcp_scripted_server.mjs";

// Covers the two reference servers only. The conformance runner is a separate package, and its
// test asserts that file itself, so a missing runner fails there instead of skipping.
bool HaveNode() {
  return base::LookPath("node").has_value() && fs::exists(kEverything) && fs::exists(kFilesystem);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test body would run on. Use it directly in a test
// body, before anything is started.
#define REQUIRE_NODE()                                                    \
  if (!HaveNode())                                                        \
  GTEST_SKIP() << "node or the npm test packages missing (scripts/setup " \
                  "installs them)"

// Polls for what a peer process makes; the deadline only bounds a broken run.
template <typename Pred>
bool WaitUntil(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The predicate is tried before the clock is read, so a condition that already holds returns at
  // once without a sleep, and false comes back only after a failed try past the 30 seconds.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer of its own;
    // the finished name is then copied into path.
    std::string tmpl = (fs::temp_directory_path() / "mcp-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // Removes the folder with all it holds. Tests declare the TempDir before the manager, so at
  // scope exit the manager is destroyed first and the folder after it.
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// The script path has to come first, as node passes what follows it to the script:
// Scripted({"tools", "tagA"}) runs "node mcp_scripted_server.mjs tools tagA". Type stays empty,
// which means stdio.
ServerConfig Scripted(std::vector<std::string> args) {
  ServerConfig cfg;
  cfg.Command = "node";
  cfg.Args = {kScripted};
  cfg.Args.insert(cfg.Args.end(), args.begin(), args.end());
  return cfg;
}

// Copies the tools, so the map outlives the status list. An unknown server and one without tools
// both give an empty map.
std::map<std::string, ToolInfo> ToolsOf(const std::vector<ServerStatus>& st, const std::string& n) {
  std::map<std::string, ToolInfo> out;
  for (const auto& s : st) {
    if (s.Name != n) continue;
    for (const auto& t : s.Tools) out[t.Name] = t;
  }
  return out;
}

// The pointer points into st. When a temporary list is passed, it may be used only within the same
// full expression, as in a comparison with nullptr.
const ServerStatus* Find(const std::vector<ServerStatus>& st, const std::string& name) {
  for (const auto& s : st) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// Looks the tool up by its registry name, so "mcp_s_whoami" and not "whoami". A name that is not
// registered comes back as an error, which lets callers handle it like a failed run.
base::Result<tools::ResultPtr> RunTool(tools::Registry& reg, const std::string& name,
                                       tools::Args args = {}) {
  auto tool = reg.Get(name);
  if (!tool) return base::Fail(base::Errorf("no tool {}", name));
  tools::LocalEnvironment env;
  return tool->Run(base::Context::Background(), env, args);
}

// Runs a tool bridged just now. The reference server adds tools once the handshake is over and
// announces them, so a tool bridged before that refresh is stale: bridged again, as a
// publisher would after the change.
base::Result<tools::ResultPtr> RunFresh(const std::shared_ptr<Manager>& m, const std::string& name,
                                        tools::Args args = {}) {
  // Up to six runs, attempts 0 to 5. Each round fills a new registry, because a bridged tool stays
  // bound to the connection record and tool revision it was built with; running the old one again
  // would fail the same way. Any other error is returned at once, so real failures are not hidden
  // by the retry.
  for (int attempt = 0;; ++attempt) {
    auto reg = tools::NewRegistry({});
    BridgeTools(m, *reg);
    auto r = RunTool(*reg, name, args);
    if (r || attempt == 5 ||
        r.error().Text().find("changed before execution") == std::string::npos) {
      return r;
    }
  }
}

// ---- one real server over each transport ---------------------------------------------------

// A server of the reference package listening on a port of its own choosing on 127.0.0.1.
struct HttpServer {
  // A constructor cannot return a failure, so port stays 0 when the process does not start or its
  // port file never appears; the caller has to check for that.
  explicit HttpServer(const std::string& mode) {
    base::Command cmd;
    cmd.argv = {"node", "--require", kNpm + "/listen_loopback.cjs", kEverything, mode};
    // Port 0 asks the system for a free port, so tests running side by side do not collide. The
    // number in use comes back through the port file.
    cmd.Setenv("PORT", "0");
    cmd.Setenv("LUMECT_PORT_FILE", dir / "port");
    cmd.stdErr = base::Stdio::ToFile(dir / "stderr");
    cmd.newProcessGroup = true;
    auto p = base::Process::Start(std::move(cmd));
    if (!p) return;
    proc.emplace(std::move(*p));
    if (!WaitUntil([&] { return fs::exists(dir / "port"); })) return;
    std::ifstream(dir / "port") >> port;
  }
  // Members are destroyed in reverse order, so proc goes before dir, the folder its error output
  // is written to. Keep dir declared first.
  TempDir dir;
  std::optional<base::Process> proc;
  int port = 0;
};

// The parameter names the transport and, for "sse" and "http", is also used as the configuration's
// Type.
class TransportTest : public ::testing::TestWithParam<std::string> {};

// Takes one server through the same checks over each transport: first a bare client session, then
// the manager with bridged tools. The session is closed before the manager makes a connection of
// its own.
TEST_P(TransportTest, EverythingServer) {
  REQUIRE_NODE();
  ServerConfig cfg;
  std::optional<HttpServer> http;
  if (GetParam() == "stdio") {
    cfg.Command = "node";
    cfg.Args = {kEverything, "stdio"};
  } else {
    // The server's mode names differ from the configuration's types: "http" here starts
    // "streamableHttp" and is reached under /mcp, while "sse" keeps its name and is reached under
    // /sse.
    http.emplace(GetParam() == "sse" ? "sse" : "streamableHttp");
    ASSERT_GT(http->port, 0) << "the server did not start";
    cfg.Type = GetParam();
    cfg.URL =
        fmt::format("http://127.0.0.1:{}/{}", http->port, GetParam() == "sse" ? "sse" : "mcp");
  }

  // The client on its own: handshake and ping.
  {
    // The stdio case left Type empty, so it falls through both comparisons to the last branch.
    std::unique_ptr<Transport> t = cfg.Type == "sse" ? NewSseTransport(cfg.URL)
                                   : cfg.Type == "http"
                                       ? NewStreamableHttpTransport(cfg.URL)
                                       : NewStdioTransport({"e", cfg.Command, cfg.Args, {}});
    auto s = ClientSession::Connect(base::Context::Background(), std::move(t), {});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->ProtocolVersion(), kProtocolVersion);
    EXPECT_TRUE((*s)->ServerInfo().contains("name"));
    EXPECT_TRUE((*s)->Ping(base::Context::Background())) << "ping";
    EXPECT_TRUE((*s)->Close());
  }

  // The default logger is shared by the whole process, so it is swapped only around the connect
  // and the wait for the server's error output.
  auto saved = base::DefaultLogger();
  auto sink = std::make_shared<testsupport::MemoryLogSink>();
  base::SetDefaultLogger(base::Logger(sink));
  auto m = NewManager();
  auto st = m->Reconcile(base::Context::Background(), {{"e", cfg}});
  EXPECT_EQ(sink->Count("msg=\"MCP server connected\" name=e tools="), 1u) << sink->Text();
  if (GetParam() == "stdio") {
    // What the process writes to its standard error is logged, line by line.
    EXPECT_TRUE(WaitUntil([&] {
      return sink->Count("msg=\"MCP server stderr\" name=e line=") > 0;
    })) << sink->Text();
  }
  // Put back before the first ASSERT that follows. A failing ASSERT returns from the test, and the
  // later tests would then log into this sink; for the same reason the checks in between are
  // EXPECTs.
  base::SetDefaultLogger(saved);
  ASSERT_TRUE(st) << st.error().Text();
  auto status = m->Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].Connected);
  auto names = ToolsOf(status, "e");
  for (const char* want :
       {"echo", "get-tiny-image", "get-resource-links", "get-resource-reference"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }

  // Bridged names are "mcp_", the server's name, "_" and the tool's name: server e with tool echo
  // gives mcp_e_echo.
  auto echo = RunFresh(m, "mcp_e_echo", {{"message", "hi there"}});
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ((*echo)->String(), "Echo: hi there");

  auto image = RunFresh(m, "mcp_e_get-tiny-image");
  ASSERT_TRUE(image) << image.error().Text();
  // A result with an image arrives as a MultiResult. Its FilePath is a label built from the
  // server, the tool and the image's number, counted from 1.
  auto multi = std::dynamic_pointer_cast<const tools::MultiResult>(*image);
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->Images.size(), 1u);
  EXPECT_EQ(multi->Images[0].FilePath, "MCP e/get-tiny-image image 1");
  EXPECT_EQ(multi->Images[0].MediaType, "image/png");
  EXPECT_FALSE(multi->Images[0].Base64.empty());

  auto links = RunFresh(m, "mcp_e_get-resource-links", {{"count", 2.0}});
  ASSERT_TRUE(links) << links.error().Text();
  EXPECT_THAT((*links)->String(), HasSubstr("[resource: Blob Resource 1 ("));

  auto ref =
      RunFresh(m, "mcp_e_get-resource-reference", {{"resourceType", "Text"}, {"resourceId", 2.0}});
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_THAT((*ref)->String(),
              HasSubstr("[resource demo://resource/dynamic/text/2 (text/plain)]\n"));

  // An error reported by the tool itself has to surface as a failed result that names server and
  // tool, not as ordinary text.
  auto bad =
      RunFresh(m, "mcp_e_get-resource-reference", {{"resourceType", "Text"}, {"resourceId", 0.0}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(),
              HasSubstr("MCP tool e/get-resource-reference failed: Invalid resourceId: 0."));
  m->Close();
}

// The lambda uses the parameter as the test name's suffix, as in
// Transports/TransportTest.EverythingServer/stdio. GoogleTest allows only letters, digits and
// underscores there, so a new transport value has to keep to them.
INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::Values("stdio", "sse", "http"),
                         [](const auto& info) { return info.param; });

// ---- the manager's life cycle --------------------------------------------------------------

TEST(ManagerTest, ConfigurationErrors) {
  struct Case {
    ServerConfig cfg;
    std::string want;
  } cases[] = {
      {{.Type = "ftp", .URL = "ftp://h/"}, "MCP server x: unsupported transport type \"ftp\""},
      {{.Type = "http", .URL = "http://user:pw@127.0.0.1:1/mcp"},
       "MCP server x: a valid http(s) URL is required for http transport"},
      {{.Type = "sse", .URL = "file:///tmp/x"},
       "MCP server x: a valid http(s) URL is required for sse transport"},
      {{.Type = "sse", .URL = "no url"},
       "MCP server x: a valid http(s) URL is required for sse transport"},
      {{.Type = "stdio"}, "MCP server x: command is required for stdio transport"},
  };
  // A new manager per case keeps the records and the revision apart. The same text must come back
  // from Reconcile and stand in the status, and the revision stays 0 because a server that never
  // connected publishes no tools.
  for (const auto& c : cases) {
    auto m = NewManager();
    auto st = m->Reconcile(base::Context::Background(), {{"x", c.cfg}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    auto status = m->Status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_FALSE(status[0].Connected);
    EXPECT_EQ(status[0].Error, c.want);
    EXPECT_EQ(m->Revision(), 0u);
    m->Close();
  }
}

// Following the same cursor again would page without end. The error fails the whole connect, so
// the server is recorded as not connected instead of showing a partial tool list.
TEST(ManagerTest, AToolListCursorThatRepeatsEndsTheListing) {
  REQUIRE_NODE();
  auto m = NewManager();
  auto st = m->Reconcile(base::Context::Background(), {{"loop", Scripted({"cursorloop"})}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("tools/list: the server repeated the cursor \"again\""));
  EXPECT_FALSE(m->Status()[0].Connected);
  m->Close();
}

TEST(ManagerTest, ReconcileReplacesRemovesAndKeepsRunningCalls) {
  REQUIRE_NODE();
  TempDir dir;
  const ServerConfig bogus{.Command = dir / "no-such-program"};
  std::map<std::string, ServerConfig> desired = {
      {"s", Scripted({"tools", "tagA"})}, {"t", Scripted({"tools", "tagT"})}, {"bad", bogus}};
  auto m = NewManager(desired);
  m->Start(base::Context::Background());
  auto status = m->Status();
  ASSERT_EQ(status.size(), 3u);
  EXPECT_FALSE(status[0].Connected);  // "bad" sorts first
  EXPECT_THAT(status[0].Error, HasSubstr("connecting to MCP server bad: "));
  ASSERT_TRUE(status[1].Connected) << status[1].Error;
  ASSERT_TRUE(status[2].Connected) << status[2].Error;
  // Four tools over two pages.
  EXPECT_EQ(ToolsOf(status, "s").size(), 4u);
  // One step each for s and t; the failed "bad" adds none.
  EXPECT_EQ(m->Revision(), 2u);

  // The live servers are left alone; the failed one is tried again.
  auto again = m->Reconcile(base::Context::Background(), desired);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("connecting to MCP server bad: "));
  EXPECT_EQ(m->Revision(), 2u);
  // A configured server that failed and a name that was never configured give different errors.
  EXPECT_EQ(m->CallTool(base::Context::Background(), "bad", "x", Json::object()).error().Text(),
            "MCP server bad is not connected");
  EXPECT_EQ(m->CallTool(base::Context::Background(), "zz", "x", Json::object()).error().Text(),
            "unknown MCP server: zz");

  // Clashing names move aside.
  auto reg = tools::NewRegistry({});
  // These two entries only occupy names and are never run, hence the null connection and revision
  // 0. They take mcp_s_whoami and the next choice, mcp_s_mcp_s_whoami, so the bridged tool ends up
  // as mcp_s_mcp_s_whoami_2.
  reg->Add(std::make_shared<MCPTool>("s", "whoami", "", Json::object(), m, nullptr, 0));
  reg->Add(
      std::make_shared<MCPTool>("s", "x", "", Json::object(), m, nullptr, 0, "mcp_s_mcp_s_whoami"));
  // Four tools each from s and t; "bad" has none to bridge.
  EXPECT_EQ(BridgeTools(m, *reg), 8);
  auto whoami = reg->Get("mcp_s_mcp_s_whoami_2");
  ASSERT_TRUE(whoami);
  // The identity holds an address, the tool revision and server/tool, so it differs once the
  // server's connection or tool list is replaced.
  EXPECT_THAT(dynamic_cast<const MCPTool&>(*whoami).ApprovalIdentity(),
              ::testing::MatchesRegex("0x[0-9a-f]+:1:s/whoami"));
  auto first = RunTool(*reg, "mcp_s_mcp_s_whoami_2");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT((*first)->String(), ::testing::StartsWith("tagA "));

  // Calls that run while their server is reconnected or removed finish on the old connection.
  std::optional<base::Result<tools::ResultPtr>> blocked[2];
  std::thread callers[2];
  const std::string servers[2] = {"s", "t"};
  for (int i = 0; i < 2; ++i) {
    std::string entered = dir / ("entered-" + servers[i]);
    // i and entered are captured by value because both change or end with the loop pass while the
    // thread still runs. Waiting for the marker file makes sure the call is inside the server
    // before the configuration changes.
    callers[i] = std::thread([&, i, entered] {
      blocked[i] = RunTool(*reg, "mcp_" + servers[i] + "_block",
                           {{"entered", entered}, {"release", dir / "release"}});
    });
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(entered); }));
  }
  desired["s"] = Scripted({"tools", "tagB"});
  desired.erase("bad");
  desired.erase("t");
  // Both blocked calls are still waiting for the release file, which is written only further down.
  // Reconcile therefore has to return without waiting for them, or the test would hang here.
  ASSERT_TRUE(m->Reconcile(base::Context::Background(), desired));
  // From 2 to 5: s replaced, t removed, and "bad" removed. Dropping a failure record counts
  // although creating it did not.
  EXPECT_EQ(m->Revision(), 5u);  // the new connection and two removals
  ASSERT_EQ(m->Status().size(), 1u);
  // The registry still holds the tool bound to the tagA connection, so the call is refused and
  // does not reach the tagB server under the same name.
  auto stale = RunTool(*reg, "mcp_s_mcp_s_whoami_2");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "MCP tool s/whoami: MCP tool s/whoami changed before execution");
  ASSERT_TRUE(base::WriteFile(dir / "release", ""));
  for (int i = 0; i < 2; ++i) {
    callers[i].join();
    ASSERT_TRUE(*blocked[i]) << blocked[i]->error().Text();
    std::string old = (**blocked[i])->String();
    ASSERT_THAT(old, ::testing::StartsWith(i == 0 ? "tagA " : "tagT "));
    // Its last call over, the old server is closed.
    pid_t oldPid = std::stoi(old.substr(5));
    // The text is the tag, a space and the process id, so the id starts at index 5. Signal 0 sends
    // nothing and only tests whether the process exists; one that ended but was not yet reaped
    // still counts as existing, so this also waits for the reaping.
    EXPECT_TRUE(WaitUntil([&] { return ::kill(oldPid, 0) != 0; })) << old;
  }

  auto fresh = tools::NewRegistry({});
  BridgeTools(m, *fresh);
  auto now = RunTool(*fresh, "mcp_s_whoami");
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_THAT((*now)->String(), ::testing::StartsWith("tagB "));

  // A changed configuration that fails keeps the working connection.
  auto broken = desired;
  broken["s"] = bogus;
  EXPECT_FALSE(m->Reconcile(base::Context::Background(), broken));
  ASSERT_EQ(m->Status().size(), 1u);
  EXPECT_TRUE(m->Status()[0].Connected);
  // Still 5: the failed replacement published nothing, and the tagB connection stays in place.
  EXPECT_EQ(m->Revision(), 5u);

  // A second server comes and goes.
  desired["files"] = {.Command = "node", .Args = {kFilesystem, dir.path}};
  ASSERT_TRUE(m->Reconcile(base::Context::Background(), desired));
  EXPECT_EQ(m->Revision(), 6u);
  auto listed =
      m->CallTool(base::Context::Background(), "files", "list_allowed_directories", Json::object());
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_FALSE(listed->Content.empty());
  // The temporary folder may lie behind a symbolic link, so the comparison uses the resolved path.
  EXPECT_THAT(listed->Content[0].value("text", ""), HasSubstr(fs::canonical(dir.path).string()));
  desired.erase("files");
  ASSERT_TRUE(m->Reconcile(base::Context::Background(), desired));
  EXPECT_EQ(m->Revision(), 7u);
  EXPECT_EQ(Find(m->Status(), "files"), nullptr);
  m->Close();
  EXPECT_TRUE(m->Status().empty());
}

TEST(ManagerTest, ListChangesCancellationAndAServerThatExits) {
  REQUIRE_NODE();
  TempDir dir;
  auto m = NewManager();
  // The handler must not block the thread that calls it, so it uses TrySend; with room for 8
  // entries, the one this test waits for is not dropped.
  base::Channel<int> changed(8);
  m->SetToolsChangedHandler([&] { (void)changed.TrySend(1); });
  ASSERT_TRUE(m->Reconcile(base::Context::Background(), {{"s", Scripted({"tools", "t"})}}));
  auto reg = tools::NewRegistry({});
  BridgeTools(m, *reg);
  EXPECT_EQ(m->Revision(), 1u);

  auto grown = RunTool(*reg, "mcp_s_grow");
  ASSERT_TRUE(grown) << grown.error().Text();
  // The revision and the tool list are read right after this signal, so the manager has to update
  // both before it calls the handler.
  ASSERT_TRUE(changed.Recv(base::Context::Background()));
  EXPECT_EQ(m->Revision(), 2u);
  EXPECT_EQ(m->ServerTools()["s"].size(), 5u);
  // whoami itself did not change, but the check compares the revision of the server's whole list,
  // so one added tool makes every tool bridged earlier stale.
  auto stale = RunTool(*reg, "mcp_s_whoami");
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().Text(), HasSubstr("changed before execution"));

  // An abandoned call is cancelled at the server.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Written by the caller thread and read only after the join, so it needs no lock.
  std::optional<base::Result<CallToolResult>> result;
  std::thread caller([&, ctx = ctx] {
    result = m->CallTool(ctx, "s", "block",
                         Json{{"entered", dir / "entered"},
                              {"release", dir / "release"},
                              {"cancelled", dir / "cancelled"}});
  });
  // Cancelling before the call reached the server could end it on this side alone, and the server
  // would have nothing to mark as cancelled.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "entered"); }));
  cancel();
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().Text(), HasSubstr("context canceled"));
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir / "cancelled"); }));

  // A server that ends on its own shows as not connected and is started again.
  ASSERT_TRUE(m->CallTool(base::Context::Background(), "s", "exit", Json::object()));
  // The exit call is answered before the connection ends, so the change of status has to be waited
  // for.
  ASSERT_TRUE(WaitUntil([&] { return !m->Status()[0].Connected; }));
  EXPECT_EQ(m->Status()[0].Error, "MCP server s: connection closed");
  ASSERT_TRUE(m->Reconcile(base::Context::Background(), {{"s", Scripted({"tools", "t"})}}));
  EXPECT_TRUE(m->Status()[0].Connected);
  // One step more than the 2 above. The configuration is the same as before; the server is started
  // again because its connection had ended.
  EXPECT_EQ(m->Revision(), 3u);
  m->Close();
}

// A server that announces a changed tool list thousands of times holds one refresh task, not a
// thread per announcement; the last announcement is still followed by a refresh.
TEST(ManagerTest, AnnouncementsCoalesceIntoOneRefresh) {
  REQUIRE_NODE();
  auto m = NewManager();
  std::atomic<int> handled{0};
  m->SetToolsChangedHandler([&] { ++handled; });
  ASSERT_TRUE(m->Reconcile(base::Context::Background(), {{"s", Scripted({"tools", "t"})}}));
  // Taken after the connect, so the threads that serve the connection belong to the baseline.
  const size_t before = testsupport::ThreadCount();
  std::atomic<bool> done{false};
  std::atomic<size_t> peakThreads{0};
  std::atomic<int> peakTasks{0};
  std::thread sampler([&] {
    while (!done) {
      // The sampler is the only writer of both peaks, so a plain load, max and store loses no
      // update.
      peakThreads = std::max(peakThreads.load(), testsupport::ThreadCount());
      peakTasks = std::max(peakTasks.load(), m->refreshTasks());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto flooded = m->CallTool(base::Context::Background(), "s", "flood", Json{{"count", 3000}});
  ASSERT_TRUE(flooded) << flooded.error().Text();
  // Zero tasks alone would also hold before the first announcement is handled, so at least one
  // handler call is required as well.
  EXPECT_TRUE(WaitUntil([&] { return m->refreshTasks() == 0 && handled > 0; }));
  done = true;
  sampler.join();
  EXPECT_LE(peakTasks.load(), 1);
  // The margin of 10 leaves room for the sampler and the refresh task; a thread per announcement
  // would go far beyond it.
  EXPECT_LT(peakThreads.load(), before + 10);
  EXPECT_LT(handled.load(), 3000);
  m->Close();
}

// A call past its server's limit is cancelled at the server and reported as such; a call
// within it is unaffected.
TEST(ManagerTest, ACallPastItsLimitIsCancelled) {
  REQUIRE_NODE();
  TempDir dir;
  auto m = NewManager();
  ServerConfig cfg = Scripted({"tools", "t"});
  cfg.CallTimeout = std::chrono::seconds(1);
  ASSERT_TRUE(m->Reconcile(base::Context::Background(), {{"s", cfg}}));
  // The release file is never written, so only the one-second limit can end this call.
  auto r = m->CallTool(base::Context::Background(), "s", "block",
                       Json{{"entered", dir / "entered"},
                            {"release", dir / "release"},
                            {"cancelled", dir / "cancelled"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "MCP tool s/block did not answer within 1s; the call was cancelled");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir / "cancelled"); }));
  auto quick = m->CallTool(base::Context::Background(), "s", "whoami", Json::object());
  ASSERT_TRUE(quick) << quick.error().Text();
  m->Close();
}

// A server does not inherit lumect's own key; it gets one only when its configuration names it.
TEST(ManagerTest, ServersStartWithoutTheSecrets) {
  REQUIRE_NODE();
  // Set in the test's own process before Reconcile, since a server receives its environment when
  // it is started.
  testsupport::ScopedEnv key("LUMECT_API_KEY", "sk-inherited-secret");
  testsupport::ScopedEnv plain("LUMECT_TEST_PLAIN", "kept");
  auto m = NewManager();
  ServerConfig named = Scripted({"tools", "n"});
  named.Env = {{"LUMECT_API_KEY", "sk-given"}};
  ASSERT_TRUE(
      m->Reconcile(base::Context::Background(), {{"s", Scripted({"tools", "t"})}, {"n", named}}));
  auto names = [&](const std::string& server) {
    auto r = m->CallTool(base::Context::Background(), server, "env", Json::object());
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // lambda that returns a string.
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->Content.at(0).value("text", "") : std::string();
  };
  std::string bare = names("s");
  // The plain variable has to be there, as it shows that the listing works and that the
  // environment is passed on; without it the missing key would prove nothing.
  EXPECT_THAT(bare, HasSubstr("LUMECT_TEST_PLAIN"));
  EXPECT_THAT(bare, ::testing::Not(HasSubstr("LUMECT_API_KEY")));
  EXPECT_THAT(names("n"), HasSubstr("LUMECT_API_KEY"));
  m->Close();
}

TEST(ManagerTest, CloseDuringHungInitialize) {
  REQUIRE_NODE();
  TempDir dir;
  auto m = NewManager();
  std::optional<base::Status> reconciled;
  std::thread reconciler([&] {
    reconciled =
        m->Reconcile(base::Context::Background(), {{"h", Scripted({"hang", dir / "entered"})}});
  });
  // The marker shows that the server process is up and the connect is under way, so Close meets a
  // running Reconcile and not one that has yet to begin.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "entered"); }));
  auto start = std::chrono::steady_clock::now();
  m->Close();
  reconciler.join();
  // The shutdown ends the connect itself; nothing waits for a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(*reconciled);
  EXPECT_THAT(reconciled->error().Text(), HasSubstr("connecting to MCP server h: "));
  // The caller's context is the background one and cannot be cancelled, so this text can only come
  // from the manager's own shutdown.
  EXPECT_THAT(reconciled->error().Text(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace lumect::mcp

namespace lumect::mcp {
namespace {

// The protocol's own conformance runner drives our client through its client scenarios.
TEST(ConformanceTest, ClientScenarios) {
  REQUIRE_NODE();
  const std::string runner = kNpm + "/node_modules/@modelcontextprotocol/conformance/dist/index.js";
  ASSERT_TRUE(fs::exists(runner));
  for (const char* scenario : {"initialize", "tools_call"}) {
    TempDir dir;  // the runner writes its results into its working folder
    base::Command cmd;
    cmd.argv = {"node",       runner,  "client", "--command", LUMECT_MCP_CONFORMANCE_CLIENT,
                "--scenario", scenario};
    cmd.dir = dir.path;
    // Bounds a runner that hangs. cancel is called once the output is in, before the ASSERT that
    // could leave the test.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
    auto out = base::CombinedOutput(ctx, std::move(cmd));
    cancel();
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->Check()) << scenario << ":\n" << out->stdOut;
    EXPECT_THAT(out->stdOut, HasSubstr("0 failed")) << scenario;
  }
}

}  // namespace
}  // namespace lumect::mcp
