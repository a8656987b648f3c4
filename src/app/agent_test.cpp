/*
 * Builds agents through Assemble and NewAgentSession and checks what can be seen from outside:
 * events, saved sessions, processes and files. A scripted provider or a local HTTP server stands
 * in for the model service, while the shell, the session store and the MCP servers are real. The
 * usual path is to register a provider, fill Options, call Assemble, prompt through Front, drain
 * the events up to the turn's end and call Close. Saved files and ended processes are looked at
 * after Close, because it waits for the last writes and the shutdown. Provider registrations, the
 * configuration file and the session store are shared by the whole process, so tests use temporary
 * folders and remove the configuration they write.
 */
#include "app/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/agent_session.h"
#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "agent/subagents/subagents.h"
#include "base/file.h"
#include "base/process.h"
#include "config/paths.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "provider/scripted_provider.h"
#include "session/session.h"
#include "tests/support/chat_script.h"
#include "tests/support/http_server.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/web_fetch.h"

namespace lumect::app {
namespace {

using agent::testing::TempDir;

// Each provider answers once with its model's name.
void RegisterAnsweringProvider() {
  provider::Register(
      "app-test",
      [](const provider::Config& cfg) -> base::Result<std::shared_ptr<provider::Provider>> {
        // The factory makes a new scripted provider for every agent, so two agents in one test do
        // not take answers from each other's queue. With one answer queued, an agent made this way
        // can be prompted once.
        auto p = std::make_shared<provider::ScriptedProvider>();
        p->Enqueue(provider::ScriptedProvider::TextAnswer({"answer from ", cfg.ModelID}));
        return std::shared_ptr<provider::Provider>(p);
      });
}

// Takes events off the session's stream until the turn is done and joins the text deltas, so a
// later reader no longer finds them. On a timeout or a closed stream it records a failure and
// returns what has arrived. It uses ADD_FAILURE because a fatal assertion cannot be used in a
// function that returns a value.
std::string ReadAnswer(agent::AgentSession& s) {
  std::string text;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  for (;;) {
    auto ev = s.Events().Recv(ctx);
    if (!ev) {
      ADD_FAILURE() << "no turn-done event: " << ev.error().Text();
      break;
    }
    if (ev->Type == agent::EventTurnDone) break;
    if (const auto* m = ev->As<agent::MessageData>(); m && ev->Type == agent::EventMessageDelta) {
      text += m->Delta;
    }
  }
  cancel();
  return text;
}

// The notice callback keeps the bare pointer, so the vector must outlive the agent: a failed save
// can still be reported while the agent closes. Callers therefore declare the vector before the
// agent.
Options OptionsFor(const std::string& dir, const std::string& model,
                   std::vector<std::string>* notices = nullptr) {
  Options o;
  o.Provider.Type = "app-test";
  o.Provider.Model = model;
  o.WorkingDir = dir;
  o.WebTools = false;
  // A ledger inside the test's own folder keeps its runs apart from those in the state folder, and
  // the caller can read it back through the options after the run.
  o.RunLedger = std::make_shared<runlog::Store>(dir + "/.runs");
  if (notices) o.Notice = [notices](const std::string& line) { notices->push_back(line); };
  return o;
}

TEST(AssembleTest, TwoAgentsForTwoFoldersInOneProcess) {
  RegisterAnsweringProvider();
  TempDir one, two;
  std::string dirOne = std::filesystem::canonical(one.path()).string();
  std::string dirTwo = std::filesystem::canonical(two.path()).string();
  auto a = Assemble(OptionsFor(dirOne, "model-one"));
  auto b = Assemble(OptionsFor(dirTwo, "model-two"));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_NE((*a)->SessionID(), (*b)->SessionID());
  EXPECT_EQ((*a)->Session().Environment()->WorkingDir(), dirOne);
  EXPECT_EQ((*b)->Session().Environment()->WorkingDir(), dirTwo);

  (*a)->Front().Prompt(base::Context::Background(), "hello one");
  (*b)->Front().Prompt(base::Context::Background(), "hello two");
  EXPECT_EQ(ReadAnswer((*a)->Front()), "answer from model-one");
  EXPECT_EQ(ReadAnswer((*b)->Front()), "answer from model-two");

  std::string idOne = (*a)->SessionID(), idTwo = (*b)->SessionID();
  // Closing comes before the checks for two reasons: the pending history is then on disk, and the
  // session's lock is free. The agent object itself lives to the end of the test, so without this
  // call the resume of the same session below would meet a lock still held.
  EXPECT_TRUE((*a)->Close().has_value());
  EXPECT_TRUE((*b)->Close().has_value());

  // Each conversation was saved under its own folder.
  auto store = session::Store::Default();
  for (const auto& [id, dir, answer] : {std::tuple{idOne, dirOne, "answer from model-one"},
                                        std::tuple{idTwo, dirTwo, "answer from model-two"}}) {
    auto saved = store.Load(id);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(saved->Directory, dir);
    ASSERT_FALSE(saved->Messages.empty());
    EXPECT_EQ(saved->Messages.back().Content, answer);
  }

  // A resumed agent continues the stored conversation and says so.
  std::vector<std::string> notices;
  Options again = OptionsFor(dirOne, "model-one", &notices);
  // Eight characters instead of the whole id make the lookup go by prefix; comparing the resumed
  // agent's id with the full one shows that the right session was found. Its history is there
  // without a prompt because Assemble loads the stored messages into the session.
  again.Resume = idOne.substr(0, 8);
  auto c = Assemble(again);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->SessionID(), idOne);
  EXPECT_EQ(notices, std::vector<std::string>{"Resuming session " + idOne});
  EXPECT_EQ((*c)->Front().Messages().back().Content, "answer from model-one");
}

// The shell started with the agent is the one its first shell command runs in, and it ends
// with the agent.
TEST(AssembleTest, ShellStartedAheadServesTheFirstCommand) {
  RegisterAnsweringProvider();
  TempDir dir;
  // The folder is compared as text with what pwd prints, so symbolic links are resolved first.
  std::string folder = std::filesystem::canonical(dir.path()).string();
  auto a = Assemble(OptionsFor(folder, "m"));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto shell = (*a)->Session().Registry()->Get("shell");
  ASSERT_TRUE(shell);
  auto env = (*a)->Session().Environment();
  // In the command, $$ is the process id of the shell itself. It is written to a relative path, so
  // finding the file in the folder also shows that the shell started there.
  auto r =
      shell->Run(base::Context::Background(), *env, tools::Args{{"command", "echo $$ > pid; pwd"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->String(), "[cmd_id: 1]\n[session_id: shell-1]\n" + folder + "\n");
  pid_t pid = std::stoi(base::ReadFile(folder + "/pid").value_or("0"));
  // Signal 0 delivers nothing and only tells whether the process exists. An ended process that
  // nobody has waited for still counts as existing, so the opposite check after Close needs the
  // shell to be reaped as well as stopped.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE((*a)->Close().has_value());
  // Reaped by the close: the process id names no process of ours any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

// With delegate published, the model's delegate call starts an explore child on the same
// service; the child's shell stays read-only. Without it (the headless run) there is no delegate.
TEST(AssembleTest, PublishedDelegateRunsAReadOnlyExploreChild) {
  namespace chat = testsupport::chat;
  provider::openai::Register();
  std::atomic<int> parentCalls{0}, childCalls{0};
  testsupport::HttpServer server;
  // Parent and child send their requests to the same path and are told apart by a phrase in the
  // child's system prompt. The counters are atomic because the child's requests may arrive while
  // the parent's are being served. Each side gets a tool call first and plain text afterwards: the
  // parent delegates and then says "launched", the child tries a shell command and then says
  // "explored".
  server.On("POST", chat::kChatPath, [&](const testsupport::RecordedRequest& req) {
    if (req.body.find("You are an EXPLORE sub-agent") != std::string::npos) {
      if (childCalls++ == 0) {
        return chat::ToolAnswer({{"shell", {{"command", "touch made-by-child"}}}});
      }
      return chat::TextAnswer({"explored"});
    }
    if (parentCalls++ == 0) {
      return chat::ToolAnswer({{"delegate", {{"task", "look around"}, {"type", "explore"}}}});
    }
    return chat::TextAnswer({"launched"});
  });
  server.Start();
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  Options o;
  // Designated initialisers must follow the order in which the fields are declared, here Model,
  // Type, APIKey, BaseURL.
  o.Provider = {.Model = "m", .Type = "openai", .APIKey = "k", .BaseURL = server.Url()};
  o.WorkingDir = folder;
  o.WebTools = false;
  o.RunLedger = std::make_shared<runlog::Store>(folder + "/.runs");
  o.Delegate = true;
  auto a = Assemble(o);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE((*a)->Session().Registry()->Get("delegate"));
  for (const char* team : {"team_create", "team_status", "team_result"}) {
    EXPECT_TRUE((*a)->Session().Registry()->Get(team)) << team << " comes with delegation";
  }

  (*a)->Front().Prompt(base::Context::Background(), "explore please");
  bool ended = false, turnDone = false;
  std::vector<agent::Event> events;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  // The child's end and the parent's turn end may come in either order, so the loop waits for
  // both.
  while (!(ended && turnDone)) {
    auto ev = (*a)->Front().Events().Recv(ctx);
    ASSERT_TRUE(ev.has_value()) << ev.error().Text();
    // A child has turns of its own, and counting its turn-done event would end the wait too early.
    // The type is read before the event is moved into the list below.
    if (!ev->IsSubAgent()) {
      ended = ended || ev->Type == agent::EventSubAgentEnd;
      turnDone = turnDone || ev->Type == agent::EventTurnDone;
    }
    events.push_back(std::move(*ev));
  }
  cancel();
  std::string delegateType, shellResult, summary;
  for (const auto& e : events) {
    if (e.Type == agent::EventSubAgentStart)
      delegateType = e.As<agent::SubAgentData>()->DelegateType;
    if (e.Type == agent::EventSubAgentEnd) summary = e.As<agent::SubAgentData>()->Summary;
    // The child session carries the id of the tool call that launched it, so this picks the result
    // of the child's shell command and not that of a tool the parent ran.
    if (e.Type == agent::EventToolResult && e.Source.SessionID == "call_0") {
      shellResult = e.As<agent::ToolCallData>()->Result;
    }
  }
  EXPECT_EQ(delegateType, "explore");
  EXPECT_THAT(shellResult, ::testing::StartsWith("Command blocked (read-only): "));
  EXPECT_EQ(summary, "explored");
  EXPECT_FALSE(std::filesystem::exists(folder + "/made-by-child"));
  auto child = (*a)->Session().Children().at("call_0")->Session;
  EXPECT_TRUE(child->ExploreMode());
  EXPECT_EQ(child->PermMode(), agent::PermissionMode::ReadOnly);
  // The children's control tools come with delegation.
  auto listed = (*a)->Session().Extensions()->DispatchAgentTool(
      (*a)->Session(), base::Context::Background(),
      agent::ToolCall{.ID = "l1", .Name = "list_subagents"});
  // Two checks in one: the outer value says whether the extensions took the call at all, the inner
  // one whether the tool succeeded.
  ASSERT_TRUE(listed && *listed);
  EXPECT_THAT((**listed)->String(),
              ::testing::StartsWith("Sub-agents:\n  - call_0: look around [done]\n"));
  EXPECT_TRUE((*a)->Close().has_value());

  RegisterAnsweringProvider();
  auto headless = Assemble(OptionsFor(folder, "m"));
  ASSERT_TRUE(headless.has_value()) << headless.error().Text();
  EXPECT_FALSE((*headless)->Session().Registry()->Get("delegate"));
}

// The configured MCP servers connect in the background; their tools join the registry as a
// dynamic set, and the servers end with the agent.
TEST(AssembleTest, ConfiguredMCPServerToolsArePublished) {
  const std::string script = std::string(LUMECT_SOURCE_DIR) + "/tests/npm/mcp_scripted_server.mjs";
  if (!base::LookPath("node") ||
      !std::filesystem::exists(std::string(LUMECT_SOURCE_DIR) +
                               "/tests/npm/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  RegisterAnsweringProvider();
  TempDir dir;
  std::string cfgPath = config::ConfigFilePath();
  std::filesystem::create_directories(std::filesystem::path(cfgPath).parent_path());
  ASSERT_TRUE(base::WriteFile(cfgPath, "mcp_servers:\n  s:\n    command: node\n    args: [\"" +
                                           script + "\", tools, tagA]\n"));
  auto a = Assemble(OptionsFor(std::filesystem::canonical(dir.path()).string(), "m"));
  // Assemble has loaded the configuration by now. The file is removed before the assertion, since
  // a failed assertion returns at once and would leave the server configured for later tests.
  std::filesystem::remove(cfgPath);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto registry = (*a)->Session().Registry();
  // Assemble does not wait for the servers, so the registry is polled every 10 ms for up to 30
  // seconds. If the tool never appears, the loop just ends and the assertion after it reports the
  // failure.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!registry->Get("mcp_s_whoami") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto tool = registry->Get("mcp_s_whoami");
  ASSERT_TRUE(tool);
  EXPECT_TRUE(registry->IsDynamic("mcp_s_whoami"));
  auto env = (*a)->Session().Environment();
  auto r = tool->Run(base::Context::Background(), *env, {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The tool answers with its tag, a space and its process id, so "tagA 4242" gives 4242 from the
  // fifth character on. The prefix check is fatal because the number conversion would throw on
  // other text.
  ASSERT_EQ((*r)->String().rfind("tagA ", 0), 0u) << (*r)->String();
  pid_t pid = std::stoi((*r)->String().substr(5));
  EXPECT_TRUE((*a)->Close().has_value());
  EXPECT_NE(::kill(pid, 0), 0);
}

// Every mode's session comes from NewAgentSession with the same layers: the live environment
// always (tool_search answers), delegation with its tools when asked (the delegate tool knows
// whether the web tools are there).
TEST(NewAgentSessionTest, EveryModeGetsTheLiveEnvironment) {
  TempDir dir;
  for (bool delegate : {false, true}) {
    for (bool web : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "delegate " << delegate << ", web " << web);
      // The variable does not hide the namespace of the same name in base::Context below, because
      // a name before :: is looked up among namespaces and types only. One web tool is enough
      // here: NewAgentSession takes either web_search or web_fetch as a sign of web access.
      std::vector<tools::ToolPtr> base;
      if (web) base.push_back(tools::NewWebFetchTool());
      auto registry = tools::NewRegistry(base);
      auto env = std::make_shared<tools::LocalEnvironment>();
      env->Dir = dir.path();
      auto s = NewAgentSession({.Provider = std::make_shared<provider::ScriptedProvider>(),
                                .Registry = registry,
                                .Env = env,
                                .SystemPrompt = "system",
                                .Delegate = delegate});
      // The call must be answered in all four combinations, which shows the live environment is
      // present. The query asks for the delegate tool by name, so one tool is found exactly when
      // delegation was asked for.
      auto found = s->Extensions()->DispatchAgentTool(
          *s, base::Context::Background(),
          agent::ToolCall{
              .ID = "t", .Name = "tool_search", .Args = {{"query", "select:delegate"}}});
      ASSERT_TRUE(found && *found);
      EXPECT_EQ((**found)->String().starts_with("Found 1 tool(s):"), delegate)
          << (**found)->String();
      for (const char* name : {"delegate", "team_create", "team_status", "team_result"}) {
        EXPECT_EQ(registry->Get(name) != nullptr, delegate) << name;
      }
      if (delegate) {
        EXPECT_EQ(registry->Get("delegate")->Description().find("shell and web access") !=
                      std::string::npos,
                  web);
      }
    }
  }
}

// The pids of the processes whose command line holds the word.
std::set<int> ProcessesWith(const std::string& word) {
  // Walks the numeric entries of /proc. A process that ends between the listing and the read
  // yields an empty command line, which matches no non-empty word. The kernel separates arguments
  // with NUL bytes; turned into spaces, they let the word span two arguments.
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = base::ReadFile(e.path().string() + "/cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(word) != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

// Sub-agents in their parent's folder use the parent's MCP servers: delegating five of them with
// two servers configured starts no further server process.
TEST(AssembleTest, SubAgentsInTheParentsFolderStartNoMCPServer) {
  namespace chat = testsupport::chat;
  const std::string script = std::string(LUMECT_SOURCE_DIR) + "/tests/npm/mcp_scripted_server.mjs";
  if (!base::LookPath("node") ||
      !std::filesystem::exists(std::string(LUMECT_SOURCE_DIR) +
                               "/tests/npm/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  provider::openai::Register();
  std::atomic<int> delegated{0};
  testsupport::HttpServer server;
  server.On("POST", chat::kChatPath, [&](const testsupport::RecordedRequest& req) {
    if (req.body.find("You are a sub-agent") != std::string::npos) {
      return chat::TextAnswer({"child done"});
    }
    // The parent's first five requests, numbered 0 to 4, each get one delegate call with its own
    // id, d0 to d4. The sixth and any later request get plain text, which lets the turn end.
    const int n = delegated++;
    if (n >= 5) return chat::TextAnswer({"all launched"});
    // The chat format carries a call's arguments as a string of JSON, not as a nested object,
    // hence the separate Marshal.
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
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const std::string cfgPath = config::ConfigFilePath();
  std::filesystem::create_directories(std::filesystem::path(cfgPath).parent_path());
  // A word of the servers' command lines that no other test's servers have.
  const std::string tag = "five-" + std::to_string(::getpid());
  std::string servers = "mcp_servers:\n";
  for (const char* name : {"s1", "s2"}) {
    // Each server's last argument is the tag followed by its name, such as five-4242s1, so one
    // search for the tag finds both servers.
    servers += fmt::format("  {}:\n    command: node\n    args: [\"{}\", tools, {}{}]\n", name,
                           script, tag, name);
  }
  // Nobody answers approval requests in this test. The configured switch is enough, since Assemble
  // approves when either it or the option is set.
  ASSERT_TRUE(base::WriteFile(cfgPath, "tools:\n  dangerous_auto_approve_all: true\n" + servers));
  // Removes the file even when an assertion returns early. Declared before the agent, it is
  // destroyed after it, so the configuration stays in place while the agent runs.
  struct RemoveConfig {
    std::string path;
    ~RemoveConfig() { std::filesystem::remove(path); }
  } removeConfig{cfgPath};
  Options o;
  o.Provider = {.Model = "m", .Type = "openai", .APIKey = "k", .BaseURL = server.Url()};
  o.WorkingDir = folder;
  o.WebTools = false;
  o.RunLedger = std::make_shared<runlog::Store>(folder + "/.runs");
  o.Delegate = true;
  auto a = Assemble(o);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto registry = (*a)->Session().Registry();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(registry->Get("mcp_s1_whoami") && registry->Get("mcp_s2_whoami")) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both servers must be up before the process ids are recorded, or one that starts late would
  // look like a server started by a sub-agent.
  ASSERT_TRUE(registry->Get("mcp_s1_whoami") && registry->Get("mcp_s2_whoami"));
  const std::set<int> running = ProcessesWith(tag);
  ASSERT_EQ(running.size(), 2u);

  std::atomic<bool> sampling{true};
  std::set<int> seen;
  std::mutex seenMu;
  // Collects every matching process id seen while the sub-agents work, so that a server which has
  // already ended again by the time of the check still counts.
  std::thread sampler([&] {
    while (sampling) {
      auto now = ProcessesWith(tag);
      std::lock_guard lock(seenMu);
      seen.insert(now.begin(), now.end());
    }
  });
  const auto began = std::chrono::steady_clock::now();
  (*a)->Front().Prompt(base::Context::Background(), "split the work");
  int ends = 0;
  bool turnDone = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  while (ends < 5 || !turnDone) {
    auto ev = (*a)->Front().Events().Recv(ctx);
    // Leaves the loop instead of asserting: returning from the test while the sampler thread is
    // still joinable would terminate the program. The count of ends checked below reports the
    // failure.
    if (!ev) break;
    if (ev->IsSubAgent()) continue;
    ends += ev->Type == agent::EventSubAgentEnd;
    turnDone = turnDone || ev->Type == agent::EventTurnDone;
  }
  cancel();
  const auto took = std::chrono::steady_clock::now() - began;
  // The flag must be cleared before the join, or the thread would never finish. After the join the
  // set is read without the mutex, as nothing else writes to it.
  sampling = false;
  sampler.join();
  EXPECT_EQ(ends, 5);
  EXPECT_EQ(seen, running) << "a sub-agent started a server of its own";
  std::cout << "five sub-agents delegated and finished in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  for (const auto& [id, child] : (*a)->Session().Children()) {
    EXPECT_EQ(child->Session->Registry(), registry) << id;
  }
  EXPECT_TRUE((*a)->Close().has_value());
}

TEST(AssembleTest, RefusesBadOptions) {
  RegisterAnsweringProvider();
  TempDir dir;
  std::string gone = std::filesystem::canonical(dir.path()).string() + "/gone";
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string error;
  };
  // The cases fail at different steps of Assemble: the provider is created first, then the folder
  // is checked, and the session or fork is looked up last. The early folder lookup is only a head
  // start, so a missing folder is reported by the second one.
  const Case cases[] = {
      {"missing folder", [&](Options& o) { o.WorkingDir = gone; },
       "--cwd directory does not exist: " + gone},
      {"unknown provider", [](Options& o) { o.Provider.Type = "no-such-provider"; },
       "creating provider"},
      {"unknown session", [](Options& o) { o.Resume = "zzzzzzzz"; }, "resuming session"},
      {"unknown fork", [](Options& o) { o.Fork = "nope1234"; }, "fork nope1234 not found"},
  };
  for (const auto& c : cases) {
    Options o = OptionsFor(dir.path(), "m");
    c.change(o);
    auto a = Assemble(o);
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_EQ(a.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << a.error().Text();
  }
}

// Set in the copy of this test program that runs inside a user and mount namespace.
constexpr const char* kInNamespace = "LUMECT_TEST_IN_MOUNT_NAMESPACE";

// A save that finds the disk full is told through the mode's notice path, and closing the agent
// says the last save failed. The sessions folder is a tmpfs of 16 KiB, mounted by a copy of this
// test that runs in a user and mount namespace of its own: the first saves fit, the long answer
// does not.
TEST(AssembleTest, AFullDiskIsToldAndTheLastSaveFails) {
  // Without the variable this is the outer run, which starts the same test again in new namespaces
  // and judges it by its result. The variable stops the copy from starting another one.
  if (std::getenv(kInNamespace) == nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
    base::Command probe;
    probe.argv = {"unshare", "-rm", "true"};
    auto can = base::Output(ctx, probe);
    if (!can || !can->status.Success()) {
      GTEST_SKIP() << "user and mount namespaces are not available here (unshare -rm: "
                   << (can ? can->stdErr + can->status.Text() : can.error().Text()) << ")";
    }
    base::Command self;
    self.argv = {"unshare", "-rm", "/proc/self/exe",
                 "--gtest_filter=AssembleTest.AFullDiskIsToldAndTheLastSaveFails"};
    // The link is resolved here because unshare would follow it in its own process, where it names
    // the unshare program and not this test.
    self.argv[2] = std::filesystem::read_symlink("/proc/self/exe").string();
    self.Setenv(kInNamespace, "1");
    auto out = base::Output(ctx, self);
    cancel();
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_TRUE(out->status.Success()) << out->stdOut << out->stdErr;
    // A successful exit is not enough, since a skipped test or a filter that matches nothing also
    // exits with success. The summary line shows that the test really ran and passed.
    EXPECT_NE(out->stdOut.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdOut;
    return;
  }

  provider::Register(
      "app-test-long",
      [](const provider::Config&) -> base::Result<std::shared_ptr<provider::Provider>> {
        auto p = std::make_shared<provider::ScriptedProvider>();
        // The answer is 65,536 bytes, four times the 16,384 the mounted folder can hold.
        p->Enqueue(provider::ScriptedProvider::TextAnswer({std::string(64 * 1024, 'x')}));
        return std::shared_ptr<provider::Provider>(p);
      });
  TempDir work;
  const std::string sessions = config::SessionDir();
  std::filesystem::create_directories(sessions);
  // The mount must be there before Assemble, which takes the session's lock and writes the first
  // save.
  ASSERT_EQ(::mount("tmpfs", sessions.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string dir;
    // A lazy unmount works even if a file in the folder is still open.
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{sessions};

  std::vector<std::string> notices;
  Options o = OptionsFor(std::filesystem::canonical(work.path()).string(), "m", &notices);
  o.Provider.Type = "app-test-long";
  auto a = Assemble(o);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  (*a)->Front().Prompt(base::Context::Background(), "say a lot");
  EXPECT_EQ(ReadAnswer((*a)->Front()).size(), 64u * 1024);
  auto closed = (*a)->Close();
  ASSERT_FALSE(closed.has_value()) << "the answer cannot have been saved";
  EXPECT_NE(closed.error().Text().find("no space left on device"), std::string::npos)
      << closed.error().Text();
  // The failure reaches both the turn's checkpoint and the result of Close, yet the user is told
  // once.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Error: saving session: " + closed.error().Text());
  // The turn's record does not say it completed an answer that was not saved.
  auto runs = o.RunLedger->List();
  ASSERT_TRUE(runs.has_value()) << runs.error().Text();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  // The scripted answer comes from the assistant and has no tool calls, so the checkpoint waits
  // for the save and its error fails the turn.
  EXPECT_EQ((*runs)[0].ErrorClass, "checkpoint_persistence");
  EXPECT_NE((*runs)[0].Reason.find("no space left on device"), std::string::npos)
      << (*runs)[0].Reason;
}

// The model follows a provider type given without one; a base URL the adapter cannot use is
// refused before any request.
TEST(ProviderOverridesTest, ModelFollowsTheProviderAndBaseURLMustFit) {
  provider::Config configured;
  configured.Type = "anthropic";
  configured.ModelID = "claude-opus-4-6-20250626";
  struct Case {
    std::string name;
    ProviderOverrides o;
    std::string wantType, wantModel, error;
  };
  const std::vector<Case> cases = {
      {"provider without model", {.Type = "openai"}, "openai", "gpt-4o", ""},
      {"preset without model", {.Type = "deepseek"}, "deepseek", "deepseek-chat", ""},
      {"provider and model", {.Model = "m", .Type = "openai"}, "openai", "m", ""},
      {"same provider keeps its model",
       {.Type = "anthropic"},
       "anthropic",
       "claude-opus-4-6-20250626",
       ""},
      {"model only", {.Model = "claude-x"}, "anthropic", "claude-x", ""},
      {"anthropic with a /v1 address",
       {.BaseURL = "http://127.0.0.1:9/v1"},
       "",
       "",
       "--base-url http://127.0.0.1:9/v1 ends in a version path"},
      {"anthropic with its own address",
       {.BaseURL = "http://127.0.0.1:9/"},
       "anthropic",
       "claude-opus-4-6-20250626",
       ""},
      {"openai with a /v1 address",
       {.Type = "openai", .BaseURL = "http://127.0.0.1:9/v1/"},
       "openai",
       "gpt-4o",
       ""},
      {"bedrock with an address",
       {.Type = "bedrock", .BaseURL = "http://127.0.0.1:9"},
       "",
       "",
       "--base-url is not used by the bedrock provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyProviderOverrides(configured, c.o);
    // Refused cases leave the expected type and model empty; they are never compared, because the
    // loop moves on here.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Type, c.wantType);
    EXPECT_EQ(got->ModelID, c.wantModel);
  }
}

// "codex" and a codex provider's model are model references; the rest is as the headless run's.
TEST(ProviderOverridesTest, CodexIsResolvedAsAModelReference) {
  config::Config cfg;
  cfg.Provider.Type = "anthropic";
  cfg.Provider.ModelID = "claude-opus-4-6-20250626";
  provider::Config savedCodex;
  savedCodex.Type = "codex";
  savedCodex.ModelID = "saved-codex-model";
  config::Config withSaved = cfg;
  withSaved.SavedProviders["codex"] = savedCodex;
  config::Config onCodex = cfg;
  onCodex.Provider.Type = "codex";
  onCodex.Provider.ModelID = "old";
  struct Case {
    std::string name;
    const config::Config* cfg;
    ProviderOverrides o;
    std::string wantType, wantModel;
  };
  // With both type and model given, "codex" is resolved first and "m1" then replaces its model.
  // "m2" alone takes the same second step because the configured type is already codex. With
  // openai as the type neither step applies, and the configured "old" gives way to that provider's
  // default.
  const std::vector<Case> cases = {
      {"the saved codex provider", &withSaved, {.Type = "codex"}, "codex", "saved-codex-model"},
      {"codex with a model", &cfg, {.Model = "m1", .Type = "codex"}, "codex", "m1"},
      {"a model of the configured codex", &onCodex, {.Model = "m2"}, "codex", "m2"},
      {"another provider keeps the headless rules",
       &onCodex,
       {.Type = "openai"},
       "openai",
       "gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyInteractiveOverrides(*c.cfg, c.o);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Type, c.wantType);
    EXPECT_EQ(got->ModelID, c.wantModel);
  }
}

}  // namespace
}  // namespace lumect::app
