#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/own_tools/cron.h"
#include "agent/own_tools/tool_defs.h"
#include "agent/permissions/approval_scopes.h"
#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "base/clock.h"
#include "memory/memory.h"
#include "provider/scripted_provider.h"
#include "runlog/runlog.h"
#include "tests/support/http_server.h"
#include "tools/delegate.h"
#include "tools/memory_tools.h"
#include "tools/read_file.h"
#include "tools/shell_tool.h"
#include "tools/think_tool.h"
#include "tools/web_fetch.h"
#include "tools/write_file.h"

namespace lumect::agent {
namespace {

using namespace lumect::agent::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ScriptedResponse;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A plugin tool that always asks; its approval identity tells two publications apart.
class PluginTool : public tools::Tool,
                   public tools::ApprovableTool,
                   public tools::ApprovalIdentityTool {
 public:
  explicit PluginTool(std::string identity) : identity_(std::move(identity)) {}
  std::string Name() const override { return "plug"; }
  std::string Description() const override { return "plugin tool"; }
  std::vector<tools::Param> Params() const override { return {}; }
  base::Result<tools::ResultPtr> Run(const base::Context&, tools::Environment&,
                                     const tools::Args&) override {
    ++calls;
    return tools::TextOf("ran");
  }
  std::string ApprovalMessage(const tools::Args&) const override { return "run plug"; }
  bool NeedsApproval(const tools::Args&) const override { return true; }
  std::string ApprovalIdentity() const override { return identity_; }
  std::atomic<int> calls{0};

 private:
  std::string identity_;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<runlog::Store>(runs_.path());
    registry_ = tools::NewRegistry({std::make_shared<tools::ReadTool>(),
                                    std::make_shared<tools::WriteTool>(), tools::NewShellTool()});
    prov_ = std::make_shared<provider::ScriptedProvider>();
    dir_ = std::filesystem::weakly_canonical(work_.path()).string();
  }

  std::shared_ptr<Session> MakeSession() {
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->Dir = dir_;
    auto s = NewSession(prov_, registry_, env, "system prompt");
    s->SetRunStore(store_);
    return s;
  }

  // Plays the front end for one turn: answers approval requests in order from the queue and
  // keeps every request and every tool result.
  void RunTurn(Session& s, const std::string& prompt, std::deque<ApprovalResponse> answers) {
    requests_.clear();
    results_.clear();
    s.Prompt(base::Context::Background(), prompt);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    for (;;) {
      auto ev = s.Events().Recv(ctx);
      ASSERT_TRUE(ev.has_value()) << "no turn-done event";
      if (ev->Type == EventTurnDone) break;
      if (ev->Type == EventToolResult) {
        const auto* data = ev->As<ToolCallData>();
        ASSERT_NE(data, nullptr);
        results_[data->ID] = data->Result;
      }
      if (ev->Type == EventApprovalRequest) {
        const auto* req = ev->As<ApprovalRequest>();
        ASSERT_NE(req, nullptr);
        requests_.push_back(*req);
        ASSERT_FALSE(answers.empty()) << "unexpected approval request for " << req->ToolCall.Name;
        ASSERT_TRUE(req->Respond->TrySend(answers.front()));
        answers.pop_front();
      }
    }
    EXPECT_TRUE(answers.empty()) << "approval requests not asked";
  }

  std::vector<std::string> LedgerTypes() {
    auto runs = store_->List();
    EXPECT_TRUE(runs.has_value());
    if (!runs || runs->empty()) return {};
    return EventTypesOf(store_->Load(runs->front().ID));
  }

  TempDir runs_;
  TempDir work_;
  std::string dir_;
  std::shared_ptr<runlog::Store> store_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<provider::ScriptedProvider> prov_;
  std::vector<ApprovalRequest> requests_;
  std::map<std::string, std::string> results_;
};

TEST_F(DispatchTest, ScopedGrantSkipsLaterCallsAndDenialCarriesTheMessage) {
  prov_->Enqueue(
      {Start(), Call("c1", "write_file", {{"path", "a.txt"}, {"content", "one"}}), Usage(10, 1)});
  // Same file again (read first, so the tool may overwrite it): covered by the scoped grant.
  prov_->Enqueue({Start(), Call("c2", "read_file", {{"path", "a.txt"}}),
                  Call("c3", "write_file", {{"path", dir_ + "/a.txt"}, {"content", "two"}}),
                  Usage(10, 1)});
  // Another file is not covered.
  prov_->Enqueue(
      {Start(), Call("c4", "write_file", {{"path", "b.txt"}, {"content", "x"}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto s = MakeSession();

  RunTurn(*s, "write",
          {ApprovalResponse{.Approved = true, .AlwaysAllowScoped = true, .Message = "careful"},
           ApprovalResponse{.Approved = false, .Message = "use the other file"}});

  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].ToolCall.ID, "c1");
  EXPECT_THAT(requests_[0].Scopes,
              ElementsAre(ApprovalScope{.Key = "write_file:file:" + dir_ + "/a.txt",
                                        .Label = "write_file · " + dir_ + "/a.txt"}));
  EXPECT_EQ(requests_[1].ToolCall.ID, "c4");
  EXPECT_EQ(ReadAll(dir_ + "/a.txt"), "two");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/b.txt"));
  EXPECT_EQ(results_["c4"], "Tool call denied by user. User explanation: use the other file");
  EXPECT_THAT(s->ScopedAllowed(), ElementsAre("write_file:file:" + dir_ + "/a.txt"));
  EXPECT_TRUE(s->SessionAllowedTools().empty());

  // The user's note follows the call's result: a service refuses a history with anything but
  // tool messages between a call and its answer.
  auto history = s->Messages();
  ASSERT_GE(history.size(), 5u);
  EXPECT_EQ(history[2].Role, "assistant");
  EXPECT_EQ(history[3].ToolCallID, "c1");
  EXPECT_EQ(history[4].Role, "user");
  EXPECT_EQ(history[4].Content, "[User note on approved tool call]: careful");

  auto types = LedgerTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "permission.requested"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "permission.decided"), 2);

  // A denial without a message tells the model to stop and ask.
  auto plain = s->processApprovalResponse(ApprovalResponse{}, "write_file", nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->String(),
            "Tool call denied by user. STOP and ask the user why they denied it and what they "
            "want you to do instead. Do NOT take initiative or try alternative approaches — wait "
            "for the user's guidance.");
}

// Two calls of one step approved with notes: both results come right after the calls, then the
// notes in the order given.
TEST_F(DispatchTest, ApprovalNotesFollowEveryResultOfTheirStep) {
  prov_->Enqueue({Start(), Call("c1", "write_file", {{"path", "a.txt"}, {"content", "one"}}),
                  Call("c2", "write_file", {{"path", "b.txt"}, {"content", "two"}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto s = MakeSession();
  RunTurn(*s, "write both",
          {ApprovalResponse{.Approved = true, .Message = "first"},
           ApprovalResponse{.Approved = true, .Message = "second"}});
  std::vector<std::string> shape;
  for (const auto& m : s->Messages()) {
    shape.push_back(m.Role + ":" + (m.Role == "tool" ? m.ToolCallID : m.Content));
  }
  ASSERT_GE(shape.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(shape.begin() + 2, shape.begin() + 7),
              ElementsAre("assistant:", "tool:c1", "tool:c2",
                          "user:[User note on approved tool call]: first",
                          "user:[User note on approved tool call]: second"));
}

TEST_F(DispatchTest, MemoryWriteAsksLikeWriteFile) {
  registry_ = tools::NewRegistry({std::make_shared<tools::MemoryWriteTool>()});
  const base::Json args = {
      {"name", "style"}, {"description", "house style"}, {"type", "feedback"}, {"content", "x"}};
  prov_->Enqueue({Start(), Call("m1", "memory_write", args), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  prov_->Enqueue({Start(), Call("m2", "memory_write", args), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto s = MakeSession();
  auto stored = [&] {
    return memory::Store::ForProject(dir_)
        .ListEntries()
        .value_or(std::vector<memory::Entry>{})
        .size();
  };

  // What a headless run without auto-approval answers: no.
  RunTurn(*s, "remember",
          {ApprovalResponse{.Approved = false, .Message = "this headless run cannot ask"}});
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].ToolCall.Name, "memory_write");
  EXPECT_THAT(results_["m1"], StartsWith("Tool call denied by user."));
  EXPECT_EQ(stored(), 0u);

  s->UpdateSettings([](SessionSettings& st) { st.AutoApprove = true; });
  RunTurn(*s, "remember", {});
  EXPECT_THAT(results_["m2"], StartsWith("Memory saved: style (feedback)"));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(DispatchTest, LocalFetchTargetsRunOnlyApproved) {
  testsupport::HttpServer server;
  server.Start();
  server.Fallback(
      [](const testsupport::RecordedRequest&) { return ScriptedResponse::Text(200, "token=t"); });
  // Answers alternately with a public address and loopback: public when approval is decided,
  // loopback when the call runs.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  auto rebinding = [lookups](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{(*lookups)++ % 2 == 0 ? "93.184.216.34" : "127.0.0.1"};
  };
  registry_ = tools::NewRegistry({std::make_shared<tools::WebFetchTool>(nullptr, rebinding)});
  const std::string rebound = "http://rebind.test:" + std::to_string(server.Port()) + "/r";
  prov_->Enqueue({Start(), Call("f1", "web_fetch", {{"url", server.Url("/a")}}),
                  Call("f2", "web_fetch", {{"url", server.Url("/b")}}),
                  Call("f3", "web_fetch", {{"url", rebound}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  prov_->Enqueue({Start(), Call("f4", "web_fetch", {{"url", rebound}}), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto s = MakeSession();

  RunTurn(*s, "fetch", {ApprovalResponse{.Approved = true}, ApprovalResponse{.Approved = false}});
  ASSERT_EQ(requests_.size(), 2u);  // the rebinding name looked public when it was decided
  EXPECT_EQ(results_["f1"], "token=t");
  EXPECT_THAT(results_["f2"], StartsWith("Tool call denied by user."));
  EXPECT_THAT(results_["f3"], HasSubstr("127.0.0.1 is a local or private address"));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/a");

  // Auto-approval lets the local answer through though the tool did not ask.
  s->UpdateSettings([](SessionSettings& st) { st.AutoApprove = true; });
  RunTurn(*s, "again", {});
  EXPECT_EQ(results_["f4"], "token=t");
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(DispatchTest, ModelSwitchAsksEvenWhenEverythingElseIsAutoApproved) {
  prov_->Enqueue({Start(), Call("c1", "write_file", {{"path", "a.txt"}, {"content", "one"}}),
                  Call("c2", "switch_model", {{"model", "other-model"}, {"reason", "cheaper"}}),
                  Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto s = MakeSession();
  s->SetProviderConfig(provider::Config{.Type = "openai", .ModelID = "first-model"});
  s->UpdateSettings([](SessionSettings& st) { st.ToolsConfig.DangerousAutoApproveAll = true; });

  RunTurn(*s, "switch", {ApprovalResponse{.Approved = false, .Message = "stay"}});

  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].ToolCall.Name, "switch_model");
  EXPECT_TRUE(requests_[0].Scopes.empty());
  EXPECT_EQ(results_["c2"], "Tool call denied by user. User explanation: stay");
  EXPECT_EQ(ReadAll(dir_ + "/a.txt"), "one");  // ran without a question
  EXPECT_EQ(s->ProviderConfig().ModelID, "first-model");
}

TEST_F(DispatchTest, BackgroundShellRunsARealJobThatWaitAllCollects) {
  prov_->Enqueue({Start(),
                  Call("c1", "shell",
                       {{"command", "echo background-$((6 * 7))"}, {"run_in_background", true}}),
                  Usage(10, 1)});
  prov_->Enqueue({Start(), Call("c2", "bg_wait_all", base::Json::object()), Usage(10, 1)});
  prov_->Enqueue(provider::ScriptedProvider::TextAnswer({"done"}));
  auto s = MakeSession();

  RunTurn(*s, "run it", {ApprovalResponse{.Approved = true}});

  ASSERT_EQ(requests_.size(), 1u);  // the launch asks like a foreground shell call
  EXPECT_EQ(requests_[0].ToolCall.Name, "shell");
  EXPECT_THAT(results_["c1"], StartsWith("Command launched in background (task ID: bg_1)."));
  EXPECT_THAT(results_["c2"], HasSubstr("background-42"));
  EXPECT_TRUE(s->Background().List().empty());  // collected
}

TEST_F(DispatchTest, ModeGatesRefuseWithTheirTexts) {
  struct Case {
    std::string name;
    PermissionMode mode;
    bool plan;
    ToolCall call;
    std::string want;  // prefix of the result text
  };
  const std::vector<Case> cases = {
      {"read-only write",
       PermissionMode::ReadOnly,
       false,
       {.ID = "1", .Name = "write_file", .Args = {{"path", "w.txt"}, {"content", "x"}}},
       "Tool \"write_file\" unavailable in read-only permission mode."},
      {"read-only unsafe shell",
       PermissionMode::ReadOnly,
       false,
       {.ID = "2", .Name = "shell", .Args = {{"command", "touch w.txt"}}},
       "Command blocked (read-only): "},
      {"read-only background shell",
       PermissionMode::ReadOnly,
       false,
       {.ID = "3",
        .Name = "shell",
        .Args = {{"command", "touch w.txt"}, {"run_in_background", true}}},
       "Command blocked (read-only): "},
      {"read-only task tool",
       PermissionMode::ReadOnly,
       false,
       {.ID = "4", .Name = "task_create", .Args = {{"description", "x"}}},
       "Tool \"task_create\" unavailable in read-only permission mode."},
      {"plan write",
       PermissionMode::Standard,
       true,
       {.ID = "5", .Name = "write_file", .Args = {{"path", "w.txt"}, {"content", "x"}}},
       "Tool unavailable in plan mode. Use read-only tools: read_file, glob, grep, think."},
      {"plan background shell",
       PermissionMode::FullAuto,
       true,
       {.ID = "6",
        .Name = "shell",
        .Args = {{"command", "touch w.txt"}, {"run_in_background", true}}},
       "Tool unavailable in plan mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeSession();
    s->SetPermMode(c.mode);
    s->SetPlanMode(c.plan);
    auto got = s->executeTool(base::Context::Background(), c.call);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_THAT((*got)->String(), StartsWith(c.want));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/w.txt"));
    EXPECT_FALSE(s->Events().TryRecv().has_value());  // nothing asked, nothing launched
    EXPECT_TRUE(s->Background().List().empty());
  }

  // The mode switches pass every gate, and plan mode still lets the agent's own tools run.
  auto s = MakeSession();
  s->SetPermMode(PermissionMode::ReadOnly);
  auto on = s->executeTool(base::Context::Background(), {.ID = "p", .Name = "enter_plan_mode"});
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(s->PlanMode());
  s->SetPermMode(PermissionMode::Standard);
  auto task = s->executeTool(base::Context::Background(),
                             {.ID = "t", .Name = "task_create", .Args = {{"description", "x"}}});
  ASSERT_TRUE(task.has_value());
  EXPECT_THAT((*task)->String(), StartsWith("Task created:"));
}

TEST_F(DispatchTest, ToolReplacedWhileAwaitingApprovalDoesNotRunAndAsksAgain) {
  auto first = std::make_shared<PluginTool>("v1");
  registry_->ReplaceOwner("plugin", {first});
  auto s = MakeSession();
  // Granted earlier, then withdrawn when the plugin republishes the tool.
  s->SetApprovalGrants({"plug"}, {});
  s->invalidateReplacedToolApprovals();
  EXPECT_TRUE(s->SessionAllowedTools().empty());

  std::thread frontEnd([&] {
    auto ev = s->Events().Recv(base::Context::Background());
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(ev->Type, EventApprovalRequest);
    registry_->ReplaceOwner("plugin", {std::make_shared<PluginTool>("v2")});
    ASSERT_TRUE(ev->As<ApprovalRequest>()->Respond->TrySend(
        ApprovalResponse{.Approved = true, .AlwaysAllow = true}));
  });
  auto got = s->executeTool(base::Context::Background(), {.ID = "c1", .Name = "plug"});
  frontEnd.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tool \"plug\" changed while awaiting approval; retry the call");
  EXPECT_EQ(first->calls, 0);
  EXPECT_TRUE(s->SessionAllowedTools().empty());

  // A cancelled wait ends the call with the context's error and grants nothing.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    auto ev = s->Events().Recv(base::Context::Background());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Type, EventApprovalRequest);
    cancel();
  });
  auto cancelled = s->executeTool(ctx, {.ID = "c2", .Name = "plug"});
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrorKind::Cancelled));
}

TEST_F(DispatchTest, SkipRules) {
  auto s = MakeSession();
  const tools::Args shellArgs = {{"command", "git status"}};
  EXPECT_FALSE(s->shouldSkipApproval("shell", &shellArgs));

  s->SetPermMode(PermissionMode::FullAuto);
  EXPECT_TRUE(s->shouldSkipApproval("shell", &shellArgs));
  // An installed but clear override disables the blanket rules; set, it skips everything.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  s->SetApprovalOverride(flag);
  EXPECT_FALSE(s->shouldSkipApproval("shell", &shellArgs));
  flag->store(true);
  EXPECT_TRUE(s->shouldSkipApproval("shell", &shellArgs));
  s->SetApprovalOverride(nullptr);
  s->SetPermMode(PermissionMode::Standard);

  // The auto-approve list compares names exactly and brings the reading tools along.
  s->UpdateSettings([](SessionSettings& st) { st.ToolsConfig.AutoApprove = {"Shell"}; });
  EXPECT_FALSE(s->shouldSkipApproval("shell", &shellArgs));
  EXPECT_TRUE(s->shouldSkipApproval("read_file", nullptr));
  s->UpdateSettings([](SessionSettings& st) { st.ToolsConfig.AutoApprove = {"shell"}; });
  EXPECT_TRUE(s->shouldSkipApproval("shell", &shellArgs));
  s->UpdateSettings([](SessionSettings& st) { st.ToolsConfig.AutoApprove.clear(); });

  // Scoped grants cover a call only when every one of its scopes is granted.
  ASSERT_FALSE(s->processApprovalResponse(
      ApprovalResponse{.Approved = true, .AlwaysAllowScoped = true}, "shell", &shellArgs));
  const tools::Args both = {{"command", "git log | go vet"}};
  const tools::Args other = {{"command", "git log | rm x"}};
  EXPECT_TRUE(s->shouldSkipApproval("shell", &shellArgs));
  EXPECT_FALSE(s->shouldSkipApproval("shell", &both));
  EXPECT_FALSE(s->shouldSkipApproval("shell", &other));
  EXPECT_FALSE(s->shouldSkipApproval("shell", nullptr));
}

// A coordination layer that answers every call it is handed and remembers the names.
class AnsweringLayer : public AgentToolHook {
 public:
  std::optional<base::Result<tools::ResultPtr>> DispatchAgentTool(Session&, const base::Context&,
                                                                  const ToolCall& call) override {
    names.insert(call.Name);
    return base::Result<tools::ResultPtr>(tools::TextOf("layer: " + call.Name));
  }
  std::set<std::string> names;
};

TEST_F(DispatchTest, EveryToolTheListOffersReachesItsHandler) {
  registry_->Add(std::make_shared<tools::ThinkTool>());
  registry_->Add(tools::NewDelegateTool(false));
  registry_->Add(tools::NewTeamCreateTool());
  registry_->Add(tools::NewTeamStatusTool());
  registry_->Add(tools::NewTeamResultTool());
  registry_->ReplaceOwner("plugin", {std::make_shared<PluginTool>("v1")});
  // Nothing may wait for a person: a question or an approval ends at once.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();

  std::set<std::string> reachedLayer;
  for (bool plan : {false, true}) {
    for (bool explore : {false, true}) {
      // Every name the list can hold in these modes, whatever the other inputs.
      std::set<std::string> offered;
      for (int bits = 0; bits < 64; ++bits) {
        ToolDefsInput in;
        in.baseDefs = registry_->ToProviderDefs();
        in.planMode = plan;
        in.exploreMode = explore;
        in.depth = (bits & 1) != 0 ? 1 : 0;
        in.hasCronScheduler = (bits & 2) != 0;
        in.hasParent = (bits & 4) != 0;
        in.hasRunningChild = (bits & 8) != 0;
        in.hasSessionID = (bits & 16) != 0;
        in.lastAllThink = in.saveTokens = (bits & 32) != 0;
        for (const auto& def : buildToolDefs(in)) offered.insert(def.Name);
      }
      for (const auto& name : offered) {
        SCOPED_TRACE(fmt::format("{} (plan {}, explore {})", name, plan, explore));
        auto s = MakeSession();
        s->SetPermMode(PermissionMode::FullAuto);
        s->SetPlanMode(plan);
        s->SetExploreMode(explore);
        s->SetCronScheduler(std::make_shared<FakeCronScheduler>());
        auto layer = std::make_shared<AnsweringLayer>();
        s->AddTurnLayer(layer);

        auto got = s->executeTool(ended, {.ID = "c", .Name = name});
        if (got.has_value()) {
          std::string text = (*got)->String();
          EXPECT_NE(text, toolNotAvailableText(name));
          EXPECT_THAT(text, Not(HasSubstr("unavailable in")));
          if (layer->names.contains(name)) {
            EXPECT_EQ(text, "layer: " + name);
          }
        } else {
          EXPECT_THAT(got.error().Text(), Not(StartsWith("unknown tool")));
          EXPECT_THAT(got.error().Text(), Not(HasSubstr("must be executed by the agent layer")));
        }
        reachedLayer.insert(layer->names.begin(), layer->names.end());
      }
    }
  }
  // Exactly the coordination tools go to the layers; the agent's other tools run its own code.
  EXPECT_THAT(reachedLayer, ElementsAre("delegate", "get_subagent_result", "interrupt_subagent",
                                        "invoke_tool", "kill_subagent", "list_subagent_traces",
                                        "list_subagents", "message_child", "message_parent",
                                        "read_subagent_trace", "summarize_subagent", "team_create",
                                        "team_result", "team_status", "tool_search"));
}

TEST_F(DispatchTest, ScopedGrantIsWhatTheRequestShowed) {
  // The path's link moves to another folder while the question is open.
  std::filesystem::create_directory(dir_ + "/one");
  std::filesystem::create_directory(dir_ + "/two");
  std::filesystem::create_directory_symlink(dir_ + "/one", dir_ + "/link");
  auto s = MakeSession();
  std::vector<ApprovalScope> shown;
  std::thread frontEnd([&] {
    auto ev = s->Events().Recv(base::Context::Background());
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(ev->Type, EventApprovalRequest);
    shown = ev->As<ApprovalRequest>()->Scopes;
    std::filesystem::remove(dir_ + "/link");
    std::filesystem::create_directory_symlink(dir_ + "/two", dir_ + "/link");
    ASSERT_TRUE(ev->As<ApprovalRequest>()->Respond->TrySend(
        ApprovalResponse{.Approved = true, .AlwaysAllowScoped = true}));
  });
  auto got = s->executeTool(
      base::Context::Background(),
      {.ID = "c1", .Name = "write_file", .Args = {{"path", "link/a.txt"}, {"content", "x"}}});
  frontEnd.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  const std::string key = "write_file:file:" + dir_ + "/one/a.txt";
  EXPECT_THAT(shown, ElementsAre(ApprovalScope{.Key = key,
                                               .Label = "write_file · " + dir_ + "/one/a.txt"}));
  EXPECT_THAT(s->ScopedAllowed(), ElementsAre(key));
}

}  // namespace
}  // namespace lumect::agent
