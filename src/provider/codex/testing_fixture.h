// Test fixture shared by the codex tests: a temporary HOME and CODEX_HOME, a scripted fake
// `codex` command first on PATH, JWT helpers and a fake clock. Nothing leaves this machine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/file.h"

namespace lumect::provider::codex::testing {

// Speaks just enough of `codex --version` and `codex app-server`. Files beside it steer it:
// "mode" (ok, error, noop, exit, hang), "version" (the --version output), "version_exit".
// It records its arguments in calls.log and what it read in stdin.log.
inline constexpr const char* kFakeCodex = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
case "$1" in
  --version)
    if [ -f "$dir/version_exit" ]; then exit "$(cat "$dir/version_exit")"; fi
    if [ -f "$dir/version" ]; then cat "$dir/version"; else echo "codex-cli 0.50.0"; fi
    exit 0 ;;
  app-server)
    mode=ok
    [ -f "$dir/mode" ] && mode=$(cat "$dir/mode")
    [ "$mode" = exit ] && exit 0
    IFS= read -r line; printf '%s\n' "$line" >> "$dir/stdin.log"
    echo 'starting app server'
    echo '{"id":1,"result":{"userAgent":"fake"},"error":null}'
    IFS= read -r line; printf '%s\n' "$line" >> "$dir/stdin.log"
    IFS= read -r line; printf '%s\n' "$line" >> "$dir/stdin.log"
    case "$mode" in
      hang) exec sleep 600 ;;
      error) echo '{"id":2,"error":{"code":-32000,"message":"refresh failed"}}' ;;
      noop) echo '{"id":2,"result":{}}' ;;
      *) cp "$dir/next_auth.json" "$CODEX_HOME/auth.json"
         echo '{"id":2,"result":{"account":{}}}' ;;
    esac
    cat > /dev/null ;;
esac
)SH";

class CodexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/codex_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    codexHome_ = root_ + "/codexhome";
    bin_ = root_ + "/bin";
    for (const auto& d : {home_, codexHome_, bin_}) ASSERT_TRUE(base::MkdirAll(d));
    ASSERT_TRUE(base::WriteFile(bin_ + "/codex", kFakeCodex, 0755));
    ::chmod((bin_ + "/codex").c_str(), 0755);
    Save("HOME");
    Save("CODEX_HOME");
    Save("PATH");
    setenv("HOME", home_.c_str(), 1);
    setenv("CODEX_HOME", codexHome_.c_str(), 1);
    std::string path = bin_ + ":" + oldEnv_["PATH"].value_or("/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : oldEnv_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    oldEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
        .count();
  }
  // An unsigned JWT whose exp lies secondsAhead after the fake clock's time.
  std::string Token(int64_t secondsAhead, const std::string& tag = "a") const {
    std::string claims =
        "{\"exp\":" + std::to_string(NowSeconds() + secondsAhead) + ",\"tag\":\"" + tag + "\"}";
    return base::Base64Encode("{\"alg\":\"none\"}", base::kBase64RawUrl) + "." +
           base::Base64Encode(claims, base::kBase64RawUrl) + ".c2ln";
  }
  static std::string AuthJson(const std::string& token, const std::string& account = "acct-1") {
    std::string out = "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"access_token\":\"" + token + "\"";
    if (!account.empty()) out += ",\"account_id\":\"" + account + "\"";
    return out + ",\"refresh_token\":\"r\"}}";
  }
  void WriteAuth(const std::string& token, const std::string& account = "acct-1") {
    ASSERT_TRUE(base::WriteFile(codexHome_ + "/auth.json", AuthJson(token, account), 0600));
  }
  // What the fake command writes into auth.json when it renews.
  void WriteNextAuth(const std::string& token, const std::string& account = "acct-1") {
    ASSERT_TRUE(base::WriteFile(bin_ + "/next_auth.json", AuthJson(token, account)));
  }
  void SetMode(const std::string& mode) { ASSERT_TRUE(base::WriteFile(bin_ + "/mode", mode)); }
  void SetBinFile(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(bin_ + "/" + name, text));
  }
  std::string BinFile(const std::string& name) const {
    auto r = base::ReadFile(bin_ + "/" + name);
    return r ? *r : "";
  }
  // How often the fake command was started with this first argument.
  int Calls(const std::string& arg) const {
    std::string log = BinFile("calls.log");
    int n = 0;
    size_t pos = 0;
    while ((pos = log.find(arg + "\n", pos)) != std::string::npos) {
      ++n;
      pos += arg.size() + 1;
    }
    return n;
  }

  std::string root_, home_, codexHome_, bin_;
  std::map<std::string, std::optional<std::string>> oldEnv_;
  base::FakeClock clock_;
};

}  // namespace lumect::provider::codex::testing
