// Test doubles of the session tests: fake tools, a provider that waits mid-stream, a temporary
// state folder, and readers of the event queue.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "base/process_threads.h"
#include "provider/scripted_provider.h"
#include "tools/registry.h"

namespace lumect::agent::testing {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every agent test runs with HOME and the XDG folders in one temporary folder: shell sessions,
// crash reports, run ledgers and the configuration a model switch reads stay out of the real
// home. One registration for the whole test program, however many files include this.
class TempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    for (const char* var :
         {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      setenv(var, dir_->path().c_str(), 1);
    }
  }
  // Like the program, a test program ends with the helpers of the process stopped and joined.
  void TearDown() override {
    base::StopProcessThreads();
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
};
[[maybe_unused]] inline auto* const kTempHome =
    ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

// "echo": answers "echo: <text>". "boom": throws. Both count their calls.
class FakeTool : public tools::Tool {
 public:
  explicit FakeTool(std::string name, bool throws = false)
      : name_(std::move(name)), throws_(throws) {}
  std::string Description() const override { return "fake " + name_; }
  std::string Name() const override { return name_; }
  std::vector<tools::Param> Params() const override {
    return {tools::Param{.Name = "text", .Description = "what to echo"}};
  }
  base::Result<tools::ResultPtr> Run(const base::Context&, tools::Environment&,
                                     const tools::Args& args) override {
    ++calls;
    if (throws_) throw std::runtime_error("kaboom");
    return tools::TextOf("echo: " + tools::StringArg(args, "text").value_or(""));
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  bool throws_;
};

// Streams a start and one answer delta, then waits until the request's context ends.
class StallingProvider : public provider::Provider,
                         public std::enable_shared_from_this<StallingProvider> {
 public:
  int64_t MaxContextTokens() const override { return 1000; }
  std::string Name() const override { return "stalling"; }
  provider::EventStream StreamInference(const base::Context& ctx, std::vector<provider::Message>,
                                        std::vector<provider::ToolDef>) override {
    return provider::EventStream([ctx](const provider::StreamYield& yield) {
      using namespace provider;
      if (!yield(StreamEvent{.Type = KindInferenceStart})) return;
      if (!yield(StreamEvent{.Type = KindMessageStart, .Message = MessageEvent{}})) return;
      if (!yield(StreamEvent{.Type = KindMessageDelta,
                             .Message = MessageEvent{"partial answer", "partial answer"}}))
        return;
      ctx.Wait();
      yield(base::Fail(*ctx.Err()));
    });
  }
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string();
  }
};

// Pieces of scripted streams.
inline provider::StreamItem Start() {
  return provider::StreamEvent{.Type = provider::KindInferenceStart};
}
inline provider::StreamItem Text(const std::string& text, const std::string& delta) {
  return provider::StreamEvent{.Type = provider::KindMessageDelta,
                               .Message = provider::MessageEvent{text, delta}};
}
inline provider::StreamItem TextEnd(const std::string& text) {
  return provider::StreamEvent{.Type = provider::KindMessageEnd,
                               .Message = provider::MessageEvent{text, {}}};
}
inline provider::StreamItem Call(const std::string& id, const std::string& name, base::Json args) {
  return provider::StreamEvent{
      .Type = provider::KindToolCall,
      .Tool = provider::ToolCallEvent{.ID = id, .Name = name, .Args = std::move(args)}};
}
inline provider::StreamItem Usage(uint32_t in, uint32_t out) {
  provider::StreamEvent ev{.Type = provider::KindInferenceEnd};
  // A model with a listed price, so that the usage has a cost.
  ev.Inference = provider::InferenceEvent{
      .InputTokens = in, .OutputTokens = out, .ModelID = "claude-sonnet-4"};
  return ev;
}
inline provider::StreamItem Failure(const std::string& text) {
  return base::Fail(base::Error(text));
}

// Reads events until EventTurnDone (included); fails the test after a generous safety limit.
inline std::vector<Event> ReadTurn(Session& session, int extraAfterDone = 0) {
  std::vector<Event> out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  int after = -1;
  while (after < extraAfterDone) {
    auto ev = session.Events().Recv(ctx);
    if (!ev) {
      ADD_FAILURE() << "no turn-done event: " << ev.error().Text();
      break;
    }
    if (after >= 0) ++after;
    if (ev->Type == EventTurnDone && after < 0) after = 0;
    out.push_back(std::move(*ev));
  }
  cancel();
  return out;
}

inline std::vector<int> Types(const std::vector<Event>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(static_cast<int>(e.Type));
  return out;
}

inline std::vector<std::string> EventTypesOf(const runlog::LoadResult& loaded) {
  std::vector<std::string> out;
  for (const auto& e : loaded.events) out.push_back(e.Type);
  return out;
}

}  // namespace lumect::agent::testing
