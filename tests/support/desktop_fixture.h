// The set-up that the tests of the desktop backend share: a temporary home, a scripted model
// service that knows the model "m", a recording page-event sink, and the provider, tool registry
// and tool environment a conversation is built from. Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent.h"
#include "config/config.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "provider/registry.h"
#include "tests/support/chat_script.h"
#include "tests/support/desktop_location.h"
#include "tests/support/http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/scripted_config.h"
#include "tests/support/temp_home.h"
#include "tools/environment.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace lumect::testsupport {

// The text of the last user message a chat request carries.
inline std::string LastUserText(const RecordedRequest& r) {
  std::string out;
  const base::Json body = chat::Body(r);
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user") out = chat::ContentText(m);
  }
  return out;
}

// The text of a chat request's first message, the system prompt; empty without messages.
inline std::string SystemText(const RecordedRequest& r) {
  const base::Json body = chat::Body(r);
  const auto& messages = body["messages"];
  return messages.empty() ? std::string() : chat::ContentText(messages[0]);
}

class DesktopFixture : public ::testing::Test {
 protected:
  // Where conversations work when a test does not choose.
  enum class StartLocation {
    // The temporary home's working folder, remembered in gui-location.json.
    kWorkFolder,
    // Nothing is remembered: the tests of the location decide for themselves.
    kUnchosen,
  };

  explicit DesktopFixture(StartLocation start = StartLocation::kWorkFolder) : start_(start) {}

  void SetUp() override {
    if (start_ == StartLocation::kWorkFolder) UseWorkFolderLocation(home_);
    provider::openai::Register();
    server_.Start();
    server_.On("GET", "/v1/models/m", [](const RecordedRequest&) {
      return ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})");
    });
  }
  // A fixture shuts its conversations down before this stops the server.
  void TearDown() override { server_.Stop(); }

  // The configuration a conversation starts from: the provider on the scripted server.
  config::Config Config() const { return ScriptedServerConfig(server_.Url()); }

  // What a conversation is built from.
  struct Parts {
    std::shared_ptr<provider::Provider> provider;
    std::shared_ptr<tools::Registry> registry;
    std::shared_ptr<tools::LocalEnvironment> env;
  };
  Parts NewParts(const config::Config& cfg, const std::vector<tools::ToolPtr>& toolset) const {
    auto prov = provider::New(cfg.Provider);
    EXPECT_TRUE(prov) << prov.error().Text();
    auto registry = tools::NewRegistry(toolset);
    auto env = app::NewToolEnvironment(cfg, home_.WorkDir());
    return {*prov, std::move(registry), std::move(env)};
  }

  // Answers the main agent's requests by how many tool results they carry.
  void Script(std::vector<ScriptedResponse> steps) {
    server_.On("POST", chat::kChatPath, [steps](const RecordedRequest& r) {
      size_t n = static_cast<size_t>(chat::ToolResultCount(r));
      return steps[std::min(n, steps.size() - 1)];
    });
  }

  // The chat requests the scripted server has had, in order; with keep, those it accepts.
  std::vector<RecordedRequest> ChatRequests(
      const std::function<bool(const RecordedRequest&)>& keep = nullptr) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.method == "POST" && r.path == chat::kChatPath && (!keep || keep(r))) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  // Waits (in real time, at most 20 s) until ChatRequests(keep) holds n requests.
  bool WaitForChatRequests(
      size_t n, const std::function<bool(const RecordedRequest&)>& keep = nullptr) const {
    for (int i = 0; i < 2000; ++i) {
      if (ChatRequests(keep).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempHome home_;
  HttpServer server_;
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();

 private:
  StartLocation start_;
};

}  // namespace lumect::testsupport
