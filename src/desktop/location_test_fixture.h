// A conversation backend for the tests of its location and files: a scripted model service, a
// temporary home, a recording page and the shell tool. Nothing is placed in gui-location.json:
// each test decides where the conversation works.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "sandbox/sandbox.h"
#include "session/session.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/temp_home.h"
#include "tools/environment.h"
#include "tools/read_file.h"
#include "tools/shell_tool.h"

namespace lumect::desktop::testing {

// Records what would be opened instead of running anything.
class RecordingOpener : public FileOpener {
 public:
  base::Status Open(const std::string& path) override {
    opened.push_back(path);
    return base::Ok();
  }
  base::Status Reveal(const std::string& path) override {
    revealed.push_back(path);
    return base::Ok();
  }
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

class LocationTest : public testsupport::DesktopFixture {
 protected:
  LocationTest() : DesktopFixture(StartLocation::kUnchosen) {}

  void TearDown() override {
    if (app_) app_->Shutdown(base::Context::Background());
    DesktopFixture::TearDown();
  }

  std::shared_ptr<App> Make(const std::function<void(config::Config&)>& tweak = {}) {
    auto cfg = Config();
    cfg.Tools.DangerousAutoApproveAll = true;
    if (tweak) tweak(cfg);
    auto parts =
        NewParts(cfg, {std::make_shared<tools::ShellTool>(), std::make_shared<tools::ReadTool>()});
    env_ = parts.env;
    app_ = NewApp(parts.provider, parts.registry, env_, "BASE-PROMPT", cfg);
    app_->SetEmitter(rec_);
    app_->SetFileOpener(opener_);
    app_->Startup(base::Context::Background());
    // Only the connection's announcement came so far; these tests look at what follows.
    rec_->WaitFor("connection:changed");
    rec_->Clear();
    return app_;
  }

  // The conversation works in this folder from the start.
  void UseFolder(const std::string& dir) {
    testsupport::TempHome::Write(LocationFile(), R"({"sandbox":false,"path":")" + dir + R"("})");
  }
  // The sandbox the agent's tools work in, if any.
  std::shared_ptr<const sandbox::Sandbox> AgentSandbox() const {
    return env_ ? env_->Sandbox : nullptr;
  }
  std::string LocationFile() const { return home_.ConfigDir() + "/gui-location.json"; }
  std::string SandboxesDir() const { return home_.Root() + "/state/lumect/sandboxes"; }

  // A stored conversation with one exchange.
  session::Session StoreRecord(const std::string& id, const std::string& dir, bool sandbox,
                               base::Time created, std::string_view suffix = "") {
    auto rec = session::New("openai", "m", dir);
    rec.ID = id;
    rec.CreatedAt = created;
    if (sandbox) rec.Sandbox = session::SandboxRef{.Root = dir, .MaxMemory = ""};
    provider::Message user;
    user.Role = provider::kRoleUser;
    user.Content = "hello " + id;
    rec.SetMessages({user});
    auto st = session::Store::Default().SaveWithSuffix(rec, suffix);
    EXPECT_TRUE(st) << st.error().Text();
    return rec;
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<tools::LocalEnvironment> env_;
  std::shared_ptr<App> app_;
};

}  // namespace lumect::desktop::testing
