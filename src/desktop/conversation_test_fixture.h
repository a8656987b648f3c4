// A conversation backend on a scripted model service, with a temporary home and a recording
// page-event sink, for the tests of its settings, configuration editor and approvals.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent.h"
#include "desktop/app.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "tests/support/chat_script.h"
#include "tests/support/desktop_location.h"
#include "tests/support/http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/scripted_config.h"
#include "tests/support/temp_home.h"
#include "tools/read_file.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"
#include "tools/write_file.h"

namespace lumect::desktop::testing {

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::UseWorkFolderLocation(home_);
    provider::openai::Register();
    server_.Start();
    server_.On("GET", "/v1/models/m", [](const testsupport::RecordedRequest&) {
      return testsupport::ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})");
    });
  }
  void TearDown() override {
    for (auto& app : apps_) app->Shutdown(base::Context::Background());
    server_.Stop();
  }

  // The configuration a conversation starts from: the provider on the scripted server.
  config::Config Config() { return testsupport::ScriptedServerConfig(server_.Url()); }

  // A started conversation; edit changes its configuration first.
  std::shared_ptr<App> Make(const std::function<void(config::Config&)>& edit = nullptr) {
    auto cfg = Config();
    if (edit) edit(cfg);
    auto prov = provider::New(cfg.Provider);
    EXPECT_TRUE(prov) << prov.error().Text();
    auto registry = tools::NewRegistry(
        {std::make_shared<tools::ShellTool>(), std::make_shared<tools::ReadTool>(),
         std::make_shared<tools::WriteTool>(), std::make_shared<tools::EditTool>()});
    auto env = app::NewToolEnvironment(cfg, home_.WorkDir());
    auto app = NewApp(*prov, registry, env, "BASE-PROMPT", cfg);
    app->SetEmitter(rec_);
    app->Startup(base::Context::Background());
    apps_.push_back(app);
    return app;
  }

  // Answers the main agent's requests by how many tool results they carry.
  void Script(std::vector<testsupport::ScriptedResponse> steps) {
    server_.On("POST", testsupport::chat::kChatPath,
               [steps](const testsupport::RecordedRequest& r) {
                 size_t n = static_cast<size_t>(testsupport::chat::ToolResultCount(r));
                 return steps[std::min(n, steps.size() - 1)];
               });
  }

  testsupport::TempHome home_;
  testsupport::HttpServer server_;
  std::shared_ptr<testsupport::RecordingEmitter> rec_ =
      std::make_shared<testsupport::RecordingEmitter>();
  std::vector<std::shared_ptr<App>> apps_;
};

}  // namespace lumect::desktop::testing
