// A bound object on a scripted model service, with a temporary home and a recording page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent.h"
#include "gui/desktop.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "session/session.h"
#include "tests/support/chat_script.h"
#include "tests/support/desktop_location.h"
#include "tests/support/http_server.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/scripted_config.h"
#include "tests/support/temp_home.h"
#include "tools/read_file.h"
#include "tools/registry.h"
#include "tools/shell_tool.h"

namespace lumect::gui::testing {

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Conversations work in the test's folder unless a test chooses another place.
    testsupport::UseWorkFolderLocation(home_);
    provider::openai::Register();
    server_.Start();
    server_.On("GET", "/v1/models/m", [](const testsupport::RecordedRequest&) {
      return testsupport::ScriptedResponse::Json(200, R"({"id":"m","context_length":131072})");
    });
  }
  void TearDown() override {
    if (desk_) desk_->Shutdown(nullptr);
    server_.Stop();
  }

  // With a window, events go to it instead of the recording page.
  std::shared_ptr<Desktop> Make(std::shared_ptr<webview::Runtime> window = nullptr,
                                std::shared_ptr<Notifier> notifier = nullptr) {
    auto cfg = testsupport::ScriptedServerConfig(server_.Url());
    auto prov = provider::New(cfg.Provider);
    EXPECT_TRUE(prov) << prov.error().Text();
    std::vector<tools::ToolPtr> toolset = {std::make_shared<tools::ShellTool>(),
                                           std::make_shared<tools::ReadTool>()};
    toolset.insert(toolset.end(), extraTools_.begin(), extraTools_.end());
    auto registry = tools::NewRegistry(std::move(toolset));
    auto env = app::NewToolEnvironment(cfg, home_.WorkDir());
    desk_ = NewDesktop(*prov, registry, env, "BASE-PROMPT", cfg);
    if (!window) {
      desk_->SetEmitEvent([rec = rec_](const std::string& name, const base::Json& value) {
        rec->Emit(name, value);
      });
    }
    if (notifier) desk_->SetNotifier(std::move(notifier));
    desk_->Startup(std::move(window));
    return desk_;
  }

  // A stored conversation with one exchange.
  void StoreRecord(const std::string& id, const std::string& text) {
    auto rec = session::New("openai", "m", home_.WorkDir());
    rec.ID = id;
    provider::Message user;
    user.Role = provider::kRoleUser;
    user.Content = text;
    provider::Message answer;
    answer.Role = provider::kRoleAssistant;
    answer.Content = "answer to " + text;
    rec.SetMessages({user, answer});
    auto st = session::Store::Default().SaveWithSuffix(rec, "");
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Opens a second conversation (selected) and gives both a session id without a turn.
  struct Pair {
    std::string keyA, keyB;
    std::shared_ptr<desktop::App> a, b;
  };
  Pair TwoConversations(const std::string& idA = "aaaa", const std::string& idB = "bbbb") {
    Pair p;
    p.a = desk_->current();
    p.keyA = desk_->GetConversationSelection()["key"];
    EXPECT_TRUE(desk_->NewSession());
    p.b = desk_->current();
    p.keyB = desk_->GetConversationSelection()["key"];
    p.a->emit("session:created", base::Json{{"id", idA}});
    p.b->emit("session:created", base::Json{{"id", idB}});
    return p;
  }

  std::vector<std::string> Names() const { return rec_->Names(true); }

  testsupport::TempHome home_;
  // Tools that Make adds to the registry beside the shell and read tools.
  std::vector<tools::ToolPtr> extraTools_;
  testsupport::HttpServer server_;
  std::shared_ptr<testsupport::RecordingEmitter> rec_ =
      std::make_shared<testsupport::RecordingEmitter>();
  std::shared_ptr<Desktop> desk_;
};

}  // namespace lumect::gui::testing
