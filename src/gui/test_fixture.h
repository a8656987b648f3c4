// A bound object on a scripted model service, with a temporary home and a recording page.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/desktop.h"
#include "session/session.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/process_threads_at_end.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/scoped_env.h"
#include "tools/read_file.h"
#include "tools/shell_tool.h"
#include "webview/runtime.h"

namespace lumect::gui::testing {

// A window that records what the program does with it; its events go to the recording page.
class FakeWindow final : public webview::Runtime {
 public:
  explicit FakeWindow(std::shared_ptr<testsupport::RecordingEmitter> page)
      : page_(std::move(page)) {}
  void EventsEmit(std::string name, base::Json value) override { page_->Emit(name, value); }
  base::Status BrowserOpenURL(std::string) override { return base::Ok(); }
  bool ClipboardSetText(std::string) override { return false; }
  base::Result<std::string> OpenDirectoryDialog(webview::DialogOptions) override { return ""; }
  base::Result<std::string> SaveFileDialog(webview::DialogOptions) override { return ""; }
  void WindowShow() override { ++shown; }
  void WindowUnminimise() override { ++unminimised; }
  void Quit() override { ++quits; }
  std::atomic<int> shown{0}, unminimised{0}, quits{0};

 private:
  std::shared_ptr<testsupport::RecordingEmitter> page_;
};

// Conversations work in the test's folder unless a test chooses another place.
class DesktopTest : public testsupport::DesktopFixture {
 protected:
  void TearDown() override {
    if (desk_) desk_->Shutdown(nullptr);
    DesktopFixture::TearDown();
  }

  // With a window, events go to it instead of the recording page.
  std::shared_ptr<Desktop> Make(std::shared_ptr<webview::Runtime> window = nullptr,
                                std::shared_ptr<Notifier> notifier = nullptr) {
    auto cfg = Config();
    std::vector<tools::ToolPtr> toolset = {std::make_shared<tools::ShellTool>(),
                                           std::make_shared<tools::ReadTool>()};
    toolset.insert(toolset.end(), extraTools_.begin(), extraTools_.end());
    auto parts = NewParts(cfg, toolset);
    desk_ = NewDesktop(parts.provider, parts.registry, parts.env, "BASE-PROMPT", cfg);
    if (!window) {
      desk_->SetEmitEvent([rec = rec_](const std::string& name, const base::Json& value) {
        rec->Emit(name, value);
      });
    }
    if (notifier) desk_->SetNotifier(std::move(notifier));
    if (beforeStartup_) beforeStartup_(*desk_);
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

  // The start-up update check of DomReady asks a closed loopback port, never the release site.
  testsupport::ScopedEnv releaseHost_{"LUMECT_RELEASE_HOST", "127.0.0.1:9"};
  // Runs on the new Desktop just before Make starts it.
  std::function<void(Desktop&)> beforeStartup_;
  // Tools that Make adds to the registry beside the shell and read tools.
  std::vector<tools::ToolPtr> extraTools_;
  std::shared_ptr<Desktop> desk_;
};

}  // namespace lumect::gui::testing
