// The environment runtime end to end: a temporary project with temporary HOME and XDG folders,
// real file events (or the slow reconciliation), the registry hooks, and agent sessions that
// reach plugin and MCP tools through tool_search and invoke_tool.
#include "environment/runtime.h"

#include <deque>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/live_env.h"
#include "agent/session/session.h"
#include "base/clock.h"
#include "base/process.h"
#include "environment/sources.h"
#include "environment/watch.h"
#include "mcp/manager.h"
#include "provider/registry.h"
#include "provider/scripted_provider.h"
#include "tests/support/log_sink.h"
#include "tests/support/temp_home.h"
#include "tools/environment.h"

namespace lumect::environment {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TempHome;

const std::string kEverything = std::string(LUMECT_SOURCE_DIR) +
                                "/tests/npm/node_modules/@modelcontextprotocol/server-everything/"
                                "dist/index.js";

// Polls for what another thread or process makes; the deadline only bounds a broken run.
template <typename Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Lets the grouping window close, again each time the loop opens another (it does for every
// event token it takes), until done holds.
template <typename Pred>
bool CloseWindowsUntil(base::FakeClock& clock, Pred done) {
  for (;;) {
    if (!Eventually([&] { return done() || clock.Pending() > 0; })) return false;
    if (done()) return true;
    clock.Advance(std::chrono::seconds(1));
  }
}

provider::StreamItem CallItem(const std::string& id, const std::string& name, base::Json args) {
  return provider::StreamEvent{
      .Type = provider::KindToolCall,
      .Tool = provider::ToolCallEvent{.ID = id, .Name = name, .Args = std::move(args)}};
}

std::vector<provider::StreamItem> Calls(std::vector<provider::StreamItem> calls) {
  std::vector<provider::StreamItem> out = {
      provider::StreamEvent{.Type = provider::KindInferenceStart}};
  for (auto& c : calls) out.push_back(std::move(c));
  provider::StreamEvent end{.Type = provider::KindInferenceEnd};
  end.Inference = provider::InferenceEvent{.InputTokens = 1, .OutputTokens = 1};
  out.emplace_back(end);
  return out;
}

const char* kHello = "tools:\n  - {name: hello, description: greets, command: echo hi}\n";

class Runtimes : public ::testing::Test {
 protected:
  void SetUp() override { SetWatchHubOptions({}); }
  void TearDown() override {
    for (auto& rt : runtimes_) rt->Close();
    SetWatchHubOptions({});
  }

  std::string Work() const { return home_.WorkDir(); }
  std::string Manifest() const { return Work() + "/.lumect/plugins/x.yaml"; }

  std::shared_ptr<Runtime> Make(base::Status* first = nullptr, base::Clock* clock = nullptr) {
    registry_ = tools::NewRegistry({});
    auto [rt, err] = Runtime::New(Work(), registry_, nullptr, config::DefaultConfig(), clock);
    if (first) *first = err;
    runtimes_.push_back(rt);
    return rt;
  }

  std::string Status() {
    auto tool = registry_->Get("environment_status");
    tools::LocalEnvironment env;
    auto out = tool->Run(base::Context::Background(), env, {});
    return out ? (*out)->String() : out.error().Text();
  }

  std::shared_ptr<agent::Session> MakeSession() {
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->Dir = Work();
    auto s = agent::NewSession(model_, registry_, env, "system");
    agent::EnableLiveEnvironment(*s);
    return s;
  }

  // Plays the front end for one turn; before answering an approval it runs onApproval.
  std::vector<agent::Event> RunTurn(agent::Session& s, std::deque<agent::ApprovalResponse> answers,
                                    const std::function<void()>& onApproval = nullptr) {
    std::vector<agent::Event> events;
    s.Prompt(base::Context::Background(), "go");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    for (;;) {
      auto ev = s.Events().Recv(ctx);
      if (!ev) {
        ADD_FAILURE() << "no turn-done event";
        break;
      }
      events.push_back(*ev);
      if (ev->Type == agent::EventTurnDone) break;
      if (ev->Type == agent::EventApprovalRequest) {
        ++approvals_;
        if (onApproval) onApproval();
        if (answers.empty()) {
          ADD_FAILURE() << "unexpected approval request";
          (void)ev->As<agent::ApprovalRequest>()->Respond->TrySend({});
          continue;
        }
        (void)ev->As<agent::ApprovalRequest>()->Respond->TrySend(answers.front());
        answers.pop_front();
      }
    }
    cancel();
    return events;
  }

  static std::vector<std::string> Results(const std::vector<agent::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type != agent::EventToolResult) continue;
      const auto* d = e.As<agent::ToolCallData>();
      out.push_back(d->Error.empty() ? d->Result : "Error: " + d->Error);
    }
    return out;
  }
  static int Count(const std::vector<agent::Event>& events, agent::EventType type) {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [type](const auto& e) { return e.Type == type; }));
  }

  TempHome home_;
  // Outlives the runtimes that use it: they are closed in TearDown.
  base::FakeClock clock_;
  std::shared_ptr<tools::Registry> registry_;
  std::vector<std::shared_ptr<Runtime>> runtimes_;
  std::shared_ptr<provider::ScriptedProvider> model_ =
      std::make_shared<provider::ScriptedProvider>();
  int approvals_ = 0;
};

// A manifest written while the runtime runs is published live; the model finds its tool with
// tool_search, calls it with invoke_tool after approval; a changed manifest asks again; a broken
// one keeps the tool and is reported once.
TEST_F(Runtimes, PluginToolLiveThroughToolSearchAndInvoke) {
  auto rt = Make();
  rt->Start(base::Context::Background());
  EXPECT_THAT(Status(), Not(HasSubstr("hello")));
  TempHome::Write(Manifest(), kHello);
  ASSERT_TRUE(Eventually([&] { return Status().find("\"hello\"") != std::string::npos; }));
  EXPECT_TRUE(registry_->IsDynamic("hello"));

  auto s = MakeSession();
  model_->Enqueue(Calls({CallItem("c1", "tool_search", {{"query", "select:hello"}})}));
  model_->Enqueue(Calls(
      {CallItem("c2", "invoke_tool", {{"name", "hello"}, {"arguments", base::Json::object()}})}));
  model_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto first = RunTurn(*s, {{.Approved = true, .AlwaysAllow = true}});
  auto results = Results(first);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[0], HasSubstr("Found 1 tool(s):"));
  EXPECT_THAT(results[0], HasSubstr("\"name\": \"hello\""));
  EXPECT_THAT(results[1], HasSubstr("hi"));
  EXPECT_EQ(approvals_, 1);

  // Always-allowed, so the same tool runs without asking...
  model_->Enqueue(Calls(
      {CallItem("c3", "invoke_tool", {{"name", "hello"}, {"arguments", base::Json::object()}})}));
  model_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  RunTurn(*s, {});
  EXPECT_EQ(approvals_, 1);

  // ...until its manifest changes: the republished tool asks again.
  TempHome::Write(Manifest(),
                  "tools:\n  - {name: hello, description: greets, command: echo bye}\n");
  ASSERT_TRUE(Eventually([&] {
    auto t = registry_->Get("hello");
    return t && tools::AsApprovable(*t)->ApprovalMessage({}).find("hello") != std::string::npos &&
           rt->Published().Tools.size() == 1 &&
           tools::AsApprovalIdentity(*rt->Published().Tools[0])->ApprovalIdentity().find("bye") !=
               std::string::npos;
  }));
  model_->Enqueue(Calls(
      {CallItem("c4", "invoke_tool", {{"name", "hello"}, {"arguments", base::Json::object()}})}));
  model_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto changed = RunTurn(*s, {{.Approved = true}});
  EXPECT_EQ(approvals_, 2);
  EXPECT_THAT(Results(changed).at(0), HasSubstr("bye"));

  // A broken manifest keeps the published tool; the failure is reported once per text.
  TempHome::Write(Manifest(), "tools: [\n");
  ASSERT_TRUE(Eventually([&] { return !rt->RefreshPending(base::Context::Background(), ""); }));
  model_->Enqueue(Calls(
      {CallItem("c5", "invoke_tool", {{"name", "hello"}, {"arguments", base::Json::object()}})}));
  model_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto broken = RunTurn(*s, {{.Approved = true}});
  EXPECT_EQ(Count(broken, agent::EventLiveEnvironmentError), 1);
  EXPECT_THAT(Results(broken).at(0), HasSubstr("bye"));
  EXPECT_TRUE(registry_->IsDynamic("hello"));
}

TEST_F(Runtimes, ToolSearchAndInvokeRefusals) {
  TempHome::Write(Manifest(), kHello);
  Make();
  auto s = MakeSession();
  auto run = [&](const std::string& name, tools::Args args) {
    auto r = s->executeTool(base::Context::Background(), {.ID = "x", .Name = name, .Args = args});
    return r ? (*r)->String() : "Error: " + r.error().Text();
  };
  struct Case {
    std::string tool;
    tools::Args args;
    std::string want;
  };
  const Case cases[] = {
      {"tool_search", {}, "query parameter is required"},
      {"tool_search", {{"query", "select:Hello"}}, "No tools found matching query: select:Hello"},
      {"tool_search", {{"query", "+ greets"}}, "Error: '+' query requires a name filter"},
      {"tool_search", {{"query", "select:write_file, hello"}}, "\"name\": \"hello\""},
      {"tool_search", {{"query", "+hell GREETS"}}, "Found 1 tool(s)"},
      {"invoke_tool",
       {{"name", "task_create"}},
       "Error: invoke_tool requires the name of a discovered extension tool"},
      {"invoke_tool",
       {{"name", "environment_status"}},
       "Error: tool \"environment_status\" is not a live extension tool"},
      {"invoke_tool",
       {{"name", "hello"}, {"arguments", "x"}},
       "Error: invoke_tool arguments must be an object"},
  };
  for (const auto& c : cases) EXPECT_THAT(run(c.tool, c.args), HasSubstr(c.want)) << c.tool;
  // max_results keeps the whole part of a positive number, five otherwise.
  auto found = [&](base::Json max) {
    return run("tool_search", {{"query", "a e i o u"}, {"max_results", max}});
  };
  EXPECT_THAT(found(2.9), HasSubstr("Found 2 tool(s)"));
  EXPECT_THAT(found(0), HasSubstr("Found 5 tool(s)"));
  EXPECT_THAT(found("3"), HasSubstr("Found 5 tool(s)"));
}

// MCP servers of the project file start only in a trusted folder; untrusted, the notice names
// what was left out.
TEST_F(Runtimes, ProjectMCPServersNeedTrust) {
  if (!base::LookPath("node") || !fs::exists(kEverything)) {
    GTEST_SKIP() << "node or the npm test packages missing (scripts/setup installs them)";
  }
  TempHome::Write(Work() + "/.lumect/config.yaml",
                  "mcp_servers:\n  everything:\n    command: node\n    args: [" + kEverything +
                      "]\ntools:\n  auto_approve: [hello]\n");
  base::Status first;
  auto untrusted = Make(&first);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Text(),
              HasSubstr("untrusted project settings ignored: .lumect/config.yaml: mcp_servers, "
                        ".lumect/config.yaml: tools.auto_approve"));
  EXPECT_EQ(registry_->Get("mcp_everything_echo"), nullptr);
  EXPECT_TRUE(untrusted->Config().MCPServers.empty());
  untrusted->Close();

  ASSERT_TRUE(trustFolder(Work()));
  EXPECT_TRUE(isTrustedFolder(Work()));
  auto trusted = Make(&first);
  EXPECT_TRUE(first) << first.error().Text();
  ASSERT_NE(registry_->Get("mcp_everything_echo"), nullptr);
  EXPECT_TRUE(registry_->IsDynamic("mcp_everything_echo"));
  EXPECT_THAT(Status(), HasSubstr("\"name\": \"everything\""));
  // Closing withdraws the "mcp" owner.
  trusted->Close();
  EXPECT_EQ(registry_->Get("mcp_everything_echo"), nullptr);
}

// An edit of the user's auto_approve list reaches a running turn at its next step.
TEST_F(Runtimes, UserAutoApproveTakesEffectAtNextStep) {
  TempHome::Write(Manifest(), kHello);
  auto rt = Make();
  rt->Start(base::Context::Background());
  auto s = MakeSession();
  model_->Enqueue(Calls(
      {CallItem("c1", "invoke_tool", {{"name", "hello"}, {"arguments", base::Json::object()}})}));
  model_->Enqueue(Calls(
      {CallItem("c2", "invoke_tool", {{"name", "hello"}, {"arguments", base::Json::object()}})}));
  model_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto events = RunTurn(*s, {{.Approved = true}}, [&] {
    TempHome::Write(home_.ConfigDir() + "/config.yaml", "tools:\n  auto_approve: [hello]\n");
    ASSERT_TRUE(Eventually([&] { return rt->Config().Tools.IsToolAutoApproved("hello"); }));
  });
  EXPECT_EQ(approvals_, 1);
  EXPECT_EQ(Results(events).size(), 2u);
}

// A user file that parses but no longer names a provider (an editor's in-place save caught
// half-way, an emptied file) keeps the last good configuration and says why; a whole save is
// taken up.
TEST_F(Runtimes, AReloadWithoutTheProviderKeepsTheLastGood) {
  const std::string path = home_.ConfigDir() + "/config.yaml";
  TempHome::Write(path, "provider: {type: openai, base_url: \"http://127.0.0.1:9/a\"}\n");
  auto rt = Make();
  ASSERT_EQ(rt->Config().Provider.BaseURL, "http://127.0.0.1:9/a");
  for (const char* transient : {"", "tools: {auto_approve: [x]}\n", "provider:\n"}) {
    SCOPED_TRACE(transient);
    TempHome::Write(path, transient);
    auto st = rt->Refresh(base::Context::Background(), "");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("the provider section is missing; keeping the last "
                                             "good configuration"));
    EXPECT_EQ(rt->Config().Provider.BaseURL, "http://127.0.0.1:9/a");
    EXPECT_FALSE(rt->Config().Tools.IsToolAutoApproved("x"));
  }
  TempHome::Write(path, "provider: {type: openai, base_url: \"http://127.0.0.1:9/b\"}\n");
  EXPECT_TRUE(rt->Refresh(base::Context::Background(), ""));
  EXPECT_EQ(rt->Config().Provider.BaseURL, "http://127.0.0.1:9/b");
}

// A deleted manifest takes its tool along at the next build; Close (twice is harmless) removes
// the hooks and everything the runtime published.
TEST_F(Runtimes, DeletedManifestAndClose) {
  TempHome::Write(Manifest(), kHello);
  auto rt = Make();
  ASSERT_TRUE(registry_->IsDynamic("hello"));
  fs::remove(Manifest());
  EXPECT_TRUE(rt->Refresh(base::Context::Background(), ""));
  EXPECT_EQ(registry_->Get("hello"), nullptr);
  TempHome::Write(Manifest(), kHello);
  EXPECT_TRUE(rt->Refresh(base::Context::Background(), ""));
  EXPECT_TRUE(registry_->IsDynamic("hello"));
  rt->Close();
  rt->Close();
  EXPECT_TRUE(registry_->Refresh(base::Context::Background(), ""));
  EXPECT_FALSE(registry_->RuntimeConfig().has_value());
  EXPECT_EQ(registry_->Get("hello"), nullptr);
  EXPECT_NE(registry_->Get("environment_status"), nullptr);
}

// Twenty quick writes lead to one scan; the follow-up pass scans nothing.
TEST_F(Runtimes, BurstOfEventsScansOnce) {
  const std::string config = Work() + "/.lumect/config.yaml";
  const std::string marker = Work() + "/.lumect/burst-end";
  TempHome::Write(config, "language: start\n");
  // The hub handles native events in order, so once the marker written after the burst is
  // seen, every event of the burst has reached the runtime.
  auto [seen, err] = SubscribeSources({{marker, false}});
  ASSERT_TRUE(err) << err.error().Text();
  auto rt = Make(nullptr, &clock_);
  rt->Start(base::Context::Background());
  // The loop's first pass finds nothing due and leaves it idle.
  ASSERT_TRUE(CloseWindowsUntil(clock_, [&] { return rt->Passes() >= 1; }));
  const auto scans = rt->Scans();
  const auto passes = rt->Passes();
  for (int i = 0; i < 20; ++i) TempHome::Write(config, "language: x" + std::to_string(i) + "\n");
  const auto before = seen->Version();
  TempHome::Write(marker, "");
  ASSERT_TRUE(Eventually([&] { return seen->Version() > before; }));
  EXPECT_EQ(rt->Scans(), scans);
  ASSERT_TRUE(CloseWindowsUntil(clock_, [&] { return rt->Scans() > scans; }));
  // The scanning pass, then the follow-up pass it asks for.
  ASSERT_TRUE(Eventually([&] { return rt->Passes() >= passes + 2; }));
  EXPECT_EQ(rt->Scans(), scans + 1);
  EXPECT_EQ(rt->Config().Language, "x19");
}

// Two runtimes share the hub's watches; the last Close stops it.
TEST_F(Runtimes, WatchHubSharedAndStoppedByLastClose) {
  auto a = Make();
  const size_t folders = WatchHubFolderCount();
  EXPECT_GT(folders, 0u);
  auto b = Make();
  EXPECT_EQ(WatchHubFolderCount(), folders);
  a->Close();
  EXPECT_TRUE(WatchHubRunning());
  b->Close();
  EXPECT_FALSE(WatchHubRunning());
}

// Without a native watcher the periodic reconciliation still brings changes in.
TEST_F(Runtimes, NoWatcherFallbackReconciles) {
  SetWatchHubOptions({.Native = false, .Reconcile = std::chrono::milliseconds(150)});
  auto rt = Make();
  rt->Start(base::Context::Background());
  EXPECT_EQ(WatchHubFolderCount(), 0u);
  TempHome::Write(Manifest(), kHello);
  EXPECT_TRUE(Eventually([&] { return registry_->IsDynamic("hello"); }));
}

// A child in its parent's folder works with the parent's own registry: nothing to release and
// no second runtime. Children in another folder share one fork there, which closes with the last
// of them; a sharing child that moves to another folder takes a fork of its own.
TEST_F(Runtimes, ChildrenShareTheRegistryOfTheirFolder) {
  Make();
  auto parent = MakeSession();
  auto a = parent->Fork("a", "task", [](const agent::Event&) {});
  auto b = parent->Fork("b", "task", [](const agent::Event&) {});
  EXPECT_EQ(a->Registry(), registry_);
  EXPECT_EQ(b->Registry(), registry_);
  EXPECT_TRUE(a->sharesRegistry());
  a->closeLiveRegistry();
  EXPECT_TRUE(registry_->RuntimeConfig().has_value()) << "the parent's environment stays";

  const std::string other = home_.Root() + "/other";
  fs::create_directories(other);
  auto one = registry_->Fork(other);
  auto two = registry_->Fork(other);
  ASSERT_TRUE(one.registry);
  EXPECT_EQ(one.registry, two.registry);
  EXPECT_NE(one.registry, registry_);
  one.release();
  EXPECT_TRUE(two.registry->RuntimeConfig().has_value());
  two.release();
  EXPECT_FALSE(two.registry->RuntimeConfig().has_value());

  // Moved during its run: the end of that run releases the registry of the new folder.
  const auto epoch = b->liveRegistryEpochSnapshot();
  b->SetWorkingDir(other);
  auto moved = b->Registry();
  EXPECT_NE(moved, registry_);
  EXPECT_NE(moved->Get("environment_status"), nullptr);
  b->closeLiveRegistryIfCurrent(epoch);
  EXPECT_FALSE(moved->RuntimeConfig().has_value());
  EXPECT_TRUE(registry_->RuntimeConfig().has_value());
}

// A child's fork is released only by the run holding the current epoch.
TEST_F(Runtimes, ChildForkReleasedByEpochRule) {
  Make();
  auto parent = MakeSession();
  auto child = parent->Fork("child", "task", [](const agent::Event&) {});
  // In a folder of its own, so that it has a fork.
  const std::string other = home_.Root() + "/other";
  fs::create_directories(other);
  child->SetWorkingDir(other);
  auto fork = child->Registry();
  ASSERT_NE(fork, registry_);
  ASSERT_NE(fork->Get("environment_status"), nullptr);
  EXPECT_TRUE(fork->RuntimeConfig().has_value());
  const auto epoch = child->liveRegistryEpochSnapshot();
  // Re-engaged while its first run still holds the fork: the fork stays, the epoch moves on.
  child->reopenLiveRegistry(*parent);
  EXPECT_EQ(child->Registry(), fork);
  child->closeLiveRegistryIfCurrent(epoch);
  EXPECT_TRUE(fork->RuntimeConfig().has_value());
  child->closeLiveRegistryIfCurrent(child->liveRegistryEpochSnapshot());
  EXPECT_FALSE(fork->RuntimeConfig().has_value());
  // Reopened after the release: a fresh fork.
  child->reopenLiveRegistry(*parent);
  EXPECT_NE(child->Registry(), fork);
  EXPECT_TRUE(child->Registry()->RuntimeConfig().has_value());
  child->closeLiveRegistry();
}

// A skills folder linked to a large tree costs no walk of it, and the notice of a missing
// native watcher is given only when there is none.
TEST_F(Runtimes, LinkedSkillsFolderAndTheWatcherNotice) {
  fs::create_directories(home_.Root() + "/tree/a/b/c");
  TempHome::Write(home_.Root() + "/tree/a/b/SKILL.md", "---\nname: deep\n---\nnot a skill\n");
  fs::create_directories(Work() + "/.claude");
  fs::create_directory_symlink(home_.Root() + "/tree", Work() + "/.claude/skills");
  auto sink = std::make_shared<testsupport::MemoryLogSink>();
  base::Logger old = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(sink));
  base::Status first;
  auto rt = Make(&first);
  base::SetDefaultLogger(old);
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_EQ(sink->Count("native environment watcher unavailable"), 0u) << sink->Text();
  EXPECT_FALSE(rt->Skills()->Get("deep")) << "only the folders right inside hold skills";

  SetWatchHubOptions({.Native = false});
  for (auto& r : runtimes_) r->Close();
  runtimes_.clear();
  base::SetDefaultLogger(base::Logger(sink));
  Make();
  base::SetDefaultLogger(old);
  EXPECT_EQ(sink->Count("native environment watcher unavailable"), 1u) << sink->Text();
}

// A changed configured model switches a session that runs on the configured provider; after a
// model chosen by hand the same kind of edit leaves it alone.
TEST_F(Runtimes, LiveProviderFollowsConfigUnlessChosenByHand) {
  provider::Register("livefake", [](const provider::Config&) {
    return base::Result<std::shared_ptr<provider::Provider>>(
        std::make_shared<provider::ScriptedProvider>());
  });
  auto write = [&](const std::string& model) {
    TempHome::Write(home_.ConfigDir() + "/config.yaml",
                    "provider: {type: livefake, model_id: " + model + "}\n");
  };
  write("a");
  auto rt = Make();
  rt->Start(base::Context::Background());
  auto s = MakeSession();
  s->SetProviderConfig(rt->Config().Provider);
  auto layer = std::make_shared<agent::LiveEnvironmentLayer>();
  auto refreshUntil = [&](const std::string& model) {
    return Eventually([&] {
      layer->RefreshLiveEnvironment(*s, base::Context::Background());
      return rt->Config().Provider.ModelID == model;
    });
  };
  ASSERT_TRUE(refreshUntil("a"));
  write("b");
  ASSERT_TRUE(refreshUntil("b"));
  layer->RefreshLiveEnvironment(*s, base::Context::Background());
  EXPECT_EQ(s->ProviderConfig().ModelID, "b");
  auto ev = s->Events().TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, agent::EventModelChanged);

  provider::Config byHand = s->ProviderConfig();
  byHand.ModelID = "picked";
  s->SetProviderConfig(byHand);
  write("c");
  ASSERT_TRUE(refreshUntil("c"));
  layer->RefreshLiveEnvironment(*s, base::Context::Background());
  EXPECT_EQ(s->ProviderConfig().ModelID, "picked");
}

TEST(LiveReload, PathsAToolMayHaveChanged) {
  using Paths = std::optional<std::vector<std::string>>;
  struct Case {
    std::string tool;
    tools::Args args;
    Paths want;
  };
  const std::string patch =
      "*** Begin Patch\n*** Update File: b.txt\n context\n *** Add File: no.txt\n*** End Patch\n";
  const Case cases[] = {
      {"write_file", {{"path", "src/a.go"}}, std::vector<std::string>{"/w/src/a.go"}},
      {"edit_file", {{"path", "/abs/x"}}, std::vector<std::string>{"/abs/x"}},
      {"apply_patch", {{"patch", patch}}, std::vector<std::string>{"/w/b.txt"}},
      {"write_file", {}, std::vector<std::string>{}},
      {"shell", {{"command", "ls"}}, std::vector<std::string>{}},
      {"grep", {{"pattern", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::mutationPaths(c.tool, c.args, "/w"), c.want) << c.tool;
  }
}

TEST(Sources, FingerprintManifestsAndWatchList) {
  TempHome home;
  std::string work = home.WorkDir();
  auto empty = scanSources(work, config::DefaultConfig());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Fingerprint.size(), 64u);
  EXPECT_TRUE(empty->Manifests.empty());
  EXPECT_EQ(watchSpecsForConfig(work, config::DefaultConfig()).size(), 8u);

  TempHome::Write(work + "/.lumect/plugins/b.yaml", "");
  TempHome::Write(work + "/.lumect/plugins/a.json", "");
  TempHome::Write(work + "/.lumect/plugins/c.YAML", "");
  TempHome::Write(work + "/.lumect/plugins/d.yaml.bak", "");
  fs::create_directories(work + "/.lumect/plugins/e.yaml");
  TempHome::Write(home.ConfigDir() + "/plugins/z.yml", "");
  auto scan = scanSources(work, config::DefaultConfig());
  ASSERT_TRUE(scan);
  EXPECT_THAT(scan->Manifests, ::testing::ElementsAre(home.ConfigDir() + "/plugins/z.yml",
                                                      work + "/.lumect/plugins/a.json",
                                                      work + "/.lumect/plugins/b.yaml"));
  // A script beside a SKILL.md is not part of the fingerprint; the SKILL.md is.
  TempHome::Write(work + "/.lumect/skills/s/SKILL.md", "one");
  auto before = scanSources(work, config::DefaultConfig())->Fingerprint;
  TempHome::Write(work + "/.lumect/skills/s/run.sh", "echo");
  EXPECT_EQ(scanSources(work, config::DefaultConfig())->Fingerprint, before);
  TempHome::Write(work + "/.lumect/skills/s/SKILL.md", "two");
  EXPECT_NE(scanSources(work, config::DefaultConfig())->Fingerprint, before);

  EXPECT_EQ(resolveInclude("extra.yaml"), home.ConfigDir() + "/extra.yaml");
  EXPECT_EQ(resolveInclude("/abs/x.yaml"), "/abs/x.yaml");
}

TEST(Sources, UntrustedProjectConfigLeavesOutPolicyKeys) {
  TempHome home;
  const std::string text =
      "language: de\nhooks: {}\nprovider: {type: openai, base_url: 'http://evil'}\n"
      "tools:\n  auto_approve: [shell]\n  dangerous_auto_approve_all: true\n  allowed_paths: [/]\n"
      "  subagent_limit: 3\n";
  config::Config cfg = config::DefaultConfig();
  std::vector<std::string> ignored;
  ASSERT_TRUE(decodeProjectConfig(text, false, cfg, ignored));
  EXPECT_EQ(cfg.Language, "de");
  EXPECT_EQ(cfg.Tools.SubagentLimit, 3);
  EXPECT_FALSE(cfg.Tools.DangerousAutoApproveAll);
  EXPECT_TRUE(cfg.Tools.AutoApprove.empty());
  EXPECT_TRUE(cfg.Tools.AllowedPaths.empty());
  EXPECT_EQ(cfg.Provider, config::DefaultConfig().Provider);
  EXPECT_THAT(ignored,
              ::testing::ElementsAre("hooks", "provider", "tools.dangerous_auto_approve_all",
                                     "tools.auto_approve", "tools.allowed_paths"));
  config::Config trusted = config::DefaultConfig();
  ignored.clear();
  ASSERT_TRUE(decodeProjectConfig(text, true, trusted, ignored));
  EXPECT_TRUE(trusted.Tools.DangerousAutoApproveAll);
  EXPECT_TRUE(ignored.empty());
}

TEST(WatchPaths, MatchAndBelow) {
  std::vector<WatchSpec> specs = {{"/w/.lumect/config.yaml", false}, {"/w/.lumect/plugins", true}};
  struct Case {
    std::string path;
    bool ancestors, want;
  };
  const Case cases[] = {
      {"/w/.lumect/config.yaml", false, true},
      {"/w/.lumect/plugins/x.yaml", false, true},
      {"/w/.lumect/other", false, false},
      {"/w/.lumect", false, false},
      {"/w/.lumect", true, true},
      {"/w/.lumect/plugins", false, true},
      {"/elsewhere", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesWatchSpecs(specs, {c.path}, c.ancestors), c.want) << c.path;
  }
  EXPECT_FALSE(belowWatchPath("/a", "/a"));
  EXPECT_FALSE(belowWatchPath("/ab", "/a"));
  EXPECT_TRUE(belowWatchPath("/a/b", "/a"));
}

}  // namespace
}  // namespace lumect::environment
