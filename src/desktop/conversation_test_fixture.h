// A conversation backend on a scripted model service, with a temporary home and a recording
// page-event sink, for the tests of its settings, configuration editor and approvals.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "tests/support/desktop_fixture.h"
#include "tools/read_file.h"
#include "tools/shell_tool.h"
#include "tools/write_file.h"

namespace lumect::desktop::testing {

class ConversationTest : public testsupport::DesktopFixture {
 protected:
  void TearDown() override {
    for (auto& app : apps_) app->Shutdown(base::Context::Background());
    DesktopFixture::TearDown();
  }

  // A started conversation; edit changes its configuration first.
  std::shared_ptr<App> Make(const std::function<void(config::Config&)>& edit = nullptr) {
    auto cfg = Config();
    if (edit) edit(cfg);
    auto parts =
        NewParts(cfg, {std::make_shared<tools::ShellTool>(), std::make_shared<tools::ReadTool>(),
                       std::make_shared<tools::WriteTool>(), std::make_shared<tools::EditTool>()});
    auto app = NewApp(parts.provider, parts.registry, parts.env, "BASE-PROMPT", cfg);
    app->SetEmitter(rec_);
    app->Startup(base::Context::Background());
    apps_.push_back(app);
    return app;
  }

  std::vector<std::shared_ptr<App>> apps_;
};

}  // namespace lumect::desktop::testing
