// The user's configuration (from the test's temporary home) with its provider pointed at a
// scripted model server on 127.0.0.1. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/load.h"

namespace lumect::testsupport {

inline config::Config ScriptedServerConfig(const std::string& url) {
  auto cfg = config::Load();
  EXPECT_TRUE(cfg) << cfg.error().Text();
  if (!cfg) return config::Config{};
  cfg->Provider.Type = "openai";
  cfg->Provider.BaseURL = url;
  cfg->Provider.APIKey = "test";
  cfg->Provider.ModelID = "m";
  return *cfg;
}

}  // namespace lumect::testsupport
