// Test helpers for the model picker, its prompts and the model commands: a temporary home with a
// config.yaml, a model whose agent is a real session in this process, and a provider type of
// the tests' own ("pickertest") that the provider factory builds. "pickerfail" is not
// registered, so creating it fails.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/session.h"
#include "base/file.h"
#include "config/paths.h"
#include "provider/registry.h"
#include "provider/scripted_provider.h"
#include "tests/support/temp_home.h"
#include "tools/environment.h"
#include "tui/model/model.h"

namespace lumect::tui::testing {

inline void registerPickerProvider() {
  provider::Register("pickertest", [](const provider::Config& cfg) {
    return base::Result<std::shared_ptr<provider::Provider>>(
        std::make_shared<provider::ScriptedProvider>(cfg.ModelID));
  });
}

inline provider::Config pickerConfig(std::string type, std::string model, std::string url = {},
                                     std::string display = {}) {
  provider::Config c;
  c.Type = std::move(type);
  c.ModelID = std::move(model);
  c.BaseURL = std::move(url);
  c.DisplayName = std::move(display);
  return c;
}

struct PickerFixture {
  testsupport::TempHome home;
  model m;
  std::shared_ptr<agent::Session> session;

  explicit PickerFixture(bool direct = true) {
    registerPickerProvider();
    m.width = 80;
    m.height = 24;
    m.viewport.SetWidth(80);
    m.viewport.SetHeight(20);
    m.providerConfig = pickerConfig("pickertest", "alpha", "http://local.test/v1", "work");
    m.providerName = "work";
    m.modelID = "alpha";
    if (direct) {
      auto env = std::make_shared<tools::LocalEnvironment>();
      env->Dir = home.WorkDir();
      session = agent::NewSession(std::make_shared<provider::ScriptedProvider>("alpha"), nullptr,
                                  env, "system");
      session->SetProviderConfig(m.providerConfig);
      m.agentDirect = session;
      m.agentSession = session;
    }
  }
  static void writeConfig(const std::string& yaml) {
    testsupport::TempHome::Write(config::ConfigFilePath(), yaml);
  }
  std::string readConfig() const { return base::ReadFile(config::ConfigFilePath()).value_or(""); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& it : m.items) out.push_back(it.Text);
    return out;
  }
  std::string lastText() const { return m.items.empty() ? "" : m.items.back().Text; }
};

}  // namespace lumect::tui::testing
